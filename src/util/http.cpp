/*
 * Sends HTTP requests through libcurl, blocking the caller until the answer is complete or the
 * transfer fails. `perform` does the work for both public calls: `send` collects the body,
 * `stream` passes it on in pieces. curl's callbacks and the polling loop share one `Transfer`, in
 * which a callback or the loop records why it stopped the transfer. Redirects are followed by curl
 * in the https-only mode, and by `send_following` where secrets or the server must be checked at
 * each hop. The rest compares addresses, lists a request's secrets and names status codes.
 */
#include "util/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::http {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    // curl's global setup must be done before the handles are made; threads arriving together wait
    // here until the first has finished it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection cache (with its name lookups and TLS sessions) for every
// transfer, so the calls of one provider reuse their connection. Kept for the
// life of the process.
struct Shared {
    // Null when curl could not create it; transfers then run without sharing.
    CURLSH* handle = nullptr;
    // One lock for each kind of shared data, indexed by curl's own number for the kind.
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

CURLSH* shared_handle() {
    // A static local is initialised once even when several threads come first together.
    static Shared* shared = [] {
        auto* s = new Shared();
        s->handle = curl_share_init();
        if (s->handle == nullptr) return s;
        curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
        // The kind of access is ignored, so readers exclude each other too. The plus turns the
        // lambda into a plain function pointer, which a variadic curl call needs.
        curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* p) {
            static_cast<Shared*>(p)->locks[data].lock();
        });
        curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* p) {
            static_cast<Shared*>(p)->locks[data].unlock();
        });
        curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return s;
    }();
    return shared->handle;
}

