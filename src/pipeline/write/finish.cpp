// The deterministic finishing both writers give their sections and article.
#include <algorithm>
#include <set>

#include "pipeline/checks/gate.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/checks/ground_internal.hpp"
#include "pipeline/write/write.hpp"
#include "pipeline/write/passes_internal.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::write {

namespace {

// A section may run a fifth over its budget before whole blocks are dropped.
constexpr double kBudgetFactor = 1.2;
// Used twice: below this many words a section is merged into the one before it, and limit_figures
// stops dividing.
constexpr std::uint64_t kShortSection = 50;
constexpr std::uint64_t kWordsPerFigure = 50;
constexpr std::uint64_t kMaxFigures = 4;
constexpr std::uint64_t kCaptionParagraphWords = 30;
constexpr std::size_t kSlugWords = 8;

using writing::article::text_word_count;

// Headings, quotes and figures count as zero words, so they neither use up the budget nor save a
// short section from being merged.
std::uint64_t block_words(const Block& b) {
    if (const auto* p = b.as<Block::Paragraph>()) return text_word_count(p->text);
    std::uint64_t n = 0;
    if (const auto* l = b.as<Block::List>())
        for (const auto& item : l->items) n += text_word_count(item);
    return n;
}

// Must name the same kinds that block_words counts; enforce_budget may drop only these.
bool is_text_block(const Block& b) { return b.is<Block::Paragraph>() || b.is<Block::List>(); }

// Sentences that point at a quote go, unless the section has one.
std::vector<Block> without_quote_refs(std::vector<Block> blocks, std::string_view language) {
    // Only the language is filled in; the other fields of the subject stay empty.
    const checks::ground::Subject in{std::string(language), {}, {}};
    // Looks at the quotes still present, so it has to run after the quotes were checked: a
    // sentence pointing at a quote removed there is then stripped too.
    if (std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.is<Block::Quote>(); })) return blocks;
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            p->text = checks::ground::strip_quote_refs(p->text, in);
            if (unicode::trim(p->text).empty()) continue;
        } else if (auto* l = b.as<Block::List>()) {
            std::vector<std::string> items;
            for (auto& item : l->items) {
                std::string t = checks::ground::strip_quote_refs(item, in);
                if (!unicode::trim(t).empty()) items.push_back(std::move(t));
            }
            // A list that lost all its items goes as a whole, as an emptied paragraph does above.
            if (items.empty()) continue;
            l->items = std::move(items);
        }
        out.push_back(std::move(b));
    }
    return out;
}

// Floating starts mended, stub sub-headings dropped, no sub-heading first.
std::vector<Block> tidy_blocks(std::vector<Block> blocks, std::string_view language) {
    // The starts are mended before the headings are judged, so a heading is measured against the
    // text that will really stand under it.
    blocks = checks::ground::drop_stub_headings(checks::ground::fix_floating_starts(std::move(blocks), language));
    if (!blocks.empty() && blocks.front().is<Block::Heading>()) blocks.erase(blocks.begin());
    return blocks;
}

// Calls f on every text of the article that the name rules rewrite.
template <class F>
void for_each_text(Article& a, F&& f) {
    // The callback gets each string by reference and rewrites it in place.
    for (std::string* t : {&a.title, &a.summary, &a.intro, &a.conclusion, &a.seo.meta_title, &a.seo.meta_description})
        f(*t);
    for (auto& item : a.faq) {
        f(item.question);
        f(item.answer);
    }
    for (auto& s : a.sections) {
        f(s.heading);
        for (auto& b : s.blocks) {
            if (auto* p = b.as<Block::Paragraph>()) f(p->text);
            else if (auto* h = b.as<Block::Heading>()) f(h->text);
            else if (auto* q = b.as<Block::Quote>()) f(q->text);
            else if (auto* l = b.as<Block::List>())
                for (auto& item : l->items) f(item);
            else if (auto* fig = b.as<Block::Figure>()) {
                f(fig->caption);
                f(fig->alt);
            }
        }
    }
}

// The text the spelling variants are counted in.
std::string spelling_text(const Article& a) {
    // Meta title, meta description and alt texts are left out: they are rewritten by
    // for_each_text, but have no say in which spelling wins.
    std::vector<std::string_view> parts = {a.title, a.summary, a.intro, a.conclusion};
    for (const auto& item : a.faq) {
        parts.push_back(item.question);
        parts.push_back(item.answer);
    }
    for (const auto& s : a.sections) {
        parts.push_back(s.heading);
        for (const auto& b : s.blocks) {
            if (const auto* p = b.as<Block::Paragraph>()) parts.push_back(p->text);
            else if (const auto* h = b.as<Block::Heading>()) parts.push_back(h->text);
            else if (const auto* q = b.as<Block::Quote>()) parts.push_back(q->text);
            else if (const auto* l = b.as<Block::List>())
                for (const auto& item : l->items) parts.push_back(item);
            else if (const auto* fig = b.as<Block::Figure>()) parts.push_back(fig->caption);
        }
    }
    return checks::ground::detail::join(parts, "\n");
}

