/*
 * Cleans up an article in place, then judges whether enough of it is left to show. `tidy` folds
 * later sections into the first one with the same heading, sends the result through
 * `drop_textless` and thins the FAQ, while `check` only reads and counts. Run `tidy` first:
 * `check` takes the sections as they stand, so one heading split over two sections would count
 * twice and its repeated text would add words. The rebuilding functions move items into a new
 * vector that replaces the old one at the end.
 */
#include "pipeline/checks/gate.hpp"

#include <algorithm>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/notes.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::gate {

using writing::article::ArticleSection;
using writing::article::Block;

namespace {

// "Set-up: Part 1" and "Setup part 1" both give "setuppart1". Headings without a letter or digit
// all give the empty key, so they match each other.
std::string heading_key(std::string_view text) {
    std::string low = unicode::to_lower(text);
    std::string out;
    for (std::size_t i = 0; i < low.size();) {
        std::size_t at = i;
        if (unicode::is_alnum(unicode::next(low, i))) out.append(low, at, i - at);
    }
    return out;
}

// Such sections are merged and dropped like the rest, but `check` leaves them out of its counts.
bool extra(const ArticleSection& s) { return s.id.starts_with("x-"); }

// Whether `b` repeats a block already in `target`.
bool repeats(const Block& b, const std::vector<Block>& target) {
    for (const auto& t : target) {
        if (auto* p = b.as<Block::Paragraph>()) {
            auto* tp = t.as<Block::Paragraph>();
            // A paragraph goes only when it adds nothing to one already there.
            if (tp && unicode::count_words(tp->text) > 5 && checks::ground::adds_nothing(p->text, tp->text)) return true;
        } else if (auto* f = b.as<Block::Figure>()) {
            auto* tf = t.as<Block::Figure>();
            if (tf && tf->frame_id == f->frame_id) return true;
        } else if (auto* l = b.as<Block::List>()) {
            // Lists repeat only when their items are equal and in the same order; one changed item
            // keeps both.
            auto* tl = t.as<Block::List>();
            if (tl && (l->items.empty() ? tl->items.empty() : tl->items == l->items)) return true;
        }
    }
    return false;
}

}  // namespace

bool same_heading(std::string_view a, std::string_view b) { return heading_key(a) == heading_key(b); }

bool has_text(const std::vector<Block>& blocks) {
    for (const auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>(); p && unicode::count_words(p->text) > 0) return true;
        if (auto* q = b.as<Block::Quote>(); q && unicode::count_words(q->text) > 0) return true;
        if (auto* l = b.as<Block::List>(); l && !l->items.empty()) return true;
    }
    return false;
}

std::size_t drop_textless(std::vector<ArticleSection>& sections, const std::function<bool(const ArticleSection&)>& which) {
    std::size_t taken = 0;
    std::vector<ArticleSection> kept;
    // Notes of removed sections that came before any section with text: the first one gets them.
    std::vector<std::string> orphaned;
    for (auto& s : sections) {
        // A textless section that `which` turns down is kept too, and can then receive what later
        // removed sections leave.
        if (has_text(s.blocks) || (which && !which(s))) {
            if (kept.empty() && !orphaned.empty()) {
                // The waiting notes go ahead of the section's own, keeping article order. This
                // runs at most once, since `kept` is filled right after.
                for (auto& w : s.warnings) orphaned.push_back(std::move(w));
                s.warnings = std::move(orphaned);
                checks::notes::combine(s.warnings);
            }
            kept.push_back(std::move(s));
            continue;
        }
        ++taken;
        if (kept.empty()) {
            for (auto& w : s.warnings) orphaned.push_back(std::move(w));
            continue;
        }
        for (auto& b : s.blocks) {
            // Without text, the section can otherwise hold only headings, wordless paragraphs or
            // quotes and empty lists, which go with it.
            if (b.is<Block::Figure>()) kept.back().blocks.push_back(std::move(b));
        }
        for (auto& w : s.warnings) kept.back().warnings.push_back(std::move(w));
        checks::notes::combine(kept.back().warnings);
    }
    sections = std::move(kept);
    return taken;
}

std::size_t tidy(writing::article::Article& article) {
    std::size_t taken = 0;
    std::vector<ArticleSection> merged;
    for (auto& s : article.sections) {
        // Sections need not be adjacent: in A, B, A the last one joins the first, ahead of B.
        auto target = std::find_if(merged.begin(), merged.end(),
                                   [&](const ArticleSection& m) { return same_heading(m.heading, s.heading); });
        if (target == merged.end()) {
            merged.push_back(std::move(s));
            continue;
        }
        for (auto& b : s.blocks) {
            bool always = b.is<Block::Heading>() || b.is<Block::Quote>();
            // `target->blocks` grows as the loop runs, so a block repeated within `s` itself is
            // caught as well.
            if (always || !repeats(b, target->blocks)) target->blocks.push_back(std::move(b));
        }
        target->end_ms = std::max(target->end_ms, s.end_ms);
        // What the checks said of the merged text stays with it.
        for (auto& w : s.warnings) target->warnings.push_back(std::move(w));
        checks::notes::combine(target->warnings);
        // A merged section counts as one part, however many of its blocks were dropped as repeats.
        ++taken;
    }
    // Runs after the merge, so a textless section sharing a heading with one that has text joins
    // it first.
    taken += drop_textless(merged);
    article.sections = std::move(merged);
    std::vector<writing::article::FaqItem> faq;
    for (auto& item : article.faq) {
        // Questions are not compared, and the earlier item wins. Answers under six words must be
        // equal once trimmed.
        bool repeated = std::any_of(faq.begin(), faq.end(), [&](const writing::article::FaqItem& k) {
            return unicode::trim(k.answer) == unicode::trim(item.answer) ||
                   (unicode::count_words(item.answer) >= 6 && checks::ground::same_caption(k.answer, item.answer));
        });
        if (repeated) {
            ++taken;
            continue;
        }
        faq.push_back(std::move(item));
    }
    article.faq = std::move(faq);
    return taken;
}

std::uint32_t min_sections(std::uint64_t source_words) { return source_words < 1500 ? 2 : 3; }

std::optional<std::string> check(const writing::article::Article& article, std::uint64_t source_words) {
    if (source_words < 600) return std::nullopt;
    std::uint64_t sections = 0, counted = 0;
    for (const auto& s : article.sections) {
        if (extra(s) || !has_text(s.blocks)) continue;
        ++sections;
        for (const auto& b : s.blocks) {
            // Quotes and headings add no words here, though a quote alone makes its section count.
            if (auto* p = b.as<Block::Paragraph>()) counted += unicode::count_words(p->text);
            else if (auto* l = b.as<Block::List>()) {
                for (const auto& i : l->items) counted += unicode::count_words(i);
            }
        }
    }
    // A 600-word source needs 80 words (an eighth is only 75), 1200 needs 150, and 1500 or more
    // needs 200.
    std::uint64_t min_words = source_words < 1500 ? std::max<std::uint64_t>(80, source_words / 8) : 200;
    if (sections >= min_sections(source_words) && counted >= min_words) return std::nullopt;
    return "The article did not come out well enough to show: " + std::to_string(sections) + " section(s) with text and " +
           std::to_string(counted) +
           " words were left after the checks. Try again, or choose a bigger model in AI Model (a free model is not "
           "always up to the whole article).";
}

}  // namespace clipwren::pipeline::checks::gate
