// What one section is written from, the section as text, and the checks of
// a written section.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "brand/mod.hpp"
#include "jobs/model.hpp"
#include "pipeline/checks/ground_internal.hpp"
#include "pipeline/planning/topics.hpp"
#include "pipeline/write/section.hpp"
#include "util/unicode.hpp"
#include "writing/model.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::write {

namespace {

// Least number of words section_budget allows, unless the job's own limit per section is lower.
constexpr std::uint32_t kMinBudget = 90;
constexpr std::size_t kEarlierChars = 3000;
// "lines" keeps a written section's corrected transcript lines for a resume.
constexpr std::array<std::string_view, 4> kPasses = {"reviewed", "audited", "cohered", "lines"};

using checks::ground::detail::join;

// The last `n` characters of the text, never splitting one.
std::string_view last_chars(std::string_view text, std::size_t n) {
    // Lengths are counted in characters and turned into a byte offset at the end. With 10
    // characters and n of 3, the first 7 are measured and their byte size is where the result
    // starts. The early return keeps total - n from wrapping below zero.
    const std::size_t total = unicode::char_count(text);
    if (total <= n) return text;
    return text.substr(unicode::take_chars(text, total - n).size());
}

}  // namespace

// --- what a section is written from -------------------------------------------------

std::pair<std::int64_t, std::int64_t> section_window(const writing::model::OutlineSection& section) {
    // The window is the section widened by kWindowMs on both sides. The limits are tested before
    // adding or subtracting because signed overflow is undefined; a time too close to a limit
    // gives the limit itself. The start can be negative for a section near the beginning of the
    // video.
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    return {section.start_ms < lo + kWindowMs ? lo : section.start_ms - kWindowMs,
            section.end_ms > hi - kWindowMs ? hi : section.end_ms + kWindowMs};
}

// A segment counts by its start alone, even when it runs past the section's end. The range is half
// open: a segment starting exactly at end_ms belongs to the next section, so adjoining sections do
// not count it twice.
std::uint64_t span_words(const writing::model::OutlineSection& section, std::span<const Segment> segments) {
    std::uint64_t n = 0;
    for (const auto& s : segments)
        if (s.start_ms >= section.start_ms && s.start_ms < section.end_ms) n += unicode::count_words(s.text);
    return n;
}

// Allows two written words for each spoken one, at least 90 and at most words_per_section. With a
// limit of 300, 20 spoken words give 90, 100 give 200 and 400 give 300. The upper limit is applied
// last, so a limit of 60 gives 60 whatever was said.
std::uint32_t section_budget(std::uint64_t words, std::uint32_t words_per_section) {
    const double doubled = 2.0 * static_cast<double>(words);
    const double max32 = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    // Doubling in floating point avoids wrapping a 64-bit count, and the cap must come before the
    // cast, since converting a double too large for 32 bits is undefined.
    const auto twice = static_cast<std::uint32_t>(std::min(doubled, max32));
    return std::min(words_per_section, std::max(kMinBudget, twice));
}

// The result follows the order of the section's ids, not that of the frames. An id without a
// record is skipped, and an id listed twice gives its record twice.
std::vector<FrameRecord> section_frames(const writing::model::OutlineSection& section,
                                        std::span<const FrameRecord> frames) {
    std::vector<FrameRecord> out;
    for (const auto& id : section.frame_ids) {
        auto it = std::find_if(frames.begin(), frames.end(), [&](const FrameRecord& f) { return f.id == id; });
        if (it != frames.end()) out.push_back(*it);
    }
    return out;
}

SectionInput basic_input(const writing::model::OutlineSection& section, std::span<const FrameRecord> frames,
                         std::span<const Segment> segments, std::uint64_t word_limit, std::uint32_t words_per_section) {
    SectionInput in;
    // Transcript and screen text are taken from the widened window, so the writer sees a little of
    // what comes before and after. The start is raised to 0 for the transcript only.
    const auto [from, to] = section_window(section);
    const auto info = screen_info(frames, from, to);
    in.transcript = planning::topics::transcript_lines(segments, std::max<std::int64_t>(0, from), to, word_limit);
    in.screen_text = info.text;
    in.frame_notes = info.notes;
    // Only ids with a frame record, as a section written afresh keeps them:
    // a resumed job must not differ from one that ran straight through.
    for (const auto& f : section_frames(section, frames)) in.frame_ids.push_back(f.id);
    // Counts the speech inside the section proper, not the widened window, so words from its
    // neighbours do not lengthen the budget.
    in.budget = section_budget(span_words(section, segments), words_per_section);
    return in;
}