// Keeps the first figures in reading order. 120 words allow 120 / 50 = 2 figures, and from 200
// words on the cap of 4 holds. Below 50 words the division would give 0, hence the fixed 1.
void limit_figures(ArticleSection& s) {
    const std::uint64_t w = text_words(s.blocks);
    const std::uint64_t n = w < kShortSection ? 1 : std::min(w / kWordsPerFigure, kMaxFigures);
    std::uint64_t seen = 0;
    // The count is captured by reference, so it goes on even if the algorithm copies the
    // predicate, and it rises for figures only.
    std::erase_if(s.blocks, [&](const Block& b) { return b.is<Block::Figure>() && ++seen > n; });
}

// Null when no frame has the id. The pointer leads into the caller's span and is valid only as
// long as that is.
const FrameRecord* find_frame(std::span<const FrameRecord> frames, std::string_view id) {
    for (const auto& f : frames)
        if (f.id == id) return &f;
    return nullptr;
}

// Repeated screenshots and near-identical alt texts go; captions and alts
// are cleaned, the screenshot's own description taking the alt's place.
// An alt follows its caption: a figure whose caption is gone (a check cut
// it, with its alt) is not described again by the screenshot's description,
// which no check passed; it keeps only an alt of its own.
void clean_figures(Article& a, std::span<const FrameRecord> frames, bool hide_faces) {
    // Both collections span all sections, so the first use of a screenshot in the article wins and
    // later sections lose theirs.
    std::set<std::string> seen_ids;
    std::vector<std::string> kept_alts;
    for (auto& s : a.sections) {
        std::erase_if(s.blocks, [&](Block& b) {
            auto* fig = b.as<Block::Figure>();
            if (!fig) return false;
            if (!seen_ids.insert(fig->frame_id).second) return true;
            std::string described;
            if (const auto* f = find_frame(frames, fig->frame_id); f && f->caption)
                described = checks::ground::clean_caption(*f->caption);
            const std::string own = checks::ground::clean_caption(fig->alt);
            // Without a frame record, or with a caption that cleans to nothing, the figure's own
            // alt stands in for the description.
            if (described.empty()) described = own;
            fig->caption = checks::ground::strip_caption_leaks(checks::ground::clean_caption(fig->caption), a.language);
            if (hide_faces) fig->caption = checks::ground::strip_person_mentions(fig->caption);
            // What the picture shows tells repeats apart, whatever its alt.
            described = checks::ground::strip_caption_leaks(described, a.language);
            const bool repeats = std::any_of(kept_alts.begin(), kept_alts.end(),
                                             [&](const std::string& k) { return checks::ground::same_caption(described, k); });
            if (repeats) return true;
            // Stored before mentions of people are stripped, so repeats are judged on the fuller
            // description even when faces are hidden.
            kept_alts.push_back(described);
            fig->alt = unicode::trim(fig->caption).empty() ? checks::ground::strip_caption_leaks(own, a.language) : described;
            if (hide_faces) fig->alt = checks::ground::strip_person_mentions(fig->alt);
            return false;
        });
    }
}

// Removes paragraphs that merely repeat what a screenshot shows. They are compared with the
// captions of all frames, not just those placed in the section.
void drop_caption_paragraphs(Article& a, std::span<const FrameRecord> frames) {
    std::vector<std::string> descriptions;
    for (const auto& f : frames)
        if (f.caption) descriptions.push_back(checks::ground::clean_caption(*f.caption));
    if (descriptions.empty()) return;
    for (auto& s : a.sections) {
        std::erase_if(s.blocks, [&](const Block& b) {
            const auto* p = b.as<Block::Paragraph>();
            // A paragraph of 30 words can still go, one of 31 stays: longer text is taken to say
            // more than a caption.
            if (!p || text_word_count(p->text) > kCaptionParagraphWords) return false;
            return std::any_of(descriptions.begin(), descriptions.end(),
                               [&](const std::string& d) { return checks::ground::same_caption(p->text, d); });
        });
    }
}

}  // namespace

std::uint64_t text_words(const std::vector<Block>& blocks) {
    std::uint64_t n = 0;
    for (const auto& b : blocks) n += block_words(b);
    return n;
}

