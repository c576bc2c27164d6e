// A thorough job whose program is killed outright (SIGKILL) at a point of
// the write stage, then run again on the same folder and database: no
// sentence an honest check passed is lost against the same job run without
// the kill, and nothing invented is stored unmarked. The killed run is a real
// child process: this test program started again on the job's folder,
// reaching the loopback model of the parent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "pipeline/checks/ledger.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "proc/mod.hpp"
#include "support/invented_claim.hpp"
#include "support/run_again.hpp"
#include "thorough/road.hpp"
#include "util/files.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using road::Json;
using jobs::model::JobStatus;
namespace fs = std::filesystem;

namespace crash_road {

constexpr const char* kRoot = "CLIPWREN_CRASH_ROOT";
constexpr const char* kJob = "CLIPWREN_CRASH_JOB";

// A call of the model the killed run makes; the parent kills it while the call is under way.
struct Point {
    std::string name;
    std::function<bool(const ModelCall&)> at;
};

bool writes_section(const ModelCall& c, std::size_t part) {
    return c.name == "section" && c.prompt.find("Write one section") != std::string::npos &&
           c.prompt.find("Planned heading (you may improve it): " + road::parts()[part].heading) != std::string::npos;
}

const std::vector<Point>& points() {
    static const std::vector<Point> all = {
        {"after the first section's check", [](const ModelCall& c) { return writes_section(c, 1); }},
        {"during the framing check",
         [](const ModelCall& c) {
             return c.name == "grounding" &&
                    road::between(c.prompt, "\nSENTENCES:\n", "\n\n").find("Trim clips fast in the Clipwren timeline editor") !=
                        std::string::npos;
         }},
        {"during the last check", [](const ModelCall& c) { return c.name == "grounding" && invented::is_last_check(c); }},
    };
    return all;
}

// The section replies with a screenshot the section is offered, under a
// caption of the writer's own with the claim: the framing check cuts it, and
// the screenshot's own description, put back as its alt, waits for the last
// check.
ModelReply section_with_figure(const ModelCall& c) { return road::section_with_figure(c, "The lifetime warranty card"); }

// A checker as a model is, judging by what it is given: a sentence whose
// longer words the source mostly lacks is flagged, as is the claim. Held to a
// thinner source than its own check had, a true sentence would go.
ModelReply judge(const ModelCall& c) {
    if (invented::claims(invented::source_of(c))) return invented::honest(c);
    std::string source = invented::source_of(c);
    std::transform(source.begin(), source.end(), source.begin(), [](unsigned char ch) { return std::tolower(ch); });
    static const std::regex numbered(R"(^(\d+)\. (.+)$)"), word(R"([A-Za-z]{5,})");
    Json flagged = Json::array();
    replies::each_line(road::between(c.prompt, "\nSENTENCES:\n", "\n\n"), numbered, [&](const std::smatch& m) {
        const std::string sentence = m[2];
        std::size_t words = 0, found = 0;
        for (auto w = std::sregex_iterator(sentence.begin(), sentence.end(), word); w != std::sregex_iterator(); ++w) {
            std::string low = w->str();
            std::transform(low.begin(), low.end(), low.begin(), [](unsigned char ch) { return std::tolower(ch); });
            ++words;
            found += source.find(low) != std::string::npos;
        }
        if (invented::claims(sentence) || found < std::min<std::size_t>(words, 2)) flagged.push_back(std::stoi(m[1]));
    });
    return Json{{"unsupported", flagged}, {"repeated", Json::array()}}.dump();
}

// The model of both runs: good answers and a checker that judges by its evidence.
void answer(NamedModel& m) {
    road::answer_well(m);
    m.on("grounding", judge);
    m.on("section", section_with_figure);
}

// Holds the first call at the point until the parent has killed the run.
struct Trap {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, released = false;

