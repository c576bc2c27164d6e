#include "writing/validate.hpp"

#include <unicode/brkiter.h>
#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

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

namespace {

// The comparison form as the number reader reads words: a combining mark
// after a letter stays in its word, so that Thai "หมื่น" and Hindi "हज़ार" are
// one word each, as the spell-out rules write them.
std::string word_form(std::string_view text) {
    std::string out;
    bool gap = false, in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = unicode::next(text, i);
        const bool mark = in_word && unicode::is_mark(c);
        if (mark || alphanumeric(static_cast<UChar32>(c))) {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            in_word = true;
            out += unicode::to_lower(text.substr(start, i - start));
        } else {
            gap = true;
            in_word = false;
        }
    }
    return out;
}

// The decimal mark of a language, '.' or ','; none for no language.
char decimal_mark(std::string_view language) {
    if (language.empty()) return 0;
    thread_local std::map<std::string, char, std::less<>> cache;
    if (auto it = cache.find(language); it != cache.end()) return it->second;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
    char mark = '.';
    if (U_SUCCESS(status) && !locale.isBogus()) {
        icu::DecimalFormatSymbols symbols(locale, status);
        if (U_SUCCESS(status)) {
            const icu::UnicodeString& d = symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol);
            if (d == icu::UnicodeString(u",")) mark = ',';
        }
    }
    return cache.emplace(std::string(language), mark).first->second;
}

// Whether the language groups thousands with a space ("1 500 euros" in
// French, "1 500 zł" in Polish), as its number format writes them.
bool groups_with_space(std::string_view language) {
    if (language.empty()) return false;
    thread_local std::map<std::string, bool, std::less<>> cache;
    if (auto it = cache.find(language); it != cache.end()) return it->second;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(std::string(language), status);
    bool space = false;
    if (U_SUCCESS(status) && !locale.isBogus()) {
        icu::DecimalFormatSymbols symbols(locale, status);
        if (U_SUCCESS(status)) {
            const icu::UnicodeString& g = symbols.getConstSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol);
            space = g == icu::UnicodeString(u"\u00A0") || g == icu::UnicodeString(u"\u202F") || g == icu::UnicodeString(u" ");
        }
    }
    return cache.emplace(std::string(language), space).first->second;
}

// The length of a space that groups thousands at `i`: a no-break or narrow
// no-break space in any language, a plain one where the language groups so.
std::size_t group_space_at(std::string_view text, std::size_t i, bool plain) {
    if (text.substr(i).starts_with("\u00A0")) return 2;
    if (text.substr(i).starts_with("\u202F")) return 3;
    if (plain && i < text.size() && text[i] == ' ') return 1;
    return 0;
}

}  // namespace

std::string canonical_number(std::string_view run, std::string_view language) {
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
    // A group of thousands never follows a lone 0, and a language's decimal mark is no group.
    const char mark = decimal_mark(language);
    bool grouped = head_plain && tail.size() == 3 && head != "0" && !(mark != 0 && sep == mark);
    if (grouped || repeated) return digits + std::string(tail);
    return digits + "." + std::string(tail);
}

namespace {

// The text with the digits of every numbering system written as ASCII digits
// ("٧٠٠", "७००", "７００" read as 700), and the Arabic decimal and group marks
// as "." and ",".
std::string with_ascii_digits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next(text, i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
            const int32_t d = u_charDigitValue(static_cast<UChar32>(c));
            if (d >= 0 && d <= 9) {
                out += static_cast<char>('0' + d);
                continue;
            }
        }
        if (c == U'\u066B') out += '.';
        else if (c == U'\u066C') out += ',';
        else out.append(text.substr(at, i - at));
    }
    return out;
}

// The length of an apostrophe that groups thousands at `i` ("1'000", "1’000").
std::size_t group_apostrophe_at(std::string_view text, std::size_t i) {
    if (i < text.size() && text[i] == '\'') return 1;
    if (text.substr(i).starts_with("\u2019")) return 3;
    return 0;
}

}  // namespace

std::vector<std::string> numbers_in(std::string_view written, std::string_view language) {
    std::vector<std::string> out;
    const std::string converted = with_ascii_digits(written);
    const std::string_view text = converted;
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
        std::string run(text.substr(start, i - start));
        // "1 500 euros", "2 000 000", "1'000": groups of three digits set off
        // by spaces or apostrophes.
        bool grouped = false;
        if (run.size() <= 3 && run.find_first_of(".,") == std::string::npos) {
            // Where a comma is the decimal mark, a plain space groups too ("10 000 euros").
            const bool plain = groups_with_space(language) || decimal_mark(language) == ',';
            while (true) {
                std::size_t gap = group_space_at(text, i, plain);
                if (gap == 0) gap = group_apostrophe_at(text, i);
                const std::size_t g = i + gap;
                if (gap == 0 || g + 3 > text.size() || !std::all_of(text.begin() + g, text.begin() + g + 3, ascii_digit))
                    break;
                if (g + 3 < text.size() && ascii_digit(text[g + 3])) break;
                run += text.substr(g, 3);
                i = g + 3;
                grouped = true;
            }
        }
        // After groups set off by spaces or apostrophes a point or a comma is
        // the decimal mark: "2'500.50", "1 500,50".
        if (grouped && i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && ascii_digit(text[i + 1])) {
            std::size_t e = i + 1;
            while (e < text.size() && ascii_digit(text[e])) ++e;
            out.push_back(run + "." + std::string(text.substr(i + 1, e - i - 1)));
            i = e;
            continue;
        }
        out.push_back(canonical_number(run, language));
    }
    return out;
}

std::string number_value(std::string_view n) {
    std::string_view whole = n, frac;
    if (auto dot = n.find('.'); dot != std::string_view::npos) {
        whole = n.substr(0, dot);
        frac = n.substr(dot + 1);
    }
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    std::string out(whole.empty() ? "0" : whole);
    if (!frac.empty()) out += "." + std::string(frac);
    return out;
}

