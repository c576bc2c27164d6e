// The last edit of one section: connected text, nothing added.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "jobs/runner.hpp"
#include "pipeline/write/passes_internal.hpp"
#include "pipeline/write/section.hpp"
#include "prompts/mod.hpp"
#include "util/log.hpp"
#include "writing/model.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::write {

namespace {


bool has_quote(const std::vector<Block>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.is<Block::Quote>(); });
}

// The section's first quote back after the first paragraph when the edit lost every quote.
void restore_quote(std::vector<Block>& edited, const std::vector<Block>& old) {
    if (has_quote(edited)) return;
    auto q = std::find_if(old.begin(), old.end(), [](const Block& b) { return b.is<Block::Quote>(); });
    // A section that had no quote before the edit gets none now.
    if (q == old.end()) return;
    auto p = std::find_if(edited.begin(), edited.end(), [](const Block& b) { return b.is<Block::Paragraph>(); });
    // When the edit has no paragraph the quote goes to the end. Otherwise p + 1 is a valid place
    // even when that paragraph is the last block.
    edited.insert(p == edited.end() ? edited.end() : p + 1, *q);
}

}  // namespace

// Gives the edited section, or an empty optional when the old one has to stay. An error means that
// the prompt could not be rendered, or that a failed model call or check counts as a failure of
// the stage. The tests run from cheap to costly: the word count, then the points still covered,
// and last the model's check for anything new.
Result<std::optional<ArticleSection>, StageError> cohere_section(std::string_view article_title,
                                                                 std::string_view system_prompt,
                                                                 const nlohmann::json& facts,
                                                                 std::span<const ArticleSection> sections,
                                                                 std::size_t index,
                                                                 std::span<const planning::verdicts::Verdict> points,
                                                                 const SectionContext& c,
                                                                 const ArticleSection& section) {
    std::vector<std::string> statements;
    // Facts that are not an array give an empty list, and an entry without a string statement is
    // passed over, so odd input never throws here.
    if (facts.is_array()) {
        for (const auto& f : facts) {
            if (f.is_object() && f.contains("statement") && f["statement"].is_string()) {
                statements.push_back(f["statement"].get<std::string>());
            }
        }
    }
    const auto ids = ids_of(c.section_frames);
    std::string figures;
    // The ids become one string such as "a, b", and an empty one when the section has no frames.
    for (const auto& id : ids) figures += (figures.empty() ? "" : ", ") + id;
    const nlohmann::json context{{"article_title", article_title},
                                 {"section", section_as_text(section)},
                                 {"facts", statements},
                                 {"figures", figures},
                                 {"budget", c.budget}};
    auto prompt = prompts::render("cohere_section", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));

    auto reply = detail::section_call(c.router, c.ctx, std::string(system_prompt), std::move(prompt).value(), ids,
                                      c.frame_ids, c.source, c.budget, 0.1f, c.translating);
    if (!reply.ok()) {
        auto& e = reply.error();
        // A failure that stage_failure turns into an error leaves the function here. Any other one
        // falls through to the empty optional, and the run goes on with the old section.
        CW_TRY(llm::stage_failure(e, kLog,
                                  fmt::format("the last edit of section {} gave no usable answer", c.section.id),
                                  "it stays as it is"));
        return std::optional<ArticleSection>{};
    }

    // The reply's heading is not used: the edit changes the text only.
    auto answer = without_quotes_if(c.translating, std::move(reply.value().value).normalized());
    auto checked = writing::validate::check_section(std::move(answer), c.frame_ids, c.source);
    const auto [from, to] = section_window(c.section);
    // The section's own heading goes in, not the reply's, because that is the heading the edited
    // blocks will stand under.
    auto blocks = c.screen
                      .tidy_section(std::move(checked.section.blocks), section.heading, c.screen_text, c.frames,
                                    c.segments, from, to)
                      .blocks;
    blocks = finish_section(std::move(blocks), c.budget, c.screen.subject().language);
    // Frames and the quote are put back after tidying and finishing, so neither of those steps
    // works on a block restored here.
    ensure_all_frames_placed(blocks, c.section_frames);
    restore_quote(blocks, section.blocks);

    // Starting from a copy keeps the id, the times, the warnings and everything else the edit has
    // no say in. Only the blocks change.
    ArticleSection candidate = section;
    candidate.blocks = std::move(blocks);

    // Counted after the blocks are final. The second test is 45 percent in whole numbers: an old
    // text of 200 words needs at least 90, since 100 * 89 = 8900 is below 45 * 200 = 9000. The
    // fixed minimum holds as well, however short the old text was.
    const std::uint64_t w_old = text_words(section.blocks), w_new = text_words(candidate.blocks);
    if (w_new < kMinRewriteWords || 100 * w_new < 45 * w_old) return std::optional<ArticleSection>{};

    // An index outside the sections has no place to compare in, so the test for lost points is
    // passed over.
    if (index < sections.size()) {
        std::vector<ArticleSection> edited(sections.begin(), sections.end());
        // The edit is tried in a copy of the whole article, because missing_for_section looks at a
        // section among the others. The caller's sections are not touched.
        edited[index] = candidate;
        const std::string_view language = c.screen.subject().language;
        const auto before = planning::verdicts::missing_for_section(points, sections, index, language).size();
        const auto after = planning::verdicts::missing_for_section(points, edited, index, language).size();
        // Only a rise in the number refuses the edit. With 2 points missing before, 2 after still
        // passes and 3 does not.
        if (after > before) return std::optional<ArticleSection>{};
    }

    const auto sentences = checks::ground::numbered(candidate.blocks, c.screen.subject().language);
    // What a check passed of the section is the evidence, never its heading.
    const std::string stood = checks::ledger::checked_text({section}, c.screen.subject().language).value_or(section_as_text(section));
    // The old section is the only evidence given to the check, so a sentence can fail here even
    // when the transcript would back it. The same text is what the ledger records for the edit
    // below.
    const std::string source = fmt::format("The section as it stood:\n{}", stood);
    // This is the last and dearest test. An error of the check itself goes to the caller and does
    // not count as a refused edit.
    CW_TRY_ASSIGN(const auto found, checks::ground::unsupported(c.router, c.ctx, source, "", "", sentences, false));
    // Has to be asked before the list is read: a check that did not take place could also leave
    // the list empty, and that would look like a pass.
    if (!found.checked) {
        // An edit nobody could check may carry anything; the checked text stays.
        log::warn(kLog, "the last edit of section {} could not be checked; it stays as it is", c.section.id);
        return std::optional<ArticleSection>{};
    }
    // One unsupported sentence refuses the whole edit. Nothing is cut out of it, since the old
    // section is there to fall back on.
    if (!found.unsupported.empty()) {
        log::warn(kLog, "the last edit of section {} added {} sentence(s) with something new in it; it stays as it is",
                  c.section.id, found.unsupported.size());
        return std::optional<ArticleSection>{};
    }
    // Held to checked text only, the edit passes as checked text too.
    if (checks::notes::is_checked(section)) checks::ledger::record(sentences, source);
    return std::optional<ArticleSection>(std::move(candidate));
}

}  // namespace clipwren::pipeline::write
