/*
 * Turns a command name and JSON text into a Reply. build_registry fills a Registry through the
 * modules' register functions, and add checks each entry against the contract. dispatch finds the
 * command and calls run_handler, on the calling thread for commands not marked background and on
 * the command pool for the rest. run_handler parses the text twice, into the nlohmann object the
 * handler receives and into a tree that keeps order and repeats. A thread-local ties the two
 * together, so arg_tree can reach the tree while the handler runs. The other argument helpers read
 * the object by camelCase key and answer bad input with a refusal.
 */
#include "commands/mod.hpp"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <stdexcept>

#include "commands/contract.hpp"
#include "lib.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace clipwren::commands {

// Each command module adds its own commands.
void register_app_commands(Registry& r);
void register_jobs_commands(Registry& r);
void register_ingest_commands(Registry& r);
void register_ai_commands(Registry& r);
void register_tools_commands(Registry& r);
void register_export_commands(Registry& r);
void register_article_commands(Registry& r);
void register_prompts_commands(Registry& r);
void register_publish_commands(Registry& r);
void register_scheduled_commands(Registry& r);

namespace {

// Compared with arguments and reply together: 600,000 bytes in and 500,000 out make 1,100,000,
// which is over 1,048,576 and triggers the trim in dispatch.
constexpr std::size_t kLargeCommandBytes = 1u << 20;

// The contract's position of a command; one past the end for a name it lacks.
std::size_t rank(std::string_view name) {
    const auto& all = descriptions();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == name) return i;
    }
    return all.size();
}

}  // namespace

// A plain dump throws on text that is not valid UTF-8. Inside a background handler that exception
// reaches the catch in run_handler and becomes an internal error reply.
Reply Reply::success(const nlohmann::json& value) { return {Kind::ok, value.dump()}; }
Reply Reply::success(const nlohmann::ordered_json& value) { return {Kind::ok, value.dump()}; }
Reply Reply::null() { return {Kind::ok, "null"}; }
// A message can carry bytes from outside (a path, a program's output): they are
// replaced rather than lose the reply.
Reply Reply::failure(const AppError& e) {
    return {Kind::app_error, e.to_ipc_error().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}
Reply Reply::refusal(std::string text) { return {Kind::refused, std::move(text)}; }

// Each mismatch throws logic_error, and build_registry does not catch it, so a table that
// disagrees with the contract is never returned.
void Registry::add(Command c) {
    if (find(c.name) != nullptr) throw std::logic_error("command registered twice: " + c.name);
    const Description* d = describe(c.name);
    if (d == nullptr) throw std::logic_error("command not in the contract: " + c.name);
    if (d->background != c.background) throw std::logic_error("command runs unlike its contract: " + c.name);
    // The description is the contract's, the one the page's bindings are made from.
    c.doc = d->doc;
    // Inserting before the first command of higher rank keeps commands_ in contract order whatever
    // order the modules register in: with ranks 0 and 2 present, rank 1 lands between them.
    auto pos = std::find_if(commands_.begin(), commands_.end(),
                            [&](const Command& o) { return rank(o.name) > rank(c.name); });
    commands_.insert(pos, std::move(c));
}

// The pointer leads into commands_, so a later add can leave it dangling. Look commands up only
// once the registry is complete.
const Command* Registry::find(std::string_view name) const {
    for (const auto& c : commands_) {
        if (c.name.size() == name.size() && c.name == name) return &c;
    }
    return nullptr;
}

Registry build_registry() {
    Registry r;
    register_app_commands(r);
    register_jobs_commands(r);
    register_ingest_commands(r);
    register_ai_commands(r);
    register_tools_commands(r);
    register_article_commands(r);
    register_export_commands(r);
    register_prompts_commands(r);
    register_publish_commands(r);
    register_scheduled_commands(r);
    return r;
}

namespace {

// "jobId" -> "job_id": the parameter name an argument key stands for.
std::string snake_key(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        // Only ASCII capitals are split, and a leading one gains an underscore too: "JobId" gives
        // "_job_id".
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// The arguments as the text gave them, for arg_tree; set while a handler runs
// on this thread.
struct ArgumentText {
    // The address serves as identity: arg_tree uses the tree only when it is handed this very
    // object.
    const nlohmann::json* args = nullptr;
    const json::Value* tree = nullptr;
};
// One per thread, so commands running side by side on the pool do not see each other's arguments.
thread_local ArgumentText t_arguments;

// Publishes the two argument forms for the life of one handler call. The destructor puts the
// previous pair back even when the handler throws, so no pointer to run_handler's locals is left
// behind and a nested call gives the outer one its arguments again.
class ArgumentScope {
public:
    ArgumentScope(const nlohmann::json& args, const json::Value& tree) : saved_(t_arguments) {
        t_arguments = {&args, &tree};
    }
    ~ArgumentScope() { t_arguments = saved_; }
    ArgumentScope(const ArgumentScope&) = delete;
    ArgumentScope& operator=(const ArgumentScope&) = delete;

private:
    ArgumentText saved_;
};

// A command's own argument given twice is refused; any other member given
// twice is skipped, like every member the command does not know.
std::optional<Reply> refuse_repeats(const Command& cmd, const json::Value& tree) {
    const Description* d = describe(cmd.name);
    const auto& members = tree.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const bool known = d != nullptr && std::any_of(d->args.begin(), d->args.end(),
                                                       [&](const auto& a) { return a.first == members[i].key; });
        if (!known) continue;
        // Looks back at earlier members only, so the first repeat in text order is reported. In
        // {"jobId":1,"x":2,"x":3,"jobId":4}, with only jobId in the contract, both x are passed
        // over and the last member is refused as `job_id`.
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].key == members[i].key)
                return bad_args(cmd.name, snake_key(members[i].key), json::duplicate_field(members[i].key));
        }
    }
    return std::nullopt;
}

