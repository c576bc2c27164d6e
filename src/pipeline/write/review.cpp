// The review of one written section against what the video said and showed.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "pipeline/checks/notes.hpp"
#include "pipeline/llm.hpp"
#include "jobs/runner.hpp"
#include "pipeline/write/passes_internal.hpp"
#include "pipeline/write/section.hpp"
#include "prompts/mod.hpp"
#include "util/log.hpp"
#include "writing/model.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::write {

namespace {

// The audit's finding that most sentences lack support: a much shorter
// version is then the point of the review.
constexpr std::string_view kNotBacked = "not backed";

// Numbers of the text the source does not hold and `before` does not already show.
std::vector<std::string> new_unknown_numbers(const std::vector<Block>& blocks, const std::vector<Block>& before,
                                             const writing::validate::SourceText& source) {
    // Numbers the earlier version showed are let through even when the source lacks them, so the
    // reviewer is not blamed for what was there already. With 12 in the source and 15 in `before`,
    // a text holding 12, 15, 20 and 20 gives just 20.
    const auto had = source.numbers(section_text(before));
    std::vector<std::string> out;
    for (auto& n : source.numbers(section_text(blocks))) {
        if (source.supports_number(n) || std::find(had.begin(), had.end(), n) != had.end()) continue;
        // A repeated number is listed once, in order of first appearance, which keeps the log
        // message short.
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
    }
    return out;
}

}  // namespace

bool is_fallback(const ArticleSection& section) {
    // The state is read back from the section's warnings, so a warning that carries the mark must
    // stay on the section for as long as a pass needs to know this.
    return std::any_of(section.warnings.begin(), section.warnings.end(),
                       [](const std::string& w) { return w.find(kFallbackMark) != std::string::npos; });
}

bool review_replaces(std::uint64_t old_words, std::uint64_t new_words, const std::vector<std::string>& findings,
                     bool fallback) {
    // The floor comes first and holds for fallback and unsupported sections too: 39 words never
    // replace anything, whatever the findings say.
    if (new_words < kMinRewriteWords) return false;
    // The finding is recognised by a piece of its text, so the audit's wording and kNotBacked have
    // to change together.
    const bool not_backed = std::any_of(findings.begin(), findings.end(),
                                        [](const std::string& f) { return f.find(kNotBacked) != std::string::npos; });
    if (not_backed || fallback) return true;
    // At least 60 percent of the old length, in whole numbers: for 100 old words, 60 new ones pass
    // (600 >= 600) and 59 do not (590 < 600). For a short section of 50 words the floor above
    // decides, since 60 percent would be 30.
    return 10 * new_words >= 6 * old_words;
}

Result<std::optional<ArticleSection>, StageError> review_section(std::string_view article_title,
                                                                 std::string_view system_prompt,
                                                                 const std::vector<std::string>& findings,
                                                                 const nlohmann::json& verdicts,
                                                                 const std::vector<std::string>& elsewhere,
                                                                 const SectionContext& c,
                                                                 const ArticleSection& section) {
    // Taken from the version under review, because that is the one whose length rule is relaxed
    // when it holds key points alone.
    const bool fallback = is_fallback(section);
    nlohmann::json figures = nlohmann::json::array();
    for (const auto& f : c.section_frames) {
        // A missing caption or screen text is sent as an empty string, so every figure has the
        // same three keys.
        figures.push_back(
            {{"id", f.id}, {"caption", f.caption.value_or("")}, {"visible_text", f.visible_text.value_or("")}});
    }
    const nlohmann::json context{{"article_title", article_title},
                                 {"section", section_as_text(section)},
                                 {"findings", findings},
                                 {"figures", std::move(figures)},
                                 {"screen_text", c.screen_text},
                                 {"screen_lines", c.frame_notes},
                                 {"transcript", c.transcript},
                                 {"verdicts", verdicts.is_array() ? verdicts : nlohmann::json::array()},
                                 {"elsewhere", elsewhere},
                                 {"budget", c.budget}};
    auto prompt = prompts::render("review_section", context);
    // A prompt that cannot be rendered is fatal, unlike an unusable model answer, which leaves the
    // first version in place.
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));

    const auto ids = ids_of(c.section_frames);
    auto reply = detail::section_call(c.router, c.ctx, std::string(system_prompt), std::move(prompt).value(), ids,
                                      c.frame_ids, c.source, c.budget, 0.2f, c.translating);
    if (!reply.ok()) {
        auto& e = reply.error();
        // stage_failure sorts the failures: one that must end the stage returns from here as an
        // error, and any other falls through to the empty result. An empty optional is a success
        // and tells the caller to keep its section.
        CW_TRY(llm::stage_failure(e, kLog, fmt::format("review of section {} gave no usable answer", c.section.id),
                                  "the first version stays"));
        return std::optional<ArticleSection>{};
    }
    // The new version goes through the same finalising as a written one, and the problems still
    // open after the call go along so that they can become notes. The guards below therefore judge
    // the text as it would be stored, not the raw answer.
    CW_TRY_ASSIGN(auto reviewed,
                  finalize_section(std::move(reply.value().value), std::move(reply.value().problems), c));
    // A version nobody could check, or whose check is not believed, never
    // replaces the one that was, nor is it kept for a resume.
    if (!checks::notes::is_checked(reviewed)) {
        log::warn(kLog, "review of section {} could not be checked against the video reliably; the first version stays",
                  c.section.id);
        return std::optional<ArticleSection>{};
    }

    // A reviewer may not bring in a number that neither the video nor the first version holds.
    if (auto invented = new_unknown_numbers(reviewed.blocks, section.blocks, c.source); !invented.empty()) {
        log::warn(kLog, "review of section {} brought numbers the video does not hold ({}); the first version stays",
                  c.section.id, fmt::join(invented, ", "));
        return std::optional<ArticleSection>{};
    }
    // Both counts are of finalised text, so sentences the checks removed count against the new
    // version. An answer of 120 words cut to 50 is compared as 50.
    if (!review_replaces(text_words(section.blocks), text_words(reviewed.blocks), findings, fallback)) {
        return std::optional<ArticleSection>{};
    }
    return std::optional<ArticleSection>(std::move(reviewed));
}

}  // namespace clipwren::pipeline::write
