// The batched model check of whole sections, entry by entry.
#include "pipeline/checks/entries.hpp"

#include <algorithm>
#include <set>

#include "jobs/runner.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ledger.hpp"

namespace clipwren::pipeline::checks::entries {

using writing::article::ArticleSection;
using writing::article::Block;

namespace {

// Which numbered entries of the blocks are list items (the rest are sentences).
std::vector<bool> list_entries(const std::vector<Block>& blocks, std::string_view language) {
    // Holds one flag per sentence or item in block order, and blocks of other kinds add none.
    // check looks up entry j as items[j - 1], so the order and the sentence cutting must agree
    // with ground::numbered.
    std::vector<bool> out;
    for (const auto& b : blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) {
            out.insert(out.end(), checks::ground::split_sentences(p->text, language).size(), false);
        } else if (const auto* l = b.as<Block::List>()) {
            out.insert(out.end(), l->items.size(), true);
        }
    }
    return out;
}

}  // namespace

// Puts the entries of all sections into one list, has the model judge it in batches, then maps the
// verdicts back and prunes section by section. Returns how many entries were dropped. A failing
// batch returns its error before a section has been changed.
Result<std::uint64_t, jobs::runner::StageError> check(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                      std::vector<ArticleSection>& sections, std::string_view source,
                                                      bool body, bool repeats, std::size_t batch_size,
                                                      std::string_view language, checks::notes::Removed* removed) {
    std::vector<std::size_t> counts;
    std::vector<std::string> all;
    for (const auto& s : sections) {
        auto entries = checks::ground::numbered(s.blocks, language);
        counts.push_back(entries.size());
        for (auto& e : entries) all.push_back(std::move(e));
    }
    if (all.empty()) return std::uint64_t{0};
    // A batch size of 0 would never advance the loop below.
    batch_size = std::max<std::size_t>(batch_size, 1);

    const std::string brief = ctx.job.options.extra_instructions.value_or("");
    std::set<std::size_t> drop;         // 1-based over all sentences
    std::set<std::size_t> unsupported;  // the same numbers, called unsupported
    std::set<std::size_t> unchecked;    // in a batch that gave no usable answer
    for (std::size_t from = 0; from < all.size(); from += batch_size) {
        const std::size_t to = std::min(all.size(), from + batch_size);
        std::vector<std::string> batch(all.begin() + static_cast<std::ptrdiff_t>(from),
                                       all.begin() + static_cast<std::ptrdiff_t>(to));
        auto checked = checks::ground::unsupported(router, ctx, source, brief, "", batch, false);
        if (!checked.ok()) return err(std::move(checked).error());
        if (!checked.value().checked) {
            // Without a usable answer nothing is dropped; the whole batch is just marked, as
            // numbers from + 1 to to.
            for (std::size_t n = from + 1; n <= to; ++n) unchecked.insert(n);
            continue;
        }
        // Answers are numbered from 1 within the batch: with from = 20, answer 3 is entry 23. The
        // range test keeps a stray number from hitting an entry of another batch.
        for (std::size_t n : repeats ? checked.value().remove : checked.value().unsupported) {
            if (n >= 1 && n <= batch.size()) drop.insert(from + n);
        }
        // Kept apart from drop because it decides whether the checker is believed and which reason
        // is counted for a removal.
        for (std::size_t n : checked.value().unsupported) {
            if (n >= 1 && n <= batch.size()) unsupported.insert(from + n);
        }
    }
    // A checker that rejects nearly everything is not believed.
    const bool believed = checks::notes::believed(unsupported.size(), all.size());
    // The ledger learns nothing from a checker that is not believed. Unchecked entries join the
    // exclusions, since they were not dropped but did not pass either.
    if (believed) {
        std::set<std::size_t> not_passed = drop;
        not_passed.insert(unsupported.begin(), unsupported.end());
        not_passed.insert(unchecked.begin(), unchecked.end());
        checks::ledger::record(all, source, not_passed);
    }

    std::uint64_t count = 0;
    checks::notes::Removed total;
    // Number of entries in the sections before this one: with counts of 3 and 2, entry 4 overall
    // is entry 1 of the second section.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        auto& section = sections[i];
        const auto items = list_entries(section.blocks, language);
        std::set<std::size_t> local;
        checks::notes::Removed gone;
        bool any_unchecked = false;
        for (std::size_t j = 1; j <= counts[i]; ++j) {
            // Comes before the continue, so unanswered entries are noticed even when nothing may
            // be dropped.
            any_unchecked = any_unchecked || unchecked.contains(offset + j);
            if (!believed || !drop.contains(offset + j)) continue;
            local.insert(j);
            // A list item is counted as such whatever the reason for its removal; sentences are
            // split into unsupported and repeated.
            if (j <= items.size() && items[j - 1]) ++gone.list_items;
            else if (unsupported.contains(offset + j)) ++gone.unsupported;
            else ++gone.repeated;
        }
        // Has to move on before the continue below, or later sections would read the wrong
        // verdicts.
        offset += counts[i];
        // Kept as written, but never passed off as checked.
        if (any_unchecked) section.warnings.emplace_back(checks::ground::kUncheckedNote);
        else if (!believed && counts[i] > 0) section.warnings.emplace_back(checks::notes::kUnreliable);
        if (local.empty()) continue;
        auto& blocks = section.blocks;
        // Needs the language used for numbering, as another way of cutting sentences would shift
        // the numbers.
        blocks = checks::ground::prune(std::move(blocks), local, language);
        if (body) {
            blocks = checks::ground::drop_stub_headings(std::move(blocks));
            // A body must not open with a sub-heading once the text before it is gone.
            if (!blocks.empty() && blocks.front().is<Block::Heading>()) blocks.erase(blocks.begin());
        }
        checks::notes::add_warnings(section, gone);
        total += gone;
        count += local.size();
    }
    // Adds to the caller's totals instead of resetting them; null means they are not wanted.
    if (removed) *removed += total;
    return count;
}


}  // namespace clipwren::pipeline::checks::entries
