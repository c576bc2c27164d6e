// What the checks of the fast writer cost for the article of a 10-minute and
// of a 60-minute video: model calls and prompt characters of the sentence
// ground check (chunks of 140 sentences, then the framing) and of
// proofreading, counted by an OpenAI-compatible stand-in on loopback; and the
// deterministic work (typography, guards) against the stand-in's own answer
// time for the smallest call. Also the facts of the fast writer and the
// points of the thorough one, taken from the transcripts of those videos.
//
//   bench_checking
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "ai/fakes.hpp"
#include "ai/openai.hpp"
#include "ai/router.hpp"
#include "ai/stand_in.hpp"
#include "db/mod.hpp"
#include "jobs/runner.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/proofread.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;
using namespace clipwren;
using namespace clipwren::testing;
using Json = nlohmann::json;
using writing::article::Article;
using writing::article::Block;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The whole text travels as one delta that already carries the finish reason, followed by the end
// marker, so a reply costs the client a single content event.
Scripted answer(const std::string& text) {
    return Scripted::stream({sse_events({Json({{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}).dump(),
                                         "[DONE]"})});
}

// About one section per two minutes of video, four paragraphs of five sentences each.
Article article_for(int minutes) {
    Article a;
    a.language = "en";
    a.title = "Exporting projects with the editor";
    a.summary = "What the export panel offers and where it falls short.";
    a.intro = "The export panel turns a project into a file . It offers four formats and two quality presets.";
    a.conclusion = "The export works well for short projects. Longer ones take a while to render.";
    // Integer division: 10 minutes give 5 sections and 60 give 30. At 4 paragraphs of 5 sentences,
    // that is 100 and 600 sentences in the sections. The section number enters only the id and the
    // heading, so the paragraphs are the same in every section.
    for (int s = 0; s < minutes / 2; ++s) {
        writing::article::ArticleSection sec;
        sec.id = fmt::format("s{}", s);
        sec.heading = fmt::format("Step {} of the export", s + 1);
        for (int p = 0; p < 4; ++p) {
            std::string text;
            for (int k = 0; k < 5; ++k)
                text += fmt::format("{}The panel shows option {} of group {} with its own short note  about quality.",
                                    k ? " " : "", k + 1, p + 1);
            sec.blocks.push_back(Block::Paragraph{std::move(text)});
        }
        a.sections.push_back(std::move(sec));
    }
    return a;
}

std::size_t prompt_chars(const std::vector<Seen>& seen, std::size_t from) {
    std::size_t n = 0;
    // Measures the first message's content as dumped JSON, so the quotes and escapes count too: a
    // content of ab counts as 4. Further messages of a request are left out, and a `from` at the
    // end of the list gives 0.
    for (std::size_t i = from; i < seen.size(); ++i) n += seen[i].json()["messages"][0]["content"].dump().size();
    return n;
}

// A stand-in with its own script and the router that reaches it.
struct Model {
    explicit Model(const db::Db& db)
        : router(db, std::make_shared<MemoryKeys>(),
                 std::make_shared<ai::openai::OpenAiCompat>("local", server.base() + "/v1", std::nullopt, "tiny", false,
                                                            false, false)) {}
    // Must stay declared before router: members are initialised in declaration order, and the
    // router's initialiser reads server.base().
    StandIn server;
    ai::router::Router router;
};

}  // namespace