// The end also loses CR and LF, because header lines arrive with their line break. The result is a
// view into the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Scheme, host and path only: a query may carry a key.
std::string loggable_url(std::string_view url) {
    // With neither mark found, the cut is npos and substr keeps the whole text; /a?key=1 is logged
    // as /a.
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State shared with curl's callbacks during one transfer.
struct Transfer {
    // These pointers are borrowed from the caller of `perform` and are valid for that one call.
    const Request* request = nullptr;
    const HeadFn* on_head = nullptr;
    const ChunkFn* on_chunk = nullptr;
    // When set, body bytes are appended here and `on_chunk` is not asked.
    std::string* collect = nullptr;
    CURL* easy = nullptr;

    // Filled by `on_header` and `deliver_head`, then moved out as the result.
    Response head;
    bool head_sent = false;
    std::uint64_t body_bytes = 0;
    // The last upload count seen, so that `on_progress` can tell progress from a mere call.
    curl_off_t uploaded = 0;
    // The stall clock: moved on by headers, body bytes and upload progress.
    Clock::time_point last_activity = Clock::now();
    // Set when the transfer was ended by us rather than by curl.
    std::optional<Error> abort;

    // Hands the head over at most once. It is tried at the end of the headers, before body bytes
    // and after the transfer, so the receiver sees the head before the body, and also where there
    // is no body.
    bool deliver_head() {
        if (head_sent) return true;
        // Set before the callback runs, so one that refuses or throws is not called again.
        head_sent = true;
        // Must come before the early return: the final `Response` needs its status even when
        // nobody listens for the head.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        if (on_head == nullptr || !*on_head) return true;
        try {
            if (!(*on_head)(head)) {
                abort = Error{ErrorKind::aborted, "the transfer was stopped"};
                return false;
            }
        } catch (const std::exception& e) {
            // An exception must not travel through curl's C code, so it is kept as the reason for
            // the abort.
            abort = Error{ErrorKind::aborted, e.what()};
            return false;
        }
        return true;
    }
};

// Receives one header line at a time. Returning a count other than `n` makes curl end the
// transfer, and `abort` then holds the reason.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        // The end of one answer's head: hand it over unless an interim or a
        // redirect that curl is about to follow.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // A 302 with a Location is held back in the https-only mode, since another answer follows.
        // In the other modes curl does not follow, so the same 302 is handed over.
        const bool followed = t->request->redirects == Redirects::https_only &&
                              (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                              t->head.header("location").has_value();
        if (code >= 200 && !followed && !t->deliver_head()) return 0;
        return n;
    }
    // Searching backwards from position 0 tests just the start of the line. Clearing keeps a
    // redirect's Location out of the final head.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer begins (an interim 1xx or a followed redirect).
        t->head.headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    // Names are stored in lower case, which `Response::header` relies on. A repeated header gets
    // an entry for each occurrence, in order of arrival.
    t->head.headers.emplace_back(text::lower_ascii(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    // Ensures that the head goes out before the first chunk.
    if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
    t->body_bytes += n;
    const auto cap = t->request->max_response_bytes;
    // Checked before the bytes are passed on: with a cap of 1000 and 900 received, a piece of 200
    // makes 1100 and is dropped whole. Zero means no cap.
    if (cap > 0 && t->body_bytes > cap) {
        t->abort = Error{ErrorKind::too_large, "the response is larger than " + std::to_string(cap) + " bytes"};
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->collect != nullptr) {
        t->collect->append(data, n);
        return n;
    }
    // Without a receiver the body is counted and dropped.
    if (t->on_chunk == nullptr || !*t->on_chunk) return n;
    try {
        if (!(*t->on_chunk)(std::string_view(data, n))) {
            t->abort = Error{ErrorKind::aborted, "the transfer was stopped"};
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (const std::exception& e) {
        t->abort = Error{ErrorKind::aborted, e.what()};
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // curl also calls this when nothing moves, so only a changed count resets the stall clock. A
    // long upload with no answer yet is thus not a stall.
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        t->last_activity = Clock::now();
    }
    return 0;
}

// Asks the flag first, then the function. One that throws counts as a request to cancel, so a
// broken check cannot keep a transfer running.
bool cancel_requested(const Request& r) {
    if (r.cancel_flag != nullptr && r.cancel_flag->load(std::memory_order_relaxed)) return true;
    if (r.cancelled) {
        try {
            return r.cancelled();
        } catch (...) {
            return true;
        }
    }
    return false;
}

// Certificate and TLS failures count as failed connections. Stops made by the callbacks or the
// loop do not come here: `perform` returns their own error first.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return ErrorKind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::timeout;
        case CURLE_FILESIZE_EXCEEDED:
            return ErrorKind::too_large;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::aborted;
        default:
            return ErrorKind::other;
    }
}

// Loopback traffic never goes through a proxy; the user's own list is kept.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            list += ",";
            list += v;
            break;
        }
    }
    return list;
}

void log_request(const Request& r) {
    // Leaves early so that the header text is not built when nothing would log it.
    if (!log::enabled("util::http", log::Level::debug)) return;
    std::string headers;
    for (const auto& h : r.headers) {
        if (!headers.empty()) headers += ", ";
        headers += h.name + "=" + (h.secret ? std::string("<hidden>") : h.value);
    }
    log::debug("util::http", "{} {} [{}]", method_name(r.method), loggable_url(r.url), headers);
}

// Whether the transfer got as far as a server (an address of another scheme never does).
bool reached(CURL* e) {
    // curl keeps ownership of this string; it must not be freed.
    char* ip = nullptr;
    return curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0';
}