// Drops whole blocks, never parts of one. With budget 100 the cap is 120: blocks of 80, 60 and 30
// words give 80 kept, 60 skipped (140 is over) and 30 kept (110), so a later short block can still
// fit after a long one was dropped.
std::vector<Block> enforce_budget(std::vector<Block> blocks, std::uint32_t budget) {
    const auto cap = static_cast<std::uint64_t>(static_cast<double>(budget) * kBudgetFactor);
    std::uint64_t total = 0;
    std::size_t kept = 0;
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) {
        if (is_text_block(b)) {
            const std::uint64_t w = block_words(b);
            // The first text block stays whatever its length, so a section that has text never
            // loses all of it to the budget.
            if (kept > 0 && total + w > cap) continue;
            total += w;
            ++kept;
        }
        out.push_back(std::move(b));
    }
    return out;
}

// The order matters: the budget and the quote references both take text away, and the tidying then
// mends what they leave, such as a sub-heading without text.
std::vector<Block> finish_section(std::vector<Block> blocks, std::uint32_t budget, std::string_view language) {
    return tidy_blocks(without_quote_refs(enforce_budget(std::move(blocks), budget), language), language);
}

void finish_sections(std::vector<ArticleSection>& sections, bool listicle, std::string_view language) {
    // Starts at 1 because the first section has none before it to merge into. After a merge k
    // stays put, as the next section has moved into its place: with 200, 30 and 40 words, both
    // short ones end up in the first.
    for (std::size_t k = 1; k < sections.size();) {
        if (listicle || text_words(sections[k].blocks) >= kShortSection) {
            ++k;
            continue;
        }
        // Moved out before the erase destroys the slot. Its heading is lost, while its blocks,
        // figures included, and its warnings live on in the section before.
        ArticleSection gone = std::move(sections[k]);
        sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(k));
        ArticleSection& into = sections[k - 1];
        into.end_ms = std::max(into.end_ms, gone.end_ms);
        for (auto& b : gone.blocks) into.blocks.push_back(std::move(b));
        for (auto& w : gone.warnings) into.warnings.push_back(std::move(w));
        checks::notes::combine(into.warnings);
    }
    // Runs after the merging, on the sections as they will stand, and the tidying follows because
    // lost sentences can strand a heading or a start. A section that drops below 50 words here is
    // not merged any more.
    checks::ground::dedupe_sentences(sections, language);
    for (auto& s : sections) s.blocks = tidy_blocks(std::move(s.blocks), language);
}

void finish_article(Article& article, std::span<const FrameRecord> frames, std::string_view product_name,
                    bool hide_faces) {
    article.title = checks::ground::polish_heading(article.title);
    article.seo.meta_title = checks::ground::polish_heading(article.seo.meta_title);
    for (auto& s : article.sections) {
        s.heading = checks::ground::polish_heading(s.heading);
        for (auto& b : s.blocks)
            if (auto* h = b.as<Block::Heading>()) h->text = checks::ground::polish_heading(h->text);
    }

    // The limit comes before the repeats are removed, so a figure dropped as a repeat is not
    // replaced by one the limit already took.
    for (auto& s : article.sections) limit_figures(s);
    clean_figures(article, frames, hide_faces);
    drop_caption_paragraphs(article, frames);

    std::vector<std::string_view> shown;
    for (const auto& f : frames)
        if (f.visible_text) shown.push_back(*f.visible_text);
    // The variants are found over the whole article before any text is changed, so every text gets
    // the same spelling.
    const auto variants =
        checks::ground::spelling_variants(spelling_text(article), product_name, checks::ground::detail::join(shown, " | "));
    if (!variants.empty())
        for_each_text(article, [&](std::string& t) { t = checks::ground::apply_spelling_variants(t, variants); });

    // Only names of two or more words are unified. This follows the spelling step, so it works on
    // the spelling already chosen.
    if (unicode::split_white_space(product_name).size() >= 2)
        for_each_text(article, [&](std::string& t) { t = checks::ground::unify_name(t, product_name); });
}

// Joins at most the first eight words with hyphens. A text that yields no words gives "article",
// so slugs are not unique by themselves.
std::string slugify(std::string_view text) {
    auto words = unicode::slug_words(text);
    if (words.size() > kSlugWords) words.resize(kSlugWords);
    if (words.empty()) return "article";
    return checks::ground::detail::join(words, "-");
}

void ground_tidy(Article& article) {
    const std::size_t removed = checks::gate::tidy(article);
    if (removed > 0) log::info(kLog, "gate: {} empty or repeated part(s) taken out", removed);
}

}  // namespace clipwren::pipeline::write