    void set(NamedModel& m, const Point& p) {
        for (const char* name : {"section", "grounding"}) {
            auto fallback = std::string(name) == "section" ? std::function<ModelReply(const ModelCall&)>(section_with_figure)
                                                           : std::function<ModelReply(const ModelCall&)>(judge);
            m.on(name, [this, p, fallback](const ModelCall& c) {
                if (p.at(c)) {
                    std::unique_lock lk(mu);
                    if (!reached) {
                        reached = true;
                        cv.notify_all();
                        cv.wait_for(lk, std::chrono::minutes(5), [this] { return released; });
                        return ModelReply::error(500, "the program that asked has gone");
                    }
                }
                return fallback(c);
            });
        }
    }
    // True once the run reached the point; false when it ended first.
    bool wait_reached(proc::Child& child) {
        std::unique_lock lk(mu);
        for (;;) {
            if (cv.wait_for(lk, std::chrono::milliseconds(50), [this] { return reached; })) return true;
            auto ended = child.try_wait();
            if (!ended.ok() || ended.value().has_value()) return false;
        }
    }
    void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
};

// Every line a reader sees in the sections: headings, sentences, items, captions.
std::set<std::string> lines_of(const writing::article::Article& a) {
    std::set<std::string> out;
    for (const auto& s : a.sections) {
        std::istringstream in(pipeline::planning::verdicts::section_text(s));
        for (std::string line; std::getline(in, line);)
            for (auto& sentence : pipeline::checks::ground::split_sentences(line, "en")) out.insert(sentence);
    }
    return out;
}

// The run the parent kills: this program again, on the parent's folder and
// database, its model calls going to the parent's loopback model.
TEST(ThoroughCrash, TheRunTheParentKills) {
    const char* root = std::getenv(kRoot);
    const char* id = std::getenv(kJob);
    if (!root || !id) GTEST_SKIP() << "started only by the crash test, as its child";
    const fs::path dir(root);
    db::Db db = db::Db::open(dir / "clipwren.db").value();
    auto events = std::make_shared<jobs::events::RecordingEvents>();
    auto queue = jobs::queue::JobQueue::create(db, dir / "projects", events);
    auto router = std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(), std::make_shared<ScriptedProvider>());
    router->set_sleep([](std::chrono::milliseconds) {});
    auto runner = std::make_shared<pipeline::PipelineRunner>(dir / "data", nullptr, router);
    const auto job = db.require_job(id);
    ASSERT_TRUE(job.ok());
    run_to_end(queue, runner, db, job.value(), 2400);
}

writing::article::Article straight_through() {
    road::Road r;
    answer(r.model);
    jobs::model::JobOptions o;
    o.content_type = jobs::model::ContentType::review;
    const auto job = r.job(o);
    const auto ended = r.finish(job);
    EXPECT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    return road::article_of(r.dir(job));
}

TEST(ThoroughCrash, AKillAtAnyPointOfTheWriteStageLosesNoPassedSentence) {
    const auto whole = straight_through();
    const auto kept = lines_of(whole);
    // The judge passes what the video says: most of the article stands.
    ASSERT_GE(kept.size(), 10u) << whole.write_pretty_json();
    EXPECT_EQ(invented::unmarked_claims(whole), std::vector<std::string>{}) << whole.write_pretty_json();

    for (const auto& point : points()) {
        SCOPED_TRACE(point.name);
        road::Road r;
        answer(r.model);
        Trap trap;
        trap.set(r.model, point);
        jobs::model::JobOptions o;
        o.content_type = jobs::model::ContentType::review;
        const auto job = r.job(o);

        proc::SpawnSpec spec;
        spec.program = fs::read_symlink("/proc/self/exe");
        spec.args = {"--gtest_filter=ThoroughCrash.TheRunTheParentKills"};
        spec.extra_env = run_again_env();
        spec.extra_env.emplace_back(kRoot, r.tmp.path().string());
        spec.extra_env.emplace_back(kJob, job.id);
        spec.pipes = false;
        // What the killed run said, for a failure's message.
        const fs::path said = r.tmp / "killed-run.log";
        const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        spec.output_fd = out;
        auto child = proc::Child::spawn(spec);
        ::close(out);
        ASSERT_TRUE(child.ok()) << child.error();
        const bool reached = trap.wait_reached(child.value());
        // Outright, in the middle of the call: no handler, no destructor runs.
        child.value().kill_and_wait();
        trap.release();
        ASSERT_TRUE(reached) << "the killed run never reached the point:\n" << files::read_bytes(said).value_or("");

        // The same job again, on the same folder: the worker's recovery puts it back in the queue.
        const auto ended = r.finish(job);
        ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
        const auto again = road::article_of(r.dir(job));
        const std::string text = again.write_pretty_json();
        EXPECT_EQ(invented::unmarked_claims(again), std::vector<std::string>{}) << text;
        const auto now = lines_of(again);
        for (const auto& line : kept) EXPECT_TRUE(now.contains(line)) << "lost: " << line << "\n" << text;
        EXPECT_EQ(invented::framing_marked(again), invented::framing_marked(whole)) << text;
        for (const auto& s : again.sections) EXPECT_FALSE(invented::section_marked(s)) << s.id << "\n" << text;
    }
}

}  // namespace crash_road
