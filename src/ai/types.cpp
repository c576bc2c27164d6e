/*
 * Builds messages and reply schemas, and turns provider errors into text. An error carries a kind
 * and a message, and has two renderings: a technical one that keeps the message for every kind but
 * rate limiting, and one for the user that replaces it with fixed advice for some kinds and falls
 * back to the technical text for the rest.
 */
#include "ai/types.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace clipwren::ai::types {

std::string_view role_name(MessageRole role) { return role == MessageRole::User ? "user" : "assistant"; }

Message Message::user(std::string text) { return Message{MessageRole::User, {TextPart{std::move(text)}}}; }

Message Message::assistant(std::string text) {
    return Message{MessageRole::Assistant, {TextPart{std::move(text)}}};
}

bool Message::has_image() const {
    return std::any_of(parts.begin(), parts.end(), [](const Part& p) { return std::holds_alternative<ImagePart>(p); });
}

ReplySchema ReplySchema::make(std::string name, const nlohmann::json& value) {
    // The JSON is copied once here; copies of the schema then share that one value.
    return ReplySchema{std::move(name), std::make_shared<const nlohmann::json>(value)};
}

bool CompletionRequest::has_image() const {
    return std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.has_image(); });
}

ProviderError incomplete_stream() {
    // Being of the Network kind, this reaches the user as the advice to check the internet
    // connection; the text given here shows only in display().
    return ProviderError::network("the reply stream ended before the reply was complete");
}

// The Other kind has no prefix, so both renderings give exactly this sentence.
ProviderError stopped() { return ProviderError::other("the model call was stopped"); }

std::string ProviderError::display() const {
    switch (kind_) {
        case Kind::Auth: return "authentication failed: " + message_;
        case Kind::RateLimited: return "rate limited";
        case Kind::Rejected: return "the provider rejected the request: " + message_;
        case Kind::Server: return "the provider had an error: " + message_;
        case Kind::Network: return "could not reach the provider: " + message_;
        case Kind::BadOutput: return "the model returned unusable output: " + message_;
        case Kind::Privacy: return "blocked by privacy settings: " + message_;
        case Kind::Other: return message_;
    }
    return message_;
}

std::string ProviderError::user_message() const {
    switch (kind_) {
        case Kind::Auth: {
            // An account without credit can also arrive as an Auth error, and advice about the key
            // would then mislead. Lowercasing lets "Insufficient Credits" match "credit".
            const std::string lower = text::lower_ascii(message_);
            for (const char* word : {"credit", "quota", "billing"}) {
                if (lower.find(word) != std::string::npos) {
                    return "Your AI provider account has no credits left. Add credits on the provider's billing "
                           "page (or choose another provider in AI Model) and try again.";
                }
            }
            return "The AI provider rejected the API key. Check it in AI Model.";
        }
        case Kind::RateLimited: return "The AI provider is rate-limiting requests. Try again in a moment.";
        case Kind::Network: return "Couldn't reach the AI provider. Check your internet connection.";
        // Rejected, Server, BadOutput, Privacy and Other show their message to the user, so it has
        // to be fit for display.
        default: return display();
    }
}

}  // namespace clipwren::ai::types
