#include "writing/validate.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>

#include "util/unicode.hpp"

namespace clipwren::writing::validate {

namespace {

bool alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct NumberWord {
    std::string_view word;
    int value;
};

constexpr std::array<NumberWord, 28> kNumberWords = {{
    {"zero", 0},       {"one", 1},       {"two", 2},        {"three", 3},     {"four", 4},     {"five", 5},
    {"six", 6},        {"seven", 7},     {"eight", 8},      {"nine", 9},      {"ten", 10},     {"eleven", 11},
    {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},  {"fifteen", 15},  {"sixteen", 16}, {"seventeen", 17},
    {"eighteen", 18},  {"nineteen", 19}, {"twenty", 20},    {"thirty", 30},   {"forty", 40},   {"fifty", 50},
    {"sixty", 60},     {"seventy", 70},  {"eighty", 80},    {"ninety", 90},
}};

std::optional<int> number_word(std::string_view w) {
    for (const auto& n : kNumberWords) {
        if (n.word == w) return n.value;
    }
    return std::nullopt;
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string out;
    bool gap = false;
    std::int32_t i = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && alphanumeric(c)) {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out += unicode::to_lower(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            gap = true;
        }
    }
    return out;
}

std::string canonical_number(std::string_view run) {
    std::size_t last = run.find_last_of(".,");
    if (last == std::string_view::npos) return std::string(run);
    std::string_view head = run.substr(0, last);
    std::string_view tail = run.substr(last + 1);
    char sep = run[last];
    std::string digits;
    for (char c : head) {
        if (ascii_digit(c)) digits += c;
    }
    bool head_plain = head.find_first_of(".,") == std::string_view::npos;
    bool repeated = head.find(sep) != std::string_view::npos;
    if ((head_plain && tail.size() == 3) || repeated) return digits + std::string(tail);
    return digits + "." + std::string(tail);
}

std::vector<std::string> numbers_in(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!ascii_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size()) {
            if (ascii_digit(text[i])) {
                ++i;
            } else if ((text[i] == '.' || text[i] == ',') && i + 1 < text.size() && ascii_digit(text[i + 1])) {
                i += 2;
            } else {
                break;
            }
        }
        out.push_back(canonical_number(text.substr(start, i - start)));
    }
    return out;
}

SourceText SourceText::make(const std::vector<pipeline::transcript::Segment>& segments) {
    SourceText s;
    int tens = 0;  // a tens word waiting for its unit, 0 when there is none
    for (const auto& segment : segments) {
        std::string norm = normalize(segment.text);
        if (norm.empty()) continue;
        if (!s.normalized_text.empty()) s.normalized_text += ' ';
        s.segment_starts.emplace_back(s.normalized_text.size(), segment.start_ms);
        s.normalized_text += norm;
        for (auto& n : numbers_in(segment.text)) s.number_set.insert(std::move(n));
        for (auto word : unicode::split_white_space(norm)) {
            auto value = number_word(word);
            if (!value) {
                tens = 0;
                continue;
            }
            if (*value < 10 && tens != 0) {
                s.number_set.insert(std::to_string(tens + *value));
                tens = 0;
                continue;
            }
            s.number_set.insert(std::to_string(*value));
            tens = *value >= 20 ? *value : 0;
        }
    }
    return s;
}

SourceText SourceText::with_screen(const std::vector<std::string>& screen_texts) && {
    for (const auto& t : screen_texts) {
        for (auto& n : numbers_in(t)) number_set.insert(std::move(n));
    }
    return std::move(*this);
}

bool SourceText::supports_number(const std::string& number) const {
    if (number_set.count(number) > 0) return true;
    std::string cut = number;
    while (cut.ends_with(".0")) cut.resize(cut.size() - 2);
    return cut != number && number_set.count(cut) > 0;
}


