/*
 * Reads, classifies, splits and re-cases UTF-8 text, mostly through ICU, with shortcuts for ASCII.
 * next, prev and append convert between bytes and code points, and the functions that walk by
 * character build on them; trimming and splitting at white space instead match byte patterns
 * through ws_len. Functions that return a string_view point into the caller's text, which must
 * outlive the result. Word iterators and case maps are kept per thread, while the one
 * transliterator is shared behind a mutex.
 */
#include "util/unicode.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/ucasemap.h>
#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/uidna.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace clipwren::unicode {

// i must be below s.size(). It moves by at least one byte even on an ill-formed sequence, which
// reads as U+FFFD, so a loop on next comes to an end.
char32_t next(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    UChar32 cp = 0;
    auto pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), cp);
    i = static_cast<std::size_t>(pos);
    return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

// The mirror of next: i is the end of the character and must be above 0, as s[i - 1] is read at
// once. It comes back as the character's first byte.
char32_t prev(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i - 1]);
    if (c < 0x80) {
        --i;
        return c;
    }
    UChar32 cp = 0;
    auto pos = static_cast<int32_t>(i);
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, cp);
    i = static_cast<std::size_t>(pos);
    return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    char buf[4];
    int32_t n = 0;
    UBool bad = false;
    // Surrogates and values past U+10FFFF have no UTF-8 form; bad is set for them and U+FFFD is
    // written instead.
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), bad);
    if (bad) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(buf, static_cast<std::size_t>(n));
}

bool is_alpha(char32_t c) {
    // Setting bit 0x20 maps A to Z onto a to z; the neighbours '@' and '[' become '`' and '{',
    // just outside the range.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // More than digits: "²" and "½" are other numbers and "Ⅷ" is a letter number. The ideograph
    // "三" is a letter and fails.
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Wider than is_white_space: format characters such as the zero-width space U+200B, controls and
// unassigned code points count too.
bool is_invisible_or_space(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

bool is_punctuation(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_symbol(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0;
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_currency(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL; }

bool is_math_or_other_symbol(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_SM_MASK | U_GC_SO_MASK)) != 0;
}

bool is_percent_sign(char32_t c) {
    if (c < 0x80) return c == '%';
    // Percent signs are punctuation, so this check spares other characters the name lookup.
    // Matching the end of the name takes in variants such as ARABIC PERCENT SIGN and FULLWIDTH
    // PERCENT SIGN.
    if (!is_punctuation(c)) return false;
    std::array<char, 128> name{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, name.data(),
                                 static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status) || n <= 0) return false;
    const std::string_view v(name.data(), static_cast<std::size_t>(n));
    return v.ends_with("PERCENT SIGN") || v.ends_with("PER MILLE SIGN") || v.ends_with("PER TEN THOUSAND SIGN");
}

bool is_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_isULowercase(static_cast<UChar32>(c));
}

namespace {

// Maps one character by the root locale's rules. The result can be longer than one character ("ß"
// in capitals is "SS"), hence a string; on an ICU failure the character comes back unchanged. With
// no neighbours in view, a capital sigma lowers to "σ" even at the end of a word.
std::string map_one(char32_t c, bool upper) {
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = upper ? u_strToUpper(dst, 8, src, n, "", &status) : u_strToLower(dst, 8, src, n, "", &status);
    std::string out;
    if (U_FAILURE(status)) {
        append(out, c);
        return out;
    }
    for (int32_t i = 0; i < len;) {
        UChar32 cp = 0;
        U16_NEXT(dst, i, len, cp);
        append(out, static_cast<char32_t>(cp));
    }
    return out;
}

}  // namespace

