#pragma once
// Whether a text shown to a person holds nothing they would not see and
// nothing that reorders what is around it: no C0 or C1 control, line or
// paragraph separator, bidi embedding, override or isolate (a line feed only
// where the text is a paragraph).
#include <string_view>

#include "util/unicode.hpp"

namespace clipwren::testing {

inline bool inert(std::string_view s, bool paragraph = false) {
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = unicode::next(s, i);
        if (c == '\n' && paragraph) continue;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
    }
    return true;
}

}  // namespace clipwren::testing
