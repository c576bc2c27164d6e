/*
 * Measures how much of one text's vocabulary turns up in another. Both texts are normalized, split
 * at spaces and reduced to sets of short stems, and coverage is the share of the first set found
 * in the second.
 */
#include "pipeline/verdicts.hpp"

#include <string>
#include <unordered_set>

#include "util/chars.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::verdicts {

namespace {

std::unordered_set<std::string> stems(std::string_view text) {
    std::unordered_set<std::string> out;
    std::string norm = writing::validate::normalize(text);
    std::string_view rest = norm;
    while (!rest.empty()) {
        std::size_t sp = rest.find(' ');
        std::string_view w = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        if (chars::count(w) <= 3) continue;
        bool stop = false;
        // Whole words are compared, before the cut to five characters: "showed" is dropped while
        // "showing" still gives "showi".
        for (auto s : kStopWords) stop = stop || s == w;
        if (!stop) out.emplace(chars::take(w, 5));
    }
    return out;
}

}  // namespace

double coverage(std::string_view text, std::string_view source) {
    auto mine = stems(text);
    if (mine.empty()) return 1.0;
    auto theirs = stems(source);
    std::size_t found = 0;
    for (const auto& s : mine) found += theirs.count(s);
    return static_cast<double>(found) / static_cast<double>(mine.size());
}

}  // namespace clipwren::pipeline::verdicts
