/*
 * Answers requests on the program's own address scheme from compressed files built into the
 * program. install() registers on_request() with the web context; each request's path goes through
 * respond(), which looks the file up and unpacks it with inflate(), and on_request() wraps the
 * result in a WebKit response. The lookup function and the policy header both come from the
 * AppContext handed over at registration.
 */
#include "shell/page_scheme.hpp"

#include <webkit2/webkit2.h>
#include <zlib.h>

#include "shell/context.hpp"
#include "util/log.hpp"

namespace clipwren::shell::page_scheme {
namespace {

// Shown when the program was built without its user interface; it still asks
// for app_info, so the bridge is exercised the same way.
constexpr std::string_view kNoticePage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Clipwren</title>
<script src="/__notice.js"></script></head>
<body><h1>Clipwren</h1><p id="notice">This build of Clipwren has no user interface. Run "make run" to build it.</p></body></html>
)";

constexpr std::string_view kNoticeScript = R"(window.__clipwren.invoke('app_info', {}).then(function (info) {
  document.title = info.name + ' ' + info.version;
});
)";

Response notice(std::string_view path) {
    if (path == "/__notice.js") return {200, "text/javascript", std::string(kNoticeScript)};
    return {200, "text/html", std::string(kNoticePage)};
}

}  // namespace

// Returns the whole unpacked content or an error, never a part of it. Empty or cut-off input does
// not reach the end of the stream and is reported as damaged.
Result<std::string, std::string> inflate(const unsigned char* data, std::size_t size) {
    z_stream zs{};
    // 15 + 32: accept a gzip or a zlib header.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return err(std::string("could not start decompressing"));
    std::string out;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    char buf[64 * 1024];
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = ::inflate(&zs, Z_NO_FLUSH);
        // avail_out is what zlib left unused of the 64 KiB buffer. For 100,000 bytes of content
        // the first round appends 65,536, and the second leaves 31,072 unused and appends 34,464.
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return err(std::string("the built-in file is damaged"));
    return out;
}

Response respond(std::string_view path, Lookup lookup) {
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedFile* file = lookup ? lookup(path) : nullptr;
    // An unknown path gets the index page with status 200, not a 404, so a mistyped script address
    // comes back as HTML. The notice stands in only when the index is absent too.
    if (file == nullptr) {
        const EmbeddedFile* index = lookup ? lookup("/index.html") : nullptr;
        if (index == nullptr) return notice(path);
        file = index;
    }
    auto body = inflate(file->data, file->size);
    if (!body.ok()) {
        log::error("shell::page_scheme", "{}: {}", file->path, body.error());
        return {500, "text/plain", body.error()};
    }
    return {200, std::string(file->mime), std::move(body).value()};
}

namespace {

const char* reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        default: return "Internal Server Error";
    }
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* ctx = static_cast<const context::AppContext*>(user_data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    Response r = respond(raw ? raw : "/", ctx->embedded);

    gsize len = r.body.size();
    // g_bytes_new() copies the body, so the stream does not depend on `r`, which dies when this
    // function returns.
    GBytes* bytes = g_bytes_new(r.body.data(), len);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(len));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), reason_for(r.status));
    webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", ctx->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop this function's own references; the request holds what it still needs. The
    // headers are not released here because the response took them over.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void install(WebKitWebContext* web, const context::AppContext* ctx) {
    std::string scheme(context::kPageScheme);
    // The const_cast only fits the C signature; on_request() reads the context as const. The null
    // destroy callback leaves ownership of `ctx` with the caller.
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), &on_request, const_cast<context::AppContext*>(ctx),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace clipwren::shell::page_scheme
