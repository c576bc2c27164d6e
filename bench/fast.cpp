// What a whole fast article costs for the transcript of a 10-minute and of a
// 60-minute video: the write and assemble stages through the real dispatcher
// and router, every model call answered by an OpenAI-compatible stand-in on
// loopback that counts the calls, the characters sent and received, and its
// own time. The job's own time is the stages' wall time less the time the
// stand-in spent serving. Also: calls repeated with the same input, and what
// a run that failed at proofreading repeats when it runs again, and the
// share of the characters sent that repeat the start of an earlier request
// of the job (what a provider's prompt cache can serve).
//
//   bench_fast
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "db/articles.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "road/fast_jobs.hpp"
#include "support/article_replies.hpp"
#include "util/files.hpp"

using Clock = std::chrono::steady_clock;
using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// About 150 spoken words a minute, a line of ten words every four seconds,
// each line its own mix of words; every 40th names a price.
std::vector<writing::transcript::Segment> speech(int minutes) {
    static const char* things[] = {"timeline", "ruler",   "marker",  "export", "track",   "volume", "preset",
                                   "caption",  "palette", "storage", "render", "shortcut", "layer",  "filter",
                                   "template", "keyframe", "mask",   "effect", "title",   "folder", "proxy",
                                   "overlay",  "cursor",  "panel",   "project", "library", "sample", "colour", "grade"};
    static const char* acts[] = {"shows",  "hides",   "moves",   "locks",   "copies", "groups", "sorts",
                                 "scales", "renames", "splits",  "merges",  "tints",  "checks", "saves",
                                 "loads",  "trims",   "lifts",   "mutes",   "tags",   "pins",   "fades",
                                 "opens",  "closes",  "shifts",  "blends",  "tracks", "marks"};
    static const char* ends[] = {"with one click", "from the side menu", "without any delay", "for every clip",
                                 "at the chosen frame", "in the background", "after a short pause",
                                 "before the export starts", "on the second screen", "under the main view",
                                 "beside the preview window"};
    std::vector<writing::transcript::Segment> out;
    for (int i = 0; i * 4000 < minutes * 60000; ++i) {
        const std::int64_t at = i * 4000LL;
        std::string text;
        if (i % 40 == 39) {
            text = fmt::format("The {} plan costs {} dollars a month for each seat.", things[i % 29], 5 + i / 40);
        } else {
            text = fmt::format("The {} {} the {} {}.", things[i % 29], acts[(i / 29) % 27], things[(i * 7 + 3) % 29],
                               ends[(i / 3) % 11]);
        }
        out.push_back({at, at + 4000, std::move(text), {}});
    }
    return out;
}

struct Run {
    double wall_ms = 0;
    double served_ms = 0;
    std::vector<ModelCall> calls;
    std::string error;
    std::size_t words = 0;
};

// The write stage (and assemble, when writing succeeded) of one job.
Run write_and_assemble(FastJobs& jobs, const jobs::model::Job& job) {
    const fs::path dir = jobs.queue->project_dir(job.id);
    const std::size_t before = jobs.model.calls().size();
    Run run;
    const auto t = Clock::now();
    for (auto stage : {jobs::model::Stage::write, jobs::model::Stage::assemble}) {
        jobs::runner::StageCtx ctx(job, dir, std::make_shared<jobs::runner::Control>(0), jobs.db, jobs.events, stage);
        auto r = jobs.runner->run(ctx);
        if (!r.ok()) {
            run.error = r.error().message;
            break;
        }
    }
    run.wall_ms = ms(Clock::now() - t);
    auto all = jobs.model.calls();
    run.calls.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    for (const auto& c : run.calls) run.served_ms += ms(c.ended - c.began);
    if (auto stored = jobs.db.get_article_for_job(job.id); stored.ok() && stored.value())
        run.words = static_cast<std::size_t>(stored.value()->word_count);
    return run;
}

jobs::model::Job prepared_job(FastJobs& jobs, int minutes) {
    auto o = FastJobs::cloud(false);
    auto job = jobs.create("https://videos.example/watch?v=" + std::to_string(minutes), o);
    const fs::path dir = jobs.queue->project_dir(job.id);
    fs::create_directories(dir);
    writing::transcript::Transcript t;
    t.source = "subtitles";
    t.segments = speech(minutes);
    (void)files::write_bytes(dir / "transcript.json", t.write_json());
    pipeline::ingest::probe::SourceInfo info;
    info.title = "Editing projects in depth";
    info.duration_ms = minutes * 60000LL;
    (void)files::write_bytes(dir / "source.json", info.write_json());
    (void)files::write_bytes(dir / "frames.json", "[]");
    return job;
}