int main() {
    TempDir tmp;
    auto db = db::Db::open(tmp / "clipwren.db").value();
    jobs::model::Job job;
    job.id = "bench";
    job.routing = jobs::model::default_routing(jobs::model::AiMode::local);
    // Builds a new context from the job as it stands at the call, so a changed option has to be
    // set before ctx_of is called.
    auto ctx_of = [&] {
        return jobs::runner::StageCtx(job, tmp.path(), std::make_shared<jobs::runner::Control>(0), db, nullptr,
                                      jobs::model::Stage::write);
    };

    // The smallest call: one round trip to the stand-in.
    constexpr int kTrips = 50;
    Model small(db);
    auto& server = small.server;
    auto& router = small.router;
    auto t = Clock::now();
    for (int i = 0; i < kTrips; ++i) {
        server.push(answer(R"({"unsupported":[],"repeated":[]})"));
        auto ctx = ctx_of();
        (void)pipeline::checks::ground::unsupported(router, ctx, "src", "", "", {"One sentence."}, false);
    }
    // The mean includes queueing the answer and building the context, not just the request itself.
    const double trip = ms_since(t) / kTrips;
    fmt::print("one ground-check round trip to the stand-in: {:.2f} ms\n\n", trip);

    fmt::print("{:>7} {:>9} {:>7} {:>12} {:>7} {:>12} {:>14} {:>13}\n", "video", "sentences", "ground", "ground chars",
               "proof", "proof chars", "typography ms", "proofread ms");
    for (int minutes : {10, 60}) {
        Model model(db);
        auto& server = model.server;
        auto& router = model.router;
        Article a = article_for(minutes);
        std::vector<std::string> sentences;
        for (const auto& s : a.sections)
            for (auto& x : pipeline::checks::ground::numbered(s.blocks, "en")) sentences.push_back(std::move(x));

        std::size_t from = server.count();
        std::size_t calls = 0;
        // Counts the chunks as it goes. With 600 sentences the starts are 0, 140, 280, 420 and
        // 560, so 5 calls, the last with 40 sentences; 100 sentences fit in one call.
        for (std::size_t at = 0; at < sentences.size(); at += 140, ++calls) {
            server.push(answer(R"({"unsupported":[],"repeated":[]})"));
            std::vector<std::string> chunk(sentences.begin() + at,
                                           sentences.begin() + std::min(sentences.size(), at + 140));
            auto ctx = ctx_of();
            (void)pipeline::checks::ground::unsupported(router, ctx, "The facts of the video:\n...", "", "", chunk, false);
        }
        // The summary, introduction and conclusion are not among the numbered sentences, so they
        // get one more answer and one more call.
        server.push(answer(R"({"unsupported":[],"repeated":[]})"));
        auto ctx = ctx_of();
        (void)pipeline::checks::ground::unsupported(router, ctx, "article text", "", "", {a.summary, a.intro, a.conclusion}, true);
        ++calls;
        // Taken before proofreading starts, because prompt_chars counts to the end of the list and
        // would take in the later requests.
        const std::size_t ground_chars = prompt_chars(server.seen(), from);

        job.options.skip_review = true;
        // Works on a copy, so that the full proofreading below starts from the same uncorrected
        // text. No answer is queued for this run, which is timed as typography alone.
        Article typo = a;
        auto t1 = Clock::now();
        auto c1 = ctx_of();
        (void)pipeline::checks::proofread::run(router, c1, typo);
        const double typography_ms = ms_since(t1);

        job.options.skip_review = false;
        // Moves the start index past everything sent so far, so that both the calls and the
        // characters below belong to proofreading.
        from = server.count();
        // The number of calls is not worked out beforehand: 64 is a supply to draw on, and the
        // real count is read from the server afterwards.
        for (int i = 0; i < 64; ++i) server.push(answer(R"({"corrections":[]})"));
        auto t2 = Clock::now();
        auto c2 = ctx_of();
        (void)pipeline::checks::proofread::run(router, c2, a);
        const double proofread_ms = ms_since(t2);
        const std::size_t proof_calls = server.count() - from;
        fmt::print("{:>5}min {:>9} {:>7} {:>12} {:>7} {:>12} {:>14.2f} {:>13.2f}\n", minutes, sentences.size(), calls,
                   ground_chars, proof_calls, prompt_chars(server.seen(), from), typography_ms, proofread_ms);
        // Spreads the typography time over the calls; the lower bound of 1 avoids a division by
        // zero when proofreading made no call.
        fmt::print("        deterministic work per proofreading call: {:.2f} ms; the stand-in's round trip: {:.2f} ms\n",
                   typography_ms / static_cast<double>(std::max<std::size_t>(1, proof_calls)), trip);
    }

    // Facts and points from the transcript: about 150 spoken words a minute,
    // in segments of four seconds; the model finds nothing, so every chunk
    // costs its full number of calls.
    fmt::print("\n{:>7} {:>6} {:>11} {:>12} {:>12} {:>13}\n", "video", "words", "facts calls", "facts chars",
               "points calls", "points chars");
    for (int minutes : {10, 60}) {
        std::vector<writing::transcript::Segment> segs;
        for (std::int64_t ms = 0; ms < minutes * 60000; ms += 4000)
            segs.push_back({ms, ms + 4000, "we open the export panel and pick the quality preset now", {}});
        // The fixed sentence has 11 words, so this factor must change with it. Ten minutes make
        // 150 segments and 1,650 words; sixty make 900 segments and 9,900 words.
        const std::size_t words = segs.size() * 11;
        Model model(db);
        auto& server = model.server;
        const auto fact_chunks = pipeline::planning::verdicts::chunks(segs, 900).size();  // the local route's bound
        // Two answers for each chunk, an empty verdict list and then an empty pick list. The bound
        // given to chunks above must match the one the extraction uses, or the number of answers
        // no longer fits the calls.
        for (std::size_t i = 0; i < fact_chunks; ++i) {
            server.push(answer(R"({"verdicts":[]})"));
            server.push(answer(R"({"picks":[]})"));
        }
        // Both lengths share this directory, so a file from the 10-minute pass would otherwise
        // still be there for the 60-minute one. Removing a file that does not exist is no error.
        std::filesystem::remove(tmp.path() / "facts.json");
        auto ctx = ctx_of();
        (void)pipeline::planning::verdicts::extract_facts(model.router, ctx, segs, {}, pipeline::planning::verdicts::kFactsWordLimit);
        // Also serves as the index of the first points request, since both extractions go to the
        // same server.
        const std::size_t facts_calls = server.count();
        const std::size_t facts_chars = prompt_chars(server.seen(), 0);

        const auto point_chunks = pipeline::planning::verdicts::chunks(segs, 1500).size();
        for (std::size_t i = 0; i < 2 * point_chunks; ++i) server.push(answer(R"({"verdicts":[]})"));
        std::filesystem::remove(tmp.path() / "verdicts.json");
        auto c2 = ctx_of();
        (void)pipeline::planning::verdicts::extract(model.router, c2, segs, {}, 4500);
        fmt::print("{:>5}min {:>6} {:>11} {:>12} {:>12} {:>13}\n", minutes, words, facts_calls, facts_chars,
                   server.count() - facts_calls, prompt_chars(server.seen(), facts_calls));
    }
    return 0;
}
