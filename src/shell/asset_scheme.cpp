/*
 * Turns requests on the file-asset scheme into file replies. `install` hands a `Scope` to the web
 * context, and for each request `on_request` reads the current root from it, lets `resolve` turn
 * the address into a real path inside that root, and streams the file with the type from
 * `mime_for`. Until a root is set, requests get a 404. The root is shared state behind a mutex, so
 * it can be set after the scheme is registered.
 */
#include "shell/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

#include "shell/context.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace clipwren::shell::asset_scheme {

// Both paths are made canonical before they are compared, so a link inside `root` is judged by
// where it points, and ".." cannot climb out. Both must exist for that to work; a missing one
// gives `not_found` before scope is considered.
Result<fs::path, Refusal> resolve(const fs::path& root, std::string_view address_path) {
    std::string escaped(address_path);
    // NUL, whether plain or escaped, is never part of a file name.
    char* raw = g_uri_unescape_string(escaped.c_str(), nullptr);
    // GLib returns null for a malformed escape or an escaped NUL.
    if (raw == nullptr) return err(Refusal::bad_address);
    fs::path wanted(raw);
    g_free(raw);
    if (!wanted.is_absolute()) return err(Refusal::bad_address);

    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return err(Refusal::not_found);
    fs::path file = fs::canonical(wanted, ec);
    if (ec) return err(Refusal::not_found);

    // Compare whole components: "/p/projects2" is not inside "/p/projects".
    auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    // `b` short of its end means the paths part ways inside the root; `f` at its end means the
    // address names the root itself. For "/p/projects/a/x.png" under "/p/projects", `f` is left at
    // "a", and the check below looks from there on.
    if (b != base.end() || f == file.end()) return err(Refusal::outside_scope);
    // The untouched screenshots kept before faces were hidden never leave the program.
    if (std::any_of(f, file.end(), [](const fs::path& part) { return part == "frames_original"; })) {
        return err(Refusal::outside_scope);
    }
    if (!fs::is_regular_file(file, ec)) return err(Refusal::not_found);
    return file;
}

std::string_view mime_for(const fs::path& file) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},   {".webp", "image/webp"},
        {".gif", "image/gif"},  {".mp4", "video/mp4"},   {".json", "application/json"},
    };
    // Lower-casing makes "shot.JPG" match ".jpg"; an extension not in the table falls through to
    // the generic binary type.
    const std::string ext = text::lower_ascii(file.extension().string());
    for (const auto& [e, m] : kTypes) {
        if (ext == e) return m;
    }
    return "application/octet-stream";
}

void Scope::set_root(fs::path root) {
    std::lock_guard lk(mu_);
    root_ = std::move(root);
}

std::optional<fs::path> Scope::root() const {
    // Hands back a copy, so the caller works on its own path after the lock is released.
    std::lock_guard lk(mu_);
    return root_;
}

namespace {

// Finishes the request with an empty body. The response and stream hold their own references where
// needed, so both local ones are dropped here.
void refuse(WebKitURISchemeRequest* request, guint status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto* scope = static_cast<const Scope*>(user_data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto root = scope->root();
    if (!root) return refuse(request, 404, "Not Found");
    auto file = resolve(*root, path ? path : "");
    if (!file.ok()) {
        if (file.error() == Refusal::outside_scope) {
            log::warn("shell::asset_scheme", "refused a file outside the projects folder: {}", path ? path : "");
        }
        // One answer for every refusal, so the page cannot probe what exists outside.
        return refuse(request, 404, "Not Found");
    }
    GFile* gfile = g_file_new_for_path(file.value().c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
    g_object_unref(gfile);
    if (stream == nullptr) {
        g_error_free(error);
        return refuse(request, 404, "Not Found");
    }
    std::error_code ec;
    auto size = fs::file_size(file.value(), ec);
    // A length of -1 tells WebKit the size is unknown, so a failed size query does not stop the
    // file from being served.
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, std::string(mime_for(file.value())).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void install(WebKitWebContext* web, const Scope* scope) {
    std::string scheme(context::kAssetScheme);
    // No destroy callback is passed, so WebKit does not own `scope`; `on_request` gets the same
    // pointer back and restores the const.
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), &on_request, const_cast<Scope*>(scope), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace clipwren::shell::asset_scheme
