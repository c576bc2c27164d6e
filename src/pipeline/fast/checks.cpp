// The fast article bound to the facts: the stem test, the required facts put
// back and the model's sentence check.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "jobs/runner.hpp"
#include "pipeline/fast/fast.hpp"
#include "pipeline/checks/entries.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::fast {

using planning::verdicts::Verdict;

namespace {

// Facts of these kinds have to appear in the article; ensure_required passes over the others.
bool is_required_kind(std::string_view kind) { return kind == "price" || kind == "limitation" || kind == "negative"; }

// 0 inside [start, end], else one more than the distance to the nearer end.
std::int64_t distance(const ArticleSection& s, std::int64_t t) {
    if (s.start_ms <= t && t <= s.end_ms) return 0;
    auto gap = [](std::int64_t a, std::int64_t b) {
        // Times come from model replies: keep the difference from overflowing.
        __int128 d = static_cast<__int128>(a) - b;
        if (d < 0) d = -d;
        // Capped one below the maximum to leave room for the + 1 that distance adds afterwards.
        return d >= std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max() - 1
                                                            : static_cast<std::int64_t>(d);
    };
    // The + 1 sets a near miss apart from a hit: for a section from 10000 to 20000, t = 20000
    // gives 0 and t = 20001 gives 2.
    return std::min(gap(t, s.start_ms), gap(t, s.end_ms)) + 1;
}

// Chooses where a missing fact goes: the first section that cites it, else the one nearest in
// time, the earlier one winning a tie. fact counts from 0, as in the sets made by cited_facts. The
// answer falls back to index 0, so sections must not be empty; ensure_required returns before that
// can happen.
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
    // base() of the reverse iterator points just behind the paragraph found, so the new block
    // lands ahead of a list that closes the section. Without a paragraph it goes to the end.
    blocks.insert(last == blocks.rend() ? blocks.end() : last.base(), std::move(b));
}

}  // namespace

// Drops a sentence whose coverage by facts_text is below kMinCoverage. Sentences with fewer than
// kShortSentenceWords words stay without being measured. The result may be empty, which
// ground_blocks takes as the sign to drop the paragraph or list item.
std::string grounded_sentences(std::string_view text, std::string_view facts_text, std::string_view language) {
    std::string out;
    for (const auto& sentence : checks::ground::split_sentences(text, language)) {
        if (unicode::split_white_space(sentence).size() >= kShortSentenceWords &&
            planning::verdicts::coverage(sentence, facts_text) < kMinCoverage) {
            continue;
        }
        if (!out.empty()) out += ' ';
        out += sentence;
    }
    return out;
}

// Runs paragraphs and list items through grounded_sentences and leaves out blocks that end up
// empty. Other kinds of block pass unchanged. removed may be null; otherwise the losses are added
// to what it already holds.
std::vector<Block> ground_blocks(std::vector<Block> blocks, std::string_view facts_text, checks::notes::Removed* removed,
                                 std::string_view language) {
    checks::notes::Removed gone;
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            const auto before = checks::ground::split_sentences(p->text, language).size();
            p->text = grounded_sentences(p->text, facts_text, language);
            const auto after = checks::ground::split_sentences(p->text, language).size();
            // Should the shortened text split into more sentences than before, the unsigned
            // difference would wrap round, so that case counts as 0.
            gone.unsupported += before > after ? before - after : 0;
            if (p->text.empty()) continue;
        } else if (auto* l = b.as<Block::List>()) {
            std::vector<std::string> kept;
            for (const auto& item : l->items) {
                if (auto g = grounded_sentences(item, facts_text, language); !g.empty()) kept.push_back(std::move(g));
            }
            // Counts items that vanished whole; an item that lost some of its sentences is not
            // counted.
            gone.list_items += l->items.size() - kept.size();
            if (kept.empty()) continue;
            l->items = std::move(kept);
        }
        out.push_back(std::move(b));
    }
    if (removed) *removed += gone;
    return out;
}

// Gives each uncovered required fact a paragraph of its own and returns how many were put back.
// Position i in facts must be the same fact as number i in the cited sets, and cited must run
// parallel to sections.
std::uint64_t ensure_required(std::vector<ArticleSection>& sections, const std::vector<Verdict>& facts,
                              const std::vector<CitedFacts>& cited, std::string_view language) {
    if (sections.empty()) return 0;
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const auto& fact = facts[i];
        if (!is_required_kind(fact.kind)) continue;
        // Anew for every fact, so one put back already counts for the next.
        if (planning::verdicts::is_covered(fact, planning::verdicts::article_text(sections), language)) continue;
        auto& target = sections[target_section(sections, cited, i, fact.timestamp_ms)];
        insert_after_last_paragraph(target.blocks, Block::Paragraph{fact.statement});
        ++added;
    }
    return added;
}

Result<std::uint64_t, jobs::runner::StageError> check_all(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                          std::vector<ArticleSection>& sections,
                                                          std::string_view excerpts, std::string_view language,
                                                          checks::notes::Removed* removed) {
    return checks::entries::check(router, ctx, sections, "The video's own words:\n" + std::string(excerpts), true, true,
                          kCheckBatch, language, removed);
}

}  // namespace clipwren::pipeline::fast
