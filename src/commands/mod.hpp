#pragma once
// The command table the page calls through the bridge, and the helpers every
// command module uses to read its arguments and shape its reply.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

namespace clipwren {
struct AppState;
}

namespace clipwren::commands {

// What one request answers: the JSON result, the AppError wire object, or the
// bridge's own plain-text refusal (unknown command, unreadable argument).
struct Reply {
    enum class Kind { ok, app_error, refused };
    Kind kind = Kind::ok;
    std::string body;  // JSON text for ok and app_error, plain text for refused

    static Reply success(const nlohmann::json& value);
    static Reply success(const nlohmann::ordered_json& value);
    static Reply null();
    static Reply failure(const AppError& e);
    static Reply refusal(std::string text);
};

// A result's value through its to_json, or its error.
template <class T>
Reply reply_of(const AppResult<T>& r) {
    if (!r.ok()) return Reply::failure(r.error());
    return Reply::success(r.value().to_json());
}

using Handler = std::function<Reply(const AppState& state, const nlohmann::json& args)>;

struct Command {
    std::string name;
    Handler handler;
    // false only for app_info, which is answered at once on the calling thread.
    bool background = true;
    std::string doc;
};

class Registry {
public:
    // Adds a command; a name must not be added twice.
    void add(Command c);
    const Command* find(std::string_view name) const;
    const std::vector<Command>& commands() const { return commands_; }

private:
    std::vector<Command> commands_;
};

// Every command module's table, in the order of the page's bindings.
Registry build_registry();

// Runs one request: unknown names are refused, app_info is answered before
// this returns, every other command runs on the command pool. `done` is
// called exactly once, from whichever thread finished the work.
void dispatch(const Registry& registry, const AppState* state, std::string_view name,
              std::string_view args_json, std::function<void(Reply)> done);

// The same, waiting for the reply. For tests and the test host.
Reply dispatch_sync(const Registry& registry, const AppState* state, std::string_view name,
                    std::string_view args_json);

// --- argument decoding -------------------------------------------------------
// Argument names are the handler's snake_case parameter names; they are read
// from the object under their camelCase key ("job_id" -> "jobId").
std::string camel_key(std::string_view snake_name);

// "invalid args `{name}` for command `{command}`: {message}"
Reply bad_args(std::string_view command, std::string_view name, std::string_view message);

// The argument's JSON value, or nullptr when the key is missing or null.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view name);

Result<std::string, Reply> arg_string(const nlohmann::json& args, std::string_view command, std::string_view name);
Result<std::optional<std::string>, Reply> arg_opt_string(const nlohmann::json& args, std::string_view command,
                                                         std::string_view name);
Result<bool, Reply> arg_bool(const nlohmann::json& args, std::string_view command, std::string_view name);
Result<long long, Reply> arg_i64(const nlohmann::json& args, std::string_view command, std::string_view name);

// The argument's value as the page sent it: members in the order of the
// text and repeated members kept, so that a record's reader names the first
// bad member and refuses a repeated field of its own while skipping unknown
// ones. Nothing when the key is missing or null.
std::optional<json::Value> arg_tree(const nlohmann::json& args, std::string_view name);

// The reader's message for a missing argument.
std::string missing_arg_message(std::string_view command, std::string_view name);

// A required argument read by a decoder that returns the reader's message on failure.
template <class T, class Decode>
Result<T, Reply> arg_with(const nlohmann::json& args, std::string_view command, std::string_view name,
                          Decode&& decode) {
    const nlohmann::json* v = find_arg(args, name);
    if (v == nullptr) return err(bad_args(command, name, missing_arg_message(command, name)));
    auto r = decode(*v);
    if (!r.ok()) return err(bad_args(command, name, r.error()));
    return std::move(r).value();
}

// A required argument read from its tree (above) by a strict reader.
template <class T, class Read>
Result<T, Reply> arg_record(const nlohmann::json& args, std::string_view command, std::string_view name,
                            Read&& read) {
    auto v = arg_tree(args, name);
    if (!v) return err(bad_args(command, name, missing_arg_message(command, name)));
    auto r = read(json::Reader::for_argument(), *v);
    if (!r.ok()) return err(bad_args(command, name, r.error().text()));
    return std::move(r).value();
}

}  // namespace clipwren::commands
