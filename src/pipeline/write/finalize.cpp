// An accepted section answer made into the stored section.
#include <fmt/format.h>

#include <algorithm>

#include "jobs/runner.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/write/passes.hpp"
#include "pipeline/write/section.hpp"
#include "util/unicode.hpp"
#include "writing/model.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::write {

// One flag serves the whole section: a single number the source does not support keeps every
// number problem open, while other kinds of problem are always passed on. finalize_section calls
// this on the finished blocks, because earlier ones could still hold numbers that the pruning
// takes out.
std::vector<std::string> open_problem_notes(const std::vector<std::string>& problems,
                                            const std::vector<Block>& blocks,
                                            const writing::validate::SourceText& source) {
    bool numbers_left = false;
    for (const auto& n : source.numbers(section_text(blocks))) {
        if (!source.supports_number(n)) {
            numbers_left = true;
            break;
        }
    }
    std::vector<std::string> out;
    for (const auto& p : problems) {
        // The number problem is cured when the removals took every unsupported number.
        if (!numbers_left && writing::validate::is_number_problem(p)) continue;
        out.push_back(fmt::format("Check this section: {}", p));
    }
    return out;
}

// Cleaning without a model comes first, then the quote check, then the check of each sentence
// against the transcript and screen text, so later steps see only text that survived the earlier
// ones. An error from either of the two checks ends the function without a section; doubts about
// the text end up as warnings on it.
Result<ArticleSection, StageError> finalize_section(SectionOutput answer, std::vector<std::string> problems,
                                                    const SectionContext& c) {
    answer = without_quotes_if(c.translating, std::move(answer).normalized());
    auto checked = writing::validate::check_section(std::move(answer), c.frame_ids, c.source);
    std::vector<std::string> warnings = std::move(checked.notes);

    // A heading of nothing but white space counts as missing, and the planned one stands in.
    const std::string heading =
        unicode::trim(checked.section.heading).empty() ? c.section.heading : checked.section.heading;
    const auto [from, to] = section_window(c.section);
    auto tidied = c.screen.tidy_section(std::move(checked.section.blocks), heading, c.screen_text, c.frames,
                                        c.segments, from, to);

    checks::notes::Removed gone;
    gone.copied = tidied.copied;
    gone.quotes = tidied.quotes;
    gone.presenter = tidied.presenter;
    const auto quotes_in = [](const std::vector<Block>& bs) {
        return static_cast<std::uint64_t>(std::count_if(bs.begin(), bs.end(), [](const Block& b) { return b.is<Block::Quote>(); }));
    };
    // Counted before the blocks are moved away. If the tidying took 1 quote, 3 remain here and 2
    // survive the check, gone.quotes becomes 1 + (3 - 2) = 2.
    const std::uint64_t quotes_before = quotes_in(tidied.blocks);
    CW_TRY_ASSIGN(auto blocks,
                  keep_real_quotes(std::move(tidied.blocks), c.router, c.ctx, tidied.screen_trigrams, heading));
    gone.quotes += quotes_before - quotes_in(blocks);
    // Cut as the article's language cuts, the same way for the check and for the pruning.
    const std::string_view language = c.screen.subject().language;
    // Runs before the numbering, so text over the budget is never sent to the check, and the
    // blocks stay unchanged from numbering to pruning.
    blocks = finish_section(std::move(blocks), c.budget, language);

    const auto sentences = checks::ground::numbered(blocks, language);
    const std::string source = fmt::format("Transcript of this part of the video:\n{}\n\nWhat the screen showed:\n{}",
                                           c.transcript, c.screen_text);
    CW_TRY_ASSIGN(const auto found,
                  checks::ground::unsupported(c.router, c.ctx, source, c.ctx.job.options.extra_instructions.value_or(""),
                                      c.earlier, sentences, false));
    const std::size_t n = sentences.size();
    if (!found.checked) {
        // Kept as written, but never passed off as checked.
        warnings.emplace_back(checks::ground::kUncheckedNote);
    } else if (!checks::notes::believed(found.unsupported.size(), n)) {
        // A verdict that is not believed removes nothing and puts nothing in the ledger; the
        // section only gets the warning.
        warnings.emplace_back(checks::notes::kUnreliable);
    } else if (checks::ledger::record(sentences, source, found.remove); !found.remove.empty()) {
        // What the check passed is in the ledger; what it flagged goes.
        std::size_t number = 0;
        // This walk must number as the check did: from 1, one number per sentence of a paragraph
        // and one per list item, none for other blocks. A paragraph of two sentences and a list of
        // three items take 1-2 and 3-5; with remove = {2, 4}, sentence 2 counts as unsupported or
        // repeated and item 4 as a list item.
        for (const auto& b : blocks) {
            if (const auto* p = b.as<Block::Paragraph>()) {
                for (std::size_t k = checks::ground::split_sentences(p->text, language).size(); k > 0; --k) {
                    if (!found.remove.contains(++number)) continue;
                    if (found.unsupported.contains(number)) ++gone.unsupported;
                    else ++gone.repeated;
                }
            } else if (const auto* l = b.as<Block::List>()) {
                for (std::size_t k = l->items.size(); k > 0; --k) gone.list_items += found.remove.contains(++number);
            }
        }
        // Only after the count above, which needs the sentences still in place.
        blocks = checks::ground::prune(std::move(blocks), found.remove, language);
    }
    for (auto& w : checks::notes::warnings_of(gone)) warnings.push_back(std::move(w));

    // Repeated after finish_section, since the pruning can leave new floating starts and
    // sub-headings with nothing under them.
    blocks = checks::ground::drop_stub_headings(checks::ground::fix_floating_starts(std::move(blocks), language));
    if (!blocks.empty() && blocks.front().is<Block::Heading>()) blocks.erase(blocks.begin());
    ensure_all_frames_placed(blocks, c.section_frames);

    std::string final_heading = heading;
    // The planned heading is preferred to one made from the content. If neither is usable, the bad
    // heading stays, so the section is not left without one.
    if (checks::ground::heading_is_bad(heading)) {
        if (!checks::ground::heading_is_bad(c.section.heading)) {
            final_heading = c.section.heading;
        } else if (auto made = checks::ground::heading_from_content(blocks, language)) {
            final_heading = std::move(*made);
        }
    }

    for (auto& note : open_problem_notes(problems, blocks, c.source)) warnings.push_back(std::move(note));

    ArticleSection out;
    out.id = c.section.id;
    out.heading = std::move(final_heading);
    out.start_ms = c.section.start_ms;
    out.end_ms = c.section.end_ms;
    out.blocks = std::move(blocks);
    out.warnings = std::move(warnings);
    return out;
}

}  // namespace clipwren::pipeline::write
