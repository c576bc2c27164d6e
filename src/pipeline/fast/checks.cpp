// The fast article bound to the facts: the stem test, the required facts put
// back and the model's sentence check.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "jobs/runner.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/fast/fast.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::fast {

using verdicts::Verdict;

namespace {

bool is_required_kind(std::string_view kind) { return kind == "price" || kind == "limitation" || kind == "negative"; }

// 0 inside [start, end], else one more than the distance to the nearer end.
std::int64_t distance(const ArticleSection& s, std::int64_t t) {
    if (s.start_ms <= t && t <= s.end_ms) return 0;
    auto gap = [](std::int64_t a, std::int64_t b) {
        // Times come from model replies: keep the difference from overflowing.
        __int128 d = static_cast<__int128>(a) - b;
        if (d < 0) d = -d;
        return d >= std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max() - 1
                                                            : static_cast<std::int64_t>(d);
    };
    return std::min(gap(t, s.start_ms), gap(t, s.end_ms)) + 1;
}

std::size_t target_section(const std::vector<ArticleSection>& sections, const std::vector<CitedFacts>& cited,
                           std::size_t fact, std::int64_t t) {
    for (std::size_t i = 0; i < sections.size() && i < cited.size(); ++i) {
        if (cited[i].contains(fact)) return i;
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < sections.size(); ++i) {
        if (distance(sections[i], t) < distance(sections[best], t)) best = i;
    }
    return best;
}

void insert_after_last_paragraph(std::vector<Block>& blocks, Block b) {
    auto last = std::find_if(blocks.rbegin(), blocks.rend(), [](const Block& x) { return x.is<Block::Paragraph>(); });
    blocks.insert(last == blocks.rend() ? blocks.end() : last.base(), std::move(b));
}

}  // namespace

std::string grounded_sentences(std::string_view text, std::string_view facts_text, std::string_view language) {
    std::string out;
    for (const auto& sentence : ground::split_sentences(text, language)) {
        if (unicode::split_white_space(sentence).size() >= kShortSentenceWords &&
            verdicts::coverage(sentence, facts_text) < kMinCoverage) {
            continue;
        }
        if (!out.empty()) out += ' ';
        out += sentence;
    }
    return out;
}

std::vector<Block> ground_blocks(std::vector<Block> blocks, std::string_view facts_text, notes::Removed* removed,
                                 std::string_view language) {
    notes::Removed gone;
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            const auto before = ground::split_sentences(p->text, language).size();
            p->text = grounded_sentences(p->text, facts_text, language);
            const auto after = ground::split_sentences(p->text, language).size();
            gone.unsupported += before > after ? before - after : 0;
            if (p->text.empty()) continue;
        } else if (auto* l = b.as<Block::List>()) {
            std::vector<std::string> kept;
            for (const auto& item : l->items) {
                if (auto g = grounded_sentences(item, facts_text, language); !g.empty()) kept.push_back(std::move(g));
            }
            gone.list_items += l->items.size() - kept.size();
            if (kept.empty()) continue;
            l->items = std::move(kept);
        }
        out.push_back(std::move(b));
    }
    if (removed) *removed += gone;
    return out;
}

std::uint64_t ensure_required(std::vector<ArticleSection>& sections, const std::vector<Verdict>& facts,
                              const std::vector<CitedFacts>& cited) {
    if (sections.empty()) return 0;
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const auto& fact = facts[i];
        if (!is_required_kind(fact.kind)) continue;
        // Anew for every fact, so one put back already counts for the next.
        if (verdicts::is_covered(fact, verdicts::article_text(sections))) continue;
        auto& target = sections[target_section(sections, cited, i, fact.timestamp_ms)];
        insert_after_last_paragraph(target.blocks, Block::Paragraph{fact.statement});
        ++added;
    }
    return added;
}

namespace {

// Which numbered entries of the blocks are list items (the rest are sentences).
std::vector<bool> list_entries(const std::vector<Block>& blocks, std::string_view language) {
    std::vector<bool> out;
    for (const auto& b : blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) {
            out.insert(out.end(), ground::split_sentences(p->text, language).size(), false);
        } else if (const auto* l = b.as<Block::List>()) {
            out.insert(out.end(), l->items.size(), true);
        }
    }
    return out;
}

