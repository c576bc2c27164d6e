// The thorough write stage: its set-up (inputs, sizes, points), the part
// files, and the order of its steps.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "ai/local.hpp"
#include "jobs/model.hpp"
#include "models/manager.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/write/stage.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace clipwren::pipeline::write {

namespace model = jobs::model;

namespace {

// Equals the upper bound of context_budget_for, so a cloud model and the largest local context get
// the same 4500 words. It is also the answer whenever no installed local writing model is found.
constexpr std::uint64_t kCloudContextBudget = 4500;

// The words of transcript one section may carry: less only when a local
// writing model with a small context will write.
std::uint64_t context_budget(const PipelineRunner& runner, const StageCtx& ctx) {
    // Cloud mode decides first, whatever the routing says. After that the "write" route must be
    // exactly "local" and a writing model must resolve before the model's own context size counts.
    const auto& job = ctx.job;
    if (job.options.ai_mode == model::AiMode::cloud) return kCloudContextBudget;
    auto route = job.routing.find("write");
    if (route == job.routing.end() || route->second != "local") return kCloudContextBudget;
    auto installed = models::manager::resolve(runner.data_dir(), models::manager::ModelRole::writing);
    if (!installed) return kCloudContextBudget;
    return context_budget_for(ai::local::context_for(installed->model));
}

// An empty result means "no file". Callers must test for it before joining it to run.parts,
// because an empty name would leave them with the folder's own path.
std::string part_name(const std::string& id, std::string_view pass) {
    // Outline ids are made file-safe when the outline is read; one that is
    // not names no file: its section is neither stored nor adopted.
    return part_file_name(id, pass).value_or(std::string());
}

// What is read from the job folder. The outline and the segments are required; frames, language
// and title may be empty, and the code after it has to cope with that.
struct Inputs {
    writing::model::Outline outline;
    std::vector<FrameRecord> frames;
    std::vector<Segment> segments;
    std::optional<std::string> language;
    std::string title;
};

// An unreadable or unparsable outline.json or transcript.json is fatal. Screenshots and
// source.json are extras: when they fail to read, the run goes on without them.
Result<Inputs, StageError> read_inputs(const StageCtx& ctx) {
    Inputs in;
    auto bytes = files::read_bytes(ctx.dir / "outline.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto outline = writing::model::Outline::read_json(bytes.value());
    if (!outline.ok()) return err(StageError::fatal(outline.error().text()));
    in.outline = std::move(outline).value();
    // Two sections must never share a part file.
    writing::model::unique_section_ids(in.outline.sections);
    // Only the sections lose their frame ids here. The frame records themselves are still loaded,
    // so their on-screen text still reaches the source text and the Screen.
    const auto type = ctx.job.options.content_type;
    if (type == model::ContentType::podcast || type == model::ContentType::interview) {
        for (auto& s : in.outline.sections) s.frame_ids.clear();
    }

    if (auto f = frames::read_frames(ctx.dir); f.ok()) in.frames = std::move(f).value();

    auto t_bytes = files::read_bytes(ctx.dir / "transcript.json");
    if (!t_bytes.ok()) return err(StageError::fatal(t_bytes.error()));
    auto t = writing::transcript::Transcript::read_json(t_bytes.value());
    if (!t.ok()) return err(StageError::fatal(t.error()));
    in.segments = std::move(t.value().segments);
    in.language = std::move(t.value().language);

    // The title stays empty when either step fails, and the product name is then taken from an
    // empty title.
    if (auto s = files::read_bytes(ctx.dir / "source.json"); s.ok()) {
        if (auto info = ingest::probe::SourceInfo::read_json(s.value()); info.ok()) in.title = info.value().title;
    }
    return in;
}

}  // namespace

// With a target of 1500 words and 4 sections, 1200 / 4 gives 300 each. A target of 300 or less
// leaves nothing to spare, so each section gets the floor of 60.
std::uint32_t words_per_section(std::uint32_t target_words, std::size_t sections) {
    // Limited before the cast, since a larger count could be cut down to 0 and the division below
    // would fail.
    const std::uint32_t n = sections == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::size_t>(sections, UINT32_MAX));
    // Compared first because the subtraction is unsigned: a target of 200 would otherwise wrap to
    // a huge number.
    const std::uint32_t spare = target_words > 300 ? target_words - 300 : 0;
    return std::clamp<std::uint32_t>(spare / n, 60, 500);
}

// A context of 8192 tokens gives (8192 - 3800) x 0.75 = 3294 words. The floor of 600 holds up to
// 4600 tokens, and the cap of 4500 is reached at 9800.
std::uint64_t context_budget_for(std::uint32_t context_tokens) {
    // Signed, so a context smaller than the prompt's own share gives the floor.
    const double words = (static_cast<double>(static_cast<std::int64_t>(context_tokens)) - 3800.0) * 0.75;
    const double whole = std::max(0.0, std::trunc(words));
    return static_cast<std::uint64_t>(std::clamp(whole, 600.0, 4500.0));
}

std::optional<ArticleSection> read_part(const Run& run, const std::string& section_id, std::string_view pass) {
    const std::string name = part_name(section_id, pass);
    if (name.empty()) return std::nullopt;
    auto bytes = files::read_bytes(run.parts / name);
    if (!bytes.ok()) return std::nullopt;
    auto section = ArticleSection::read_json(bytes.value());
    if (!section.ok()) return std::nullopt;
    section.value().id = section_id;
    return std::move(section).value();
}

