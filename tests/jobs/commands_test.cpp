/*
 * Calls the job commands by name with JSON arguments and checks the reply, the stored row, the
 * events and the stop flag together. The fixture hands its queue and data folder to the
 * application state, so commands act on the same jobs that the tests prepare directly in the
 * database. A job that is not running changes status at once, while a running one is only asked to
 * stop through its flag, where 1 means pause and 2 means cancel. Some tests skip the dispatcher
 * and call the queue or the database, to replay a claim that lands between a command's check and
 * its write.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "commands/mod.hpp"
#include "jobs/fixture.hpp"
#include "lib.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using commands::Reply;
using model::JobStatus;

namespace {

class JobCommands : public JobsTest {
protected:
    // The base is set up first, then its queue and folder go into the state. Commands and test
    // code must reach the same queue, or the flags and wakes checked below would belong to another
    // one.
    void SetUp() override {
        JobsTest::SetUp();
        state.queue = queue;
        state.data_dir = dir.path();
    }

    // Arguments travel as JSON text, as the dispatcher takes them. Registry and state last for the
    // whole test, so later calls see what earlier ones did.
    Reply call(const std::string& name, const nlohmann::json& args) {
        return commands::dispatch_sync(registry, &state, name, args.dump());
    }
    // Fits the commands whose argument is named id. get_project_dir expects jobId and has to go
    // through call().
    Reply call_id(const std::string& name, const std::string& id) { return call(name, {{"id", id}}); }

    commands::Registry registry = commands::build_registry();
    AppState state;
};

// ordered_json keeps kind before message, so the result can be compared with a reply body as plain
// text.
std::string error_body(std::string_view kind, const std::string& message) {
    return nlohmann::ordered_json{{"kind", kind}, {"message", message}}.dump();
}

}  // namespace

// What each steering command does to a job in each status.
TEST_F(JobCommands, StatusByCommandTable) {
    struct Case {
        JobStatus status;
        const char* command;
        // The status the reply and the row show, or the refusal message.
        std::optional<JobStatus> becomes;
        // Each row fills either this or becomes. A null here sends the case to the success checks,
        // which read *c.becomes, so a row with neither would read an empty optional.
        const char* refusal;
        // The flag value after the command. It stays 0 for a job that is not running, even when
        // the command cancels it.
        std::uint8_t flag;
    };
    const auto Q = JobStatus::queued, R = JobStatus::running, P = JobStatus::paused, F = JobStatus::failed,
               D = JobStatus::done, C = JobStatus::cancelled;
    // Resume works only from paused and retry only from failed, and both lead to queued, not to
    // running. Done and cancelled refuse all four steering commands. Deletion is listed for a
    // running job alone, because in the other statuses it removes the row that the checks read
    // back.
    const Case cases[] = {
        {Q, "pause_job", P, nullptr, 0},
        {Q, "cancel_job", C, nullptr, 0},
        {Q, "resume_job", {}, "job is queued, not paused", 0},
        {Q, "retry_job", {}, "job is queued, not failed", 0},
        {R, "pause_job", R, nullptr, 1},
        {R, "cancel_job", R, nullptr, 2},
        {R, "resume_job", {}, "job is running, not paused", 0},
        {R, "retry_job", {}, "job is running, not failed", 0},
        {R, "delete_job", {}, "cancel the job before deleting it", 0},
        {P, "pause_job", {}, "job is paused, cannot become paused", 0},
        {P, "cancel_job", C, nullptr, 0},
        {P, "resume_job", Q, nullptr, 0},
        {P, "retry_job", {}, "job is paused, not failed", 0},
        {F, "pause_job", {}, "job is failed, cannot become paused", 0},
        {F, "cancel_job", C, nullptr, 0},
        {F, "resume_job", {}, "job is failed, not paused", 0},
        {F, "retry_job", Q, nullptr, 0},
        {D, "pause_job", {}, "job is done, cannot become paused", 0},
        {D, "cancel_job", {}, "job is done, cannot become cancelled", 0},
        {D, "resume_job", {}, "job is done, not paused", 0},
        {D, "retry_job", {}, "job is done, not failed", 0},
        {C, "pause_job", {}, "job is cancelled, cannot become paused", 0},
        {C, "cancel_job", {}, "job is cancelled, cannot become cancelled", 0},
        {C, "resume_job", {}, "job is cancelled, not paused", 0},
        {C, "retry_job", {}, "job is cancelled, not failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(model::as_str(c.status)) + " " + c.command);
        auto job = add_job();
        if (c.status == R) {
            hold(job.id);
        } else {
            // The failed job gets an error text so that the success checks can show that retry and
            // cancel clear it.
            set_status(job.id, c.status, c.status == F ? std::optional<std::string>("write: boom") : std::nullopt);
        }
        Reply reply = call_id(c.command, job.id);
        // Releasing must not touch what the command left behind: the checks below still expect a
        // running row and a flag of 1 or 2.
        queue->release(job.id);
        auto row = stored(job.id);
        if (c.refusal) {
            ASSERT_EQ(reply.kind, Reply::Kind::app_error);
            EXPECT_EQ(reply.body, error_body("invalid_state", c.refusal));
            // A refusal leaves no trace: the row keeps its status and no event goes out.
            EXPECT_EQ(row.status, c.status);
            EXPECT_TRUE(events->events().empty());
        } else {
            ASSERT_EQ(reply.kind, Reply::Kind::ok) << reply.body;
            auto body = nlohmann::json::parse(reply.body);
            EXPECT_EQ(body["status"], model::as_str(*c.becomes));
            EXPECT_EQ(row.status, *c.becomes);
            if (c.status == R) {
                // A running job is only told through its flag; the worker changes its status.
                // Every view hears of the request, which the job holds until then.
                const std::string asked = c.flag == 2 ? "cancel" : "pause";
                EXPECT_EQ(body["stop_request"], asked);
                // The whole list is compared, so a second event for the same command would fail as
                // well as a wrong one.
                EXPECT_EQ(events->payloads("job-status-changed"),
                          std::vector<std::string>{R"({"job_id":")" + job.id +
                                                   R"(","status":"running","error":null,"stop_request":")" + asked +
                                                   R"("})"});
                EXPECT_EQ(row.stop_request, asked);
            } else {
                EXPECT_EQ(events->payloads("job-status-changed"),
                          std::vector<std::string>{R"({"job_id":")" + job.id + R"(","status":")" +
                                                   std::string(model::as_str(*c.becomes)) +
                                                   R"(","error":null,"stop_request":null})"});
                EXPECT_FALSE(row.error.has_value());
            }
        }
        EXPECT_EQ(queue->control_for(job.id)->load(), c.flag);
        // All cases share one event recorder. Without this, the next case would also find the
        // events of this one.
        events->clear();
    }
}

// The flag goes 0, 1, 2 and then stays at 2: a pause that follows a cancel is still answered with
// ok but must not weaken the stronger request.
TEST_F(JobCommands, PauseAndCancelOfARunningJobMeetInTheFlag) {
    auto job = add_job();
    hold(job.id);
    ASSERT_EQ(call_id("pause_job", job.id).kind, Reply::Kind::ok);
    ASSERT_EQ(call_id("cancel_job", job.id).kind, Reply::Kind::ok);
    EXPECT_EQ(queue->control_for(job.id)->load(), 2);
    ASSERT_EQ(call_id("pause_job", job.id).kind, Reply::Kind::ok);
    EXPECT_EQ(queue->control_for(job.id)->load(), 2);
}

TEST_F(JobCommands, ResumeAndRetryWakeTheWorkerAndKeepStageAndProgress) {
    auto job = add_job();
    // Stage and progress get values that a fresh start would not have, so the checks below can
    // tell a job that carries on from one that begins again.
    sql(db, "UPDATE jobs SET status = 'failed', error = 'write: x', stage = 'write', progress = 0.5 WHERE id = ?1", job.id);
    // A request that reached the flag after the last run must not stop the next one.
    queue->control_for(job.id)->store(1);
    Reply reply = call_id("retry_job", job.id);
    ASSERT_EQ(reply.kind, Reply::Kind::ok);
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["status"], "queued");
    EXPECT_TRUE(body["error"].is_null());
    EXPECT_EQ(body["stage"], "write");
    EXPECT_EQ(body["progress"], 0.5);
    EXPECT_EQ(queue->control_for(job.id)->load(), 0);
    // The wake is kept until somebody waits for it, so waiting after the command still finds it.
    // One wait uses it up, which is why the refused resume at the end finds none.
    EXPECT_TRUE(queue->wait_for_wake(stopped()));

    set_status(job.id, JobStatus::paused);
    ASSERT_EQ(call_id("resume_job", job.id).kind, Reply::Kind::ok);
    EXPECT_TRUE(queue->wait_for_wake(stopped()));
    // A refused resume wakes nobody.
    ASSERT_EQ(call_id("resume_job", job.id).kind, Reply::Kind::app_error);
    EXPECT_FALSE(queue->wait_for_wake(stopped()));
}

TEST_F(JobCommands, DeleteRemovesRowFolderAndFlag) {
    // Every status except running, which deletion refuses.
    for (JobStatus status : {JobStatus::queued, JobStatus::paused, JobStatus::failed, JobStatus::done,
                             JobStatus::cancelled}) {
        auto job = add_job();
        set_status(job.id, status);
        auto folder = queue->project_dir(job.id);
        // A nested folder and a file make the project folder non-empty, so removal has to be
        // recursive. The inner block closes the file before the command runs.
        std::filesystem::create_directories(folder / ".stages");
        { std::ofstream(folder / "source.json") << "{}"; }
        auto flag = queue->control_for(job.id);
        // With 2 stored first, the final check would read 2 if deletion left the flag as it was.
        flag->store(2);
        Reply reply = call_id("delete_job", job.id);
        ASSERT_EQ(reply.kind, Reply::Kind::ok);
        EXPECT_EQ(reply.body, "null");
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_EQ(call_id("get_job", job.id).body, error_body("not_found", "job " + job.id));
        // The path could be built from the id alone, but the command looks for the job first and
        // refuses one that is gone.
        EXPECT_EQ(call(std::string("get_project_dir"), {{"jobId", job.id}}).body,
                  error_body("not_found", "job " + job.id));
        // The flag went with the job: a new one starts at 0.
        EXPECT_EQ(queue->control_for(job.id)->load(), 0);
    }
    // A job whose folder never existed goes as well.
    auto job = add_job();
    EXPECT_EQ(call_id("delete_job", job.id).kind, Reply::Kind::ok);
    // Deleting twice is an error the second time, not a silent success.
    EXPECT_EQ(call_id("delete_job", job.id).body, error_body("not_found", "job " + job.id));
}

TEST_F(JobCommands, DeleteOfAJobClaimedAMomentAgoIsRefused) {
    auto job = add_job();
    // The command read the job as queued, then the worker claimed it.
    auto claimed = db.claim_next_job();
    // Both checks are needed: the call can succeed and still hold no job.
    ASSERT_TRUE(claimed.ok() && claimed.value());
    // Calls the queue directly. The refusal must hold at the moment of removal, whatever status
    // was read before.
    auto removed = queue->remove(job.id);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().message(), "cancel the job before deleting it");
    EXPECT_EQ(stored(job.id).status, JobStatus::running);
    // The guarded statement itself refuses a running row.
    auto direct = db.delete_job_unless_running(job.id);
    ASSERT_TRUE(direct.ok());
    // The database reports a running row as a successful call with the value false, not as an
    // error. The queue turns that into the message checked above.
    EXPECT_FALSE(direct.value());
}

TEST_F(JobCommands, CancelOfAJobTheWorkerJustClaimedOnlySetsTheFlag) {
    auto job = add_job();
    // Starts as false, so the true checked below can only come from the call.
    bool was_running = false;
    // The status check found it queued; the claim came before the write.
    auto claimed = queue->claim_next();
    ASSERT_TRUE(claimed.ok() && claimed.value());
    // The call succeeds without writing: the row stays running and was_running tells the caller
    // why.
    auto r = db.change_status_unless_running(job.id, JobStatus::cancelled, was_running);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(was_running);
    // The same race seen through the queue: the caller gets the job back as running, and the
    // request waits in the flag as 2.
    auto via_queue = queue->cancel(job.id);
    ASSERT_TRUE(via_queue.ok());
    EXPECT_EQ(via_queue.value().status, JobStatus::running);
    EXPECT_EQ(queue->control_for(job.id)->load(), 2);
    EXPECT_EQ(stored(job.id).status, JobStatus::running);
}

TEST_F(JobCommands, ListGetAndProjectDir) {
    EXPECT_EQ(call("list_jobs", nlohmann::json::object()).body, "[]");
    auto first = add_job();
    auto second = add_job();
    // Equal times force a tie, and the job added later must still come first, so the order cannot
    // rest on created_at alone.
    sql(db, "UPDATE jobs SET created_at = 5");
    Reply list = call("list_jobs", nlohmann::json::object());
    ASSERT_EQ(list.kind, Reply::Kind::ok);
    auto jobs = nlohmann::json::parse(list.body);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["id"], second.id);
    EXPECT_EQ(jobs[1]["id"], first.id);

    Reply one = call_id("get_job", first.id);
    ASSERT_EQ(one.kind, Reply::Kind::ok);
    EXPECT_EQ(one.body, model::to_text(stored(first.id)));

    auto folder = (dir.path() / "projects" / first.id).string();
    Reply path = call("get_project_dir", {{"jobId", first.id}});
    // Passing the path through nlohmann::json adds the quotes and escapes that a JSON string reply
    // has.
    EXPECT_EQ(path.body, nlohmann::json(folder).dump());
    // Asking for the path must not create the folder, and the answer is the same once the folder
    // exists.
    EXPECT_FALSE(std::filesystem::exists(folder));
    std::filesystem::create_directories(folder);
    EXPECT_EQ(call("get_project_dir", {{"jobId", first.id}}).body, path.body);

    EXPECT_EQ(call_id("get_job", "nope").body, error_body("not_found", "job nope"));
    Reply missing = call("get_job", nlohmann::json::object());
    // Arguments that do not fit are refused, a different kind from app_error, and the body is
    // plain text instead of an object with kind and message.
    EXPECT_EQ(missing.kind, Reply::Kind::refused);
    EXPECT_EQ(missing.body, "invalid args `id` for command `get_job`: command get_job missing required key id");
    // Argument names must match exactly: job_id does not count as jobId.
    Reply wrong = call("get_project_dir", {{"job_id", first.id}});
    EXPECT_EQ(wrong.kind, Reply::Kind::refused);
}

// A row that cannot be read shows as failed with the reading error, and can
// still be deleted with its folder.
TEST_F(JobCommands, ARowThatCannotBeReadIsListedAsFailedAndCanBeDeleted) {
    auto good = add_job();
    auto bad = add_job();
    // The options are cut short so that they no longer parse, while the title stays readable. The
    // early created_at puts this row after the good one in the list.
    sql(db, "UPDATE jobs SET options_json = '{broken', title = 'Damaged', created_at = 1 WHERE id = ?1", bad.id);
    // Taken from the reader itself, so the list must show the same message and not a general one.
    const std::string reading_error = db.require_job(bad.id).error().message();
    ASSERT_FALSE(reading_error.empty());
    Reply list = call("list_jobs", nlohmann::json::object());
    // One damaged row must not fail the whole list, or the good jobs would vanish from view with
    // it.
    ASSERT_EQ(list.kind, Reply::Kind::ok) << list.body;
    auto jobs = nlohmann::json::parse(list.body);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["id"], good.id);
    EXPECT_EQ(jobs[1]["id"], bad.id);
    EXPECT_EQ(jobs[1]["status"], "failed");
    EXPECT_EQ(jobs[1]["error"], reading_error);
    EXPECT_EQ(jobs[1]["title"], "Damaged");
    // The job itself still answers with the reader's error.
    Reply one = call_id("get_job", bad.id);
    // Only the list dresses the row up as a failed job; asking for the job by id reports an
    // internal error.
    EXPECT_EQ(one.kind, Reply::Kind::app_error);
    EXPECT_NE(one.body.find("\"kind\":\"internal\""), std::string::npos);

    // Deleting it takes the folder too; a running one stays refused.
    auto folder = queue->project_dir(bad.id);
    std::filesystem::create_directories(folder / ".stages");
    // The status is set by SQL because deletion has to judge it without reading the damaged
    // options. The refusal is tried first, while the row and folder still exist.
    sql(db, "UPDATE jobs SET status = 'running' WHERE id = ?1", bad.id);
    EXPECT_EQ(call_id("delete_job", bad.id).body, error_body("invalid_state", "cancel the job before deleting it"));
    sql(db, "UPDATE jobs SET status = 'paused' WHERE id = ?1", bad.id);
    Reply removed = call_id("delete_job", bad.id);
    ASSERT_EQ(removed.kind, Reply::Kind::ok) << removed.body;
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(call_id("delete_job", bad.id).body, error_body("not_found", "job " + bad.id));
    // Only the good job is left, so deletion took the damaged row and nothing else.
    EXPECT_EQ(nlohmann::json::parse(call("list_jobs", nlohmann::json::object()).body).size(), 1u);
}
