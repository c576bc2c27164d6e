#pragma once
// Small helpers shared by the text rule files.
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::ground::detail {

// Calls f(begin, end) for each maximal run of characters for which `in` holds.
template <class In, class F>
void for_each_word(std::string_view text, In&& in, F&& f) {
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t c = unicode::next(text, i);
        if (in(c)) {
            if (start == std::string_view::npos) start = at;
        } else if (start != std::string_view::npos) {
            f(start, at);
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos) f(start, text.size());
}

template <class List>
bool contains(const List& list, std::string_view s) {
    for (std::string_view x : list) {
        if (x == s) return true;
    }
    return false;
}

// Whether text[b, e) stands as whole words: no letter or digit touches it,
// and a number in it is not cut from the rest of its digits ("100" is not
// found in "100,000" or "100.5", nor "5" in "2.5").
inline bool whole_word_at(std::string_view text, std::size_t b, std::size_t e) {
    auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    auto separator = [&](std::size_t i) { return i < text.size() && (text[i] == '.' || text[i] == ','); };
    if (b < e && digit(b) && b >= 2 && separator(b - 1) && digit(b - 2)) return false;
    if (b < e && digit(e - 1) && separator(e) && digit(e + 1)) return false;
    bool before = false, after = false;
    if (b > 0) before = unicode::is_alnum(unicode::prev(text, b));
    if (e < text.size()) after = unicode::is_alnum(unicode::next(text, e));
    return !before && !after;
}

// Whether one of the phrases stands in the text as whole words, so that
// "this frame" is not found in "this framework".
template <class List>
bool contains_any(std::string_view low, const List& phrases) {
    for (std::string_view p : phrases) {
        for (std::size_t q = low.find(p); q != std::string_view::npos; q = low.find(p, q + 1)) {
            if (whole_word_at(low, q, q + p.size())) return true;
        }
    }
    return false;
}

template <class List>
bool starts_with_any(std::string_view low, const List& prefixes) {
    for (std::string_view p : prefixes) {
        if (low.starts_with(p)) return true;
    }
    return false;
}

using text::join;

// The first match of `needle` in the folded copy at or after `from` that
// starts and ends on whole characters of the original; npos when none.
inline std::size_t find_folded(const unicode::Folded& f, std::string_view needle, std::size_t from) {
    if (needle.empty()) return std::string::npos;
    std::size_t p = f.text.find(needle, from);
    while (p != std::string::npos) {
        std::size_t e = p + needle.size();
        bool starts = p == 0 || f.from[p] != f.from[p - 1];
        bool ends = e == f.text.size() || f.from[e] != f.from[e - 1];
        if (starts && ends) return p;
        p = f.text.find(needle, p + 1);
    }
    return std::string::npos;
}

// The characters of a text as code points.
inline std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out += unicode::next(s, i);
    return out;
}

}  // namespace clipwren::pipeline::checks::ground::detail
