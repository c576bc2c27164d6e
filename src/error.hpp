#pragma once
// The one error type of every command, the database layer and the job queue.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::error {

class AppError {
public:
    enum class Kind { NotFound, InvalidInput, InvalidState, Internal };

    AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static AppError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
    static AppError invalid_state(std::string m) { return {Kind::InvalidState, std::move(m)}; }
    static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

    // Lower-level failures keep their own text and become Internal.
    static AppError from_database_error(std::string_view text) { return internal(std::string(text)); }
    static AppError from_migration_error(std::string_view text) { return internal(std::string(text)); }
    static AppError from_file_error(std::string_view text) { return internal(std::string(text)); }
    static AppError from_json_error(std::string_view text) { return internal(std::string(text)); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // "not_found", "invalid_input", "invalid_state" or "internal".
    std::string_view kind_name() const;
    // "not found: {}" and the like.
    std::string text() const;
    // NotFound("...") form for logs and test failures.
    std::string debug() const;
    // {"kind": ..., "message": ...}, kind first.
    nlohmann::ordered_json to_ipc_error() const;

    bool operator==(const AppError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

}  // namespace clipwren::error

namespace clipwren {
using error::AppError;
template <class T>
using AppResult = Result<T, AppError>;
}  // namespace clipwren