// Minutes are not carried into hours and parts of a second are cut off: 125000 ms gives 2:05 and
// 3725000 ms gives 62:05.
std::string minutes_seconds(std::int64_t ms) {
    return fmt::format("{}:{:02}", ms / 60000, (ms / 1000) % 60);
}

// The fallback is for a frame that has no caption at all; a caption that is present but empty is
// returned as it is. A frame at 75000 ms without one becomes "Video frame at 1:15".
std::string default_caption(const FrameRecord& frame) {
    if (frame.caption) return *frame.caption;
    return "Video frame at " + minutes_seconds(frame.timestamp_ms);
}

// Both parts of the name are checked before it is formed, so a malformed section id or a pass
// missing from kPasses gives no name. An empty pass means the section's own file; "audited" puts
// ".audited.json" after the id. A new pass has to be added to kPasses first.
std::optional<std::string> part_file_name(std::string_view section_id, std::string_view pass) {
    if (!writing::model::is_section_id(section_id)) return std::nullopt;
    if (pass.empty()) return fmt::format("{}.json", section_id);
    if (std::find(kPasses.begin(), kPasses.end(), pass) == kPasses.end()) return std::nullopt;
    return fmt::format("{}.{}.json", section_id, pass);
}

// --- sections as text -------------------------------------------------------------------

std::string earlier_text(std::span<const ArticleSection> sections) {
    // Collects running prose only: paragraphs and list items, separated by spaces. Headings,
    // quotes and figure captions are passed over.
    std::string all;
    auto add = [&](std::string_view piece) {
        if (!all.empty()) all += ' ';
        all += piece;
    };
    for (const auto& s : sections) {
        for (const auto& b : s.blocks) {
            if (const auto* p = b.as<Block::Paragraph>()) add(p->text);
            else if (const auto* l = b.as<Block::List>()) add(join(l->items, " "));
        }
    }
    // The end of the text is kept, so the last of the given sections survive when it is too long;
    // the cut may fall inside a word. last_chars returns a view into all, hence the copy.
    return std::string(last_chars(all, kEarlierChars));
}

// Collects the numbers of paragraphs, headings, quotes and list items, which is more than
// earlier_text reads; figure captions and section headings are not searched. A number repeated
// across sections appears once.
std::set<std::string> gist_numbers(std::span<const ArticleSection> sections, std::string_view language) {
    std::set<std::string> out;
    auto add = [&](std::string_view text) {
        for (auto& n : writing::validate::numbers_in(text, language)) out.insert(std::move(n));
    };
    for (const auto& s : sections) {
        for (const auto& b : s.blocks) {
            if (const auto* p = b.as<Block::Paragraph>()) add(p->text);
            else if (const auto* h = b.as<Block::Heading>()) add(h->text);
            else if (const auto* q = b.as<Block::Quote>()) add(q->text);
            else if (const auto* l = b.as<Block::List>())
                for (const auto& item : l->items) add(item);
        }
    }
    return out;
}

// Plain text of the blocks, one piece to a line. A paragraph A followed by a list of B and C gives
// the lines "A", "- B" and "- C". Quotes and figures leave no trace here; section_as_text keeps
// them.
std::string section_text(const std::vector<Block>& blocks) {
    std::vector<std::string> pieces;
    for (const auto& b : blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) {
            pieces.push_back(p->text);
        } else if (const auto* l = b.as<Block::List>()) {
            std::vector<std::string> lines;
            for (const auto& item : l->items) lines.push_back("- " + item);
            pieces.push_back(join(lines, "\n"));
        } else if (const auto* h = b.as<Block::Heading>()) {
            pieces.push_back("### " + h->text);
        }
    }
    return join(pieces, "\n");
}

// Labels each block with its kind and keeps figure ids and quote times, so a reader of the text
// can tell which block a line came from. List items share one line, separated by bars.
std::string section_as_text(const ArticleSection& section) {
    std::string out = fmt::format("Heading: {}\n", section.heading);
    for (const auto& b : section.blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) out += fmt::format("Paragraph: {}\n", p->text);
        else if (const auto* f = b.as<Block::Figure>()) out += fmt::format("Figure {}: {}\n", f->frame_id, f->caption);
        else if (const auto* l = b.as<Block::List>()) out += fmt::format("List: {}\n", join(l->items, " | "));
        else if (const auto* h = b.as<Block::Heading>()) out += fmt::format("Sub-heading: {}\n", h->text);
        else if (const auto* q = b.as<Block::Quote>())
            out += fmt::format("Quote (at {} ms): {}\n", q->timestamp_ms, q->text);
    }
    return out;
}

