// Each problem, limit and price belongs to the section nearest to its time:
// that section is told to say it and says it once; the others do not repeat it.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include "pipeline/checks/ground.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::planning::verdicts {

using writing::article::ArticleSection;
using writing::article::Block;

namespace {

// Facts, steps and positives are not tied to one section: they are neither demanded of a section,
// appended to it nor removed from the others.
bool placed(const Verdict& v) { return v.kind == "negative" || v.kind == "limitation" || v.kind == "price"; }

// A point with nothing to match (no stems, and for a price no numbers)
// would match every sentence: it is never removed from anywhere.
bool matchable(const Verdict& v, std::string_view language) {
    if (v.kind == "price") return !writing::validate::numbers_in(v.statement, language).empty();
    return !stems(v.statement).empty();
}

// The last line stands for "negative"; missing_for_section lets just the placed kinds through to
// here.
std::string_view label(std::string_view kind) {
    if (kind == "limitation") return "a limit the video names";
    if (kind == "price") return "a price the video shows or says";
    return "a problem the video shows or says";
}

}  // namespace

std::size_t nearest_section(std::int64_t t, std::span<const Range> ranges) {
    std::size_t best = 0;
    // -1 means no range has been measured yet. The 128-bit type keeps the difference of two 64-bit
    // times from overflowing.
    __int128 best_distance = -1;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [start, end] = ranges[i];
        __int128 d = 0;
        if (!(start <= t && t < end)) {
            const __int128 a = static_cast<__int128>(t) - start, b = static_cast<__int128>(t) - end;
            // The added 1 keeps a time outside a range from ever scoring 0. With [0, 1000) and
            // [1000, 2000), the time 1000 touches the end of the first, which scores 1, but lies
            // inside the second, which scores 0 and wins.
            d = std::min(a < 0 ? -a : a, b < 0 ? -b : b) + 1;
        }
        // The strict comparison leaves a tie with the earlier section: for time 2000 between [0,
        // 1000) and [3000, 4000) both score 1001, and index 0 is returned.
        if (best_distance < 0 || d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

// Ranges keep the order of the sections, so an index from nearest_section is valid for both.
// Adding, removing or reordering sections calls for new ranges.
std::vector<Range> ranges_of(std::span<const ArticleSection> sections) {
    std::vector<Range> out;
    out.reserve(sections.size());
    for (const auto& s : sections) out.emplace_back(s.start_ms, s.end_ms);
    return out;
}

// Since this is the text the coverage tests read, a point said in the heading, a caption or a
// quote counts as said. Blocks of other types add nothing.
std::string section_text(const ArticleSection& section) {
    std::string out = section.heading;
    auto line = [&](const std::string& text) {
        out += '\n';
        out += text;
    };
    for (const auto& b : section.blocks) {
        if (auto* p = b.as<Block::Paragraph>()) line(p->text);
        else if (auto* f = b.as<Block::Figure>()) line(f->caption);
        else if (auto* l = b.as<Block::List>())
            for (const auto& item : l->items) line(item);
        else if (auto* h = b.as<Block::Heading>()) line(h->text);
        else if (auto* q = b.as<Block::Quote>()) line(q->text);
    }
    return out;
}

std::string article_text(std::span<const ArticleSection> sections) {
    std::string out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i) out += '\n';
        out += section_text(sections[i]);
    }
    return out;
}

std::string excerpts_text(std::span<const Verdict> points) {
    std::vector<std::pair<std::int64_t, std::string>> lines;
    for (const auto& v : points)
        if (!unicode::trim(v.evidence).empty()) lines.emplace_back(v.timestamp_ms, std::string(unicode::trim(v.evidence)));
    // Sorting before the repeats are dropped means an excerpt keeps its earliest time: the same
    // words at 9000 and 5000 give one line, marked 5000.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string out;
    std::set<std::string> seen;
    for (const auto& [at, excerpt] : lines) {
        if (!seen.insert(excerpt).second) continue;
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}] {}", at, excerpt);
    }
    return out;
}

nlohmann::json for_prompt(std::span<const Verdict> points, std::span<const Range> ranges, std::size_t index) {
    auto out = nlohmann::json::array();
    // Kinds are not filtered here, so facts, steps and strengths reach the prompt too. Without
    // ranges all points go to index 0.
    for (const auto& v : points)
        if (nearest_section(v.timestamp_ms, ranges) == index) out.push_back({{"kind", v.kind}, {"statement", v.statement}});
    return out;
}