// ws_len tests the same set as bytes, so a change here has to be made there too.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Byte length of the white-space character at p, or 0. Works on the UTF-8
// bytes directly so long texts (captions) are never decoded whole.
inline std::size_t ws_len(const char* p, const char* end) {
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    // Longer white space starts with C2, E1, E2 or E3, so a continuation byte gives 0 and callers
    // may step byte by byte. The checks on left keep at() inside the text when a sequence is cut
    // off.
    std::size_t left = static_cast<std::size_t>(end - p);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    if (b == 0xC2 && left >= 2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    if (b == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
    if (b == 0xE2) {
        if (at(1) == 0x80) {
            unsigned c = at(2);
            return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
        }
        return (at(1) == 0x81 && at(2) == 0x9F) ? 3 : 0;
    }
    if (b == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
    return 0;
}

// Length of the white space that ends at `end`, or 0.
inline std::size_t ws_len_back(const char* begin, const char* end) {
    // The start of the last character is unknown, so 1, 2 and 3 bytes back are tried. The match
    // has to be exactly n long to end at `end`.
    for (std::size_t n = 1; n <= 3 && static_cast<std::size_t>(end - begin) >= n; ++n) {
        if (ws_len(end - n, end) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    const char* b = s.data();
    const char* e = s.data() + s.size();
    while (b < e) {
        std::size_t n = ws_len(b, e);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        std::size_t n = ws_len_back(b, e);
        if (n == 0) break;
        e -= n;
    }
    return std::string_view(b, static_cast<std::size_t>(e - b));
}

bool has_white_space(std::string_view s) {
    const char* p = s.data();
    const char* e = p + s.size();
    for (; p < e; ++p) {
        if (ws_len(p, e) != 0) return true;
    }
    return false;
}

std::vector<std::string_view> words_any_script(std::string_view s) {
    std::vector<std::string_view> out;
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (!words) return out;
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) return out;
    words->setText(&text, status);
    int32_t start = words->first();
    // "Hi, Bob!" breaks at 0, 2, 3, 4, 7 and 8; the pieces "Hi" and "Bob" have a word status, the
    // comma, space and mark do not.
    for (int32_t end = words->next(); U_SUCCESS(status) && end != icu::BreakIterator::DONE; start = end, end = words->next()) {
        // Letters, kana, ideographs and numbers; not spaces or punctuation.
        if (words->getRuleStatus() >= UBRK_WORD_NUMBER)
            out.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    utext_close(&text);
    return out;
}

// Neither split is enough alone: a Japanese sentence without spaces is one piece between blanks
// but several words to ICU, while "C++ & Go" is three pieces and two words. The larger count wins.
std::size_t count_words(std::string_view s) { return std::max(split_white_space(s).size(), words_any_script(s).size()); }

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    const char* p = s.data();
    const char* e = p + s.size();
    while (p < e) {
        std::size_t n = ws_len(p, e);
        if (n != 0) {
            p += n;
            continue;
        }
        const char* q = p;
        while (q < e && ws_len(q, e) == 0) ++q;
        out.emplace_back(p, static_cast<std::size_t>(q - p));
        p = q;
    }
    return out;
}

std::string without_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) continue;
        // U+0080 to U+009F are written C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

namespace {

// Runs of white space as one space, none at the ends; with `keep_chosen` a
// lone no-break or ideographic space stays as written.
std::string squeeze_white_space(std::string_view s, bool keep_chosen) {
    std::string out;
    out.reserve(s.size());
    const char* p = s.data();
    const char* e = p + s.size();
    while (p < e) {
        const char* run = p;
        std::size_t pieces = 0;
        for (std::size_t n; p < e && (n = ws_len(p, e)) != 0; p += n) ++pieces;
        if (run == p) {
            out.push_back(*p++);
            continue;
        }
        // A run at either end adds nothing: out is still empty at the start, and p has reached e
        // at the end.
        if (out.empty() || p == e) continue;
        const std::string_view one(run, static_cast<std::size_t>(p - run));
        // Only a single piece can stay: a lone U+3000 is kept, but U+00A0 after a plain space
        // makes pieces 2 and the run becomes one space.
        const bool chosen = keep_chosen && pieces == 1 && (one == "\u00A0" || one == "\u202F" || one == "\u3000");
        out.append(chosen ? one : std::string_view(" "));
    }
    return out;
}

}  // namespace

std::string collapse_white_space(std::string_view s) { return squeeze_white_space(s, false); }

std::string tidy_white_space(std::string_view s) { return squeeze_white_space(s, true); }

std::string_view first_token(std::string_view s) {
    const char* p = s.data();
    const char* e = p + s.size();
    while (p < e) {
        std::size_t n = ws_len(p, e);
        if (n == 0) break;
        p += n;
    }
    const char* q = p;
    while (q < e && ws_len(q, e) == 0) ++q;
    return std::string_view(p, static_cast<std::size_t>(q - p));
}

// Counts code points, not bytes or graphemes, so a combining accent can be cut from its letter.
// Text shorter than n comes back whole.
std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::string to_lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.assign(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // ICU lowers the text as a whole, so a capital sigma that ends a word becomes "ς". The length
    // in bytes can change; fold keeps the way back to the original positions.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::string lower_char(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return map_one(c, false);
}

std::string upper_char(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return map_one(c, true);
}

namespace {

// The first character in title case, the rest as written: a capital that
// opens a word keeps its accents in Greek ("όταν" opens as "Όταν"), where
// the all-capitals mapping drops them, and a Dutch "ij" opens as "IJ".
std::string title_first(std::string_view s, const char* locale) {
    std::string out;
    if (s.empty()) return out;
    const char c = s.front();
    const std::string_view lang(locale);
    // Plain ASCII needs no case data, but for the dotted "i" of Turkish and
    // Azeri and the Dutch "ij".
    const bool special = c == 'i' && (lang == "tr" || lang == "az" ||
                                      (lang == "nl" && s.size() > 1 && (s[1] == 'j' || s[1] == 'J')));
    if (static_cast<unsigned char>(c) < 0x80 && !special) {
        out.assign(s);
        if (c >= 'a' && c <= 'z') out.front() = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    // Only the first letter changes (with the "j" of a Dutch "ij"): two characters are enough to map.
    std::size_t head = 0;
    next(s, head);
    if (head < s.size()) next(s, head);
    // A case map per locale and thread: making one costs more than the mapping.
    struct Close {
        void operator()(UCaseMap* m) const { ucasemap_close(m); }
    };
    thread_local std::map<std::string, std::unique_ptr<UCaseMap, Close>, std::less<>> maps;
    auto it = maps.find(lang);
    if (it == maps.end()) {
        UErrorCode status = U_ZERO_ERROR;
        // The options treat the input as one word, leave the letters after the first as they are,
        // and map the very first character even when it is no letter, so in "«a" the "a" stays
        // small.
        std::unique_ptr<UCaseMap, Close> made(ucasemap_open(
            locale, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT, &status));
        // A failed open is stored as null, so later calls on this thread return the text unchanged
        // without trying again.
        if (U_FAILURE(status)) made.reset();
        it = maps.emplace(std::string(lang), std::move(made)).first;
    }
    char buf[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = !it->second ? -1
                                  : ucasemap_utf8ToTitle(it->second.get(), buf, sizeof buf, s.data(),
                                                         static_cast<int32_t>(head), &status);
    if (n < 0 || U_FAILURE(status)) return std::string(s);
    out.assign(buf, static_cast<std::size_t>(n));
    out.append(s.substr(head));
    return out;
}

}  // namespace

std::string upper_first(std::string_view s) { return title_first(s, ""); }

std::string upper_first(std::string_view s, std::string_view language) {
    if (s.empty()) return {};
    // title_first compares with bare codes such as "nl", hence primary_language. The temporary
    // string lives until the call returns.
    return title_first(s, primary_language(language).c_str());
}

bool in_spaceless_script(char32_t c) {
    if (c < 0x80) return false;
    // Script extensions are used because some characters are shared: the long-vowel mark "ー" has
    // Common as its script but is used with Hiragana and Katakana.
    std::array<UScriptCode, 16> scripts{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = uscript_getScriptExtensions(static_cast<UChar32>(c), scripts.data(),
                                                  static_cast<int32_t>(scripts.size()), &status);
    if (U_FAILURE(status)) return false;
    return std::any_of(scripts.begin(), scripts.begin() + n,
                       [](UScriptCode s) { return uscript_breaksBetweenLetters(s) != 0; });
}

bool is_wide(char32_t c) {
    const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

// ATERM covers the full stop and STERM marks such as "!", "?" and "。". The character is judged
// alone, so the point in "3.5" is one too.
bool is_sentence_terminal(char32_t c) {
    const auto sb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_SENTENCE_BREAK);
    return sb == U_SB_STERM || sb == U_SB_ATERM;
}

// from holds, for each byte of text, the byte in s where its character starts, plus a last entry
// for the end. "İ" takes 2 bytes and lowers to 3 ("i" and a combining dot), so from is 0, 0, 0, 2.
// A match at byte p of text thus starts in s at from[p].
Folded fold(std::string_view s) {
    Folded f;
    f.text.reserve(s.size());
    f.from.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t c = next(s, i);
        if (c < 0x80) {
            f.text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            f.from.push_back(at);
            continue;
        }
        std::string m = lower_char(c);
        f.text += m;
        f.from.insert(f.from.end(), m.size(), at);
    }
    f.from.push_back(s.size());
    return f;
}

std::string to_latin_ascii(std::string_view s) {
    // Building the transliterator takes a while; it is made once and shared.
    static std::mutex mu;
    static std::unique_ptr<icu::Transliterator> t;
    static bool tried = false;
    // The lock stays through transliterate, so calls from several threads take turns with the one
    // object.
    std::lock_guard lock(mu);
    if (!tried) {
        tried = true;
        UErrorCode status = U_ZERO_ERROR;
        t.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) t.reset();
    }
    // Without the transliterator the text stays in its own script; slug_words can still split it,
    // as it accepts letters past ASCII.
    if (!t) return std::string(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    t->transliterate(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

// "Crème brûlée, 2 ways" is turned into "creme brulee, 2 ways" and gives creme, brulee, 2 and
// ways. Repeated separators make no empty words, as cur is pushed only when it holds something.
std::vector<std::string> slug_words(std::string_view text) {
    const std::string low = to_lower(to_latin_ascii(text));
    std::vector<std::string> words;
    std::string cur;
    for (std::size_t i = 0; i < low.size();) {
        const std::size_t at = i;
        const char32_t c = next(low, i);
        // The transliteration's modifier letters ("balʿalm") are marks, not letters of the word.
        if (c >= 0x2B0 && c <= 0x2FF) continue;
        const bool ascii = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (ascii || (c >= 0x80 && (is_alpha(c) || is_numeric(c) || is_mark(c)))) {
            cur.append(low, at, i - at);
            continue;
        }
        if (!cur.empty()) words.push_back(std::move(cur));
        // A moved-from string has unspecified content, so it is cleared before the next word.
        cur.clear();
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

std::optional<std::string> host_to_ascii(std::string_view host) {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps "ß" as a letter: "faß.de" becomes "xn--fa-hia.de", not
    // "fass.de".
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // A name that breaks the IDNA rules is reported in info.errors while status stays a success,
    // so both are checked. A result too long for the buffer shows as a failed status.
    if (U_FAILURE(status) || info.errors != 0 || n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "Hello, world again" with n 2 ends the second word at byte 12 and gives "Hello, world".
// Punctuation after the last counted word is left out. With fewer than n words the view ends at
// the last one, and found receives the number there was.
std::string_view first_words(std::string_view s, std::size_t n, std::size_t* found) {
    std::size_t count = 0, end_of_last = 0;
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    UText text = UTEXT_INITIALIZER;
    // With n 0 the test ++count == n would not stop the loop and the text up to its last word
    // would come back, so the loop is skipped.
    if (words && n > 0) {
        utext_openUTF8(&text, s.data(), static_cast<int64_t>(s.size()), &status);
        if (U_SUCCESS(status)) {
            words->setText(&text, status);
            for (int32_t end = words->next(); U_SUCCESS(status) && end != icu::BreakIterator::DONE; end = words->next()) {
                if (words->getRuleStatus() < UBRK_WORD_NUMBER) continue;
                end_of_last = static_cast<std::size_t>(end);
                if (++count == n) break;
            }
        }
        utext_close(&text);
    }
    if (found) *found = count;
    return s.substr(0, std::min(end_of_last, s.size()));
}

}  // namespace clipwren::unicode