namespace {

// The spell-out rules of one language and the words its numbers are made of.
struct Speller {
    std::unique_ptr<icu::RuleBasedNumberFormat> format;
    std::unordered_set<std::string> words;
    std::unordered_map<std::string, double> known;  // the spelled form of small numbers
    // The one-word amounts, by their first two letters, to tell a form of
    // them the rules do not spell ("dvou" beside "dva").
    std::unordered_map<std::u32string, std::vector<std::pair<std::u32string, double>>> by_start;
    // Words the rules spell for something other than an amount ("second", "zweite").
    std::unordered_set<std::string> other_words;
    // The rules spell amounts in genders or cases, so a word may take endings they do not hold.
    bool inflects = false;
    // The words that multiply the number before them, as the rules write them
    // after a small number ("set" in "pět set", "тисяч" in "пʼять тисяч").
    std::unordered_map<std::string, double> multipliers;
    // The endings that multiply the number they are written onto ("сот" in
    // "пʼятсот", "hundert" in "fünfhundert"), longest first.
    std::vector<std::pair<std::u32string, double>> multiplier_endings;
    // Those endings and the multipliers of a hundred the rules write apart,
    // which a number word may be written onto ("ثلاثمائة").
    std::vector<std::pair<std::u32string, double>> compound_endings;
    // The number words hold an apostrophe (Ukrainian "пʼять").
    bool apostrophes = false;
    // The number words are of a script written without spaces that is not
    // Chinese or Japanese (Thai "สองหมื่น"): a word is cut at ICU's word breaks.
    bool spaceless = false;
    std::string language;  // its primary language ("th")
};

std::u32string chars_of(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) out += unicode::next(s, i);
    return out;
}

std::string spelled(const icu::RuleBasedNumberFormat& f, double v) {
    icu::UnicodeString u;
    f.format(v, u);
    std::string s;
    u.toUTF8String(s);
    return word_form(s);
}

// The number spelled by one rule set of the format, normalized; empty when it has none.
std::string spelled(const icu::RuleBasedNumberFormat& f, double v, const icu::UnicodeString& set) {
    icu::UnicodeString u;
    icu::FieldPosition at;
    UErrorCode status = U_ZERO_ERROR;
    f.format(v, set, u, at, status);
    if (U_FAILURE(status)) return {};
    std::string s;
    u.toUTF8String(s);
    return word_form(s);
}

