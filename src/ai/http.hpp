#pragma once
// What every provider client shares over HTTP: the request settings, turning
// a failed exchange into a ProviderError, and reading a streamed reply.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ai/sse.hpp"
#include "ai/types.hpp"
#include "util/http.hpp"

namespace clipwren::ai::http {

using types::ProviderError;
using types::ProviderResult;

// Connect and per-read waits of one client.
struct Timeouts {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds read{120'000};
};

// Largest error body or model list read, largest unfinished stream line, and
// largest streamed reply.
inline constexpr std::uint64_t kMaxBodyBytes = 8u << 20;
inline constexpr std::size_t kMaxStreamLine = 16u << 20;
inline constexpr std::uint64_t kMaxStreamBytes = 256u << 20;

// A request with the client's waits, no redirects (key headers must not
// follow to another host) and a capped body. A login in the address is never
// sent: a provider's key goes only in the client's own header.
clipwren::http::Request make_request(clipwren::http::Method method, std::string url,
                                     std::vector<clipwren::http::Header> headers, const Timeouts& timeouts);

// A header whose value never reaches a log.
clipwren::http::Header secret_header(std::string name, std::string value);

// The ProviderError of a response whose status is not 2xx.
ProviderError error_from_response(const clipwren::http::Response& head, std::string_view body);

// The readable message inside an error body.
std::string error_message(std::string_view body);

// The Network error of a request that could not be sent or read; the address
// never appears in it.
ProviderError map_send_error(const clipwren::http::Error& e, std::string_view url);

// Percent-encodes one path segment (a model name).
std::string escape_segment(std::string_view segment);

using EventHandler = std::function<ProviderResult<void>(const sse::SseEvent&)>;

// Sends the request and hands each event of a 2xx streamed reply to the
// handler as it arrives; a last event without its closing blank line is
// completed when the body ends. Any other status becomes its ProviderError.
ProviderResult<void> read_sse(const clipwren::http::Request& request, const EventHandler& handler);

// Sends the request and returns the 2xx body; other statuses become their
// ProviderError.
ProviderResult<std::string> fetch(const clipwren::http::Request& request);

// Sends the request and parses the 2xx body as JSON; a body that is not
// JSON is BadOutput with the decoding error.
ProviderResult<nlohmann::json> fetch_json(const clipwren::http::Request& request);

// --- reading replies ------------------------------------------------------------
// The value at a path of member names; none when a member is missing or a
// step is not an object.
const nlohmann::json* at(const nlohmann::json& j, std::initializer_list<const char*> path);
const std::string* string_at(const nlohmann::json& j, std::initializer_list<const char*> path);
// A non-negative whole number at the path, else 0.
std::uint64_t count_at(const nlohmann::json& j, std::initializer_list<const char*> path);

}  // namespace clipwren::ai::http
