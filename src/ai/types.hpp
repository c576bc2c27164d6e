#pragma once
// The vocabulary of every language and vision model call: requests, replies,
// provider errors and the provider client interface.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace clipwren::ai::types {

enum class MessageRole { User, Assistant };

// "user" or "assistant".
std::string_view role_name(MessageRole role);

struct TextPart {
    std::string text;
};

// A JPEG picture as the base64 text of the file's bytes; passed on unchanged.
struct ImagePart {
    std::string base64;
};

using Part = std::variant<TextPart, ImagePart>;

struct Message {
    MessageRole role = MessageRole::User;
    std::vector<Part> parts;

    static Message user(std::string text);
    static Message assistant(std::string text);
    bool has_image() const;
};

// The reply schema and the name it is sent under. The value is shared and
// never changed, so copies of a request stay cheap.
struct ReplySchema {
    std::string name;
    std::shared_ptr<const nlohmann::json> value;

    static ReplySchema make(std::string name, const nlohmann::json& value);
};

struct CompletionRequest {
    std::vector<Message> messages;
    std::optional<std::string> system;
    std::optional<ReplySchema> schema;
    std::optional<float> temperature;
    std::uint32_t max_tokens = 0;
    bool light = false;
    // Polled while the call runs: true drops the request at once, and the
    // call ends with the stopped error, never retried.
    std::function<bool()> cancelled;

    bool has_image() const;
    bool stop_requested() const { return cancelled && cancelled(); }
};

struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;

    bool operator==(const Usage&) const = default;
};

struct Completion {
    std::string text;
    std::optional<std::string> finish_reason;
    Usage usage;
};

struct Capabilities {
    std::optional<std::uint32_t> max_context;
    bool vision = false;
    bool streaming = true;
    bool json_replies = true;
};

class ProviderError {
public:
    enum class Kind { Auth, RateLimited, Rejected, Server, Network, BadOutput, Privacy, Other };

    static ProviderError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
    static ProviderError rate_limited(std::optional<std::chrono::milliseconds> retry_after = std::nullopt) {
        ProviderError e{Kind::RateLimited, {}};
        e.retry_after_ = retry_after;
        return e;
    }
    static ProviderError rejected(std::string m) { return {Kind::Rejected, std::move(m)}; }
    static ProviderError server(std::string m) { return {Kind::Server, std::move(m)}; }
    static ProviderError network(std::string m) { return {Kind::Network, std::move(m)}; }
    static ProviderError bad_output(std::string m) { return {Kind::BadOutput, std::move(m)}; }
    static ProviderError privacy(std::string m) { return {Kind::Privacy, std::move(m)}; }
    static ProviderError other(std::string m) { return {Kind::Other, std::move(m)}; }

    Kind kind() const { return kind_; }
    // Empty for RateLimited.
    const std::string& message() const { return message_; }
    const std::optional<std::chrono::milliseconds>& retry_after() const { return retry_after_; }

    // The technical text: "rate limited", "the provider had an error: {}" and so on.
    std::string display() const;
    // The plain-language sentence shown to the user.
    std::string user_message() const;

    // The same error with another message (a provider's text made safe to show).
    ProviderError with_message(std::string m) const {
        ProviderError e = *this;
        e.message_ = std::move(m);
        return e;
    }

    bool operator==(const ProviderError&) const = default;

private:
    ProviderError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::optional<std::chrono::milliseconds> retry_after_;
};

// A reply stream that ended before the reply was complete.
ProviderError incomplete_stream();

// The error of a call whose request was dropped because its job was paused
// or cancelled.
ProviderError stopped();

template <class T>
using ProviderResult = Result<T, ProviderError>;

// Receives each non-empty piece of reply text while the reply streams in.
using OnFragment = std::function<void(std::string_view)>;

// The provider client interface. Calls block the calling task until the
// reply is complete; one client serves several tasks at the same time.
class LlmProvider {
public:
    virtual ~LlmProvider() = default;
    virtual std::string id() const = 0;
    virtual bool is_cloud() const = 0;
    virtual Capabilities capabilities() const = 0;
    virtual ProviderResult<Completion> complete(CompletionRequest request, const OnFragment& on_fragment) = 0;
    virtual ProviderResult<std::vector<std::string>> list_models() = 0;
    // The model that answers a text request now: the configured model's
    // name, or for the local client the model file it would load; empty
    // when there is none.
    virtual std::string text_model() const { return {}; }
    // The server the requests go to; empty for the local runtime.
    virtual std::string address() const { return {}; }
};

}  // namespace clipwren::ai::types