// Good answers from a model that names about one line in six as a fact and
// writes as many sections as it may.
void answer(NamedModel& model) {
    replies::answer_well(model);
    model.on("facts", [](const ModelCall& c) { return replies::facts_of_lines(c, 6); });
    model.on("fast_article", [](const ModelCall& c) { return ModelReply(replies::article(c, true).dump()); });
}

// Calls whose name and whole input an earlier call of the list already had, by name.
std::string repeated(const std::vector<ModelCall>& calls) {
    std::set<std::pair<std::string, std::string>> seen;
    std::map<std::string, int> again;
    for (const auto& c : calls)
        if (!seen.insert({c.name, c.text}).second) ++again[c.name];
    std::string out;
    for (const auto& [name, n] : again) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, n);
    return out.empty() ? "none" : out;
}

}  // namespace

int main() {
    fmt::print("{:>7} {:>6} {:>6} {:>6} {:>12} {:>11} {:>10} {:>10} {:>9}\n", "video", "words", "facts", "calls",
               "in chars", "out chars", "wall ms", "stand-in", "own ms");
    for (int minutes : {10, 60}) {
        FastJobs jobs;
        answer(jobs.model);
        auto job = prepared_job(jobs, minutes);
        const Run run = write_and_assemble(jobs, job);
        if (!run.error.empty()) fmt::print("{}min: {}\n", minutes, run.error);
        std::size_t in = 0, out = 0;
        std::map<std::string, int> by_name;
        for (const auto& c : run.calls) {
            in += c.in_chars;
            out += c.out_chars;
            ++by_name[c.name];
        }
        const auto facts = files::read_bytes(jobs.queue->project_dir(job.id) / "facts.json");
        const std::size_t fact_count = facts.ok() ? nlohmann::json::parse(facts.value()).size() : 0;
        fmt::print("{:>5}min {:>6} {:>6} {:>6} {:>12} {:>11} {:>10.1f} {:>10.1f} {:>9.1f}\n", minutes, run.words,
                   fact_count, run.calls.size(), in, out, run.wall_ms, run.served_ms, run.wall_ms - run.served_ms);
        std::string names;
        for (const auto& [name, n] : by_name) names += fmt::format(" {} {}", name, n);
        fmt::print("        calls by name:{}; repeated with the same input: {}\n", names, repeated(run.calls));
        const std::size_t shared = shared_prefix_chars(run.calls);
        fmt::print("        characters sent {}, of them {} ({:.1f}%) repeat the start of an earlier request\n", in,
                   shared, in ? 100.0 * static_cast<double>(shared) / static_cast<double>(in) : 0.0);

        // The same video again, its proofreading failing once: the run that
        // follows starts the stage again, and repeats what it must.
        FastJobs again;
        answer(again.model);
        auto down = std::make_shared<std::atomic<bool>>(true);
        again.model.on("proofread", [down](const ModelCall&) {
            return *down ? ModelReply::error(400, "the proofreading model is switched off")
                         : ModelReply(R"({"corrections":[]})");
        });
        auto second = prepared_job(again, minutes);
        const Run failed = write_and_assemble(again, second);
        *down = false;
        const Run resumed = write_and_assemble(again, second);
        std::map<std::string, int> redone;
        std::set<std::pair<std::string, std::string>> first_inputs;
        for (const auto& c : failed.calls)
            if (c.name != "proofread") first_inputs.insert({c.name, c.text});
        for (const auto& c : resumed.calls)
            if (first_inputs.count({c.name, c.text})) ++redone[c.name];
        std::string listed;
        for (const auto& [name, n] : redone) listed += fmt::format(" {} {}", name, n);
        fmt::print("        failed at proofreading ({}), then run again ({}): {} calls, repeated from the first run:{}\n",
                   failed.error.empty() ? "no failure" : failed.error, resumed.error.empty() ? "done" : resumed.error,
                   resumed.calls.size(), listed.empty() ? " none" : listed);
    }
    return 0;
}
