// The review, audit and edit passes of the thorough write stage and the
// placement of the points between them. Every pass keeps each section it
// changes in its own part file, so a repeated run asks the model only about
// what it has not answered yet.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pipeline/checks/audit.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/write/passes.hpp"
#include "pipeline/write/stage.hpp"

namespace clipwren::pipeline::write {

namespace {

using writing::article::Generation;
using Json = nlohmann::json;

// Improves run.sections in place with up to three model passes, each going through the sections in
// outline order. A pass first adopts a part stored under its own name and asks the model when
// there is none, so later sections and later passes read text that has already changed. Outline
// sections, inputs and sections share the index i and must stay parallel. The points are placed
// between the audit and the edit and again at the end, even when the job skips the review. An
// error or a stop request ends the work at once, while parts already written remain for the next
// run.
constexpr std::string_view kReviewed = "reviewed";
constexpr std::string_view kAudited = "audited";
constexpr std::string_view kCohered = "cohered";

// An earlier section's heading already carries the focus keyword.
bool keyword_seen_before(const Run& run, std::size_t i) {
    // Just the sections before i count, so the answer for section 0 is false, and it depends on
    // the headings as the current pass has left them so far.
    const auto& keyword = run.outline.focus_keyword;
    for (std::size_t j = 0; j < i; ++j) {
        if (checks::audit::has_keyword(run.sections[j].heading, keyword)) return true;
    }
    return false;
}

// The audit's findings of section i of `sections`, then the problems,
// limits and prices it leaves out.
std::vector<std::string> findings_of(const Run& run, std::span<const ArticleSection> sections, std::size_t i,
                                     bool keyword_seen) {
    // The sections come in as an argument instead of from `run`, which lets the audit measure a
    // trial version with the same yardstick as the current one.
    auto found = checks::audit::section_findings(sections[i], run.outline.focus_keyword, keyword_seen,
                                         run.ctx.job.options.first_person, run.screen.subject().language,
                                         run.screen.subject().video_text);
    // The whole list and the index are passed, not just section i, so the points are looked up in
    // the context of the article.
    for (auto& m : planning::verdicts::missing_for_section(run.points, sections, i, run.screen.subject().language))
        found.push_back(std::move(m));
    return found;
}

// The record the reviewer and the editor read for section i, from the
// sections as they stand now.
SectionContext context_of(const Run& run, std::size_t i) {
    const auto& planned = run.outline.sections[i];
    const auto& input = run.inputs[i];
    // The values are matched to SectionContext by position, so their order must follow its fields.
    // The text of sections 0 to i - 1 is taken as it stands now, which is why the context is built
    // anew for each section and pass; for i = 0 that range is empty.
    return SectionContext{run.router,
                          run.ctx,
                          planned,
                          {input.frame_ids.begin(), input.frame_ids.end()},
                          run.source,
                          run.screen,
                          run.frames,
                          run.segments,
                          input.screen_text,
                          input.frame_notes,
                          input.transcript,
                          section_frames(planned, run.frames),
                          earlier_text(std::span<const ArticleSection>(run.sections.data(), i)),
                          input.budget,
                          run.translating};
}

Result<std::string, StageError> system_of(const Run& run, std::size_t i) {
    return llm::system_prompt(run.ctx, run.inputs[i].budget, run.target_words);
}

// Asks the reviewer about section i with these findings.
Result<std::optional<ArticleSection>, StageError> review(const Run& run, std::size_t i,
                                                         const std::vector<std::string>& findings) {
    // This proposes a version and changes nothing in `run`: the calling pass decides whether to
    // store it. The review and the audit both come through here and differ in when they ask and
    // what they accept.
    const SectionContext context = context_of(run, i);
    CW_TRY_ASSIGN(std::string system, system_of(run, i));
    const Json points = planning::verdicts::for_prompt(run.points, run.spans, i);
    const auto elsewhere = planning::verdicts::elsewhere_for_prompt(run.points, run.spans, i);
    return review_section(run.outline.title, system, findings, points, elsewhere, context, run.sections[i]);
}

void report(const Run& run, double from, double width, std::size_t i, std::string_view what) {
    const std::size_t n = run.sections.size();
    // Progress counts finished sections: with 0.88, 0.07, four sections and i = 1 it is 0.88 +
    // 0.07 * 2 / 4 = 0.915. The ranges of the passes join up, with the review ending at 0.95, the
    // audit at 0.98 and the edit at 1.0.
    run.ctx.report(from + width * static_cast<double>(i + 1) / static_cast<double>(n),
                   fmt::format("{} section {}/{}", what, i + 1, n));
}

Result<void, StageError> review_pass(Run& run, Generation& g) {
    for (std::size_t i = 0; i < run.sections.size(); ++i) {
        // The request is looked at once per section, before any model call for it, so a stop waits
        // for the section in hand to finish.
        if (run.ctx.stop_requested()) return err(StageError::interrupted());
        const auto& id = run.outline.sections[i].id;
        if (auto stored = read_part(run, id, kReviewed)) {
            // A stored part has to pass check_adopted before it enters the article; a failure
            // there ends the pass instead of falling back to a new model call.
            CW_TRY(check_adopted(run, *stored, run.inputs[i]));
            run.sections[i] = std::move(*stored);
            g.reviewed_sections.push_back(id);
            continue;
        }
        const auto findings = findings_of(run, run.sections, i, keyword_seen_before(run, i));
        // The reviewer is asked even when there are no findings, since it also compares the
        // section with the material. The audit pass skips such sections.
        CW_TRY_ASSIGN(auto reviewed, review(run, i, findings));
        if (!reviewed) {
            // No part is written for a version that was turned down, so a repeated run asks about
            // this section again.
            g.review_kept_original.push_back(id);
        } else {
            // The part is written before the move empties `reviewed`, and a failed write leaves
            // run.sections[i] as it was.
            CW_TRY(write_part(run, id, *reviewed, kReviewed));
            run.sections[i] = std::move(*reviewed);
            g.reviewed_sections.push_back(id);
        }
        report(run, 0.88, 0.07, i, "reviewing");
    }
    return ok_v;
}

Result<void, StageError> audit_pass(Run& run, Generation& g) {
    for (std::size_t i = 0; i < run.sections.size(); ++i) {
        if (run.ctx.stop_requested()) return err(StageError::interrupted());
        const auto& id = run.outline.sections[i].id;
        if (auto stored = read_part(run, id, kAudited)) {
            CW_TRY(check_adopted(run, *stored, run.inputs[i]));
            run.sections[i] = std::move(*stored);
            g.audited_sections.push_back(id);
            continue;
        }
        // One value serves both measurements: it depends on earlier headings alone, and the trial
        // changes nothing but section i.
        const bool seen = keyword_seen_before(run, i);
        const auto findings = findings_of(run, run.sections, i, seen);
        if (!findings.empty()) {
            CW_TRY_ASSIGN(auto revised, review(run, i, findings));
            if (revised) {
                // Kept only when it leaves no more to fix than before.
                std::vector<ArticleSection> trial = run.sections;
                // The trial is a copy of the whole list because findings_of looks for points
                // across the sections; run.sections stays untouched until the version is accepted.
                trial[i] = *revised;
                // The numbers of findings are compared, not their content: with 3 findings before,
                // a version with 3 different ones is taken and one with 4 is dropped.
                if (findings_of(run, trial, i, seen).size() <= findings.size()) {
                    CW_TRY(write_part(run, id, *revised, kAudited));
                    run.sections[i] = std::move(*revised);
                    g.audited_sections.push_back(id);
                }
            }
        }
        report(run, 0.95, 0.03, i, "auditing");
    }
    return ok_v;
}

Result<void, StageError> edit_pass(Run& run) {
    for (std::size_t i = 0; i < run.sections.size(); ++i) {
        if (run.ctx.stop_requested()) return err(StageError::interrupted());
        const auto& id = run.outline.sections[i].id;
        if (auto stored = read_part(run, id, kCohered)) {
            CW_TRY(check_adopted(run, *stored, run.inputs[i]));
            run.sections[i] = std::move(*stored);
            continue;
        }
        const SectionContext context = context_of(run, i);
        CW_TRY_ASSIGN(std::string system, system_of(run, i));
        // Findings are worked out afresh, because the placement of the points has changed the
        // sections since the audit.
        const auto findings = findings_of(run, run.sections, i, keyword_seen_before(run, i));
        if (checks::audit::needs_editing(run.sections[i], findings)) {
            Json facts = Json::array();
            for (auto& p : planning::verdicts::for_prompt(run.points, run.spans, i)) {
                // Positive points are left out of the facts; a point without a kind stays in.
                if (!(p.contains("kind") && p["kind"] == "positive")) facts.push_back(std::move(p));
            }
            // The editor gets every section and the index, since a point may only count as lost
            // when judged against the article, and `run.points` still includes the positive ones
            // left out of `facts`.
            CW_TRY_ASSIGN(auto edited, cohere_section(run.outline.title, system, facts, run.sections, i, run.points,
                                                      context, run.sections[i]));
            if (edited) {
                CW_TRY(write_part(run, id, *edited, kCohered));
                run.sections[i] = std::move(*edited);
            }
        }
        report(run, 0.98, 0.02, i, "editing");
    }
    return ok_v;
}

}  // namespace

Result<Generation, StageError> review_sections(Run& run) {
    Generation g;
    g.outline_source = run.outline.source.empty() ? "unknown" : run.outline.source;
    const bool review = !run.ctx.job.options.skip_review;
    if (review) {
        // The order matters: the audit works out its findings on the reviewed text, so it spends
        // model calls on what the review left open.
        CW_TRY(review_pass(run, g));
        CW_TRY(audit_pass(run, g));
    }
    g.verdicts_found = run.points.size();
    // Missing points are added before the edit so that the editor can work them into connected
    // text. The count recorded in `g` is the one from this call.
    g.verdicts_appended = planning::verdicts::append_missing(run.sections, run.points, run.screen.subject().language);
    planning::verdicts::remove_elsewhere(run.sections, run.points, run.screen.subject().language);
    if (review) CW_TRY(edit_pass(run));
    // An edit can change which points the sections state, so the placement is repeated on the
    // final text.
    planning::verdicts::append_missing(run.sections, run.points, run.screen.subject().language);
    planning::verdicts::remove_elsewhere(run.sections, run.points, run.screen.subject().language);
    return g;
}

}  // namespace clipwren::pipeline::write