std::vector<std::string> elsewhere_for_prompt(std::span<const Verdict> points, std::span<const Range> ranges,
                                              std::size_t index) {
    std::vector<std::string> out;
    for (const auto& v : points)
        if (placed(v) && nearest_section(v.timestamp_ms, ranges) != index) out.push_back(v.statement);
    return out;
}

std::vector<std::string> missing_for_section(std::span<const Verdict> points, std::span<const ArticleSection> sections,
                                             std::size_t index, std::string_view language) {
    std::vector<std::string> out;
    // An index past the end gives no findings, and the check must precede the access to
    // `sections[index]` below.
    if (index >= sections.size()) return out;
    const auto ranges = ranges_of(sections);
    const std::string text = section_text(sections[index]);
    for (const auto& v : points) {
        if (!placed(v) || nearest_section(v.timestamp_ms, ranges) != index || is_covered(v, text, language)) continue;
        out.push_back("it leaves out " + std::string(label(v.kind)) +
                      "; report it plainly, as it is, and never soften it or turn it into advice for the reader: \"" +
                      v.statement + "\"");
    }
    return out;
}

std::uint64_t append_missing(std::vector<ArticleSection>& sections, std::span<const Verdict> points,
                             std::string_view language) {
    // Computed once for the whole loop: the inserts below change a section's blocks but not its
    // times.
    const auto ranges = ranges_of(sections);
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        auto& section = sections[i];
        const std::string text = section_text(section);
        std::vector<std::string> missing;
        for (const auto& v : points) {
            if (!placed(v) || nearest_section(v.timestamp_ms, ranges) != i || is_covered(v, text, language)) continue;
            // A statement that is blank after trimming is neither appended nor counted.
            auto statement = std::string(unicode::trim(v.statement));
            if (!statement.empty()) missing.push_back(std::move(statement));
        }
        if (missing.empty()) continue;
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : " ") + m;
        auto last = std::find_if(section.blocks.rbegin(), section.blocks.rend(),
                                 [](const Block& b) { return b.is<Block::Paragraph>(); });
        // The base of a reverse iterator is the position just after its element. With paragraph,
        // figure, paragraph, list, the search stops at the second paragraph and the new one goes
        // in before the list. A section without paragraphs gets it at the end.
        section.blocks.insert(last == section.blocks.rend() ? section.blocks.end() : last.base(),
                              Block(Block::Paragraph{std::move(joined)}));
        // Counts statements, not paragraphs: three joined into one paragraph add 3.
        count += missing.size();
    }
    return count;
}

std::uint64_t remove_elsewhere(std::vector<ArticleSection>& sections, std::span<const Verdict> points,
                               std::string_view language) {
    const auto ranges = ranges_of(sections);
    std::uint64_t count = 0;
    // Points are handled in turn on the text the earlier ones left, so a sentence that says two of
    // them is removed and counted once.
    for (const auto& v : points) {
        if (!placed(v) || !matchable(v, language)) continue;
        const std::size_t own = nearest_section(v.timestamp_ms, ranges);
        for (std::size_t i = 0; i < sections.size(); ++i) {
            if (i == own) continue;
            auto& blocks = sections[i].blocks;
            for (auto& b : blocks) {
                // Sentences are cut from paragraphs and whole items from lists. Headings, captions
                // and quotes stay even when they say the point.
                if (auto* p = b.as<Block::Paragraph>()) {
                    std::string kept;
                    for (const auto& sentence : checks::ground::split_sentences(p->text, language)) {
                        if (is_covered(v, sentence, language)) {
                            ++count;
                            continue;
                        }
                        // The paragraph is rebuilt from its remaining sentences with one space
                        // between them, also when none was removed.
                        kept += (kept.empty() ? "" : " ") + sentence;
                    }
                    p->text = std::move(kept);
                } else if (auto* l = b.as<Block::List>()) {
                    const auto before = l->items.size();
                    std::erase_if(l->items, [&](const std::string& item) { return is_covered(v, item, language); });
                    count += before - l->items.size();
                }
            }
            // Emptied blocks are erased after the loop over them, because erasing inside it would
            // invalidate its iterators. The section itself stays even with no blocks left, so the
            // indexes still match `ranges`.
            std::erase_if(blocks, [](const Block& b) {
                if (auto* p = b.as<Block::Paragraph>()) return unicode::trim(p->text).empty();
                if (auto* l = b.as<Block::List>()) return l->items.empty();
                return false;
            });
        }
    }
    return count;
}

}  // namespace clipwren::pipeline::planning::verdicts
