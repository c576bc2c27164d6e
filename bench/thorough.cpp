// What the thorough writer costs for a 10-minute and a 60-minute video: the
// model calls and the characters sent and received, per section and for the
// whole article, and how they grow with the length; and the stage's own time
// outside the model calls. The write stage runs on an outline of one section
// per two minutes, its calls answered by name by an OpenAI-compatible
// stand-in on loopback with short, good answers of our own. Also the share of
// the characters sent that repeat the start of an earlier request of the job
// (what a provider's prompt cache can serve).
//
//   bench_thorough
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "ai/config.hpp"
#include "ai/fakes.hpp"
#include "ai/router.hpp"
#include "db/mod.hpp"
#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/write/write.hpp"
#include "support/article_replies.hpp"
#include "support/named_model.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "writing/model.hpp"

using Clock = std::chrono::steady_clock;
using namespace clipwren;
using namespace clipwren::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A 10-minute run gets 600000 / 120000 = 5 sections and a 60-minute run gets 30. A length that is
// not a multiple of two minutes would put the last section's end past the end of the video.
constexpr std::int64_t kSectionMs = 120000;
constexpr std::int64_t kSegmentMs = 4000;

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Letters only, so no two sections share a word and no number needs backing.
std::string word(std::size_t section, std::size_t i) {
    std::string w = "w";
    // Writes section * 1000 + i in base 26, lowest digit first: word(1, 0) turns 1000 into the
    // digits 12, 12, 1 and gives "wmmb". The numbers stay distinct while i is below 1000; from
    // there on a word would equal one of the next section.
    for (std::size_t n = section * 1000 + i; n; n /= 26) w += static_cast<char>('a' + n % 26);
    return w;
}

// Takes consecutive words from offset on and ends a sentence after each twelfth. Two calls for one
// section share no word as long as their ranges do not overlap, such as 0 to 59 and 100 to 139.
std::string prose(std::size_t section, std::size_t words, std::size_t offset) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        out += (i ? " " : "") + word(section, offset + i);
        if (i % 12 == 11) out += ".";
    }
    return out + ".";
}

// Finds which section a prompt is about from the first "Part N" within 200 characters of the
// label, so that a heading far off in the prompt is not taken instead. Gives 0 when the label or
// the number is missing; the outline counts from 1, so 0 is no real section.
std::size_t section_of(const std::string& prompt, const std::string& label) {
    static const std::regex n(R"(Part (\d+))");
    auto at = prompt.find(label);
    std::smatch m;
    const std::string line = at == std::string::npos ? std::string() : prompt.substr(at, 200);
    return std::regex_search(line, m, n) ? std::stoul(m[1]) : 0;
}

void answer(NamedModel& model) {
    model.on("section", [](const ModelCall& c) -> ModelReply {
        // One call name covers writing, reviewing and editing a section, so the prompt's wording
        // tells them apart and decides which label stands before the heading. These phrases must
        // match the prompts the stage builds: if the label is not found, the reply is headed "Part
        // 0".
        const bool write = c.prompt.find("Write one section") != std::string::npos;
        const std::size_t s = section_of(c.prompt, write ? "Planned heading" : "Heading: ");
        const bool review = c.prompt.find("You are the final reviewer") != std::string::npos;
        Json blocks = {{{"kind", "paragraph"}, {"text", prose(s, 60, 0)}}};
        // The reviewer leaves a paragraph that points back, so every section is edited too.
        if (!write) blocks.push_back({{"kind", "paragraph"}, {"text", (review ? "Moreover " : "") + prose(s, 40, 100)}});
        return Json{{"heading", fmt::format("Part {}", s)}, {"blocks", blocks}, {"quote", nullptr}}.dump();
    });
    model.always("verdicts", R"({"verdicts":[]})");
    model.always("grounding", R"({"unsupported":[],"repeated":[]})");
    model.always("quote_check", R"({"complete":true})");
    Json lists = testing::replies::empty_lists();
    model.always("extras", lists.dump());
    model.always("framing", Json{{"title", "A long tour"},
                                 {"summary", "What the parts show."},
                                 {"intro", "The parts follow one another."},
                                 {"conclusion", "That is the whole tour."},
                                 {"metaTitle", "A long tour of every part of the video, one by one here"},
                                 {"metaDescription", std::string(150, 'a')},
                                 {"slug", "long-tour"},
                                 {"keywords", {"tour"}},
                                 {"faq", Json::array()}}
                                .dump());
    model.always("faq", R"({"faq":[]})");
    model.always("proofread", R"({"corrections":[]})");
}

// The calls made for one section at a time; the others are made once per article.
bool per_section(const std::string& name) {
    return name == "section" || name == "grounding" || name == "transcript_fix" || name == "quote_check";
}

// Totals of one run. The section_ fields are the share of calls, in and out that per_section
// picks, so subtracting them leaves the calls made once per article.
struct Figures {
    std::size_t sections = 0, words = 0, calls = 0, in = 0, out = 0;
    std::size_t section_calls = 0, section_in = 0, section_out = 0, shared = 0;
    double stage_ms = 0, model_ms = 0;
    std::map<std::string, std::size_t> by_name;
};