// What multiplies a small number in the rules' own spelling of 2..9 times
// 100, 1000, a million and a billion in each rule set: the last word of a
// spelled "k m" whose words before it spell k, and an ending written onto a
// form of k that at least two such k take (one alone may be a form's own).
void find_multipliers(Speller& sp, const std::vector<icu::UnicodeString>& sets) {
    std::map<int, std::set<std::string>> forms_of;
    for (int k = 2; k <= 9; ++k) {
        forms_of[k].insert(spelled(*sp.format, k));
        for (const auto& set : sets)
            if (auto f = spelled(*sp.format, k, set); !f.empty()) forms_of[k].insert(std::move(f));
    }
    std::map<std::pair<std::u32string, double>, std::set<int>> endings;
    // Ten thousand and a hundred million are words of their own in Chinese,
    // Japanese, Korean and Thai, a lakh and a crore in Indic languages.
    for (double m : {100.0, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9}) {
        for (int k = 2; k <= 9; ++k) {
            std::set<std::string> spelled_km{spelled(*sp.format, k * m)};
            for (const auto& set : sets)
                if (auto f = spelled(*sp.format, k * m, set); !f.empty()) spelled_km.insert(std::move(f));
            for (const std::string& form : spelled_km) {
                if (const std::size_t last = form.rfind(' '); last != std::string::npos) {
                    if (forms_of[k].count(form.substr(0, last))) sp.multipliers.emplace(form.substr(last + 1), m);
                    continue;
                }
                const std::u32string whole = chars_of(form);
                for (const std::string& head : forms_of[k]) {
                    const std::u32string h = chars_of(head);
                    std::size_t p = 0;
                    while (p < h.size() && p < whole.size() && h[p] == whole[p]) ++p;
                    if (p >= 2 && whole.size() >= p + 2) endings[{whole.substr(p), m}].insert(k);
                }
            }
        }
    }
    for (const auto& [ending, ks] : endings)
        if (ks.size() >= 2) sp.multiplier_endings.push_back(ending);
    std::sort(sp.multiplier_endings.begin(), sp.multiplier_endings.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

// Made once per language and thread: a lenient parser builds a collator.
const Speller* speller(std::string_view language) {
    thread_local std::map<std::string, std::unique_ptr<Speller>, std::less<>> cache;
    std::string code(language.empty() ? "en" : language);
    if (auto it = cache.find(code); it != cache.end()) return it->second.get();
    auto sp = std::make_unique<Speller>();
    sp->language = unicode::primary_language(code);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(code, status);
    if (U_FAILURE(status) || locale.isBogus()) {
        status = U_ZERO_ERROR;
        locale = icu::Locale("en");
    }
    sp->format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, locale, status);
    if (U_FAILURE(status)) {
        sp->format.reset();
    } else {
        sp->format->setLenient(true);
        std::vector<double> samples;
        for (int n = 0; n <= 100; ++n) samples.push_back(n);
        for (double n : {200.0, 300.0, 400.0, 500.0, 600.0, 700.0, 800.0, 900.0, 1000.0, 2000.0, 1e4, 1e5, 1e6, 2e6,
                         1e7, 1e8, 1e9, 2e9, 1e12, 1.5})
            samples.push_back(n);
        // Every rule set the language has: its genders and cases ("duas",
        // "пяти", "pięciu", "τρεις") and its other counting words ("다섯").
        std::vector<icu::UnicodeString> sets, others;
        for (int32_t r = 0; r < sp->format->getNumberOfRuleSetNames(); ++r) {
            const icu::UnicodeString name = sp->format->getRuleSetName(r);
            // Years and ordinals read other numbers than the amount they spell.
            if (name.indexOf(u"year") >= 0 || name.indexOf(u"ordinal") >= 0) {
                others.push_back(name);
                continue;
            }
            sets.push_back(name);
            if (name.startsWith(u"%spellout-cardinal-") && name.indexOf(u"verbose") < 0 && name.indexOf(u"financial") < 0)
                sp->inflects = true;
        }
        for (double n : samples) {
            std::string s = spelled(*sp->format, n);
            sp->known.emplace(s, n);
            for (auto w : unicode::split_white_space(s)) sp->words.emplace(w);
            for (const auto& set : sets) {
                const std::string form = spelled(*sp->format, n, set);
                if (form.empty()) continue;
                sp->known.emplace(form, n);
                for (auto w : unicode::split_white_space(form)) sp->words.emplace(w);
            }
            for (const auto& set : others) {
                // Named: the words are views into it.
                const std::string other = spelled(*sp->format, n, set);
                for (auto w : unicode::split_white_space(other)) sp->other_words.emplace(w);
            }
        }
        find_multipliers(*sp, sets);
        sp->compound_endings = sp->multiplier_endings;
        for (const auto& [word, m] : sp->multipliers)
            if (m >= 100 && m < 1e4 && chars_of(word).size() >= 3) sp->compound_endings.emplace_back(chars_of(word), m);
        sp->apostrophes = std::any_of(sp->words.begin(), sp->words.end(),
                                      [](const std::string& w) { return w.find("\u02BC") != std::string::npos; });
        sp->spaceless = std::any_of(sp->words.begin(), sp->words.end(), [](const std::string& w) {
            std::size_t k = 0;
            const char32_t c = unicode::next(w, k);
            return unicode::in_spaceless_script(c) && !unicode::is_wide(c);
        });
        for (const auto& [form, n] : sp->known) {
            const std::u32string c = chars_of(form);
            if (c.size() < 2 || form.find(' ') != std::string::npos) continue;
            auto& row = sp->by_start[c.substr(0, 2)];
            if (std::find(row.begin(), row.end(), std::pair{c, n}) == row.end()) row.emplace_back(c, n);
        }
    }
    return cache.emplace(std::move(code), std::move(sp)).first->second.get();
}

// The amounts a word may say that looks like a number word but that the
// rules do not spell: the number word with an ending ("ötöt", "ikisi"), or,
// where the language's numbers take genders and cases, a case form the
// rules lack ("dvou" beside "dva", "خمس" beside "خمسة").
std::vector<double> unread_values(const Speller& sp, std::string_view w) {
    std::vector<double> out;
    if (sp.words.count(std::string(w)) || sp.other_words.count(std::string(w))) return out;
    const std::u32string c = chars_of(w);
    if (c.size() < 2) return out;
    auto row = sp.by_start.find(c.substr(0, 2));
    if (row == sp.by_start.end()) return out;
    for (const auto& [form, n] : row->second) {
        // "hundreds", "Tausende", "сотни": a scale word in the plural says many, not that number.
        if (n >= 100 && std::fabs(std::log10(n) - std::round(std::log10(n))) < 1e-9) continue;
        std::size_t p = 0;
        while (p < form.size() && p < c.size() && form[p] == c[p]) ++p;
        // Words cut at ICU's word breaks take no endings ("สามารถ", can, is no
        // "สาม"), and a combining mark after the form changes its last letter
        // (Hindi "चार्ज", charge, is no "चार").
        const bool marked = p < c.size() && unicode::is_mark(c[p]);
        const bool ending = !sp.spaceless && !marked && p == form.size() && c.size() <= form.size() + 3;
        const bool case_form = sp.inflects && p + 1 >= form.size() && c.size() <= form.size() + 2;
        if ((ending || case_form) && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
}

// A multiplier in a case the rules do not spell, in a language whose numbers
// take cases: all of the rules' form but its last letter begins the word,
// with at most three letters more ("tisících" beside "tisíc", "тисячах"
// beside "тисяч"). A form of three letters or fewer is too short to tell
// ("stolů", tables, is no form of "sta").
std::optional<double> multiplier_case_form(const Speller& sp, std::string_view w) {
    if (!sp.inflects || sp.multipliers.count(std::string(w))) return std::nullopt;
    const std::u32string c = chars_of(w);
    std::optional<double> found;
    for (const auto& [word, m] : sp.multipliers) {
        const std::u32string form = chars_of(word);
        if (form.size() < 4) continue;
        std::size_t p = 0;
        while (p < form.size() && p < c.size() && form[p] == c[p]) ++p;
        if (p + 1 < form.size() || c.size() > form.size() + 3) continue;
        // Two multipliers it could be a form of say nothing sure.
        if (found && *found != m) return std::nullopt;
        found = m;
    }
    return found;
}

// A number word with a case ending the rules lack and a multiplying ending
// written onto it: Ukrainian "двохсот" (200), "пʼятисот" (500); or a number
// word written onto a multiplier the rules write apart: Arabic "ثلاثمائة"
// (300) beside the rules' "ثلاثة مائة", "ثمانمائة" (800) with the short form
// of "ثمانية" that stands before a hundred.
std::vector<double> compound_values(const Speller& sp, std::string_view w) {
    std::vector<double> out;
    if (sp.words.count(std::string(w)) || sp.other_words.count(std::string(w))) return out;
    const std::u32string c = chars_of(w);
    for (const auto& [ending, m] : sp.compound_endings) {
        if (c.size() < ending.size() + 2 || c.compare(c.size() - ending.size(), ending.size(), ending) != 0) continue;
        std::string head;
        for (std::size_t k = 0; k + ending.size() < c.size(); ++k) unicode::append(head, c[k]);
        std::vector<double> heads;
        if (auto it = sp.known.find(head); it != sp.known.end()) heads.push_back(it->second);
        else heads = unread_values(sp, head);
        // Onto a multiplier a unit may lose up to two letters of its last ones.
        const std::size_t h = c.size() - ending.size();
        if (heads.empty() && sp.inflects && h >= 3) {
            for (const auto& [form, n] : sp.known) {
                const std::u32string f = chars_of(form);
                if (n >= 1 && n < 10 && f.size() > h && f.size() <= h + 2 && f.compare(0, h, c, 0, h) == 0 &&
                    std::find(heads.begin(), heads.end(), n) == heads.end())
                    heads.push_back(n);
            }
        }
        for (double v : heads)
            if (v >= 1 && v < 10 && std::find(out.begin(), out.end(), v * m) == out.end()) out.push_back(v * m);
        if (!out.empty()) break;
    }
    return out;
}

// A word made of number words: "forty", or a compound such as "vierzigtausend".
bool number_word_of(const Speller& sp, std::string_view w, std::unordered_map<std::string, bool>& seen) {
    if (sp.words.count(std::string(w))) return true;
    if (w.size() < 6 || w.size() > 64) return false;
    auto [it, fresh] = seen.emplace(std::string(w), false);
    if (!fresh) return it->second;
    std::vector<bool> reach(w.size() + 1, false);
    reach[0] = true;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!reach[i]) continue;
        for (std::size_t j = i + 2; j <= w.size(); ++j) {
            if (!reach[j] && sp.words.count(std::string(w.substr(i, j - i)))) reach[j] = true;
        }
    }
    it->second = reach[w.size()];
    return it->second;
}

std::string value_text(double v) {
    if (std::fabs(v - std::round(v)) < 1e-9 && std::fabs(v) < 1e15) return fmt::format("{:.0f}", std::round(v));
    return number_value(fmt::format("{}", v));
}

// Spellings of number words that the language writes beside the one its
// spell-out rules use: Arabic writes a hundred "مئة" as often as "مائة"
// (also onto its number, "ثلاثمئة"), and two hundred after a preposition
// "مائتين"/"مئتين".
struct Spelling {
    std::string_view language, written, rules;
};
constexpr Spelling kSpellings[] = {
    {"ar", "\u0645\u0626\u062A\u064A\u0646", "\u0645\u0627\u0626\u062A\u0627\u0646"},
    {"ar", "\u0645\u0627\u0626\u062A\u064A\u0646", "\u0645\u0627\u0626\u062A\u0627\u0646"},
    {"ar", "\u0645\u0626\u062A\u0627\u0646", "\u0645\u0627\u0626\u062A\u0627\u0646"},
    {"ar", "\u0645\u0626\u0629", "\u0645\u0627\u0626\u0629"},
};

// The normalized text with the words of a script written without spaces cut
// where ICU's word breaks fall ("สองหมื่นบาท" is "สอง หมื่น บาท"), and the
// language's other spellings of number words written as its rules write them.
std::string spaced_and_spelled(std::string norm, const Speller& sp) {
    for (const auto& v : kSpellings) {
        if (v.language != sp.language) continue;
        for (std::size_t at = norm.find(v.written); at != std::string::npos; at = norm.find(v.written, at + v.rules.size()))
            norm.replace(at, v.written.size(), v.rules);
    }
    if (!sp.spaceless) return norm;
    thread_local std::unique_ptr<icu::BreakIterator> words = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    }();
    if (!words) return norm;
    std::string out;
    for (auto w : unicode::split_white_space(norm)) {
        if (!out.empty()) out += ' ';
        const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(w.data(), static_cast<int32_t>(w.size())));
        words->setText(u);
        int32_t from = words->first();
        for (int32_t to = words->next(); to != icu::BreakIterator::DONE; from = to, to = words->next()) {
            if (from != 0) out += ' ';
            std::string piece;
            u.tempSubStringBetween(from, to).toUTF8String(piece);
            out += piece;
        }
    }
    return out;
}