namespace {

using article::Block;

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

std::string strip_quote_marks(std::string_view s) {
    s = unicode::trim(s);
    auto is_mark = [](char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D'; };
    while (!s.empty()) {
        std::size_t i = 0;
        if (!is_mark(unicode::next(s, i))) break;
        s.remove_prefix(i);
    }
    while (!s.empty()) {
        std::size_t i = s.size();
        if (!is_mark(unicode::prev(s, i))) break;
        s = s.substr(0, i);
    }
    return std::string(unicode::trim(s));
}

}  // namespace

SectionCheck check_section(article::SectionOutput section, const std::unordered_set<std::string>& known_frames,
                           const SourceText& source) {
    SectionCheck out;
    section.heading = unicode::collapse_white_space(section.heading);
    if (section.heading.empty()) out.problems.push_back("the heading is empty");
    std::unordered_set<std::string> seen;
    std::vector<Block> kept;
    std::size_t quotes = 0;
    bool text = false;
    for (auto& b : section.blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            if (blank(p->text)) continue;
            text = true;
            kept.push_back(std::move(b));
        } else if (auto* l = b.as<Block::List>()) {
            if (std::all_of(l->items.begin(), l->items.end(), [](const std::string& i) { return blank(i); })) continue;
            text = true;
            kept.push_back(std::move(b));
        } else if (auto* h = b.as<Block::Heading>()) {
            if (blank(h->text)) continue;
            kept.push_back(Block(Block::Heading{static_cast<std::uint8_t>(h->level <= 3 ? 3 : 4),
                                                std::string(unicode::trim(h->text))}));
        } else if (auto* f = b.as<Block::Figure>()) {
            if (!known_frames.count(f->frame_id)) {
                out.notes.push_back("removed a figure that referenced an unknown frame (" + f->frame_id + ")");
                continue;
            }
            if (!seen.insert(f->frame_id).second) {
                out.notes.push_back("removed a duplicate figure for frame " + f->frame_id);
                continue;
            }
            kept.push_back(Block(Block::Figure{f->frame_id, std::string(unicode::trim(f->caption)),
                                               std::string(unicode::trim(f->alt))}));
        } else if (auto* q = b.as<Block::Quote>()) {
            if (quotes >= 2) {
                out.notes.push_back("removed an extra quote: a section keeps at most two");
                continue;
            }
            std::string cleaned = strip_quote_marks(q->text);
            std::string norm = normalize(cleaned);
            std::size_t words = norm.empty() ? 0 : static_cast<std::size_t>(std::count(norm.begin(), norm.end(), ' ')) + 1;
            std::size_t at = words >= 3 ? source.normalized_text.find(norm) : std::string::npos;
            if (at == std::string::npos || source.segment_starts.empty()) {
                out.notes.push_back("removed a quote that is not in the transcript: \u201C" +
                                    std::string(unicode::take_chars(cleaned, 60)) + "\u201D");
                continue;
            }
            std::int64_t ts = source.segment_starts.front().second;
            for (const auto& [offset, start] : source.segment_starts) {
                if (offset > at) break;
                ts = start;
            }
            ++quotes;
            text = true;
            kept.push_back(Block(Block::Quote{std::move(cleaned), ts}));
        }
    }
    if (!text) out.problems.push_back("the section has no text");
    std::vector<std::string> missing;
    auto check = [&](std::string_view t) {
        for (auto& n : numbers_in(t)) {
            if (!source.supports_number(n) && std::find(missing.begin(), missing.end(), n) == missing.end()) {
                missing.push_back(std::move(n));
            }
        }
    };
    for (const auto& b : kept) {
        if (auto* p = b.as<Block::Paragraph>()) check(p->text);
        else if (auto* h = b.as<Block::Heading>()) check(h->text);
        else if (auto* q = b.as<Block::Quote>()) check(q->text);
        else if (auto* l = b.as<Block::List>()) {
            for (const auto& i : l->items) check(i);
        }
    }
    if (!missing.empty()) {
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        out.problems.push_back(std::string(kNumberProblemStart) + joined + std::string(kNumberProblemEnd));
    }
    section.blocks = std::move(kept);
    out.section = std::move(section);
    return out;
}

bool is_number_problem(std::string_view problem) {
    return problem.size() >= kNumberProblemStart.size() + kNumberProblemEnd.size() &&
           problem.starts_with(kNumberProblemStart) && problem.ends_with(kNumberProblemEnd);
}

}  // namespace clipwren::writing::validate
