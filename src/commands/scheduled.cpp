// The scheduled-post commands.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

#include "commands/mod.hpp"
#include "db/scheduled.hpp"
#include "scheduler/mod.hpp"

namespace clipwren::commands {

namespace {

// Carries the scheduled-post commands from their JSON arguments to the scheduler and its results
// back into replies. Each handler reads its arguments one at a time, returns at the first that
// fails, and calls the scheduler only once they have been read, so a bad argument changes nothing.
// A returned post goes out through post_reply and a bare success or failure through null_reply.
// Nothing is kept here between calls; the handlers work on the AppState they are given.
Reply post_reply(const AppResult<db::ScheduledPost>& r) {
    if (!r.ok()) return Reply::failure(r.error());
    nlohmann::ordered_json j = r.value();
    return Reply::success(j);
}

// A time past the largest number of seconds is past the scheduling limit
// too, and says so.
Result<long long, Reply> run_at_arg(const nlohmann::json& args, std::string_view command) {
    const nlohmann::json* v = find_arg(args, "run_at");
    // Catches a number such as 9223372036854775808, one past the largest long long, which would
    // not fit the signed type. A missing value, a negative number or one in range goes on to
    // arg_i64, as does a value that is no integer.
    if (v != nullptr && v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
        return std::numeric_limits<long long>::max();
    }
    return arg_i64(args, command, "run_at");
}

Reply null_reply(const AppResult<void>& r) { return r.ok() ? Reply::null() : Reply::failure(r.error()); }

Reply schedule_post(const AppState& state, const nlohmann::json& args) {
    constexpr std::string_view c = "schedule_post";
    auto job = arg_string(args, c, "job_id");
    if (!job.ok()) return job.error();
    auto target = arg_string(args, c, "target_id");
    if (!target.ok()) return target.error();
    auto run_at = run_at_arg(args, c);
    if (!run_at.ok()) return run_at.error();
    return post_reply(scheduler::schedule_post(state, job.value(), target.value(), run_at.value()));
}

Reply list_scheduled_posts(const AppState& state, const nlohmann::json&) {
    auto r = scheduler::list_scheduled_posts(state);
    if (!r.ok()) return Reply::failure(r.error());
    // Starts as an empty array, so that with no posts the reply is [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& p : r.value()) out.push_back(p);
    return Reply::success(out);
}

Reply reschedule_post(const AppState& state, const nlohmann::json& args) {
    auto id = arg_string(args, "reschedule_post", "id");
    if (!id.ok()) return id.error();
    auto run_at = run_at_arg(args, "reschedule_post");
    if (!run_at.ok()) return run_at.error();
    return post_reply(scheduler::reschedule_post(state, id.value(), run_at.value()));
}

Reply send_scheduled_post_now(const AppState& state, const nlohmann::json& args) {
    constexpr std::string_view c = "send_scheduled_post_now";
    auto id = arg_string(args, c, "id");
    if (!id.ok()) return id.error();
    // Leaving out `confirm` means no confirmation. When it is given it must decode as a boolean: a
    // bad value ends the command with an error and is not taken as false.
    bool confirmed = false;
    if (find_arg(args, "confirm") != nullptr) {
        auto confirm = arg_bool(args, c, "confirm");
        if (!confirm.ok()) return confirm.error();
        confirmed = confirm.value();
    }
    return post_reply(scheduler::send_scheduled_post_now(state, id.value(), confirmed));
}

// A command whose one argument is the post's id.
template <class Op>
Command by_id(const char* name, Op op, const char* doc) {
    // The lambda holds `name` as a bare pointer, so the text must live as long as the command
    // does; the callers pass string literals. `op` runs only after the id has been read.
    return Command{name,
                   [name, op](const AppState& state, const nlohmann::json& args) -> Reply {
                       auto id = arg_string(args, name, "id");
                       if (!id.ok()) return id.error();
                       return op(state, id.value());
                   },
                   true, doc};
}

}  // namespace

void register_scheduled_commands(Registry& r) {
    r.add({"schedule_post", schedule_post, true, "Sets the article to go live on a site at `runAt` (Unix seconds)."});
    r.add({"list_scheduled_posts", list_scheduled_posts, true, "Every scheduled post, by its time."});
    r.add({"reschedule_post", reschedule_post, true, "Moves a scheduled post to `runAt`."});
    // Cancelling and deleting give back no post, so their lambdas wrap the scheduler's result in
    // null_reply to fit the Reply that by_id expects from `op`.
    r.add(by_id(
        "cancel_scheduled_post",
        [](const AppState& s, const std::string& id) { return null_reply(scheduler::cancel_scheduled_post(s, id)); },
        "Cancels a scheduled post; a WordPress post stays on the site as a draft."));
    // Registered with its own handler and not through by_id, because it also reads the optional
    // `confirm`.
    r.add({"send_scheduled_post_now", send_scheduled_post_now, true,
           "Sends a post for a custom website at once; one the site may already hold only with `confirm`."});
    r.add(by_id(
        "delete_scheduled_post",
        [](const AppState& s, const std::string& id) { return null_reply(scheduler::delete_scheduled_post(s, id)); },
        "Removes a post that is no longer waiting."));
}

}  // namespace clipwren::commands
