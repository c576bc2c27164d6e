#pragma once
// A small HTTP client over libcurl: one request type, a streamed or collected
// response, and errors as a kind and a message. Every transfer runs on the
// calling thread and can be cancelled while it runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace clipwren::http {

enum class Method { get, head, post, put, patch, del };

struct Header {
    std::string name;
    std::string value;
    // Secret values (keys, tokens) never reach a log.
    bool secret = false;
};

// One part of a multipart form: a text field, in-memory data sent as a file,
// or a file read from disk while the request is sent.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::filesystem::path> file;
    std::string filename;      // sent as the part's file name; a file part defaults to its own name
    std::string content_type;  // empty: curl's default

    static FormPart text(std::string name, std::string value);
    static FormPart from_file(std::string name, std::filesystem::path path, std::string content_type = {});
    static FormPart from_data(std::string name, std::string data, std::string filename,
                              std::string content_type = {});
};

struct BasicAuth {
    std::string user;
    std::string password;
};

enum class Redirects {
    none,        // a 3xx answer is returned as it is
    https_only,  // followed, but only to https addresses
    // Followed to http or https addresses by this client itself: secret
    // headers and the Basic login go only to the scheme, host and port of the
    // first address, so a redirect elsewhere (or from https to http) never
    // carries them. 303, and 301 or 302 after a POST, continue as a GET.
    keep_secrets_home,
    // Followed as above within the first address's scheme, host and port;
    // a redirect anywhere else is returned as it is.
    same_server,
};

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    // Raw body; ignored when form parts are given.
    std::optional<std::string> body;
    std::vector<FormPart> form;
    std::optional<BasicAuth> basic_auth;
    // Sends "Range: bytes={}-" when set.
    std::optional<std::uint64_t> range_start;

    // Zero means no limit of that kind (the connect wait then keeps curl's default).
    std::chrono::milliseconds connect_timeout{0};
    // Longest time without a byte moving either way, response head included.
    std::chrono::milliseconds stall_timeout{0};
    std::chrono::milliseconds total_timeout{0};

    Redirects redirects = Redirects::none;
    long max_redirects = 10;
    // Largest response body accepted; zero means no cap.
    std::uint64_t max_response_bytes = 0;
    // Certificates trusted in place of the system's store (a private server's own).
    std::optional<std::filesystem::path> ca_file;
    // A request that makes something on the server (a post, an upload): sent
    // once. It goes on a connection of its own that is closed after it, since
    // curl sends a request again by itself when a kept connection turns out
    // to have died before the first byte of its answer.
    bool send_once = false;

    // Polled while the transfer runs; either one set ends it with `aborted`.
    std::function<bool()> cancelled;
    const std::atomic<bool>* cancel_flag = nullptr;
};

enum class ErrorKind { connect, timeout, aborted, too_large, other };

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;
};

struct Response {
    long status = 0;
    // Names lower-cased, in arrival order; only the final answer's headers.
    std::vector<std::pair<std::string, std::string>> headers;
    // The collected body (empty for a streamed request).
    std::string body;

    // The first header of that name (compared without case).
    std::optional<std::string> header(std::string_view name) const;
};

// Sees the status and headers once, before the first piece of the body;
// returning false ends the transfer with `aborted`.
using HeadFn = std::function<bool(const Response& head)>;
// Receives each piece of the body; returning false ends the transfer with `aborted`.
using ChunkFn = std::function<bool(std::string_view piece)>;

// Sends the request and collects the whole body.
Result<Response, Error> send(const Request& request);

// Sends the request and hands the body over piece by piece. The returned
// response carries the status and headers but no body.
Result<Response, Error> stream(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk);

// The secrets a request carries, to remove from any text about it: its secret
// headers' values (also without their scheme word, a Basic login also
// decoded), its Basic login and the key or token parameters of its address.
std::vector<std::string> secrets_of(const Request& request);

// "Not Found" for 404; empty for a status without a standard phrase.
std::string_view reason_phrase(long status);
// "404 Not Found", or only the number when it has no standard phrase.
std::string status_text(long status);

std::string_view method_name(Method m);

// Whether the address's host is this computer: "localhost", an address of
// 127.0.0.0/8 or ::1.
bool is_loopback_url(std::string_view url);

// Plain http to a host other than this computer.
bool is_plain_http_remote(std::string_view url);

// Whether two addresses name the same server: scheme, host and port (a
// default port written or not), and with `with_path` also the same path.
// False when either cannot be read as an address.
bool same_server(std::string_view a, std::string_view b, bool with_path);

}  // namespace clipwren::http