Reply run_handler(const Command& cmd, const AppState* state, std::string_view args_json) {
    // Commands answered at once (app_info) take no arguments and never fail;
    // they need no state either, so they get an empty one.
    static const AppState no_state{};
    if (!cmd.background) return cmd.handler(state != nullptr ? *state : no_state, nlohmann::json::object());
    nlohmann::json args;
    try {
        // Empty text means no arguments; the parser itself would throw on it.
        args = args_json.empty() ? nlohmann::json::object() : nlohmann::json::parse(args_json);
    } catch (const std::exception& e) {
        return Reply::refusal(std::string("invalid args for command `") + cmd.name + "`: " + e.what());
    }
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
        return Reply::refusal("invalid args for command `" + cmd.name + "`: the arguments must be an object");
    }
    auto tree = args_json.empty() ? json::JsonResult<json::Value>(json::Value::object({})) : json::parse(args_json);
    if (!tree.ok()) {
        return Reply::refusal("invalid args for command `" + cmd.name + "`: " + tree.error().text());
    }
    // The text "null" gets this far, because args was turned into an empty object above while the
    // tree is still null.
    if (!tree.value().is_object()) tree = json::Value::object({});
    // Checked before the state, so a malformed request gets its refusal even while the program is
    // starting.
    if (auto refused = refuse_repeats(cmd, tree.value())) return *refused;
    if (state == nullptr) return Reply::failure(AppError::internal("the program is still starting"));
    try {
        // The handler must receive args itself and not a copy, or the address comparison in
        // arg_tree fails and the order and repeats of the text are lost.
        ArgumentScope scope(args, tree.value());
        return cmd.handler(*state, args);
    } catch (const std::exception& e) {
        log::error("commands", "command {} failed: {}", cmd.name, e.what());
        return Reply::failure(AppError::internal(e.what()));
    }
}

}  // namespace

void dispatch(const Registry& registry, const AppState* state, std::string_view name,
              std::string_view args_json, std::function<void(Reply)> done) {
    const Command* cmd = registry.find(name);
    if (cmd == nullptr) {
        done(Reply::refusal("command " + std::string(name) + " not found"));
        return;
    }
    if (!cmd->background) {
        done(run_handler(*cmd, state, args_json));
        return;
    }
    // The text is copied because the caller's view may be gone when the task runs. cmd and state
    // stay plain pointers, so the registry and the state must outlive the task, and the registry
    // must not change meanwhile.
    tasks::commands_pool().spawn([cmd, state, args = std::string(args_json), done = std::move(done)] {
        Reply reply = run_handler(*cmd, state, args);
        // A large document leaves its parsed trees' memory free but held by the
        // allocator (in the pool thread's own arena); it goes back to the system here.
        const bool large = args.size() + reply.body.size() > kLargeCommandBytes;
        // The size was taken before this move, which leaves reply.body unspecified. Trimming waits
        // until after done, so the reply is not held up by it.
        done(std::move(reply));
        if (large) ::malloc_trim(0);
    });
}