// --- checks of a written section ------------------------------------------------------------

std::vector<std::string> writing_problems(const jobs::model::JobOptions& options, const SectionOutput& reply,
                                          const writing::validate::SourceText& source,
                                          const std::unordered_set<std::string>& known_frames, bool translating) {
    // Works on a normalized copy, leaving the caller's reply as it was. When translating, quotes
    // are removed first, so neither check below sees them.
    SectionOutput copy = without_quotes_if(translating, SectionOutput(reply).normalized());
    auto checked = writing::validate::check_section(copy, known_frames, source);
    std::vector<std::string> problems = std::move(checked.problems);

    // These are views into copy, which must not change until they have been joined. Captions and
    // list items are included, so words to avoid are looked for there too.
    std::vector<std::string_view> texts = {copy.heading};
    for (const auto& b : copy.blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) texts.push_back(p->text);
        else if (const auto* h = b.as<Block::Heading>()) texts.push_back(h->text);
        else if (const auto* q = b.as<Block::Quote>()) texts.push_back(q->text);
        else if (const auto* f = b.as<Block::Figure>()) texts.push_back(f->caption);
        else if (const auto* l = b.as<Block::List>())
            for (const auto& item : l->items) texts.push_back(item);
    }
    if (auto reason = brand::avoid_reason(options.brand_voice_avoid, join(texts, "\n"))) problems.push_back(*reason);
    return problems;
}

// Takes the reply by value and hands it back, so callers can pass a temporary or move one in. The
// remaining blocks keep their order.
SectionOutput without_quotes_if(bool translating, SectionOutput reply) {
    if (translating) std::erase_if(reply.blocks, [](const Block& b) { return b.is<Block::Quote>(); });
    return reply;
}

// Frames without a figure are appended at the end in the order given. Each check looks at the
// blocks as they stand by then, so a frame listed twice is added once and a second call adds
// nothing.
void ensure_all_frames_placed(std::vector<Block>& blocks, std::span<const FrameRecord> frames) {
    for (const auto& f : frames) {
        const bool shown = std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) {
            const auto* fig = b.as<Block::Figure>();
            return fig && fig->frame_id == f.id;
        });
        if (!shown) {
            const std::string caption = default_caption(f);
            blocks.push_back(Block::Figure{f.id, caption, caption});
        }
    }
}

// Makes a section without the model, from the plan's key points and the section's frames. The
// order matters: tidy and finish the blocks, settle the heading from them, count the points left,
// and only then move the blocks into the result.
ArticleSection fallback_section_tidy(const SectionContext& c, std::string_view reason) {
    const auto& os = c.section;
    std::vector<Block> blocks = {Block::List{os.key_points}};
    for (const auto& f : c.section_frames) {
        const std::string caption = default_caption(f);
        blocks.push_back(Block::Figure{f.id, caption, caption});
    }
    const auto [from, to] = section_window(os);
    // Tidying gets the same widened window that basic_input uses, and finish_section then receives
    // its result together with the budget.
    blocks = c.screen.tidy_section(std::move(blocks), os.heading, c.screen_text, c.frames, c.segments, from, to).blocks;
    blocks = finish_section(std::move(blocks), c.budget, c.screen.subject().language);

    ArticleSection out;
    out.id = os.id;
    out.heading = os.heading;
    // The planned heading stays unless it is judged bad, and also when the blocks yield no better
    // one. This reads the blocks, so it must come before they are moved away.
    if (checks::ground::heading_is_bad(os.heading)) out.heading = checks::ground::heading_from_content(blocks, c.screen.subject().language).value_or(os.heading);
    out.start_ms = os.start_ms;
    out.end_ms = os.end_ms;
    // Counted after tidying and finishing rather than taken from the plan, so the number in the
    // warning matches the list items the editor really finds.
    std::size_t points = 0;
    for (const auto& b : blocks)
        if (const auto* l = b.as<Block::List>()) points += l->items.size();
    out.blocks = std::move(blocks);
    // The editor learns how much of the section is only the plan.
    std::string shown = points == 0   ? std::string("There were no key points to show — write it in the editor.")
                        : points == 1 ? std::string("Its 1 key point is shown instead — rewrite it in the editor.")
                                      : fmt::format("Its {} key points are shown instead — rewrite it in the editor.", points);
    // The reason is put in brackets, followed by the sentence chosen above: with 3 points left,
    // the warning ends "Its 3 key points are shown instead" and the request to rewrite it.
    out.warnings.push_back(fmt::format("This section could not be written automatically ({}). {}", reason, shown));
    return out;
}

}  // namespace clipwren::pipeline::write