std::optional<std::string> read_lines(const Run& run, const std::string& section_id) {
    const std::string name = part_name(section_id, "lines");
    if (name.empty()) return std::nullopt;
    auto bytes = files::read_bytes(run.parts / name);
    if (!bytes.ok()) return std::nullopt;
    // Parsing with exceptions off turns broken JSON into a discarded value, which is not an
    // object, so the check below rejects it along with wrongly shaped files.
    const auto j = nlohmann::json::parse(bytes.value(), nullptr, false);
    if (!j.is_object() || !j.contains("transcript") || !j["transcript"].is_string()) return std::nullopt;
    return j["transcript"].get<std::string>();
}

Result<void, StageError> write_lines(const Run& run, const std::string& section_id, std::string_view lines) {
    const std::string name = part_name(section_id, "lines");
    // An id that names no file counts as success: the section is just not kept, and the stage goes
    // on.
    if (name.empty()) return ok_v;
    const nlohmann::json j{{"transcript", lines}};
    if (auto wrote = files::write_bytes(run.parts / name, j.dump(2)); !wrote.ok())
        return err(StageError::fatal(wrote.error()));
    return ok_v;
}

// The section is taken by value, so setting the id changes only this copy and not the caller's
// section.
Result<void, StageError> write_part(const Run& run, const std::string& section_id, ArticleSection section,
                                    std::string_view pass) {
    section.id = section_id;
    const std::string name = part_name(section_id, pass);
    if (name.empty()) return ok_v;
    if (auto wrote = files::write_bytes(run.parts / name, section.write_pretty_json()); !wrote.ok())
        return err(StageError::fatal(wrote.error()));
    return ok_v;
}

Result<void, StageError> run(PipelineRunner& runner, StageCtx& ctx) {
    if (!runner.router()) return err(StageError::fatal("no model is set up for writing"));
    const auto& o = ctx.job.options;

    CW_TRY_ASSIGN(Inputs in, read_inputs(ctx));
    std::vector<std::string> screen_texts;
    // Frames without visible text add nothing to the source.
    for (const auto& f : in.frames) {
        if (f.visible_text) screen_texts.push_back(*f.visible_text);
    }
    auto source = writing::validate::SourceText::make(in.segments, llm::language_code(in.language.value_or("en")).value_or("en")).with_screen(screen_texts);
    const bool third_person_review = o.content_type == model::ContentType::review && !o.first_person;
    const std::string language = article_rules::article_language(ctx, in.language);
    const std::string spoken_language = llm::language_code(in.language.value_or(language)).value_or(language);
    // Stays empty unless the article is a review not written in the first person.
    std::vector<checks::ground::Name> presenter =
        third_person_review
            ? checks::ground::presenter_names(in.segments, checks::ground::product_name(in.title), spoken_language)
            : std::vector<checks::ground::Name>{};
    // Must be built while `in` still holds its frames, segments and title; they are moved into the
    // Run further down. The presenter names are copied here because the Run keeps them too.
    Screen screen = Screen(in.frames, in.segments,
                           {language, checks::ground::product_name(in.title), in.outline.focus_keyword})
                        .without_presenter(presenter);

    const std::uint32_t target = article_rules::job_word_target(o);
    const std::uint32_t per_section = words_per_section(target, in.outline.sections.size());
    const bool translating = llm::is_translating(ctx);
    CW_TRY_ASSIGN(std::string framing_system, llm::system_prompt(ctx, per_section, target));
    const std::uint64_t budget = context_budget(runner, ctx);

    // Sections another model wrote are written afresh.
    CW_TRY(llm::claim(*runner.router(), ctx, "article_parts", ai::router::Role::Write));
    // What each believed check passes, for the last check at the store; kept
    // with the parts it passed, and written afresh with them.
    CW_TRY(llm::claim(*runner.router(), ctx, checks::ledger::kFile, ai::router::Role::Write));
    // Lives until run returns, so it spans the writing, review and finishing steps.
    checks::ledger::Scope ledger(ctx.dir / std::string(checks::ledger::kFile));
    const auto parts = ctx.dir / "article_parts";
    // write_part and write_lines expect this folder to exist and do not create it.
    if (auto made = files::create_dirs(parts); !made.ok()) return err(StageError::fatal(made.error()));

    // Filled by position, so the order must follow the members of Run. The empty braces are points
    // and spans, then, after the folder, sections and inputs; the two word counts keep their
    // default of 0. From here on `in` is moved from, so read the material through r.
    Run r{*runner.router(),
          ctx,
          std::move(in.outline),
          std::move(in.frames),
          std::move(in.segments),
          std::move(in.language),
          std::move(in.title),
          std::move(source),
          std::move(presenter),
          std::move(screen),
          target,
          per_section,
          translating,
          std::move(framing_system),
          budget,
          {},
          {},
          parts,
          {},
          {}};
    CW_TRY_ASSIGN(r.points, planning::verdicts::extract(r.router, ctx, r.segments, r.frames, budget));
    // One range per section in outline order, so an index into spans is also an index into
    // outline.sections.
    for (const auto& s : r.outline.sections) r.spans.emplace_back(s.start_ms, s.end_ms);
    log::info("pipeline::write", "thorough mode: {} section(s), {} point(s), {} words per section",
              r.outline.sections.size(), r.points.size(), per_section);

    // The order matters: the review works on the sections the writing pass leaves in r, and finish
    // needs the generation record the review returns. A failing step ends the run at once.
    CW_TRY(write_sections(r));
    CW_TRY_ASSIGN(auto generation, review_sections(r));
    return finish(r, std::move(generation));
}

}  // namespace clipwren::pipeline::write