Reply dispatch_sync(const Registry& registry, const AppState* state, std::string_view name,
                    std::string_view args_json) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    dispatch(registry, state, name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); });
    return future.get();
}

std::string camel_key(std::string_view snake_name) {
    std::string out;
    bool upper = false;
    for (char c : snake_name) {
        // An underscore only marks the next character, so "job_id" gives "jobId", a trailing
        // underscore vanishes and a name without any passes through unchanged.
        if (c == '_') {
            upper = true;
            continue;
        }
        // toupper is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

Reply bad_args(std::string_view command, std::string_view name, std::string_view message) {
    return Reply::refusal("invalid args `" + std::string(name) + "` for command `" + std::string(command) +
                          "`: " + std::string(message));
}

std::string missing_arg_message(std::string_view command, std::string_view name) {
    return "command " + std::string(command) + " missing required key " + camel_key(name);
}

// The pointer leads into args and is good only as long as args lives unchanged.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view name) {
    auto it = args.find(camel_key(name));
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<json::Value> arg_tree(const nlohmann::json& args, std::string_view name) {
    const std::string key = camel_key(name);
    if (t_arguments.args == &args && t_arguments.tree != nullptr) {
        for (const auto& m : t_arguments.tree->members()) {
            // Taking the first match is enough for arguments in the contract, since refuse_repeats
            // has already turned away a second one.
            if (m.key != key) continue;
            if (m.value.is_null()) return std::nullopt;
            return m.value;
        }
        return std::nullopt;
    }
    // Arguments built in code, not read from a text.
    const nlohmann::json* v = find_arg(args, name);
    if (v == nullptr) return std::nullopt;
    // The members come out sorted by key here, because nlohmann::json does not keep the order they
    // were added in.
    return json::from_nlohmann(*v);
}

namespace {
std::string type_message(const nlohmann::json& v, std::string_view expected) {
    return json::invalid_type(json::from_nlohmann(v), expected);
}
}  // namespace

Result<std::string, Reply> arg_string(const nlohmann::json& args, std::string_view command, std::string_view name) {
    return arg_with<std::string>(args, command, name, [](const nlohmann::json& v) -> Result<std::string, std::string> {
        if (!v.is_string()) return err(type_message(v, "a string"));
        return v.get<std::string>();
    });
}

Result<std::optional<std::string>, Reply> arg_opt_string(const nlohmann::json& args, std::string_view command,
                                                         std::string_view name) {
    const nlohmann::json* v = find_arg(args, name);
    // A missing key and null both give an empty optional, while "" gives a present, empty string;
    // callers that treat the two alike must do so themselves.
    if (v == nullptr) return std::optional<std::string>();
    if (!v->is_string()) return err(bad_args(command, name, type_message(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool, Reply> arg_bool(const nlohmann::json& args, std::string_view command, std::string_view name) {
    return arg_with<bool>(args, command, name, [](const nlohmann::json& v) -> Result<bool, std::string> {
        if (!v.is_boolean()) return err(type_message(v, "a boolean"));
        return v.get<bool>();
    });
}

Result<long long, Reply> arg_i64(const nlohmann::json& args, std::string_view command, std::string_view name) {
    return arg_with<long long>(args, command, name, [](const nlohmann::json& v) -> Result<long long, std::string> {
        // True for signed and unsigned integers alike, but not for 3.0, which is parsed as a float
        // and refused.
        if (!v.is_number_integer()) return err(type_message(v, "i64"));
        // Read as signed, it would wrap round to a negative number.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
            // 9223372036854775807 passes, and 9223372036854775808 is refused here.
            return err(json::invalid_value("integer `" + std::to_string(v.get<std::uint64_t>()) + "`", "i64"));
        }
        return v.get<long long>();
    });
}

}  // namespace clipwren::commands
