// Screenshots into the sections of a fast article: no earlier stage assigns
// them in the fast depth.
#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_set>

#include "pipeline/fast/fast.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/checks/ground.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::fast {

using writing::frames::FrameRecord;

namespace {

// Counts the words of paragraphs and list items alone, so headings and figures do not help a
// section reach the two-screenshot mark.
std::uint64_t body_words(const std::vector<Block>& blocks) {
    std::uint64_t n = 0;
    for (const auto& b : blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) n += unicode::count_words(p->text);
        if (const auto* l = b.as<Block::List>()) {
            for (const auto& item : l->items) n += unicode::count_words(item);
        }
    }
    return n;
}

// Both ends count: with the reach of 5000 ms, a section from 60000 to 90000 takes times from 55000
// to 95000.
bool in_reach(std::int64_t t, const ArticleSection& s) {
    // Widened in 128 bits: section times come from model replies.
    const __int128 from = static_cast<__int128>(s.start_ms) - kFrameReachMs;
    const __int128 to = static_cast<__int128>(s.end_ms) + kFrameReachMs;
    return from <= t && t <= to;
}

__int128 gap(std::int64_t a, std::int64_t b) {
    __int128 d = static_cast<__int128>(a) - b;
    return d < 0 ? -d : d;
}

// A key whose integer order is the IEEE 754 total order of the value, so a
// NaN from a damaged frames.json still sorts.
std::int64_t total_order_key(double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    // Flipping all bits but the sign turns round the order of negative values, whose raw bits grow
    // with their magnitude: -2.0 then sorts below -1.0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

// Sections choose in article order, so where the ranges of two overlap the earlier one has first
// pick of the shared screenshots.
void place_frames(std::vector<ArticleSection>& sections, const std::vector<FrameRecord>& frames,
                  std::string_view language) {
    std::unordered_set<std::string> placed;
    for (auto& s : sections) {
        // A section of 119 words gets one screenshot, one of 120 gets two.
        const std::size_t limit = body_words(s.blocks) >= kTwoFramesWords ? 2 : 1;
        const auto mid = static_cast<std::int64_t>((static_cast<__int128>(s.start_ms) + s.end_ms) / 2);

        std::vector<const FrameRecord*> candidates;
        for (const auto& f : frames) {
            // The caption must be present because it is dereferenced below; a frame with no type
            // stays a candidate.
            if (!f.caption || (f.frame_type && *f.frame_type == "person_talking")) continue;
            if (!in_reach(f.timestamp_ms, s) || placed.contains(f.id)) continue;
            candidates.push_back(&f);
        }
        if (candidates.empty()) continue;
        // A frame without a usefulness counts as 0.5. Equal ones go by nearness to the section's
        // middle, and a full tie keeps the order of the input.
        std::stable_sort(candidates.begin(), candidates.end(), [&](const FrameRecord* a, const FrameRecord* b) {
            const auto ua = total_order_key(a->usefulness.value_or(0.5));
            const auto ub = total_order_key(b->usefulness.value_or(0.5));
            if (ua != ub) return ua > ub;
            return gap(a->timestamp_ms, mid) < gap(b->timestamp_ms, mid);
        });
        candidates.resize(std::min(limit, candidates.size()));
        // Usefulness has decided which frames stay; the figures themselves appear in the order of
        // the video.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const FrameRecord* a, const FrameRecord* b) { return a->timestamp_ms < b->timestamp_ms; });

        std::vector<Block> figures;
        for (const auto* f : candidates) {
            placed.insert(f->id);
            std::string caption = checks::ground::strip_caption_leaks(checks::ground::clean_caption(*f->caption), language);
            figures.push_back(Block::Figure{f->id, caption, caption});
        }
        auto first = std::find_if(s.blocks.begin(), s.blocks.end(), [](const Block& b) { return b.is<Block::Paragraph>(); });
        // Without a paragraph the figures go to the end of the section.
        auto at = first == s.blocks.end() ? s.blocks.end() : first + 1;
        s.blocks.insert(at, std::make_move_iterator(figures.begin()), std::make_move_iterator(figures.end()));
    }
}

}  // namespace clipwren::pipeline::fast
