/*
 * Renders one error, a kind plus its message, as a tag, a sentence, a log form or JSON, with the
 * kind choosing the wording.
 */
#include "error.hpp"

#include <nlohmann/json.hpp>

namespace clipwren::error {

std::string_view AppError::kind_name() const {
    switch (kind_) {
        case Kind::NotFound: return "not_found";
        case Kind::InvalidInput: return "invalid_input";
        case Kind::InvalidState: return "invalid_state";
        case Kind::Internal: return "internal";
    }
    // Reached only by a value outside the enum; without a default, compilers can warn about an
    // unhandled Kind.
    return "internal";
}

std::string AppError::text() const {
    switch (kind_) {
        case Kind::NotFound: return "not found: " + message_;
        case Kind::InvalidInput: return "invalid input: " + message_;
        case Kind::InvalidState: return "invalid state: " + message_;
        case Kind::Internal: return "internal error: " + message_;
    }
    return message_;
}

std::string AppError::debug() const {
    // Indexed by the enum's value, so the order must match Kind: InvalidState is 2.
    static const char* names[] = {"NotFound", "InvalidInput", "InvalidState", "Internal"};
    // Dumping as JSON adds the quotes and escapes line breaks, keeping the message on one line.
    return std::string(names[static_cast<int>(kind_)]) + "(" + nlohmann::json(message_).dump() + ")";
}

nlohmann::ordered_json AppError::to_ipc_error() const {
    nlohmann::ordered_json j;
    j["kind"] = std::string(kind_name());
    j["message"] = message_;
    return j;
}

}  // namespace clipwren::error