// The text as the number reader splits it: normalized, and where the
// language's number words hold an apostrophe, an apostrophe between two
// letters (', ’ or ʼ, all written in Ukrainian) kept inside the word as the
// rules write it, so that "п'ять" is one word.
std::string number_form(std::string_view text, const Speller& sp) {
    if (!sp.apostrophes) return spaced_and_spelled(word_form(text), sp);
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next(text, i);
        if ((c == U'\'' || c == U'\u2019' || c == U'\u02BC') && at > 0 && i < text.size()) {
            std::size_t before = at, after = i;
            if (unicode::is_alpha(unicode::prev(text, before)) && unicode::is_alpha(unicode::next(text, after))) {
                joined += "\u02BC";
                continue;
            }
        }
        joined.append(text.substr(at, i - at));
    }
    return spaced_and_spelled(word_form(joined), sp);
}

// The value the words spell, when the parser reads all of them.
std::optional<double> parse_all(const Speller& sp, const std::vector<std::string_view>& words, std::size_t from,
                                std::size_t to) {
    std::string joined;
    for (std::size_t k = from; k < to; ++k) joined += (k == from ? "" : " ") + std::string(words[k]);
    if (auto it = sp.known.find(joined); it != sp.known.end()) return it->second;
    // Thai is spelled without spaces between the words ICU's breaks cut.
    if (sp.spaceless && to - from > 1) std::erase(joined, ' ');
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(joined);
    icu::Formattable result;
    icu::ParsePosition pos(0);
    sp.format->parse(u, result, pos);
    if (pos.getIndex() != u.length()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    double v = result.getDouble(status);
    if (U_FAILURE(status) || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

// Chinese and Japanese write numbers in characters inside a word ("五台",
// "七百円", "三万人"): each run of numeral characters, to be read on its own.
std::vector<std::string> han_numerals(std::string_view norm) {
    static constexpr std::u32string_view kHanNumerals = U"〇零一二三四五六七八九十百千万萬億亿兆两";
    std::vector<std::string> runs;
    std::string run;
    for (std::size_t k = 0; k < norm.size();) {
        const std::size_t at = k;
        if (kHanNumerals.find(unicode::next(norm, k)) != std::u32string_view::npos) {
            run.append(norm, at, k - at);
        } else if (!run.empty()) {
            runs.push_back(std::move(run));
            run.clear();
        }
    }
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

// What words the rules cannot read may say, from `from` to `to`: one such
// word alone, or one number over several words with a multiplier ("dvou
// set", "двох тисяч", "двохсот пʼятдесяти"), which no part of says alone.
struct UnreadPhrase {
    std::size_t from = 0, to = 0;
    std::vector<double> values;
    bool whole = false;  // one number over its words
};

std::vector<UnreadPhrase> unread_phrases(const Speller& sp, const std::vector<std::string_view>& words,
                                         std::unordered_map<std::string, bool>& seen) {
    // Each word as part of a number: its values, whether it multiplies what
    // stands before it, whether it holds a multiplier, whether the rules could not read it.
    struct Reading {
        std::vector<double> values;
        bool multiplies = false;
        bool scaled = false;
        bool unread = false;
    };
    auto reading_of = [&](std::string_view w) -> std::optional<Reading> {
        if (w.find_first_of("0123456789") != std::string_view::npos) return std::nullopt;
        if (auto m = sp.multipliers.find(std::string(w)); m != sp.multipliers.end()) return Reading{{m->second}, true, true, false};
        // A word made of number words that the rules do not read whole ("ötöt") is read below.
        if (number_word_of(sp, w, seen)) {
            if (auto v = parse_all(sp, std::vector<std::string_view>{w}, 0, 1)) {
                const bool power = *v >= 100 && std::fabs(std::log10(*v) - std::round(std::log10(*v))) < 1e-9;
                return Reading{{*v}, power, power, false};
            }
        }
        if (auto v = unread_values(sp, w); !v.empty()) return Reading{std::move(v), false, false, true};
        if (auto v = compound_values(sp, w); !v.empty()) return Reading{std::move(v), false, true, true};
        return std::nullopt;
    };
    std::vector<std::optional<Reading>> readings;
    readings.reserve(words.size());
    for (auto w : words) {
        auto r = reading_of(w);
        // After a number word, a case form of a multiplier that the rules do
        // not spell multiplies it ("třech tisících", "dvěma stům", "двох
        // тисячах"); alone it may be a plural that says many ("tisíce lidí").
        if (!r && !readings.empty() && readings.back())
            if (auto m = multiplier_case_form(sp, w)) r = Reading{{*m}, true, true, true};
        readings.push_back(std::move(r));
    }
    std::vector<UnreadPhrase> out;
    for (std::size_t i = 0; i < readings.size();) {
        std::size_t end = i;
        bool unread = false, scaled = false;
        for (; end < readings.size() && readings[end]; ++end) {
            unread = unread || readings[end]->unread;
            scaled = scaled || readings[end]->scaled;
        }
        if (end == i) {
            ++i;
            continue;
        }
        if (unread && !scaled) {
            // Words side by side without a multiplier each say their own number.
            for (std::size_t k = i; k < end; ++k)
                if (readings[k]->unread) out.push_back({k, k + 1, readings[k]->values, false});
        } else if (unread) {
            // Each way of reading the words, added up in groups that a
            // multiplier of a thousand or more closes.
            std::vector<std::pair<double, double>> ways{{0.0, 0.0}};  // (closed groups, open group)
            for (std::size_t k = i; k < end; ++k) {
                std::vector<std::pair<double, double>> next;
                for (const auto& [closed, open] : ways) {
                    for (double v : readings[k]->values) {
                        std::pair<double, double> way{closed, open + v};
                        if (readings[k]->multiplies) {
                            way = {closed, (open == 0 ? 1.0 : open) * v};
                            if (v >= 1000) way = {closed + way.second, 0.0};
                        }
                        if (std::find(next.begin(), next.end(), way) == next.end() && next.size() < 32) next.push_back(way);
                    }
                }
                ways = std::move(next);
            }
            UnreadPhrase phrase{i, end, {}, true};
            for (const auto& [closed, open] : ways) phrase.values.push_back(closed + open);
            out.push_back(std::move(phrase));
        }
        i = end;
    }
    return out;
}

}  // namespace

namespace {

const std::vector<std::pair<std::string, double>>& compact_scales(std::string_view language);

// The numbers the words say; with `parts`, also the number before a scale
// word and each group of a Chinese or Japanese numeral between its signs of
// ten thousand, which an article writes in digits beside the scale word.
std::vector<std::string> read_spelled(std::string_view text, std::string_view language, bool parts) {
    std::vector<std::string> out;
    const Speller* sp = speller(language);
    if (sp == nullptr || !sp->format) return out;
    const std::string norm = number_form(text, *sp);
    auto words = unicode::split_white_space(norm);
    std::unordered_map<std::string, bool> seen;
    std::vector<bool> is_number(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) is_number[i] = number_word_of(*sp, words[i], seen);
    // The words of one number the rules cannot read whole say no number of their own.
    for (const auto& phrase : unread_phrases(*sp, words, seen))
        if (phrase.whole)
            for (std::size_t k = phrase.from; k < phrase.to; ++k) is_number[k] = false;
    // A short word between two number words may join them ("hundred and fifty", "vingt et un").
    auto joins = [&](std::size_t i) {
        return i > 0 && i + 1 < words.size() && is_number[i - 1] && is_number[i + 1] && unicode::char_count(words[i]) <= 3;
    };
    std::size_t i = 0;
    while (i < words.size()) {
        if (!is_number[i]) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < words.size() && (is_number[end] || joins(end))) ++end;
        // The longest run of words from i that reads as one number, then on from there.
        std::size_t w = i;
        while (w < end) {
            std::size_t to = std::min(end, w + 10);  // no number is spelled in more words
            std::optional<double> v;
            for (; to > w && !v; --to) {
                if (is_number[to - 1]) v = parse_all(*sp, words, w, to);
                if (v) break;
            }
            if (!v) {
                ++w;
                continue;
            }
            out.push_back(value_text(*v));
            // "तीन लाख", "สาม แสน", "two million": the number before a scale
            // word is said too, as an article writes it beside the word ("3 लाख").
            // "삼만" and "zwanzigtausend" hold it in one word, as the language's compact numbers write the scale.
            if (parts) {
                const std::string last(words[to - 1]);
                std::vector<std::pair<std::string, double>> scales;  // (the words before the scale, its factor)
                if (to - w >= 2) {
                    std::string head;
                    for (std::size_t k = w; k + 1 < to; ++k) head += (k == w ? "" : " ") + std::string(words[k]);
                    if (const auto m = sp->multipliers.find(last); m != sp->multipliers.end()) scales.emplace_back(head, m->second);
                    for (const auto& [word, factor] : compact_scales(language))
                        if (word == last) scales.emplace_back(head, factor);
                } else {
                    for (const auto& [word, factor] : compact_scales(language))
                        if (last.size() > word.size() && last.ends_with(word))
                            scales.emplace_back(last.substr(0, last.size() - word.size()), factor);
                }
                for (const auto& [head, factor] : scales) {
                    if (factor < 1000) continue;
                    const auto h = parse_all(*sp, unicode::split_white_space(head), 0, unicode::split_white_space(head).size());
                    if (h && std::fabs(*h * factor - *v) < 1e-6) {
                        out.push_back(value_text(*h));
                        break;
                    }
                }
            }
            w = to;
            while (w < end && !is_number[w]) ++w;
        }
        i = end;
    }
    for (const auto& run : han_numerals(norm)) {
        if (auto v = parse_all(*sp, std::vector<std::string_view>{run}, 0, 1)) out.push_back(value_text(*v));
        // Each group before and after ten thousand or a hundred million is
        // said as an article writes it beside the sign: "三万五千" is "3万5000".
        static constexpr std::u32string_view kGroups = U"万萬億亿兆";
        std::vector<std::string> groups{""};
        for (std::size_t k = 0; k < run.size();) {
            const std::size_t at = k;
            if (kGroups.find(unicode::next(run, k)) != std::u32string_view::npos) groups.emplace_back();
            else groups.back().append(run, at, k - at);
        }
        if (!parts || groups.size() < 2) continue;
        for (const auto& g : groups)
            if (!g.empty())
                if (auto v = parse_all(*sp, std::vector<std::string_view>{g}, 0, 1)) out.push_back(value_text(*v));
    }
    return out;
}

}  // namespace

std::vector<std::string> spelled_numbers(std::string_view text, std::string_view language) {
    return read_spelled(text, language, false);
}

std::vector<std::string> unread_numbers(std::string_view text, std::string_view language) {
    std::vector<std::string> out;
    const Speller* sp = speller(language);
    if (sp == nullptr || !sp->format) return out;
    const std::string norm = number_form(text, *sp);
    std::unordered_map<std::string, bool> seen;
    for (const auto& phrase : unread_phrases(*sp, unicode::split_white_space(norm), seen))
        for (double v : phrase.values) out.push_back(value_text(v));
    // Two numerals side by side without a place between ("二三日", two or
    // three days; not "二〇二三", a year written digit by digit) may say
    // either of them, whatever the rules read the run as.
    for (const auto& run : han_numerals(norm)) {
        std::vector<double> values;
        bool places = false;
        for (std::size_t k = 0; k < run.size();) {
            const std::size_t at = k;
            unicode::next(run, k);
            auto v = parse_all(*sp, std::vector<std::string_view>{std::string_view(run).substr(at, k - at)}, 0, 1);
            if (!v || *v == 0 || *v >= 10) places = true;
            else values.push_back(*v);
        }
        if (places || values.size() < 2) continue;
        for (double v : values) out.push_back(value_text(v));
    }
    return out;
}

namespace {

struct Scale {
    std::string_view word;
    double factor;
};
struct Fraction {
    std::string_view phrase;
    double value;
};
struct LanguageWords {
    std::string_view language;
    std::initializer_list<Scale> scales;
    // What follows a number to add a half: "two and a half", "deux et demi".
    std::initializer_list<std::string_view> halves;
    // Words that say a fraction or a number and a fraction by themselves:
    // "półtora" 1.5, "půl" 0.5, "три четверти" 0.75, "ढाई" 2.5.
    std::initializer_list<Fraction> fractions;
    // Words before a number that add a half to it: Hindi "साढ़े तीन" is 3.5.
    std::initializer_list<std::string_view> half_before;
};
const LanguageWords kLanguageWords[] = {
    {"en", {{"thousand", 1e3}, {"million", 1e6}, {"millions", 1e6}, {"billion", 1e9}, {"trillion", 1e12}},
     {"and a half"},
     {{"half", 0.5}, {"a quarter", 0.25}, {"three quarters", 0.75}}},
    {"de", {{"tausend", 1e3}, {"million", 1e6}, {"millionen", 1e6}, {"mio", 1e6}, {"milliarde", 1e9},
            {"milliarden", 1e9}, {"mrd", 1e9}},
     {"und ein halb", "und einhalb"},
     {{"anderthalb", 1.5}, {"dreiviertel", 0.75}}},
    {"fr", {{"mille", 1e3}, {"million", 1e6}, {"millions", 1e6}, {"milliard", 1e9}, {"milliards", 1e9}},
     {"et demi", "et demie"}},
    {"es", {{"mil", 1e3}, {"millón", 1e6}, {"millon", 1e6}, {"millones", 1e6}, {"millardo", 1e9}, {"millardos", 1e9}},
     {"y medio", "y media"}},
    {"it", {{"mila", 1e3}, {"mille", 1e3}, {"milione", 1e6}, {"milioni", 1e6}, {"miliardo", 1e9}, {"miliardi", 1e9}},
     {"e mezzo", "e mezza"}},
    {"pt", {{"mil", 1e3}, {"milhão", 1e6}, {"milhao", 1e6}, {"milhões", 1e6}, {"milhoes", 1e6}, {"bilhão", 1e9},
            {"bilhões", 1e9}},
     {"e meio", "e meia"}},
    {"nl", {{"duizend", 1e3}, {"miljoen", 1e6}, {"miljard", 1e9}}, {"en een half"}, {{"anderhalf", 1.5}}},
    // ICU spells no fraction but as a decimal ("jeden przecinek pięć"): the
    // words the languages say them with.
    {"pl", {}, {"i pół"},
     {{"półtora", 1.5}, {"półtorej", 1.5}, {"pół", 0.5}, {"ćwierć", 0.25}, {"trzy czwarte", 0.75}}},
    {"cs", {}, {"a půl"}, {{"půl", 0.5}, {"čtvrt", 0.25}, {"tři čtvrtě", 0.75}, {"tři čtvrtiny", 0.75}}},
    {"sk", {}, {"a pol"}, {{"pol", 0.5}, {"štvrť", 0.25}, {"tri štvrte", 0.75}}},
    {"ru", {}, {"с половиной"},
     {{"полтора", 1.5}, {"полторы", 1.5}, {"полутора", 1.5}, {"половина", 0.5}, {"четверть", 0.25},
      {"три четверти", 0.75}}},
    {"uk", {}, {"з половиною"},
     {{"півтора", 1.5}, {"півтори", 1.5}, {"половина", 0.5}, {"чверть", 0.25}, {"три чверті", 0.75}}},
    {"hi", {}, {}, {{"डेढ़", 1.5}, {"ढाई", 2.5}}, {"साढ़े"}},
};

const LanguageWords* words_of(std::string_view language) {
    const std::string primary = unicode::primary_language(language);
    for (const auto& l : kLanguageWords) {
        if (l.language == primary) return &l;
    }
    return nullptr;
}

// The value of one word: digits, an English number word, or a number word of the language.
std::optional<double> word_value(std::string_view w, std::string_view language) {
    if (w.empty()) return std::nullopt;
    if (std::all_of(w.begin(), w.end(), ascii_digit)) return std::stod(std::string(w));
    if (auto v = number_word(w)) return *v;
    for (std::string_view one : {"a", "an", "one", "un", "une", "ein", "eine", "einer", "uno", "una", "um", "uma", "een"}) {
        if (w == one) return 1.0;
    }
    const Speller* sp = speller(language);
    if (sp == nullptr || !sp->format) return std::nullopt;
    std::unordered_map<std::string, bool> seen;
    if (!number_word_of(*sp, w, seen)) return std::nullopt;
    return parse_all(*sp, std::vector<std::string_view>{w}, 0, 1);
}

}  // namespace

namespace {

// The scale words of the language's compact numbers, as ICU writes them
// short and long ("млн", "тысячи", "万", "億", "लाख", "Mio."), with their
// factors. A lone Latin letter ("K", "M") is left out: it is a unit as often.
const std::vector<std::pair<std::string, double>>& compact_scales(std::string_view language) {
    thread_local std::map<std::string, std::vector<std::pair<std::string, double>>, std::less<>> cache;
    const std::string primary = unicode::primary_language(language);
    if (auto it = cache.find(primary); it != cache.end()) return it->second;
    std::vector<std::pair<std::string, double>> out;
    const icu::Locale locale(primary.c_str());
    for (auto notation : {icu::number::Notation::compactShort(), icu::number::Notation::compactLong()}) {
        const auto formatter = icu::number::NumberFormatter::withLocale(locale).notation(notation);
        for (int power = 3; power <= 12; ++power) {
            for (double lead : {1.0, 2.0, 5.0}) {
                const double n = lead * std::pow(10.0, power);
                UErrorCode status = U_ZERO_ERROR;
                const icu::UnicodeString u = formatter.formatDouble(n, status).toString(status);
                if (U_FAILURE(status)) continue;
                std::string written;
                u.toUTF8String(written);
                const auto digits = numbers_in(written, primary);
                if (digits.size() != 1) continue;
                const double shown = std::stod(number_value(digits.front()));
                if (shown <= 0) continue;
                std::string word;
                const std::string norm = word_form(written);
                for (auto w : unicode::split_white_space(norm)) {
                    if (numbers_in(w, primary).empty()) word += (word.empty() ? "" : " ") + std::string(w);
                    else if (w.find_first_not_of("0123456789") != std::string_view::npos)
                        word += w.substr(w.find_first_not_of("0123456789"));  // "1万" is one word
                }
                if (word.empty() || word.size() == 1 || word.find(' ') != std::string::npos) continue;
                const std::pair<std::string, double> scale{word, n / shown};
                if (std::find(out.begin(), out.end(), scale) == out.end()) out.push_back(scale);
            }
        }
    }
    return cache.emplace(primary, std::move(out)).first->second;
}

}  // namespace

// A number with its scale word: "a million" is 1000000, "1.2 million"
// 1200000, "1,5 Millionen" 1500000, "5 млн" 5000000, "3万" 30000.
std::vector<std::string> scaled_numbers(std::string_view text, std::string_view language) {
    std::vector<std::string> out;
    const LanguageWords* own = words_of(language);
    const LanguageWords* english = words_of("en");
    const auto& compact = compact_scales(language);
    auto scale_of = [&](std::string_view w) -> std::optional<double> {
        for (const LanguageWords* l : {own, english}) {
            if (l == nullptr) continue;
            for (const auto& sc : l->scales) {
                if (sc.word == w) return sc.factor;
            }
        }
        for (const auto& [word, factor] : compact) {
            if (word == w) return factor;
        }
        return std::nullopt;
    };
    // A scale word written onto its number, which may stand inside a word
    // and in any digits: "3万", "价格是2万元", "２万円", "1.5万円", "2万5000円"; in a
    // script written without spaces also after one ("2 หมื่นบาท").
    const std::string digits_text = with_ascii_digits(text);
    const std::string_view t = digits_text;
    auto run_end = [&](std::size_t i) {
        while (i < t.size() && (ascii_digit(t[i]) || ((t[i] == '.' || t[i] == ',') && i + 1 < t.size() && ascii_digit(t[i + 1]))))
            ++i;
        return i;
    };
    for (std::size_t i = 0; i < t.size();) {
        if (!ascii_digit(t[i]) || (i > 0 && (ascii_digit(t[i - 1]) || t[i - 1] == '.' || t[i - 1] == ','))) {
            ++i;
            continue;
        }
        const std::size_t end = run_end(i);
        const auto read = numbers_in(t.substr(i, end - i), language);
        i = end;
        if (read.size() != 1) continue;
        const std::size_t after = [&] {
            std::size_t k = end;
            while (k < t.size()) {
                std::size_t j = k;
                if (!unicode::is_white_space(unicode::next(t, j))) break;
                k = j;
            }
            return k;
        }();
        const std::string ahead = unicode::to_lower(unicode::take_chars(t.substr(after), 12));
        const std::pair<std::string, double>* best = nullptr;
        for (const auto& scale : compact) {
            if (!ahead.starts_with(scale.first) || (best != nullptr && best->first.size() >= scale.first.size())) continue;
            std::size_t k = 0;
            if (after != end && !unicode::in_spaceless_script(unicode::next(scale.first, k))) continue;
            best = &scale;
        }
        if (best == nullptr) continue;
        const double value = std::stod(number_value(read.front())) * best->second;
        out.push_back(value_text(value));
        // The smaller part written on after the scale word: "2万5000" is 25000.
        const std::size_t rest = after + best->first.size();
        if (rest < t.size() && ascii_digit(t[rest]) && t.substr(after, best->first.size()) == best->first) {
            const auto more = numbers_in(t.substr(rest, run_end(rest) - rest), language);
            if (more.size() == 1 && std::stod(number_value(more.front())) < best->second)
                out.push_back(value_text(value + std::stod(number_value(more.front()))));
        }
    }
    // Each word with the number it holds, read from the text as written so
    // that "1.2" keeps its decimal.
    const auto words = unicode::split_white_space(text);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string next = word_form(words[i + 1]);
        const auto factor = scale_of(next);
        if (!factor) continue;
        std::optional<double> value;
        const auto digits = numbers_in(words[i], language);
        if (digits.size() == 1) value = std::stod(number_value(digits.front()));
        else if (digits.empty()) value = word_value(word_form(words[i]), language);
        if (!value) continue;
        out.push_back(value_text(*value * *factor));
    }
    return out;
}

// "two and a half", "zweieinhalb", "anderthalb", "deux heures et demie",
// "dos y medio", "due ore e mezza", "półtorej", "dvě a půl", "полтора",
// "साढ़े तीन": the number and a half, and the other fractions the language
// says in words ("три четверти"); with a scale word after it, the amount
// too ("полторы тысячи" 1500, "डेढ़ लाख" 150000).
std::vector<std::string> halves(std::string_view normalized, std::string_view language) {
    std::vector<std::string> out;
    const auto words = unicode::split_white_space(normalized);
    const std::string primary = unicode::primary_language(language);
    const Speller* sp = speller(language);
    // The scale word at `at`, as the rules write it or in a case form of it.
    auto scale_at = [&](std::size_t at) -> std::optional<double> {
        if (at >= words.size() || sp == nullptr || !sp->format) return std::nullopt;
        const auto m = sp->multipliers.find(std::string(words[at]));
        if (m != sp->multipliers.end()) return m->second >= 1000 ? std::optional<double>(m->second) : std::nullopt;
        if (auto c = multiplier_case_form(*sp, words[at]); c && *c >= 1000) return c;
        return std::nullopt;
    };
    // The phrase's words from `at` on; how many, or 0.
    auto matches = [&](std::string_view phrase, std::size_t at) -> std::size_t {
        const auto parts = unicode::split_white_space(phrase);
        if (at + parts.size() > words.size()) return 0;
        for (std::size_t k = 0; k < parts.size(); ++k)
            if (words[at + k] != parts[k]) return 0;
        return parts.size();
    };
    auto add = [&](double value, std::size_t after) {
        out.push_back(value_text(value));
        if (auto m = scale_at(after)) out.push_back(value_text(value * *m));
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (primary == "de" || primary == "nl") {
            for (std::string_view half : {"einhalb", "ënhalf", "enhalf"}) {
                if (w.size() > half.size() && w.ends_with(half)) {
                    if (auto v = word_value(w.substr(0, w.size() - half.size()), language)) add(*v + 0.5, i + 1);
                }
            }
        }
    }
    for (const LanguageWords* l : {words_of(language), words_of("en")}) {
        if (l == nullptr) continue;
        for (std::size_t i = 0; i < words.size(); ++i) {
            for (std::string_view phrase : l->halves) {
                const std::size_t n = matches(phrase, i);
                if (n == 0) continue;
                // The number stands right before the phrase or one word (its unit) before it.
                for (std::size_t back = 1; back <= 2 && back <= i; ++back) {
                    if (auto v = word_value(words[i - back], language)) {
                        add(*v + 0.5, i + n);
                        break;
                    }
                }
            }
            for (const auto& f : l->fractions)
                if (const std::size_t n = matches(f.phrase, i)) add(f.value, i + n);
            for (std::string_view before : l->half_before) {
                if (matches(before, i) == 0 || i + 1 >= words.size()) continue;
                if (auto v = word_value(words[i + 1], language)) add(*v + 0.5, i + 2);
            }
        }
        if (l == words_of("en")) break;
    }
    return out;
}

void SourceText::add_number(std::string number) {
    value_set.insert(number_value(number));
    number_set.insert(std::move(number));
}

SourceText SourceText::make(const std::vector<writing::transcript::Segment>& segments, std::string_view language) {
    SourceText s;
    s.language = language.empty() ? std::string("en") : std::string(language);
    int tens = 0;  // a tens word waiting for its unit, 0 when there is none
    std::string said;  // the segments as written, for the number words' own reader
    for (const auto& segment : segments) {
        said += segment.text;
        said += ' ';
        std::string norm = normalize(segment.text);
        if (norm.empty()) continue;
        if (!s.normalized_text.empty()) s.normalized_text += ' ';
        s.segment_starts.emplace_back(s.normalized_text.size(), segment.start_ms);
        s.normalized_text += norm;
        for (auto& n : s.numbers(segment.text)) s.add_number(std::move(n));
        // A tens word waits for its unit: "twenty five" says 25, not 20 as
        // well. After a scale word it is part of the larger number: "one
        // hundred and fifty" says 150 (read with the spelled numbers), not 50.
        bool larger = false;
        for (auto word : unicode::split_white_space(norm)) {
            auto value = number_word(word);
            const bool scale = word == "hundred" || word == "thousand" || word == "million" || word == "billion";
            if (scale || (larger && (value || word == "and"))) {
                if (tens != 0 && scale) s.add_number(std::to_string(tens));
                tens = 0;
                larger = true;
                continue;
            }
            larger = false;
            if (!value || *value >= 10 || tens == 0) {
                if (tens != 0) s.add_number(std::to_string(tens));
                tens = 0;
            }
            if (!value) continue;
            if (*value < 10 && tens != 0) {
                s.add_number(std::to_string(tens + *value));
                tens = 0;
                continue;
            }
            if (*value >= 20) tens = *value;
            else s.add_number(std::to_string(*value));
        }
        for (auto& n : scaled_numbers(segment.text, s.language)) s.add_number(std::move(n));
    }
    if (tens != 0) s.add_number(std::to_string(tens));
    // Numbers spelled out across the whole transcript, as the language writes them.
    for (auto& n : read_spelled(said, language, true)) s.add_number(std::move(n));
    for (auto& n : halves(word_form(said), s.language)) s.add_number(std::move(n));
    for (auto& n : unread_numbers(said, s.language)) s.unread_set.insert(number_value(n));
    return s;
}

SourceText SourceText::with_screen(const std::vector<std::string>& screen_texts) && {
    for (const auto& t : screen_texts) {
        for (auto& n : numbers(t)) add_number(std::move(n));
    }
    return std::move(*this);
}

bool SourceText::supports_number(const std::string& number) const {
    const std::string value = number_value(number);
    return number_set.count(number) > 0 || value_set.count(value) > 0 || unread_set.count(value) > 0;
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
        for (auto& n : source.numbers(t)) {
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

std::vector<std::string> stems(std::string_view text) {
    std::vector<std::string> out;
    const std::string norm = normalize(text);
    std::string_view rest = norm;
    while (!rest.empty()) {
        const std::size_t sp = rest.find(' ');
        const std::string_view w = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        if (unicode::char_count(w) <= 3) continue;
        if (std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) continue;
        out.emplace_back(unicode::take_chars(w, 5));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::size_t shared_stems(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = 0;
    for (const auto& s : a) n += std::binary_search(b.begin(), b.end(), s) ? 1 : 0;
    return n;
}

double coverage(std::string_view a, std::string_view b) {
    const auto mine = stems(a);
    if (mine.empty()) return 1.0;
    return static_cast<double>(shared_stems(mine, stems(b))) / static_cast<double>(mine.size());
}

}  // namespace clipwren::writing::validate