// Makes one run in a fresh temporary directory and database, so the second length cannot reuse
// what the first one stored. The settings, transcript and outline are in place before the stage
// starts, and the figures are read from the model's call log afterwards.
Figures run(int minutes) {
    TempDir tmp;
    NamedModel model;
    answer(model);
    auto db = db::Db::open(tmp / "clipwren.db").value();
    ai::config::ProviderConfig c;
    c.id = "compatible";
    c.kind = ai::config::ProviderKind::OpenAiCompatible;
    c.name = "Loopback";
    c.model = "m";
    c.base_url = model.base();
    (void)db.save_ai_settings(ai::config::AiSettings{{c}, c.id});
    auto router = std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(),
                                                       std::make_shared<ScriptedProvider>());
    pipeline::PipelineRunner runner(tmp / "data", nullptr, router);

    const fs::path dir = tmp / "project";
    fs::create_directories(dir);
    Figures f;
    writing::transcript::Transcript t;
    t.language = "en";
    // The sentence has 11 words, which the sum below counts by hand: 150 segments give 1650 words
    // and 900 give 9900. Another sentence needs another number there.
    for (std::int64_t ms = 0; ms < minutes * 60000; ms += kSegmentMs) {
        t.segments.push_back({ms, ms + kSegmentMs, "we open the export panel and pick the quality preset now", {}});
        f.words += 11;
    }
    (void)files::write_bytes(dir / "transcript.json", t.write_json());
    writing::model::Outline o;
    o.title = "A long tour";
    o.summary = "What the parts show.";
    o.focus_keyword = "tour";
    o.source = "model";
    // n starts at 1 because section_of uses 0 for not found, and the "Part N" heading is what it
    // later reads back from the prompts.
    for (std::int64_t at = 0, n = 1; at < minutes * 60000; at += kSectionMs, ++n) {
        o.sections.push_back({fmt::format("s{}", n), fmt::format("Part {}", n), {"what this part shows"}, at,
                              at + kSectionMs, {}});
    }
    f.sections = o.sections.size();
    (void)files::write_bytes(dir / "outline.json", o.write_pretty_json().value());

    jobs::model::Job job;
    job.id = "bench";
    job.options.ai_mode = jobs::model::AiMode::cloud;
    job.options.depth = jobs::model::Depth::thorough;
    job.options.target_words = 6000;
    job.routing = jobs::model::default_routing(jobs::model::AiMode::cloud);
    jobs::runner::StageCtx ctx(job, dir, std::make_shared<jobs::runner::Control>(0), db, nullptr,
                               jobs::model::Stage::write);
    // The clock surrounds the run alone, which keeps the setup above out of the stage's time.
    const auto began = Clock::now();
    auto result = runner.run(ctx);
    f.stage_ms = ms_of(Clock::now() - began);
    // A failed run is reported but still counted, so its figures cover the calls made up to the
    // failure.
    if (!result.ok()) fmt::print("the {}-minute run failed: {}\n", minutes, result.error().message);
    f.shared = shared_prefix_chars(model.calls());
    for (const auto& call : model.calls()) {
        ++f.calls;
        ++f.by_name[call.name];
        f.in += call.in_chars;
        f.out += call.out_chars;
        f.model_ms += ms_of(call.ended - call.began);
        if (per_section(call.name)) {
            ++f.section_calls;
            f.section_in += call.in_chars;
            f.section_out += call.out_chars;
        }
    }
    return f;
}

}  // namespace

int main() {
    fmt::print("{:>7} {:>6} {:>8} {:>6} {:>10} {:>9} {:>13} {:>13} {:>13} {:>11}\n", "video", "words", "sections",
               "calls", "in chars", "out chars", "calls/section", "in/section", "out/section", "own ms");
    std::vector<Figures> all;
    for (int minutes : {10, 60}) {
        const Figures f = run(minutes);
        // At least 1, so the averages per section cannot divide by zero.
        const double n = static_cast<double>(std::max<std::size_t>(1, f.sections));
        fmt::print("{:>5}min {:>6} {:>8} {:>6} {:>10} {:>9} {:>13.1f} {:>13.0f} {:>13.0f} {:>11.1f}\n", minutes, f.words,
                   f.sections, f.calls, f.in, f.out, static_cast<double>(f.section_calls) / n,
                   static_cast<double>(f.section_in) / n, static_cast<double>(f.section_out) / n,
                   f.stage_ms - f.model_ms);
        fmt::print("        once per article: {} calls, {} characters sent, {} received\n", f.calls - f.section_calls,
                   f.in - f.section_in, f.out - f.section_out);
        fmt::print("        characters sent {}, of them {} ({:.1f}%) repeat the start of an earlier request\n", f.in,
                   f.shared, f.in ? 100.0 * static_cast<double>(f.shared) / static_cast<double>(f.in) : 0.0);
        std::string names;
        for (const auto& [name, count] : f.by_name) names += fmt::format(" {} {}", name, count);
        fmt::print("        calls by name:{}\n", names);
        all.push_back(f);
    }
    // Not derived from the loop above, so it must change together with the lengths there; all[0]
    // is the 10-minute run and all[1] the 60-minute one.
    const double length = 6.0;  // 60 minutes over 10
    fmt::print("\ngrowth from 10 to 60 minutes (x{:.0f} the length; aim: linear, about x{:.0f}):\n", length, length);
    // Calls made once per article pull the ratio below 6 even when the section work grows
    // linearly. With 4 calls per section and 10 fixed ones, 5 sections make 30 calls and 30
    // sections make 130, which is x4.33.
    fmt::print("  calls x{:.2f}, characters sent x{:.2f}, received x{:.2f}, own time x{:.2f}\n",
               static_cast<double>(all[1].calls) / static_cast<double>(all[0].calls),
               static_cast<double>(all[1].in) / static_cast<double>(all[0].in),
               static_cast<double>(all[1].out) / static_cast<double>(all[0].out),
               (all[1].stage_ms - all[1].model_ms) / (all[0].stage_ms - all[0].model_ms));
    return 0;
}
