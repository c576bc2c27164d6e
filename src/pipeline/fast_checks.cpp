// The fast article bound to the facts: the stem test, the required facts put
// back and the model's sentence check.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "jobs/runner.hpp"
#include "pipeline/fast.hpp"
#include "pipeline/ground.hpp"
#include "pipeline/verdicts.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::fast {

using verdicts::Verdict;

namespace {

bool is_required_kind(std::string_view kind) { return kind == "price" || kind == "limitation" || kind == "negative"; }

// 0 inside [start, end], else one more than the distance to the nearer end.
std::int64_t distance(const ArticleSection& s, std::int64_t t) {
    // Outside the range, a section from 10000 to 20000 and a time of 23000 give min(13000, 3000) +
    // 1 = 3001.
    if (s.start_ms <= t && t <= s.end_ms) return 0;
    auto gap = [](std::int64_t a, std::int64_t b) {
        // Times come from model replies: keep the difference from overflowing.
        __int128 d = static_cast<__int128>(a) - b;
        if (d < 0) d = -d;
        // Capped one below the maximum so that the 1 added to the result still fits.
        return d >= std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max() - 1
                                                            : static_cast<std::int64_t>(d);
    };
    return std::min(gap(t, s.start_ms), gap(t, s.end_ms)) + 1;
}

// A section that cites the fact wins over any nearer one, and the first to cite it wins over later
// ones. Otherwise the smallest distance decides, the earlier section on a tie. The result is 0
// even for no sections, so the caller must make sure there is one.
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
    // The base of a reverse iterator points just past the element found, which is the place right
    // after the last paragraph. With no paragraph the block goes to the end.
    blocks.insert(last == blocks.rend() ? blocks.end() : last.base(), std::move(b));
}

}  // namespace

// A sentence is kept or dropped whole. One of five words with a coverage of 0.39 goes, while
// exactly 0.4 passes, and one of four words stays without being tested. The result is empty when
// nothing passes, which the caller uses to drop the block.
std::string grounded_sentences(std::string_view text, std::string_view facts_text) {
    std::string out;
    for (const auto& sentence : ground::split_sentences(text)) {
        if (unicode::split_white_space(sentence).size() >= kShortSentenceWords &&
            verdicts::coverage(sentence, facts_text) < kMinCoverage) {
            continue;
        }
        if (!out.empty()) out += ' ';
        out += sentence;
    }
    return out;
}

// Only paragraphs and lists are tested; other blocks, headings among them, pass through unchanged
// and in place. A list loses its empty items and goes only when none is left.
std::vector<Block> ground_blocks(std::vector<Block> blocks, std::string_view facts_text) {
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            p->text = grounded_sentences(p->text, facts_text);
            if (p->text.empty()) continue;
        } else if (auto* l = b.as<Block::List>()) {
            std::vector<std::string> kept;
            for (const auto& item : l->items) {
                if (auto g = grounded_sentences(item, facts_text); !g.empty()) kept.push_back(std::move(g));
            }
            if (kept.empty()) continue;
            l->items = std::move(kept);
        }
        out.push_back(std::move(b));
    }
    return out;
}

std::uint64_t ensure_required(std::vector<ArticleSection>& sections, const std::vector<Verdict>& facts,
                              const std::vector<CitedFacts>& cited) {
    // Choosing a target section below needs at least one.
    if (sections.empty()) return 0;
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const auto& fact = facts[i];
        if (!is_required_kind(fact.kind)) continue;
        // Anew for every fact, so one put back already counts for the next.
        if (verdicts::is_covered(fact, verdicts::article_text(sections))) continue;
        // The index of the fact is also its number in the cited sets, so the facts must keep the
        // order they had when those sets were made.
        auto& target = sections[target_section(sections, cited, i, fact.timestamp_ms)];
        insert_after_last_paragraph(target.blocks, Block::Paragraph{fact.statement});
        ++added;
    }
    return added;
}

// Sentences are numbered through all sections, checked in batches, and removed only after the last
// batch has answered. A failed call therefore returns its error with the sections still untouched.
Result<std::uint64_t, jobs::runner::StageError> check_all(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                          std::vector<ArticleSection>& sections,
                                                          std::string_view facts_text) {
    // How many numbered sentences each section gave, needed later to turn the running numbers back
    // into numbers within a section.
    std::vector<std::size_t> counts;
    std::vector<std::string> all;
    for (const auto& s : sections) {
        auto entries = ground::numbered(s.blocks);
        counts.push_back(entries.size());
        for (auto& e : entries) all.push_back(std::move(e));
    }
    if (all.empty()) return std::uint64_t{0};

    const std::string source = "The facts of the video:\n" + std::string(facts_text);
    const std::string brief = ctx.job.options.extra_instructions.value_or("");
    std::set<std::size_t> drop;  // 1-based over all sentences
    std::size_t unsupported = 0;
    // 300 sentences make batches of 140, 140 and 20.
    for (std::size_t from = 0; from < all.size(); from += kCheckBatch) {
        const std::size_t to = std::min(all.size(), from + kCheckBatch);
        std::vector<std::string> batch(all.begin() + static_cast<std::ptrdiff_t>(from),
                                       all.begin() + static_cast<std::ptrdiff_t>(to));
        auto checked = ground::unsupported(router, ctx, source, brief, "", batch, false);
        if (!checked.ok()) return err(std::move(checked).error());
        for (std::size_t n : checked.value().remove) {
            // The reply counts from 1 within its batch, so sentence 5 of the second batch becomes
            // 140 + 5 = 145. Numbers outside the batch are ignored, and the set keeps a repeated
            // one from counting twice.
            if (n >= 1 && n <= batch.size()) drop.insert(from + n);
        }
        unsupported += checked.value().unsupported.size();
    }
    // A checker that rejects nearly everything is not believed.
    if (unsupported * 100 > all.size() * 90) return std::uint64_t{0};

    std::uint64_t removed = 0;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        std::set<std::size_t> local;
        for (std::size_t j = 1; j <= counts[i]; ++j) {
            // If the first section holds 12 sentences, number 15 is the third sentence of the
            // second section.
            if (drop.contains(offset + j)) local.insert(j);
        }
        // Moved on before the skip below, since a section that loses nothing still uses up its
        // numbers.
        offset += counts[i];
        if (local.empty()) continue;
        auto& blocks = sections[i].blocks;
        // Pruning comes first, because taking sentences out can leave a heading with nothing under
        // it.
        blocks = ground::drop_stub_headings(ground::prune(std::move(blocks), local));
        // A section that lost sentences must not open with a heading of its own, so one at the
        // front is taken off.
        if (!blocks.empty() && blocks.front().is<Block::Heading>()) blocks.erase(blocks.begin());
        // Counts the sentences marked for removal, not the blocks or headings that went with them.
        removed += local.size();
    }
    return removed;
}

}  // namespace clipwren::pipeline::fast
