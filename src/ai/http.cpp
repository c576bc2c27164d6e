/*
 * Runs the HTTP exchanges of the provider clients and turns each way they can fail into a
 * ProviderError. read_sse and fetch both go through exchange, which scrubs secrets from the error
 * that exchange_raw produced. exchange_raw gives a 2xx body to a callback piece by piece and
 * collects other bodies for error_from_response, which picks the error kind from the text and the
 * status. Size limits are checked as pieces arrive, so an oversized reply is dropped midway. The
 * JSON helpers at the end return pointers into the document they are given, which must outlive
 * them.
 */
#include "ai/http.hpp"

#include "util/links.hpp"
#include "util/secrets.hpp"
#include "util/shown.hpp"
#include "util/text.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace clipwren::ai::http {

namespace h = clipwren::http;

namespace {

// Whole seconds, optionally after one "+"; anything else gives no delay.
std::optional<std::chrono::milliseconds> retry_after(const h::Response& head) {
    auto value = head.header("retry-after");
    if (!value) return std::nullopt;
    for (unsigned char c : *value) {
        // A control or non-ASCII byte anywhere voids the whole header; tab is the one exception.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t secs = 0;
    for (char c : v) {
        // This also turns away the date form of the header, as well as "-5", "1.5" and "++5".
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With secs at 1844674407370955161 a next digit of
        // 5 still fits the 64-bit maximum, while 6 gives no delay.
        if (secs > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        secs = secs * 10 + d;
    }
    // The cap keeps the multiplication by 1000 within a signed 64-bit count; "5" becomes 5000 ms.
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

const nlohmann::json* member(const nlohmann::json& j, const char* name) { return at(j, {name}); }

// The pointer refers to the string inside j and dies with it.
const std::string* string_of(const nlohmann::json* j) {
    return j != nullptr && j->is_string() ? j->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// Body and cancel check are left unset; a caller that needs them fills them in on the returned
// request.
h::Request make_request(h::Method method, std::string url, std::vector<h::Header> headers, const Timeouts& timeouts) {
    h::Request r;
    r.method = method;
    if (auto l = links::split_login(url)) url = std::move(l->address);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.connect_timeout = timeouts.connect;
    r.stall_timeout = timeouts.read;
    r.redirects = h::Redirects::none;
    return r;
}

h::Header secret_header(std::string name, std::string value) { return h::Header{std::move(name), std::move(value), true}; }

// Tries the known shapes from most to least specific: {"error": {"message": "x"}}, {"error": "x"},
// {"message": "x"}, {"detail": "x"} and [{"error": {"message": "x"}}] all give "x". Text that is
// not JSON, or JSON of another shape, is shown as its first 300 characters.
std::string error_message(std::string_view body) {
    // With exceptions turned off, a body that is not JSON yields a discarded value instead of a
    // throw.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_discarded()) {
        const nlohmann::json* error = member(j, "error");
        if (auto s = string_of(error != nullptr ? member(*error, "message") : nullptr)) return *s;
        if (auto s = string_of(error)) return *s;
        if (auto s = string_of(member(j, "message"))) return *s;
        if (auto s = string_of(member(j, "detail"))) return *s;
        if (j.is_array() && !j.empty()) {
            if (auto s = string_at(j[0], {"error", "message"})) return *s;
        }
    }
    return first_chars(body, 300);
}

ProviderError error_from_response(const h::Response& head, std::string_view raw_body) {
    const long status = head.status;
    auto delay = retry_after(head);
    std::string body = text::lossy_utf8(raw_body);
    std::string message = error_message(body);
    // The decoded message is searched along with the raw body because JSON escapes in the body can
    // hide a marker. The text is lowercased, so the markers must be written in lower case.
    std::string haystack = text::lower_ascii(body + " " + message);
    // Checked before the status: a 429 whose body says "insufficient_quota" is a matter of the
    // account, and reporting it as a rate limit would suggest that waiting helps.
    for (const char* marker :
         {"insufficient_quota", "credit_balance_exhausted", "no credits remaining", "credit balance is too low"}) {
        if (haystack.find(marker) != std::string::npos) return ProviderError::auth(message);
    }
    if (status == 401 || status == 403) return ProviderError::auth(message);
    if (status == 429) return ProviderError::rate_limited(delay);
    // These become server errors, for example "HTTP 503 Service Unavailable: overloaded". What is
    // left, including a redirect that was not followed, is rejected below.
    if (status == 408 || (status >= 500 && status <= 599)) {
        std::string_view phrase = h::reason_phrase(status);
        std::string code = std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : std::string(phrase));
        return ProviderError::server("HTTP " + code + ": " + message);
    }
    return ProviderError::rejected(message);
}

ProviderError map_send_error(const h::Error& e, std::string_view url) {
    std::string m = e.message;
    // An empty address must be skipped: find would match it at the same position forever and erase
    // nothing.
    if (!url.empty()) {
        for (auto pos = m.find(url); pos != std::string::npos; pos = m.find(url, pos)) m.erase(pos, url.size());
    }
    auto b = m.find_first_not_of(" \t");
    m = b == std::string::npos ? std::string() : m.substr(b);
    while (!m.empty() && (m.back() == ' ' || m.back() == '\t')) m.pop_back();
    if (m.empty()) m = "the request failed";
    return ProviderError::network(m);
}

// A slash is encoded too, so "a/b" becomes "a%2Fb" and stays one segment. The buffer belongs to
// curl and is released with curl_free after the copy; if curl returns none, the segment is used as
// it is.
std::string escape_segment(std::string_view segment) {
    char* e = curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size()));
    if (e == nullptr) return std::string(segment);
    std::string out(e);
    curl_free(e);
    return out;
}

namespace {

ProviderResult<void> exchange_raw(const h::Request& request,
                                 const std::function<ProviderResult<bool>(std::string_view)>& on_body);

// The shared loop of read_sse and fetch: a 2xx body goes to `on_body`, any
// other status is collected (capped) and mapped. Here a provider's text
// becomes an error that is shown: the key in use and anything key-like is
// removed from it.
ProviderResult<void> exchange(const h::Request& request, const std::function<ProviderResult<bool>(std::string_view)>& on_body) {
    auto r = exchange_raw(request, on_body);
    if (r.ok()) return r;
    const ProviderError& e = r.error();
    return e.with_message(shown::scrubbed(e.message(), h::secrets_of(request)));
}

// Outcomes are judged in a fixed order: the callback's own error, then a bad status, then a
// transport error. Stopping the stream from on_chunk can itself surface as a transport error, so
// testing that first would hide the real cause.
ProviderResult<void> exchange_raw(const h::Request& request,
                                 const std::function<ProviderResult<bool>(std::string_view)>& on_body) {
    bool failed_status = false;
    bool error_capped = false;
    std::string error_body;
    h::Response head;
    std::optional<ProviderError> failure;

    auto on_head = [&](const h::Response& r) {
        head = r;
        failed_status = r.status < 200 || r.status > 299;
        return true;
    };
    auto on_chunk = [&](std::string_view piece) {
        if (failed_status) {
            // Cannot underflow, as each append is cut to the room left and reading stops at the
            // cap. With 10 bytes of room, a piece of 100 bytes adds 10 and ends the read.
            std::size_t room = kMaxBodyBytes - error_body.size();
            error_body.append(piece.substr(0, room));
            if (error_body.size() >= kMaxBodyBytes) {
                error_capped = true;
                return false;
            }
            return true;
        }
        auto r = on_body(piece);
        if (!r.ok()) {
            failure = std::move(r).error();
            return false;
        }
        return r.value();
    };
    auto res = h::stream(request, on_head, on_chunk);
    if (failure) return *failure;
    if (failed_status) {
        // A body that could not be read whole counts as empty.
        if (!res.ok() && !error_capped) error_body.clear();
        return error_from_response(head, error_body);
    }
    if (!res.ok()) {
        // Exceeding the size limit is a fault of the reply, so it is not reported as a network
        // error.
        if (res.error().kind == h::ErrorKind::too_large) return ProviderError::bad_output(res.error().message);
        // A request dropped for a pause or cancel is no network failure: nothing retries it.
        if (res.error().kind == h::ErrorKind::aborted && request.cancelled && request.cancelled()) {
            return types::stopped();
        }
        return map_send_error(res.error(), request.url);
    }
    // Reached with a bad status only when on_head did not see it; no body was collected then.
    if (res.value().status < 200 || res.value().status > 299) return error_from_response(res.value(), {});
    return ok_v;
}

}  // namespace

ProviderResult<void> read_sse(const h::Request& request, const EventHandler& handler) {
    sse::SseParser parser;
    std::vector<sse::SseEvent> events;
    std::uint64_t total = 0;
    auto deliver = [&]() -> ProviderResult<void> {
        for (auto& ev : events) {
            // Done for each event before the handler parses it, so that handlers can put split
            // text back together with a TextJoiner.
            ev.data = sse::mark_split_text(ev.data);
            CW_TRY(handler(ev));
        }
        // The vector is reused for the next piece; events left in it would be delivered again.
        events.clear();
        return ok_v;
    };
    CW_TRY(exchange(request, [&](std::string_view piece) -> ProviderResult<bool> {
        // Counted before parsing, so the piece that crosses the limit produces no events. A total
        // of exactly the limit is accepted.
        total += piece.size();
        if (total > kMaxStreamBytes) {
            return err(ProviderError::bad_output("the reply stream is larger than " + std::to_string(kMaxStreamBytes) +
                                                 " bytes"));
        }
        parser.push_into(piece, events);
        CW_TRY(deliver());
        // Checked after delivery: complete events in this piece still reach the handler, and only
        // the unfinished rest counts towards the line limit.
        if (parser.pending() > kMaxStreamLine) {
            return err(ProviderError::bad_output("the reply stream holds a line of more than " +
                                                 std::to_string(kMaxStreamLine) + " bytes"));
        }
        return true;
    }));
    // Runs only after a successful exchange, so the unfinished event of a broken stream is not
    // handed on as if it were whole.
    parser.push_into("\n\n", events);
    return deliver();
}

ProviderResult<std::string> fetch(const h::Request& request) {
    std::string body;
    CW_TRY(exchange(request, [&](std::string_view piece) -> ProviderResult<bool> {
        // Tested before the append, so the body never grows past the limit.
        if (body.size() + piece.size() > kMaxBodyBytes) {
            return err(ProviderError::bad_output("the reply is larger than " + std::to_string(kMaxBodyBytes) +
                                                 " bytes"));
        }
        body.append(piece);
        return true;
    }));
    return body;
}

ProviderResult<nlohmann::json> fetch_json(const h::Request& request) {
    CW_TRY_ASSIGN(std::string body, fetch(request));
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return ProviderError::bad_output(std::string("error decoding response body: ") + e.what());
    }
}

// An empty path gives j itself. Arrays cannot be stepped through, so callers index them and start
// again from the element.
const nlohmann::json* at(const nlohmann::json& j, std::initializer_list<const char*> path) {
    const nlohmann::json* cur = &j;
    for (const char* k : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(k);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

const std::string* string_at(const nlohmann::json& j, std::initializer_list<const char*> path) {
    return string_of(at(j, path));
}

// The parser stores non-negative integers as unsigned; the signed branch covers values built in
// code. Both -1 and 12.0 give 0.
std::uint64_t count_at(const nlohmann::json& j, std::initializer_list<const char*> path) {
    const nlohmann::json* v = at(j, path);
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return 0;
}

}  // namespace clipwren::ai::http
