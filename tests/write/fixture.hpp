/*
 * Builds blocks, sections, transcript segments and frame records from a few arguments, and turns
 * block lists back into short text that a test can compare. words gives para a paragraph of known
 * length, and shape reads that length back once the code under test has run. PrintTo does the same
 * for the messages of failed comparisons. The helpers share no state.
 */
#pragma once
// Small builders of blocks, sections and screenshots for the writer tests.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/frames/frames.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "writing/article.hpp"

namespace clipwren::testing::write {

inline writing::transcript::Segment seg(std::int64_t start, std::int64_t end, std::string text) {
    return writing::transcript::Segment{start, end, std::move(text), {}};
}

using writing::article::ArticleSection;
using writing::article::Block;

// `n` distinct letter-only words that start with `tag` (a lower-case
// letter), as one sentence: no two tags share a word, so no rule sees a repeat.
inline std::string words(std::size_t n, std::string_view tag) {
    // The three letters after the tag count i in base 26: with tag "b", i = 0 gives baaa and i =
    // 27 gives babb. They start over at 26 * 26 * 26 = 17576, so a larger n repeats words.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += tag;
        out += static_cast<char>('a' + (i / 676) % 26);
        out += static_cast<char>('a' + (i / 26) % 26);
        out += static_cast<char>('a' + i % 26);
    }
    // n = 0 gives an empty string, which has no first letter to raise and gets no full stop. The
    // shift from 'a' to 'A' is right just for a lower-case first letter, hence the rule for tags.
    if (n) {
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
        out += '.';
    }
    return out;
}

inline Block para(std::string text) { return Block::Paragraph{std::move(text)}; }
inline Block para(std::size_t n, std::string_view tag) { return para(words(n, tag)); }
inline Block list(std::vector<std::string> items) { return Block::List{std::move(items)}; }
inline Block heading(std::string text, std::uint8_t level = 3) { return Block::Heading{level, std::move(text)}; }
inline Block quote(std::string text, std::int64_t at) { return Block::Quote{std::move(text), at}; }
inline Block figure(std::string id, std::string caption = {}, std::string alt = {}) {
    return Block::Figure{std::move(id), std::move(caption), std::move(alt)};
}

inline ArticleSection section(std::string id, std::vector<Block> blocks, std::int64_t start = 0, std::int64_t end = 0) {
    ArticleSection s;
    // Copied, not moved, because the heading on the next line still needs the id.
    s.id = id;
    s.heading = "Heading " + id;
    s.start_ms = start;
    s.end_ms = end;
    s.blocks = std::move(blocks);
    return s;
}

inline writing::frames::FrameRecord frame(std::int64_t at, std::optional<std::string> visible = std::nullopt,
                                           std::optional<std::string> caption = std::nullopt) {
    writing::frames::FrameRecord f;
    // Id and path both follow from the time, so frames that a test must tell apart need different
    // times.
    f.id = pipeline::frames::still_id(at);
    f.timestamp_ms = at;
    f.path = pipeline::frames::frame_path(f.id);
    f.visible_text = std::move(visible);
    f.caption = std::move(caption);
    return f;
}

// The word count of every paragraph, "F" for a figure, "Q" a quote, "L{n}" a list, "H" a heading.
inline std::vector<std::string> shape(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        // A bare number is a paragraph: "30", "L2", "F" reads as 30 words, a list of two items and
        // a figure.
        if (const auto* p = b.as<Block::Paragraph>()) out.push_back(std::to_string(writing::article::text_word_count(p->text)));
        else if (const auto* l = b.as<Block::List>()) out.push_back("L" + std::to_string(l->items.size()));
        else if (b.is<Block::Figure>()) out.push_back("F");
        else if (b.is<Block::Quote>()) out.push_back("Q");
        else out.push_back("H");
    }
    return out;
}

}  // namespace clipwren::testing::write

namespace clipwren::writing::article {
// Blocks as their kind and texts in test failures.
inline void PrintTo(const Block& b, std::ostream* os) {
    *os << b.kind() << "{";
    // GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
    // Block. The heading level is cast to int because a uint8_t would print as a character.
    if (const auto* p = b.as<Block::Paragraph>()) *os << p->text;
    else if (const auto* l = b.as<Block::List>())
        for (const auto& i : l->items) *os << "[" << i << "]";
    else if (const auto* h = b.as<Block::Heading>()) *os << int(h->level) << ":" << h->text;
    else if (const auto* q = b.as<Block::Quote>()) *os << q->timestamp_ms << ":" << q->text;
    else if (const auto* f = b.as<Block::Figure>()) *os << f->frame_id << "|" << f->caption << "|" << f->alt;
    *os << "}";
}
}  // namespace clipwren::writing::article