// Runs one transfer from setup to result. An answer such as 404 is a success here; an error means
// that the transfer failed or was stopped. `request` must stay unchanged for the whole call,
// because curl reads its body in place.
Result<Response, Error> perform(const Request& request, const HeadFn* on_head, const ChunkFn* on_chunk,
                                std::string* collect) {
    global_init();
    log_request(request);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return err(Error{ErrorKind::other, "could not set up the HTTP client"});
    CURL* e = easy.get();

    Transfer t;
    t.request = &request;
    t.on_head = on_head;
    t.on_chunk = on_chunk;
    t.collect = collect;
    t.easy = e;

    // Stays empty when curl has no detail to give; the general text for the code is used then.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for timeouts, which would disturb other threads of the
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Other schemes, such as file, fail as an unsupported protocol before anything is read.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (CURLSH* sh = shared_handle()) curl_easy_setopt(e, CURLOPT_SHARE, sh);
    // curl resends only on a reused connection: a new one, never kept, leaves
    // any second try to the caller, who can first look whether the first arrived.
    if (request.send_once) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    // Every loopback address (not only the listed ones) is reached directly.
    if (is_loopback_url(request.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Without this, a proxy's own 200 for the tunnel would reach `on_header` and be delivered as
    // the server's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // curl calls the progress function only when this is switched off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // Zero leaves curl's default limit for connecting in force.
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    // Stops a body whose announced length is too large before it is read; `on_body` catches those
    // that announce none.
    if (request.max_response_bytes > 0)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));

    if (request.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file->c_str());
    if (request.redirects == Redirects::https_only) {
        // The first address may still be plain http; the https limit applies to the redirects. In
        // the other modes this option stays off and a 3xx comes back as the answer.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.max_redirects);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
        // Appending to a filled list returns the same head, so the old pointer is released before
        // the reset, which would otherwise free the list just extended. On failure curl returns
        // null and the list so far is kept.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    bool has_expect = false;
    for (const auto& h : request.headers) {
        if (text::lower_ascii(h.name) == "expect") has_expect = true;
        // "Name;" is curl's way to send a header with an empty value.
        add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // Local servers answer faster without the 100-continue round trip.
    if (!has_expect) add_header("Expect:");
    // An open range: a start of 500 asks for everything from byte 500 to the end.
    if (request.range_start) add_header("Range: bytes=" + std::to_string(*request.range_start) + "-");
    // curl does not copy the list, so `headers` has to live until the transfer is over.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (request.basic_auth) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(e, CURLOPT_USERNAME, request.basic_auth->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // A form takes precedence: with both set, the body is not sent.
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(e));
        for (const auto& p : request.form) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            if (p.file) {
                // An unreadable file is caught here, before any connection is made. This call also
                // sets the file's own base name, so another `filename` has to be set after it.
                if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK)
                    return err(Error{ErrorKind::other, "could not read " + p.file->string()});
                if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            } else {
                // The explicit size lets the data contain NUL bytes.
                curl_mime_data(part, p.data.data(), p.data.size());
                if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            }
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
    } else if (request.body) {
        // The size is given because the body may hold NUL bytes. curl keeps only the pointer, so
        // the text stays in the request.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    }

    // Comes after the body, because setting a form or fields turns the transfer into a POST. A
    // custom method then changes just the word sent and keeps the body.
    switch (request.method) {
        case Method::get:
            if (!request.form.empty() || request.body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
            break;
        case Method::head:
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
            break;
        case Method::post:
            // An empty body has to be set explicitly, or curl would send a GET.
            if (request.form.empty() && !request.body) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
            }
            break;
        case Method::put:
        case Method::patch:
        case Method::del:
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
            break;
    }

    // The multi interface gives control back between steps, so cancelling and stalling are noticed
    // even while the server is silent.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return err(Error{ErrorKind::other, "could not set up the HTTP client"});
    curl_multi_add_handle(multi.get(), e);

    // Restarted here so that the setup above does not count as silence.
    t.last_activity = Clock::now();
    CURLcode code = CURLE_OK;
    bool done = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            // The transfer is detached before both handles are cleaned up; the other ways out of
            // the loop do the same.
            curl_multi_remove_handle(multi.get(), e);
            return err(Error{ErrorKind::other, curl_multi_strerror(mc)});
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                done = true;
            }
        }
        // Comes before the cancel and stall checks, so a transfer that has finished is not turned
        // into a cancelled one.
        if (done || running == 0) break;
        if (t.abort) break;
        if (cancel_requested(request)) {
            t.abort = Error{ErrorKind::aborted, "the transfer was cancelled"};
            break;
        }
        const auto stall = request.stall_timeout;
        // Zero switches the check off. Time spent connecting counts as well, since nothing moves
        // the clock until headers or upload bytes do.
        if (stall.count() > 0 && Clock::now() - t.last_activity > stall) {
            t.abort = Error{ErrorKind::timeout, "no data arrived for " + std::to_string(stall.count()) + " ms"};
            break;
        }
        // Waits at most 50 ms and returns sooner on network activity, so a cancel is noticed
        // within about that time.
        mc = curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), e);
            return err(Error{ErrorKind::other, curl_multi_strerror(mc)});
        }
    }
    curl_multi_remove_handle(multi.get(), e);

    // Comes before curl's own code, which would merely say that a callback refused the data.
    if (t.abort) return err(std::move(*t.abort));
    if (code != CURLE_OK) {
        std::string message = errbuf[0] != '\0' ? std::string(trim(errbuf)) : curl_easy_strerror(code);
        long last_status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &last_status);
        // A 3xx status shows that the refused scheme came from a redirect; for the request's own
        // address no answer has arrived and the status is 0.
        if (code == CURLE_UNSUPPORTED_PROTOCOL && request.redirects == Redirects::https_only && last_status >= 300 &&
            last_status <= 399) {
            message = "refused to follow a redirect to an address that is not https (" + message + ")";
        } else if ((code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY) && reached(e)) {
            // No HTTP reply at all came back (curl reads one without a status line as the old HTTP/0.9).
            message = "the server's answer is not HTTP, as a network's sign-in page or a broken connection may "
                      "send: " + message;
        }
        return err(Error{kind_of(code), std::move(message)});
    }
    // Does nothing when the head has already gone out. Otherwise this is the last chance to set
    // the status and tell the receiver.
    if (!t.deliver_head()) return err(std::move(*t.abort));
    log::debug("util::http", "{} {} -> {}", method_name(request.method), loggable_url(request.url), t.head.status);
    // The body field is still empty; `send` fills it from its own buffer.
    return std::move(t.head);
}

}  // namespace