// The batched check of every numbered entry of the sections; `body` sections
// also lose stub headings and a heading left at their top.
Result<std::uint64_t, jobs::runner::StageError> check_sections(ai::router::Router& router,
                                                               jobs::runner::StageCtx& ctx,
                                                               std::vector<ArticleSection>& sections,
                                                               std::string_view facts_text, bool body,
                                                               notes::Removed* removed) {
    // Cut as the article's language cuts, the same way for the check and for the pruning.
    const std::string language = article_rules::article_language(ctx, std::nullopt);
    std::vector<std::size_t> counts;
    std::vector<std::string> all;
    for (const auto& s : sections) {
        auto entries = ground::numbered(s.blocks, language);
        counts.push_back(entries.size());
        for (auto& e : entries) all.push_back(std::move(e));
    }
    if (all.empty()) return std::uint64_t{0};

    const std::string source = "The facts of the video:\n" + std::string(facts_text);
    const std::string brief = ctx.job.options.extra_instructions.value_or("");
    std::set<std::size_t> drop;         // 1-based over all sentences
    std::set<std::size_t> unsupported;  // the same numbers, called unsupported
    std::set<std::size_t> unchecked;    // in a batch that gave no usable answer
    for (std::size_t from = 0; from < all.size(); from += kCheckBatch) {
        const std::size_t to = std::min(all.size(), from + kCheckBatch);
        std::vector<std::string> batch(all.begin() + static_cast<std::ptrdiff_t>(from),
                                       all.begin() + static_cast<std::ptrdiff_t>(to));
        auto checked = ground::unsupported(router, ctx, source, brief, "", batch, false);
        if (!checked.ok()) return err(std::move(checked).error());
        if (!checked.value().checked) {
            for (std::size_t n = from + 1; n <= to; ++n) unchecked.insert(n);
            continue;
        }
        for (std::size_t n : checked.value().remove) {
            if (n >= 1 && n <= batch.size()) drop.insert(from + n);
        }
        for (std::size_t n : checked.value().unsupported) {
            if (n >= 1 && n <= batch.size()) unsupported.insert(from + n);
        }
    }
    // A checker that rejects nearly everything is not believed.
    const bool believed = unsupported.size() * 100 <= all.size() * 90;

    std::uint64_t count = 0;
    notes::Removed total;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        auto& section = sections[i];
        const auto items = list_entries(section.blocks, language);
        std::set<std::size_t> local;
        notes::Removed gone;
        bool any_unchecked = false;
        for (std::size_t j = 1; j <= counts[i]; ++j) {
            any_unchecked = any_unchecked || unchecked.contains(offset + j);
            if (!believed || !drop.contains(offset + j)) continue;
            local.insert(j);
            if (j <= items.size() && items[j - 1]) ++gone.list_items;
            else if (unsupported.contains(offset + j)) ++gone.unsupported;
            else ++gone.repeated;
        }
        offset += counts[i];
        // Kept as written, but never passed off as checked.
        if (any_unchecked) section.warnings.emplace_back(ground::kUncheckedNote);
        else if (!believed && counts[i] > 0) section.warnings.emplace_back(notes::kUnreliable);
        if (local.empty()) continue;
        auto& blocks = section.blocks;
        blocks = ground::prune(std::move(blocks), local, language);
        if (body) {
            blocks = ground::drop_stub_headings(std::move(blocks));
            if (!blocks.empty() && blocks.front().is<Block::Heading>()) blocks.erase(blocks.begin());
        }
        notes::add_warnings(section, gone);
        total += gone;
        count += local.size();
    }
    if (removed) *removed += total;
    return count;
}

}  // namespace

Result<std::uint64_t, jobs::runner::StageError> check_all(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                          std::vector<ArticleSection>& sections,
                                                          std::string_view facts_text, notes::Removed* removed) {
    return check_sections(router, ctx, sections, facts_text, true, removed);
}

Result<std::uint64_t, jobs::runner::StageError> check_lists(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                            extras::Extras& lists, std::string_view facts_text,
                                                            notes::Removed* removed) {
    const std::size_t leading = lists.before.size();
    std::vector<ArticleSection> all = std::move(lists.before);
    for (auto& s : lists.after) all.push_back(std::move(s));
    CW_TRY_ASSIGN(const std::uint64_t count, check_sections(router, ctx, all, facts_text, false, removed));
    lists.before.clear();
    lists.after.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const bool listed =
            std::any_of(all[i].blocks.begin(), all[i].blocks.end(), [](const Block& b) { return b.is<Block::List>(); });
        if (listed) (i < leading ? lists.before : lists.after).push_back(std::move(all[i]));
    }
    return count;
}

}  // namespace clipwren::pipeline::fast