FormPart FormPart::text(std::string name, std::string value) {
    FormPart p;
    p.name = std::move(name);
    p.data = std::move(value);
    return p;
}

FormPart FormPart::from_file(std::string name, std::filesystem::path path, std::string content_type) {
    FormPart p;
    p.name = std::move(name);
    // Read before the path is moved away on the next line.
    p.filename = path.filename().string();
    p.file = std::move(path);
    p.content_type = std::move(content_type);
    return p;
}

FormPart FormPart::from_data(std::string name, std::string data, std::string filename, std::string content_type) {
    FormPart p;
    p.name = std::move(name);
    p.data = std::move(data);
    // The name goes out with the part, so that a server takes the data as an uploaded file
    // although none is read from disk.
    p.filename = std::move(filename);
    p.content_type = std::move(content_type);
    return p;
}

// Case of `name` does not matter. For a repeated header the first value is returned.
std::optional<std::string> Response::header(std::string_view name) const {
    const std::string key = text::lower_ascii(name);
    for (const auto& [k, v] : headers) {
        if (k == key) return v;
    }
    return std::nullopt;
}

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Two addresses belong to one server when all three parts are equal.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    // A missing part gives an empty text. curl allocates the string, so it is copied and then
    // freed.
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// None for text that curl cannot parse, such as an address without a scheme. The scheme's default
// port is filled in, so an https address with :443 and one without compare equal.
std::optional<Origin> origin_of(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    // A host typed in its Unicode form is the same server as its punycode form.
    std::string host = url_part(u.get(), CURLUPART_HOST);
    if (auto ascii = unicode::host_to_ascii(host)) host = std::move(*ascii);
    return Origin{text::lower_ascii(url_part(u.get(), CURLUPART_SCHEME)), text::lower_ascii(host),
                  url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::optional<std::string> path_of(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    // The query is not included. curl reports a missing path as /, so an address with and without
    // the final slash agree.
    return url_part(u.get(), CURLUPART_PATH);
}

// The address a Location header names, read against the address that answered.
std::optional<std::string> resolve(std::string_view base, std::string_view location) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting an address on a handle that already holds one resolves it as relative: from /x/y, z
    // leads to /x/z and /z leads to /z.
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto out = url_part(u.get(), CURLUPART_URL);
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends one request per hop with curl's following turned off, so that the next address is checked
// before anything goes there. `hop` is a changing copy; secrets removed from it do not return,
// even if a later hop leads back to the first server.
Result<Response, Error> send_following(const Request& request) {
    // Without a parsed origin, every redirect counts as leading to another server.
    const auto home = origin_of(request.url);
    Request hop = request;
    hop.redirects = Redirects::none;
    for (long followed = 0;; ++followed) {
        // A new buffer for each hop keeps a redirect's page out of the final body.
        std::string body;
        auto r = perform(hop, nullptr, nullptr, &body);
        if (!r.ok()) return r;
        auto location = r->header("location");
        if (!is_redirect(r->status) || !location) {
            r->body = std::move(body);
            return r;
        }
        // With a limit of 3, the redirects at counts 0, 1 and 2 are followed and a fourth is an
        // error. A limit of 0 refuses the first.
        if (followed >= request.max_redirects) {
            return err(Error{ErrorKind::other,
                             "Maximum (" + std::to_string(request.max_redirects) + ") redirects followed"});
        }
        auto next = resolve(hop.url, *location);
        auto next_origin = next ? origin_of(*next) : std::nullopt;
        if (!next || !next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https"))
            return err(Error{ErrorKind::other, "the site redirected to an address that cannot be used"});
        // The redirect itself is returned as the answer, so the caller can read its Location.
        if (request.redirects == Redirects::same_server && (!home || !(*next_origin == *home))) {
            r->body = std::move(body);
            return r;
        }
        if (!home || !(*next_origin == *home)) {
            std::erase_if(hop.headers, [](const Header& h) { return h.secret; });
            hop.basic_auth.reset();
        }
        // These go on as a GET without a body. A 307 or 308 repeats method and body, and so does a
        // PUT answered with 302.
        if (r->status == 303 || ((r->status == 301 || r->status == 302) && hop.method == Method::post)) {
            hop.method = Method::get;
            hop.body.reset();
            hop.form.clear();
            // These headers describe the body just dropped and would be untrue for a GET.
            std::erase_if(hop.headers, [](const Header& h) {
                const auto n = text::lower_ascii(h.name);
                return n == "content-type" || n == "content-disposition" || n == "content-length";
            });
        }
        // Comes last, because the Location above is read against the address that answered.
        hop.url = std::move(*next);
    }
}

}  // namespace

// False when either address cannot be parsed. Paths are compared exactly, including case.
bool same_server(std::string_view a, std::string_view b, bool with_path) {
    global_init();
    const auto x = origin_of(a), y = origin_of(b);
    if (!x || !y || !(*x == *y)) return false;
    return !with_path || path_of(a) == path_of(b);
}

Result<Response, Error> send(const Request& request) {
    // These two modes need a check at each hop, which curl's own following does not offer.
    if (request.redirects == Redirects::keep_secrets_home || request.redirects == Redirects::same_server)
        return send_following(request);
    std::string body;
    auto r = perform(request, nullptr, nullptr, &body);
    if (!r.ok()) return r;
    r->body = std::move(body);
    return r;
}

// Of the redirect modes only https-only is followed here; in the others the 3xx goes to `on_head`.
// The returned `Response` has no body.
Result<Response, Error> stream(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk) {
    return perform(request, &on_head, &on_chunk, nullptr);
}

std::string_view method_name(Method m) {
    switch (m) {
        case Method::get: return "GET";
        case Method::head: return "HEAD";
        case Method::post: return "POST";
        case Method::put: return "PUT";
        case Method::patch: return "PATCH";
        case Method::del: return "DELETE";
    }
    // Reached only by a value outside the enum, which a cast could produce.
    return "GET";
}

std::string status_text(long status) {
    std::string text = std::to_string(status);
    std::string_view phrase = reason_phrase(status);
    // 404 gives "404 Not Found"; a code without a phrase gives the bare number.
    if (!phrase.empty()) text += " " + std::string(phrase);
    return text;
}

// Collects each secret in the forms in which it could turn up in a text: whole header value, bare
// credentials, decoded login, password. The list may hold duplicates but no blank entries.
std::vector<std::string> secrets_of(const Request& request) {
    std::vector<std::string> out;
    auto add = [&](std::string_view v) {
        v = text::trim_ascii(v);
        if (!v.empty()) out.emplace_back(v);
    };
    for (const auto& h : request.headers) {
        if (!h.secret) continue;
        add(h.value);
        std::string_view v = text::trim_ascii(h.value);
        auto space = v.find(' ');
        // A value without a space has no scheme in front, so the whole value added above is
        // enough.
        if (space == std::string_view::npos) continue;
        const std::string scheme = text::lower_ascii(v.substr(0, space));
        std::string_view credentials = text::trim_ascii(v.substr(space + 1));
        // "Bearer abc" thus yields both the whole value and abc.
        add(credentials);
        if (scheme != "basic") continue;
        // Credentials that are not valid base64 stay listed in their encoded form alone.
        if (auto decoded = base64::decode(credentials)) {
            std::string login(decoded->begin(), decoded->end());
            add(login);
            // Split at the first colon, since a password may contain more: u:a:b gives a:b.
            if (auto colon = login.find(':'); colon != std::string::npos) add(login.substr(colon + 1));
        }
    }
    if (request.basic_auth) {
        add(request.basic_auth->password);
        add(request.basic_auth->user + ":" + request.basic_auth->password);
    }
    // Keys sent in the address (?key=...).
    std::string_view url = request.url;
    if (auto q = url.find('?'); q != std::string_view::npos) {
        std::string_view query = url.substr(q + 1);
        // The fragment is cut off, or it would be taken as part of the last value.
        query = query.substr(0, query.find('#'));
        while (!query.empty()) {
            std::string_view pair = query.substr(0, query.find('&'));
            // Steps over the pair and its &. The last pair has none: with 7 characters left, 8
            // would be asked for, so the count is capped. Moving on before the checks lets a
            // skipped pair still advance the loop.
            query.remove_prefix(std::min(query.size(), pair.size() + 1));
            auto eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string name = text::lower_ascii(pair.substr(0, eq));
            // The whole name must match, in any case: API_KEY does, mykey does not. The value is
            // added as it stands in the address, without percent-decoding.
            for (const char* secret : {"key", "api_key", "apikey", "token", "access_token", "password", "secret"}) {
                if (name == secret) add(pair.substr(eq + 1));
            }
        }
    }
    return out;
}

// Empty for a code not listed, which `status_text` relies on.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Judges by the text of the host alone, without a name lookup. Text that cannot be parsed is not
// loopback.
bool is_loopback_url(std::string_view url) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    std::string text(url);
    bool loopback = false;
    char* host = nullptr;
    // The flags let an address without a scheme, or with one curl does not handle, be judged too.
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
        std::string h = text::lower_ascii(host);
        // curl gives an IPv6 host in brackets, which inet_pton does not accept.
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        in_addr v4{};
        in6_addr v6{};
        if (h == "localhost") {
            loopback = true;
        } else if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
            loopback = (ntohl(v4.s_addr) >> 24) == 127;
        } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
            // Of the IPv6 addresses, just ::1 counts.
            loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        }
    }
    if (host != nullptr) curl_free(host);
    curl_url_cleanup(u);
    return loopback;
}

bool is_plain_http_remote(std::string_view url) {
    // Leading blanks are skipped; text of nothing but blanks is not an address.
    auto b = url.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return false;
    // Seven is the length of the prefix compared. substr stops at the end of a shorter text, which
    // then does not match.
    return text::lower_ascii(url.substr(b, 7)) == "http://" && !is_loopback_url(url);
}

}  // namespace clipwren::http
