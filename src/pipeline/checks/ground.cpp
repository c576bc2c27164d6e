// Sentences and words, sentence filters, repeats and block pruning.
#include "pipeline/checks/ground.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "pipeline/checks/ground_internal.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::checks::ground {

using writing::article::Block;

// --- sentences and words ----------------------------------------------------

namespace {

bool is_opener(char32_t c) { return c == U'"' || c == U'\'' || c == U'\u00A1' || c == U'\u00BF' || c == U'\u201C'; }
bool is_end_mark(char c) { return c == '.' || c == '!' || c == '?'; }
// Marks that close a quotation or a bracket after its sentence end: ” ’ » ›,
// the German “ ‘ « ‹ (»So.« Dann), and the straight ones.
bool is_closer(char32_t c) {
    return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'\u201D' || c == U'\u2019' || c == U'\u00BB' ||
           c == U'\u203A' || c == U'\u201C' || c == U'\u2018' || c == U'\u00AB' || c == U'\u2039';
}

// The run of characters that are not white space and ends at byte `end`.
std::string_view word_before(std::string_view text, std::size_t end) {
    std::size_t b = end;
    while (b > 0) {
        std::size_t j = b;
        if (unicode::is_white_space(unicode::prev(text, j))) break;
        b = j;
    }
    return text.substr(b, end - b);
}

// Words before a number that end no sentence there: "No. 1", "pp. 5-7",
// "ext. 5", "ca. 5 Euro", "S. 12". Before a word they may ("Is it open? No.").
constexpr std::string_view kBeforeNumber[] = {
    "No.",   "no.",  "Nos.", "nos.", "pp.",  "p.",   "ext.", "Ext.", "ca.",  "Ca.",  "approx.", "Vol.",  "vol.",
    "Ch.",   "ch.",  "Sec.", "sec.", "Art.", "art.", "Nr.",  "nr.",  "Op.",  "op.",  "Fig.",    "Figs.", "Eq.",
    "Ref.",  "Tel.", "tel.", "Apt.", "Rm.",  "Ste.", "S.",   "Abs.", "Kap.", "Bd.",  "Abb.",    "Tab.",  "Ziff.",
    "Str.",  "Jg.",  "n.",   "núm.", "pág.", "cap.", "chap.", "env.", "Nº.",  "Pos.", "str.", "č.",  "obr.",
    "tab.",  "s.",   "с.",   "стр.", "рис.", "гл.",  "табл."};

// Short forms of "and so on" made of initials, which close a sentence as
// often as not: "и т. д. Пакеты", "і т. д. Далі".
struct Closers {
    std::string_view language;
    std::initializer_list<std::string_view> pairs;
};
const Closers kListClosers[] = {
    {"ru", {"т. д.", "т. п.", "т. ч."}}, {"uk", {"т. д.", "т. п.", "т. ін."}}, {"bg", {"т. н."}},
};

bool closes_list(std::string_view before, std::string_view word, std::string_view language) {
    const std::string primary = unicode::primary_language(language);
    const std::string pair = std::string(before) + " " + std::string(word);
    for (const auto& c : kListClosers) {
        if (c.language == primary && detail::contains(c.pairs, pair)) return true;
    }
    return false;
}

// Languages that write an ordinal as a number and a full stop ("am 3.
// Oktober", "Der 2. Platz"), and, where we know them, the small words that
// stand before one.
struct Ordinals {
    std::string_view language;
    std::initializer_list<std::string_view> before;
};
const Ordinals kOrdinalLanguages[] = {
    {"de", {"der", "die", "das", "den", "dem", "des", "am", "im", "zum", "zur", "vom", "beim", "jeder", "jede",
            "jedes", "jeden", "ihr", "ihre", "sein", "seine", "ab", "bis", "seit"}},
    {"da", {"den", "det", "d."}}, {"nb", {"den", "det"}}, {"no", {"den", "det"}}, {"nn", {}}, {"fi", {}},
    {"is", {}}, {"cs", {}}, {"sk", {}}, {"sl", {}}, {"hr", {}}, {"sr", {}}, {"bs", {}}, {"pl", {}},
    {"hu", {}}, {"tr", {}}, {"et", {}}, {"lv", {}}, {"lt", {}},
};

bool small_ordinal(std::string_view w) {
    if (w.size() < 2 || w.size() > 4 || w.back() != '.') return false;
    return std::all_of(w.begin(), w.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// "II.", "XIV.": a ruler's or a century's ordinal ("Friedrich II. hatte").
bool roman_ordinal(std::string_view w) {
    if (w.size() < 2 || w.size() > 6 || w.back() != '.') return false;
    return std::all_of(w.begin(), w.end() - 1, [](char c) { return c == 'I' || c == 'V' || c == 'X'; });
}

// "am 3. Oktober", "Der 2. Platz", "den 1. Mai": an ordinal of the language
// that the next word belongs to.
bool ordinal_binds(std::string_view word, std::string_view before, std::string_view next, std::string_view language) {
    const bool roman = roman_ordinal(word);
    if (!small_ordinal(word) && !roman) return false;
    const std::string primary = unicode::primary_language(language);
    for (const auto& o : kOrdinalLanguages) {
        if (o.language != primary) continue;
        // A small letter goes on the sentence: "im 97. level", "1. die Natur", "Friedrich II. hätte".
        std::size_t k = 0;
        if (!next.empty() && unicode::is_lower(unicode::next(next, k))) return true;
        if (roman) return false;
        if (unicode::is_month_name(trim_alnum(next), primary)) return true;
        return detail::contains(o.before, unicode::to_lower(trim_alnum(before)));
    }
    return false;
}

// Small words that open sentences: a capital before one of them is a
// sentence's last word ("Plan A. Then"), not an initial.
constexpr std::string_view kOpeners[] = {
    "the", "then", "this", "that", "these", "those", "there", "it", "its", "we", "you", "he", "she", "they",
    "a", "an", "and", "but", "or", "so", "if", "in", "on", "at", "for", "to", "of", "with", "my", "our", "your",
    "his", "her", "their", "now", "next", "after", "before", "when", "while", "also", "once", "all", "each",
    "every", "some", "no", "yes", "not", "here", "what", "how", "why", "where", "which", "who", "as", "by",
    "from", "one", "both", "many", "most", "other", "der", "die", "das", "dann", "es", "er", "sie", "wir", "ich",
    "ein", "eine", "und", "aber", "im", "mit", "le", "la", "les", "il", "elle", "nous", "el", "los", "las"};

bool is_letter_initial(std::string_view w) {
    // One letter and a full stop: "F.", "z.".
    if (w.size() < 2 || w.back() != '.') return false;
    std::size_t i = 0;
    char32_t c = unicode::next(w, i);
    return i == w.size() - 1 && unicode::is_alpha(c);
}

// The run of characters that is not white space and starts at byte `b`.
std::string_view word_after(std::string_view text, std::size_t b) {
    std::size_t e = b;
    while (e < text.size()) {
        std::size_t j = e;
        if (unicode::is_white_space(unicode::next(text, j))) break;
        e = j;
    }
    return text.substr(b, e - b);
}

// The word before the one that ends at byte `end` (`word` long); empty when none.
std::string_view word_before_word(std::string_view text, std::size_t end, std::size_t word) {
    std::size_t b = end - word;
    while (b > 0) {
        std::size_t j = b;
        if (!unicode::is_white_space(unicode::prev(text, j))) break;
        b = j;
    }
    return word_before(text, b);
}

bool capital_first(std::string_view w) {
    std::size_t i = 0;
    return !w.empty() && unicode::is_upper(unicode::next(w, i));
}

// A name-like word: a capital, then a small letter ("Kennedy", not "USB" or "I").
bool name_like(std::string_view w) {
    std::size_t i = 0;
    if (w.empty() || !unicode::is_upper(unicode::next(w, i)) || i >= w.size()) return false;
    return unicode::is_lower(unicode::next(w, i));
}

// Initials: one letter and a full stop between a name and a name ("John F.
// Kennedy", "J. R. R. Tolkien"), or after another one-letter abbreviation
// ("z. B.", "d. h.").
bool initial_binds(std::string_view word, std::string_view before, std::string_view next, std::string_view language) {
    if (!is_letter_initial(word)) return false;
    std::size_t i = 0;
    const char32_t letter = unicode::next(word, i);
    if (unicode::is_lower(letter)) {
        // A unit after a number ends its sentence: "It weighs 200 g. It is light."
        std::size_t k = 0;
        if (!before.empty() && unicode::is_numeric(unicode::next(before, k))) return false;
        // "z. B.", "d. h.", "u. a.", "p. ej.", "p. ex.": a small letter that
        // opens or goes on a short form of the language.
        return is_letter_initial(before) || is_letter_initial(next) || unicode::is_abbreviation(next, language) ||
               unicode::is_abbreviation(word, language);
    }
    if (is_letter_initial(before)) return true;
    if (!unicode::is_upper(letter)) return false;
    // "сказал А. В. Иванов": a run of initials goes with the name after it.
    std::size_t n = 0;
    if (is_letter_initial(next) && unicode::is_upper(unicode::next(next, n))) return true;
    const bool next_name = name_like(next) && !detail::contains(kOpeners, unicode::to_lower(trim_alnum(next)));
    if (!next_name) return false;
    if (before.empty()) return false;
    // "-- T. Pratchett": after a dash or a bracket, no sentence ended.
    bool has_word = false;
    for (std::size_t i = 0; i < before.size() && !has_word;) has_word = unicode::is_alnum(unicode::next(before, i));
    if (!has_word) return true;
    return capital_first(before) && !is_end_mark(before.back());
}

// Short forms that close a name rather than open one ("Acme Co.", "Martin
// Luther King Jr."), and dotted ones ("the U.S.", "an I.V."): before a word
// that opens sentences they end theirs. "e.g." and "i.e." lead into what follows.
bool closes_name(std::string_view word, std::string_view next, std::string_view language) {
    static constexpr std::string_view kAfterNames[] = {"Co.", "Jr.", "Sr.", "Ltd.", "Inc.", "Corp.", "Bros."};
    static constexpr std::string_view kLeadIns[] = {"e.g.", "i.e.", "E.g.", "I.e."};
    if (unicode::primary_language(language) != "en") return false;
    const bool dotted = word.find('.') + 1 < word.size() && !detail::contains(kLeadIns, word);
    if (!dotted && !detail::contains(kAfterNames, word)) return false;
    return detail::contains(kOpeners, unicode::to_lower(trim_alnum(next)));
}

// Where the word before byte `start` ends, past the white space between.
std::size_t end_of_word_before(std::string_view text, std::size_t start) {
    while (start > 0) {
        std::size_t j = start;
        if (!unicode::is_white_space(unicode::prev(text, j))) break;
        start = j;
    }
    return start;
}

bool digit_first(std::string_view w) {
    std::size_t k = 0;
    return !w.empty() && unicode::is_numeric(unicode::next(w, k));
}

// "15 de mar. 2023", "el 3 de ago. 2021", "12. Okt. 2022": a month's short
// form between a day and a year, as the language names its months.
bool month_in_date(std::string_view text, std::size_t word_start, std::string_view word, std::string_view before,
                   std::string_view language) {
    if (word.size() < 3 || !unicode::is_month_name(word.substr(0, word.size() - 1), language)) return false;
    if (digit_first(before)) return true;
    const std::size_t before_end = end_of_word_before(text, word_start);
    return !before.empty() && digit_first(word_before_word(text, before_end, before.size()));
}

// A short form in small letters written straight after an opening bracket
// that closes after the next word: "(esim. Apache)", "(pl. Jegyzettömb)",
// "(ex. Vim)", "(p. ex. Vim)". A sentence in brackets opens with a capital.
bool short_form_in_brackets(std::string_view text, std::size_t word_end, std::string_view word, std::size_t next_at) {
    auto short_form = [](std::string_view w) {
        if (w.size() < 2 || w.back() != '.') return false;
        std::size_t letters = 0;
        for (std::size_t i = 0; i + 1 < w.size();) {
            const char32_t c = unicode::next(w, i);
            if (!unicode::is_lower(c) || ++letters > 6) return false;
        }
        return true;
    };
    std::size_t end = word_end;
    for (int back = 0; back < 2 && !word.empty(); ++back) {
        const bool opened = word.front() == '(' || word.front() == '[';
        if (!short_form(opened ? word.substr(1) : word)) return false;
        if (opened) {
            const std::size_t close = text.find_first_of(")]", next_at);
            if (close == std::string_view::npos) return false;
            for (std::size_t i = next_at; i < close; ++i)
                if (is_end_mark(text[i]) && i + 1 < text.size() && unicode::is_white_space(static_cast<unsigned char>(text[i + 1])))
                    return false;
            return true;
        }
        const std::size_t start = end - word.size();
        end = end_of_word_before(text, start);
        word = word_before(text, end);
    }
    return false;
}

// "fra U.S.A. Hvad koster den?": a dotted short form in capitals, before a
// capital that opens a question, ends its sentence.
bool capitals_before_question(std::string_view word, std::string_view next, std::string_view text, std::size_t next_at) {
    if (word.size() < 4 || !capital_first(next)) return false;
    std::size_t parts = 0;
    for (std::size_t i = 0; i < word.size();) {
        const char32_t c = unicode::next(word, i);
        if (c == U'.') continue;
        if (!unicode::is_upper(c) || i >= word.size() || word[i] != '.') return false;
        ++parts;
    }
    if (parts < 2) return false;
    for (std::size_t i = next_at; i < text.size(); ++i) {
        if (!is_end_mark(text[i])) continue;
        if (i + 1 < text.size() && !unicode::is_white_space(static_cast<unsigned char>(text[i + 1]))) continue;
        return text[i] == '?';
    }
    return false;
}

// An abbreviation that the next word belongs to: "Mr. Smith", "the U.S.
// Government", "e.g. The app", "No. 1", "John F. Kennedy". A clock time ends
// a sentence as often as not. `mark_end` is just past the full stop,
// `next_at` where the next word starts.
bool binds_to_next(std::string_view text, std::size_t mark_end, std::size_t next_at, std::string_view language) {
    const std::string_view whole = word_before(text, mark_end);
    std::string_view word = whole;
    // Written onto Chinese or Japanese, a word starts after their last full-width character ("她说：“No. 5").
    for (std::size_t i = 0; i < word.size();) {
        std::size_t j = i;
        if (unicode::is_wide(unicode::next(word, j))) word.remove_prefix(j), j = 0;
        i = j;
    }
    while (!word.empty()) {
        if (std::string_view("([{\"'").find(word.front()) != std::string_view::npos) word.remove_prefix(1);
        else if (word.starts_with("\u201C") || word.starts_with("\u2018")) word.remove_prefix(3);
        else break;
    }
    static constexpr std::string_view kTimes[] = {"a.m.", "p.m.", "A.M.", "P.M."};
    for (auto t : kTimes) {
        if (word == t) return false;
    }
    if (word.empty() || word.back() != '.') return false;
    const std::string_view next = word_after(text, next_at);
    std::size_t k = 0;
    const bool number_next = !next.empty() && unicode::is_numeric(unicode::next(next, k));
    if (number_next && detail::contains(kBeforeNumber, word)) return true;
    const std::string_view before = word_before_word(text, mark_end, whole.size());
    if (number_next && month_in_date(text, mark_end - whole.size(), word, before, language)) return true;
    if (short_form_in_brackets(text, mark_end, whole, next_at)) return true;
    if (capitals_before_question(word, next, text, next_at)) return false;
    if (ordinal_binds(word, before, next, language)) return true;
    if (closes_list(before, word, language)) return false;
    if (initial_binds(word, before, next, language)) return true;
    if (closes_name(word, next, language)) return false;
    // A unit of one small letter after a number ends its sentence: "5 м. Далі".
    std::size_t k0 = 0, k1 = 0;
    if (is_letter_initial(word) && unicode::is_lower(unicode::next(word, k0)) && !before.empty() &&
        unicode::is_numeric(unicode::next(before, k1)))
        return false;
    return unicode::is_abbreviation(word, language);
}

// Past the white space that starts at byte `i`.
std::size_t skip_white_space(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        std::size_t j = i;
        if (!unicode::is_white_space(unicode::next(text, j))) break;
        i = j;
    }
    return i;
}

// The brackets and quotation marks of Chinese and Japanese text, and the
// round ones it also uses.
struct Pair {
    char32_t open, close;
};
constexpr Pair kBrackets[] = {{U'(', U')'},           {U'\uFF08', U'\uFF09'}, {U'\u300A', U'\u300B'}, {U'\u3008', U'\u3009'},
                              {U'\u3010', U'\u3011'}, {U'\u300C', U'\u300D'}, {U'\u300E', U'\u300F'}, {U'\u201C', U'\u201D'}};

bool closes_bracket(char32_t c) {
    return std::any_of(std::begin(kBrackets), std::end(kBrackets), [&](const Pair& p) { return p.close == c; });
}

bool opens_bracket(char32_t c) {
    return c == U'\u2018' || std::any_of(std::begin(kBrackets), std::end(kBrackets), [&](const Pair& p) { return p.open == c; });
}

struct Open {
    std::size_t at;  // where the opening mark starts
    Pair pair;
};

// The brackets still open at byte `at`, the innermost first. A paragraph is
// looked at no further than a few thousand bytes either way, and a bracket
// counts only once it is closed after `at` (a lone "(" opens nothing).
std::vector<Open> open_brackets(std::string_view text, std::size_t at) {
    constexpr std::size_t kReach = 4000;
    std::vector<Open> out;
    std::vector<char32_t> closed;
    for (std::size_t i = at; i > 0 && at - i < kReach;) {
        const char32_t c = unicode::prev(text, i);
        for (const auto& p : kBrackets) {
            if (c == p.close) closed.push_back(p.open);
            if (c != p.open) continue;
            if (!closed.empty() && closed.back() == c) closed.pop_back();
            else if (closed.empty()) out.push_back({i, p});
        }
    }
    std::erase_if(out, [&](const Open& o) {
        int depth = 0;
        for (std::size_t i = at; i < text.size() && i - at < kReach;) {
            const char32_t c = unicode::next(text, i);
            if (c == o.pair.open) ++depth;
            if (c == o.pair.close && depth-- == 0) return false;
        }
        return true;
    });
    return out;
}

// Whether a full-width end mark ("。", "！", "？") that starts at byte `mark`,
// with the closing marks after it up to `end`, ends its sentence. Inside a
// title (《摔跤吧！爸爸》) it never does; inside round brackets opened within
// the sentence it ends only what they hold ("彼は(本当に来るの？)と聞いた");
// before a closing corner quotation mark it ends the sentence only when a
// colon introduced the quotation ("他说：「今天先这样。」然后离开"), not when the
// words after it go on about it ("「今日はここまで。」彼は言った").
bool wide_mark_cuts(std::string_view text, std::size_t mark, std::size_t end) {
    const auto open = open_brackets(text, mark);
    // The mark before `at`, past white space and closing marks; 0 at the start.
    auto before = [&](std::size_t at) -> char32_t {
        while (at > 0) {
            std::size_t j = at;
            const char32_t c = unicode::prev(text, j);
            if (!unicode::is_white_space(c)) return c;
            at = j;
        }
        return 0;
    };
    auto opens_sentence = [&](std::size_t at) {
        while (at > 0) {
            std::size_t j = at;
            const char32_t c = unicode::prev(text, j);
            if (!unicode::is_white_space(c) && !is_closer(c) && !closes_bracket(c)) return unicode::is_sentence_terminal(c);
            at = j;
        }
        return true;
    };
    for (const auto& o : open) {
        if (o.pair.open == U'\u300A' || o.pair.open == U'\u3008') return false;
        if (o.pair.open != U'(' && o.pair.open != U'\uFF08' && o.pair.open != U'\u3010') continue;
        // Brackets that open the sentence hold a sentence of their own.
        if (!opens_sentence(o.at)) return false;
    }
    std::size_t after_mark = mark;
    unicode::next(text, after_mark);
    bool corner = false;
    for (std::size_t i = after_mark; i < end;) {
        const char32_t c = unicode::next(text, i);
        corner = corner || c == U'\u300D' || c == U'\u300F';
    }
    if (!corner) return true;
    if (open.empty() || (open.front().pair.open != U'\u300C' && open.front().pair.open != U'\u300E')) return false;
    const char32_t b = before(open.front().at);
    return b == U':' || b == U'\uFF1A';
}

// Where the end mark before the closing marks that end at byte `p` starts.
std::size_t mark_before_closers(std::string_view text, std::size_t p) {
    std::size_t m = p;
    while (m > 0) {
        std::size_t j = m;
        const char32_t c = unicode::prev(text, j);
        if (!is_closer(c) && !closes_bracket(c)) break;
        m = j;
    }
    if (m > 0) unicode::prev(text, m);
    return m;
}

// A full-width end mark before byte `p` (ICU's sentence start): where the
// sentence after it starts, before the opening marks that ICU counts as
// closing ones ("。（字典", "。“测试”"), and where the mark starts.
struct WideEnd {
    std::size_t cut = std::string_view::npos, mark = 0;
};
WideEnd wide_end_before(std::string_view text, std::size_t p) {
    std::size_t cut = p;
    while (cut > 0) {
        std::size_t j = cut;
        if (!opens_bracket(unicode::prev(text, j))) break;
        cut = j;
    }
    const std::size_t m = mark_before_closers(text, cut);
    std::size_t k = m;
    const char32_t mark = m < cut ? unicode::next(text, k) : 0;
    if (!unicode::is_wide(mark) || !unicode::is_sentence_terminal(mark)) return {};
    return {cut, m};
}

bool hangul(char32_t c) {
    return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F);
}

// A full stop at byte `dot` written straight onto what follows, that ends its
// sentence: onto an opening bracket after Korean ("엽니다.(확인)을"), onto
// Chinese or Japanese ("路由器.它很快", "apt update.然后"); not after a short
// form of the language or of English ("U.S.标准", "A.I.模块", "Mr.王").
bool written_onto_next(std::string_view text, std::size_t dot, std::string_view language) {
    std::size_t b = dot, a = dot + 1;
    if (dot == 0 || a >= text.size()) return false;
    const char32_t before = unicode::prev(text, b);
    const char32_t after = unicode::next(text, a);
    if (!unicode::is_alpha(before)) return false;
    // A straight quotation mark there closes as often as it opens ("좋다."라고).
    const bool korean = hangul(before) && (opens_bracket(after) || after == U'[');
    const bool wide = unicode::is_wide(after) && unicode::is_alpha(after);
    if (!korean && !wide) return false;
    return !binds_to_next(text, dot + 1, dot + 1, language) && !binds_to_next(text, dot + 1, dot + 1, "en");
}

}  // namespace

bool ends_no_sentence(std::string_view text, std::size_t mark_end, std::size_t next_at, std::string_view language) {
    const WideEnd wide = wide_end_before(text, mark_end);
    if (wide.cut != std::string_view::npos) return !wide_mark_cuts(text, wide.mark, wide.cut);
    return binds_to_next(text, mark_end, next_at, language);
}

// ICU's sentence boundaries for the text's language decide, kept only after
// ". ! ?" and white space and before anything but a small letter (so a
// closing quotation mark, a bare line break or "U.S. law" never cuts); and,
// as before, a sentence end followed by a number or an opening quotation
// mark cuts too, unless an abbreviation ends there ("Fig. 3", "No. 1").
std::vector<std::string> split_sentences(std::string_view text, std::string_view language) {
    std::vector<std::size_t> cuts;  // byte offsets just past a sentence's end mark
    auto consider = [&](std::size_t mark_end, std::size_t next_at, bool icu) {
        if (next_at >= text.size()) return;
        std::size_t k = next_at;
        char32_t next = unicode::next(text, k);
        if (icu ? unicode::is_lower(next) : !(unicode::is_numeric(next) || is_opener(next))) return;
        if (binds_to_next(text, mark_end, next_at, language)) return;
        cuts.push_back(mark_end);
    };
    const bool greek = unicode::primary_language(language) == "el";
    for (std::size_t b : unicode::sentence_breaks(text, language)) {
        if (b >= text.size()) break;
        std::size_t p = b;
        while (p > 0) {
            std::size_t j = p;
            if (!unicode::is_white_space(unicode::prev(text, j))) break;
            p = j;
        }
        if (p == 0) continue;
        // A sentence that ends inside its quotation marks or brackets is cut
        // after them: "It works." Then, „Es geht.“ Dann, «Funciona.» Luego.
        std::size_t q = p;
        bool closed = false;
        while (q > 0) {
            std::size_t j = q;
            const char32_t ch = unicode::prev(text, j);
            if (is_closer(ch)) closed = true;
            else if (!(closed && unicode::is_white_space(ch))) break;  // « Ça marche. »
            q = j;
        }
        if (q == 0) continue;
        // The other scripts' own end marks ("。", "！", "।", "؟", the Greek
        // question mark) end a sentence where ICU says, with or without a
        // space after them; a full-width one as its brackets allow.
        if (const WideEnd wide = wide_end_before(text, p); wide.cut != std::string_view::npos) {
            if (wide_mark_cuts(text, wide.mark, wide.cut)) cuts.push_back(wide.cut);
            continue;
        }
        std::size_t m = q;
        const char32_t mark = unicode::prev(text, m);
        const bool question = greek && (mark == U';' || mark == U'\u037E');
        if (question || (mark >= 0x80 && unicode::is_sentence_terminal(mark))) {
            cuts.push_back(p);
            continue;
        }
        if (p == b || !is_end_mark(text[q - 1])) continue;
        std::size_t next_at = skip_white_space(text, b);
        // French sets its closing guillemet off by a space: « Ça marche. » Puis.
        std::size_t c = next_at;
        while (c < text.size()) {
            std::size_t j = c;
            const char32_t ch = unicode::next(text, j);
            if (ch != U'\u00BB' && ch != U'\u203A') break;
            c = j;
        }
        // Written onto the next word it opens a quotation: »So geht es.«
        if (c != next_at) {
            const std::size_t after = skip_white_space(text, c);
            if (after != c || c >= text.size()) {
                p = c;
                next_at = after;
            }
        }
        consider(p, next_at, true);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_end_mark(text[i]) || i + 1 >= text.size()) continue;
        std::size_t after = skip_white_space(text, i + 1);
        if (after == i + 1) {
            if (text[i] == '.' && written_onto_next(text, i, language)) cuts.push_back(i + 1);
            continue;
        }
        consider(i + 1, after, false);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t c : cuts) {
        auto piece = unicode::trim(text.substr(start, c - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = c;
    }
    auto rest = unicode::trim(text.substr(start));
    if (!rest.empty()) out.emplace_back(rest);
    return out;
}

void append_sentence(std::string& out, std::string_view sentence) {
    if (!out.empty()) {
        std::size_t end = out.size();
        if (!unicode::is_wide(unicode::prev(out, end))) out += ' ';
    }
    out += sentence;
}

std::string join_sentences(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) append_sentence(out, s);
    return out;
}

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    detail::for_each_word(text, unicode::is_alnum, [&](std::size_t b, std::size_t e) { out.emplace_back(text.substr(b, e - b)); });
    return out;
}

std::size_t word_count(std::string_view text) {
    std::size_t n = 0;
    std::string low = unicode::to_lower(text);
    detail::for_each_word(low, unicode::is_alnum, [&](std::size_t, std::size_t) { ++n; });
    return n;
}

Trigrams trigrams(std::string_view text) {
    Trigrams out;
    auto words = tokens(unicode::to_lower(text));
    for (std::size_t i = 0; i + 2 < words.size(); ++i) out.insert(words[i] + " " + words[i + 1] + " " + words[i + 2]);
    return out;
}

namespace {

std::size_t intersection(const Trigrams& a, const Trigrams& b) {
    const Trigrams& small = a.size() <= b.size() ? a : b;
    const Trigrams& large = a.size() <= b.size() ? b : a;
    std::size_t n = 0;
    for (const auto& t : small) n += large.count(t);
    return n;
}

}  // namespace

double containment(const Trigrams& a, const Trigrams& b) {
    if (a.empty()) return 0.0;
    return static_cast<double>(intersection(a, b)) / static_cast<double>(a.size());
}

double overlap(const Trigrams& a, const Trigrams& b) {
    if (a.empty() || b.empty()) return 0.0;
    return static_cast<double>(intersection(a, b)) / static_cast<double>(std::min(a.size(), b.size()));
}

std::vector<std::string> quoted_spans(std::string_view text) {
    std::vector<std::string> out;
    bool inside = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t c = unicode::next(text, i);
        if (c != U'"' && c != U'\u201C' && c != U'\u201D') continue;
        if (inside) out.emplace_back(text.substr(start, at - start));
        else start = i;
        inside = !inside;
    }
    return out;
}

bool starts_with_pronoun(std::string_view text) { return starts_with_pronoun(text, "en"); }

namespace {

bool ends_sentence(std::string_view w) { return !w.empty() && (w.back() == '.' || w.back() == '!' || w.back() == '?'); }

// The C preprocessor's and C#'s directives: code, not tags.
constexpr std::string_view kDirectives[] = {"include", "define", "undef", "ifdef", "ifndef", "if", "elif", "else",
                                            "endif", "pragma", "error", "warning", "line", "import", "region",
                                            "endregion", "nullable"};

// "#Productivity", "#AI!": a tag as a model sets it after its text, its
// letters and digits alone. A colour ("#ffffff"), a directive ("#include"),
// a channel written with other marks ("#debian-boot", "#i18n)") or a tag the
// video itself shows is no such tag.
bool model_hashtag(std::string_view w, std::string_view own) {
    if (w.size() < 2 || w[0] != '#') return false;
    std::string_view body = w.substr(1);
    if (ends_sentence(body)) body.remove_suffix(1);
    std::size_t i = 0;
    if (body.empty() || !unicode::is_alpha(unicode::next(body, i))) return false;
    for (std::size_t k = 0; k < body.size();) {
        const char32_t c = unicode::next(body, k);
        if (!unicode::is_alnum(c) && c != U'_') return false;
    }
    const std::string low = unicode::to_lower(body);
    if (detail::contains(kDirectives, low)) return false;
    const bool hex = std::all_of(low.begin(), low.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (hex && (low.size() == 3 || low.size() == 4 || low.size() == 6 || low.size() == 8)) return false;
    return own.empty() || unicode::to_lower(own).find("#" + low) == std::string::npos;
}

}  // namespace

std::string clean_text(std::string_view text, std::string_view own) {
    std::string s = text::remove_all(text::remove_all(text, "**"), "__");
    std::vector<std::string_view> words = unicode::split_white_space(s);
    // The tags a model adds stand as a run at the end: two or more, or one
    // after the last sentence's end. Every other "#" word is the text's own.
    std::size_t run = words.size();
    while (run > 0 && model_hashtag(words[run - 1], own)) --run;
    const std::size_t tags = words.size() - run;
    auto closes = [](std::string_view w) {
        std::size_t at = w.size();
        const char32_t c = w.empty() ? 0 : unicode::prev(w, at);
        return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
    };
    const bool after_end = run == 0 || closes(words[run - 1]);
    const std::size_t keep = tags >= 2 || (tags == 1 && after_end) ? run : words.size();
    // The text up to its last kept word, its spacing as written (a French
    // no-break space stays), a removed tag's end mark carried over.
    std::string joined;
    if (keep > 0) {
        const auto end = static_cast<std::size_t>(words[keep - 1].data() + words[keep - 1].size() - s.data());
        joined = unicode::tidy_white_space(std::string_view(s).substr(0, end));
        if (keep < words.size() && ends_sentence(words.back()) && !ends_sentence(joined)) joined += words.back().back();
    }
    // Leading "#" marks go when they mark a heading (white space or nothing
    // after them), so "#1 pick" keeps its number sign.
    std::size_t hashes = joined.find_first_not_of('#');
    if (hashes == std::string::npos) hashes = joined.size();
    else if (joined[hashes] != ' ') hashes = 0;
    std::string_view rest = unicode::trim(std::string_view(joined).substr(hashes));
    unicode::Folded low = unicode::fold(rest);
    for (std::string_view label : {"conclusion", "introduction", "intro", "summary"}) {
        std::string_view l = low.text;
        if (!l.starts_with(label)) continue;
        std::string_view after = l.substr(label.size());
        std::size_t i = 0;
        const bool spaced = !after.empty() && unicode::is_white_space(unicode::next(after, i)) && after.substr(i).starts_with("-");
        if (!after.starts_with(":") && !spaced) continue;
        std::string_view cut = rest.substr(low.origin(label.size()));
        // Past the spaces (a no-break one too), dashes and colons after the label.
        std::size_t k = 0;
        for (std::size_t j = 0; k < cut.size(); k = j) {
            const char32_t c = unicode::next(cut, j);
            if (c != U'-' && c != U':' && !unicode::is_white_space(c)) break;
        }
        return std::string(cut.substr(k));
    }
    return std::string(rest);
}

// --- sentence filters -------------------------------------------------------

const std::array<std::string_view, 53> LEAK_PHRASES = {
    "the screen shows", "the screen displays", "the screenshot displays", "the image displays",
    "the screen recording shows", "the screen recording illustrates", "the screen recording demonstrates",
    "the screen recording displays", "the recording shows", "the frame shows", "the frame displays",
    "the frame depicts", "this frame", "the screenshot shows", "the image shows", "as you can see", "as you see",
    "in the video", "in this video", "as you may remember", "as mentioned above", "as mentioned earlier",
    "as we saw", "the link in the description", "link in the description", "the speaker", "the presenter",
    "the reviewer", "you saw", "as shown in the video", "as discussed in the video", "watch the video",
    "the transcript", "in this section", "this section shows", "this section demonstrates", "this section covers",
    "this section explains", "this section describes", "the section shows", "the section demonstrates",
    "the section covers", "the section explains", "the section describes", "in this article", "in this guide",
    "in this post", "this article shows", "this article covers", "you'll see", "you will see", "you'll find",
    "you will find below"};

const std::array<std::string_view, 18> CLICHE_PHRASES = {
    "valuable asset", "valuable resource", "lasting impression", "professional edge", "stand out in the market",
    "stands out in the market", "stand out in a crowded", "competitive landscape", "ever-evolving",
    "harness the power", "to the next level", "cutting-edge", "state-of-the-art", "must-have", "game-changer",
    "game changer", "in today's fast-paced", "fast-paced world"};

const std::array<std::string_view, 5> SUMMARY_OPENERS = {"in summary", "in conclusion", "to sum up", "to summarize",
                                                         "to summarise"};

const std::array<std::string_view, 9> BANNED_PHRASES = {"game-changer", "game changer", "unlock",   "dive into",
                                                        "delve",        "tapestry",     "in today's", "nowadays",
                                                        "in this article"};

const std::array<std::string_view, 3> PRESENTER_PHRASES = {"the presenter", "the reviewer", "the speaker"};

const std::array<std::string_view, 8> QUOTE_REFERENCES = {"this quote",   "the quote",  "the following quote",
                                                          "quote above",  "quote below", "these quotes",
                                                          "the quoted",   "this statement by"};

namespace {

constexpr std::array<std::string_view, 6> kMetaPrefixes = {"alt text:", "alt:", "caption:", "figure:", "image:",
                                                           "screenshot:"};

// Two sentences that stood side by side keep what stood between them: one
// space for any white space, nothing where there was none ("。"); where one
// went between them, `append_sentence` decides.
template <class Drop>
std::string filter_sentences(std::string_view text, std::string_view language, Drop&& drop) {
    std::string out;
    std::size_t from = 0, last_end = std::string_view::npos;
    for (const auto& s : split_sentences(text, language)) {
        std::size_t at = text.find(s, from);
        if (at == std::string_view::npos) at = from;
        from = std::min(text.size(), at + s.size());
        if (drop(s)) {
            last_end = std::string_view::npos;
            continue;
        }
        if (last_end == std::string_view::npos || out.empty()) append_sentence(out, s);
        else out += (at > last_end ? " " : "") + s;
        last_end = from;
    }
    return out;
}

// Words that say what a numbered figure shows, in the languages a label
// "Figure 2" is written in: "Figure 2 shows the flow." is about the article's
// figure, "Figure 8 is a knot every climber knows." about a knot.
constexpr std::string_view kFigureVerbs[] = {
    "shows", "show", "illustrates", "displays", "depicts", "presents", "compares", "lists", "gives", "summarizes",
    "summarises", "below", "above", "montre", "présente", "illustre", "représente", "muestra", "presenta", "ilustra",
    "mostra", "illustra", "zeigt", "veranschaulicht"};

bool has_meta_prefix(std::string_view low) {
    for (auto p : kMetaPrefixes) {
        if (low.starts_with(p)) return true;
    }
    for (std::string_view label : {"figure ", "figura ", "abbildung ", "fig. "}) {
        if (!low.starts_with(label)) continue;
        std::size_t k = label.size();
        const std::size_t digits = k;
        while (k < low.size() && unicode::is_ascii_digit(static_cast<unsigned char>(low[k]))) ++k;
        if (k == digits) return false;
        // A label alone, or one set off by a mark: "Figure 2: the flow", "Figure 2 - the flow".
        if (k == low.size() || std::string_view(":.-)\u2013\u2014").find(low[k]) != std::string_view::npos) return true;
        if (low[k] != ' ') return false;
        while (k < low.size() && low[k] == ' ') ++k;
        if (k < low.size() && (low[k] == '-' || low[k] == ':')) return true;
        std::size_t e = k;
        while (e < low.size() && low[e] != ' ' && low[e] != ',' && low[e] != '.') ++e;
        return detail::contains(kFigureVerbs, low.substr(k, e - k));
    }
    return false;
}

// The phrase's words past a leading article ("the speaker" gives "speaker").
std::string_view phrase_core(std::string_view phrase) {
    for (std::string_view article : {"the ", "a ", "an ", "this ", "your "}) {
        if (phrase.starts_with(article)) return phrase.substr(article.size());
    }
    return phrase;
}

// Whether the phrase is part of the product's name or the focus keyword:
// "the speaker" in a review of a "Bluetooth speaker", "unlock" when the
// keyword is "face unlock".
bool own_words(std::string_view phrase, const Subject& subject) {
    const std::string_view core = phrase_core(phrase);
    if (core.empty()) return false;
    for (const std::string* own : {&subject.product_name, &subject.focus_keyword}) {
        if (own->empty()) continue;
        const std::string low = unicode::to_lower(*own);
        for (std::size_t q = low.find(core); q != std::string::npos; q = low.find(core, q + 1)) {
            if (detail::whole_word_at(low, q, q + core.size())) return true;
        }
    }
    return false;
}

// What a person in a video does: "the speaker" before one of these is the
// person, before anything else it may be the product's own speaker ("The
// speaker gets loud enough for a room").
constexpr std::string_view kPersonVerbs[] = {
    "says", "said", "explains", "explained", "mentions", "mentioned", "notes", "noted", "recommends",
    "recommended", "shows", "showed", "demonstrates", "demonstrated", "points", "pointed", "describes",
    "described", "thinks", "thought", "believes", "argues", "claims", "claimed", "suggests", "suggested", "adds",
    "added", "walks", "tells", "told", "talks", "talked", "highlights", "introduces", "concludes", "admits",
    "warns", "reviews", "reviewed", "tests", "tested", "tries", "tried", "likes", "liked", "prefers", "loves",
    "finds", "found", "feels", "felt", "calls", "called", "asks", "asked", "answers", "discusses", "shares",
    "reminds", "stresses", "emphasizes", "emphasises", "admitted", "praises", "praised", "criticizes", "opens",
    "clicks", "types", "installs", "unboxes", "compares", "wants", "hopes", "expects", "seems", "himself",
    "herself", "themselves", "also", "then", "first", "later", "clearly", "briefly", "personally", "in", "at",
    "on", "of", "from", "who", "whose", "and", "or", "as", "when"};

// Whether the phrase found at `q` names a part of a device rather than the
// video or the person in it: "the speaker gets loud", "the screen shows your
// heart rate" (a screen shows the reader's data; a screenshot shows a menu).
bool device_part_at(std::string_view low, std::size_t q, std::string_view p) {
    std::size_t e = q + p.size();
    while (e < low.size() && low[e] == ' ') ++e;
    std::size_t w = e;
    while (w < low.size() && (std::isalpha(static_cast<unsigned char>(low[w])) || low[w] == '\'')) ++w;
    const std::string_view next = low.substr(e, w - e);
    if (p == "the speaker") {
        if (next.starts_with("'s") || next.empty()) return false;
        const std::string_view before = low.substr(0, q);
        if (before.ends_with("according to ") || before.ends_with("as ")) return false;
        return !detail::contains(kPersonVerbs, next);
    }
    if (p == "the screen shows" || p == "the screen displays") return next == "your" || next == "you";
    // "As you see fit" is no look at the screen.
    if (p == "as you see") return next == "fit";
    // A transcription product's own parts: "The transcript export keeps timestamps."
    static constexpr std::string_view kProductParts[] = {"export", "exports", "editor", "view", "panel", "tab",
                                                         "file", "files", "format", "formats", "search", "feature"};
    if (p == "the transcript") return detail::contains(kProductParts, next);
    return false;
}

// The things a leak phrase names that a product has as well as the video.
constexpr std::string_view kThings[] = {"screen", "screenshot", "image", "recording", "frame", "transcript"};

// Words with no sense of their own, passed over to the next word that has one.
constexpr std::string_view kFunctionWords[] = {
    "the", "a", "an", "this", "that", "these", "those", "its", "it", "his", "her", "their", "our", "your", "my",
    "of", "in", "on", "at", "to", "for", "with", "by", "from", "and", "or", "is", "are", "was", "were", "be",
    "has", "have", "had", "how", "what", "which", "all", "both", "only", "just", "also", "very", "s"};

// Whether the phrase found at `q` names a thing in the sense the video's own
// words use it: the phrase (past its article) and what follows it up to its
// next word of its own stand in the transcript or on the screen ("the
// recording shows the plate" said in a dashcam review). A pointer at the
// source ("in this video", "as you can see") is one wherever it is said.
bool video_says(std::string_view low, std::size_t q, std::string_view p, const Subject& subject) {
    if (subject.video_text.empty()) return false;
    const std::string_view core = phrase_core(p);
    if (!detail::contains(kThings, core.substr(0, core.find(' ')))) return false;
    // The phrase past its article: the speaker's "this recording shows" or a label's "Transcript keeps".
    std::string words = " " + writing::validate::normalize(core);
    const std::string rest = writing::validate::normalize(low.substr(q + p.size()));
    std::size_t taken = 0;
    for (auto w : unicode::split_white_space(rest)) {
        if (++taken > 4) break;
        words += " ";
        words += w;
        if (!detail::contains(kFunctionWords, w)) return subject.video_text.find(words + " ") != std::string::npos;
    }
    return false;
}

// Whether one of the phrases stands in the sentence, as whole words, is not
// the product's own words, names no part of a device and is not the video's
// own words in the same sense.
template <class List>
bool names_phrase(std::string_view low, const List& phrases, const Subject& subject) {
    for (std::string_view p : phrases) {
        for (std::size_t q = low.find(p); q != std::string_view::npos; q = low.find(p, q + 1)) {
            if (!detail::whole_word_at(low, q, q + p.size()) || device_part_at(low, q, p) || video_says(low, q, p, subject))
                continue;
            if (!own_words(p, subject)) return true;
        }
    }
    return false;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a whole bracket is meta text: its content (what stands between
// `open` and its closing character) is a caption, alt-text or figure label,
// bare or followed by ":" and the text ("[caption: the dashboard]",
// "[figure 2]", "(alt text: a chart)"). "[Alt]" names a key, "[Alternative]"
// is a word and "[alt key]" is prose: they stay.
bool meta_bracket(char open, std::string_view head, std::string_view tail = {}) {
    // The content is `head` then `tail`, read without joining them: after a
    // removal the head is a few kept characters and the tail may be long.
    const std::size_t size = head.size() + tail.size();
    auto at = [&](std::size_t k) { return k < head.size() ? head[k] : tail[k - head.size()]; };
    std::string first;  // the opening characters, enough for any label and number
    for (std::size_t k = 0; k < size && k < 32; ++k) first += at(k);
    std::string low;
    for (char c : first) low += ascii_lower(c);
    auto label = [&](std::string_view l) -> std::optional<std::size_t> {
        if (!std::string_view(low).starts_with(l)) return std::nullopt;
        std::size_t k = l.size();
        if (k < first.size()) {
            std::size_t j = k;
            if (unicode::is_alnum(unicode::next(first, j))) return std::nullopt;
        }
        return k;
    };
    std::optional<std::size_t> end;
    bool bare_ok = true;
    if (open == '[') {
        if ((end = label("alt text"))) {
        } else if ((end = label("alt"))) {
            bare_ok = false;  // "[Alt]" is the key
        } else if ((end = label("caption"))) {
        } else if ((end = label("figure"))) {
            std::size_t k = *end;
            while (k < first.size() && first[k] == ' ') ++k;
            std::size_t d = k;
            while (d < first.size() && unicode::is_ascii_digit(static_cast<unsigned char>(first[d]))) ++d;
            if (d > k) end = d;
        }
    } else if (!(end = label("alt text"))) {
        end = label("caption");
    }
    if (!end) return false;
    // What follows the label: nothing but white space, or ":" and the text.
    std::size_t k = *end;
    while (k < size) {
        const char c = at(k);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') break;
        ++k;
    }
    if (k == size) return bare_ok;
    return at(k) == ':';
}

}  // namespace

// One forward pass: what is kept goes to `out`. A bracket is removed only
// when it is closed and the whole of it is meta text; after a removal the
// bracket that the end of `out` and what follows make may be meta text
// ("[ca[alt: x]ption: y]"), so those few characters are looked at again. The
// next closing character of each kind is remembered until the pass goes past
// it, so the text is read a fixed number of times, whatever it holds.
std::string strip_meta(std::string_view text, const Subject& subject) {
    constexpr std::size_t kLongest = 9;  // "(alt text"
    std::string out;
    out.reserve(text.size());
    std::size_t next_square = 0, next_round = 0;
    bool square_seen = false, round_seen = false;
    auto close_after = [&](char open, std::size_t from) {
        std::size_t& at = open == '[' ? next_square : next_round;
        bool& seen = open == '[' ? square_seen : round_seen;
        if (!seen || (at != std::string_view::npos && at < from)) {
            at = text.find(open == '[' ? ']' : ')', from);
            seen = true;
        }
        return at;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '[' && c != '(') {
            out += c;
            ++i;
            continue;
        }
        const std::size_t close = close_after(c, i + 1);
        // Markdown's image and link text, "![alt text](cat.png)", is no meta text.
        const bool markdown = c == '[' && close != std::string_view::npos &&
                              ((i > 0 && text[i - 1] == '!') || (close + 1 < text.size() && text[close + 1] == '('));
        if (close == std::string_view::npos || markdown || !meta_bracket(c, text.substr(i + 1, close - i - 1))) {
            out += c;
            ++i;
            continue;
        }
        i = close + 1;
        // A bracket that opens in the kept text and closes in the rest.
        for (bool again = true; again;) {
            again = false;
            const std::size_t from = out.size() > kLongest ? out.size() - kLongest : 0;
            for (std::size_t at = from; at < out.size(); ++at) {
                if (out[at] != '[' && out[at] != '(') continue;
                const char open = out[at];
                if (out.find(open == '[' ? ']' : ')', at) != std::string::npos) continue;
                const std::size_t end = close_after(open, i);
                if (end == std::string_view::npos) continue;
                if (!meta_bracket(open, std::string_view(out).substr(at + 1), text.substr(i, end - i))) continue;
                out.resize(at);
                i = end + 1;
                again = true;
                break;
            }
        }
    }
    std::string collapsed = unicode::tidy_white_space(out);
    std::string kept = filter_sentences(collapsed, subject.language, [](const std::string& s) {
        return has_meta_prefix(unicode::to_lower(unicode::trim(s)));
    });
    return unicode::tidy_white_space(kept);
}

std::string video_text(std::span<const writing::transcript::Segment> segments,
                       std::span<const std::string> screen_texts) {
    std::string joined;
    for (const auto& s : segments) (joined += s.text) += ' ';
    for (const auto& t : screen_texts) (joined += t) += ' ';
    return " " + writing::validate::normalize(joined) + " ";
}

std::string strip_leaks(std::string_view text, const Subject& subject) {
    return filter_sentences(text, subject.language, [&](const std::string& s) {
        std::string low = unicode::to_lower(s);
        return names_phrase(low, LEAK_PHRASES, subject) || names_phrase(low, CLICHE_PHRASES, subject) ||
               detail::starts_with_any(low, SUMMARY_OPENERS);
    });
}

bool talks_about_itself(std::string_view text, const Subject& subject) {
    for (const auto& s : split_sentences(text, subject.language)) {
        if (names_phrase(unicode::to_lower(s), LEAK_PHRASES, subject)) return true;
    }
    return false;
}

std::string strip_banned(std::string_view text, std::span<const std::string_view> phrases, const Subject& subject) {
    return filter_sentences(text, subject.language, [&](const std::string& s) {
        std::string low = unicode::to_lower(s);
        // Whole words: "begin today's test" holds no "in today's", "Unlocked" no "unlock".
        for (auto p : phrases) {
            if (detail::contains_any(low, std::array<std::string_view, 1>{p}) && !own_words(p, subject)) return true;
        }
        return false;
    });
}

std::string strip_presenter(std::string_view text, const std::vector<std::string>& names, const Subject& subject) {
    return filter_sentences(text, subject.language, [&](const std::string& s) {
        if (names_phrase(unicode::to_lower(s), PRESENTER_PHRASES, subject)) return true;
        bool named = false;
        detail::for_each_word(s, unicode::is_alpha, [&](std::size_t b, std::size_t e) {
            std::string_view w = std::string_view(s).substr(b, e - b);
            for (const auto& n : names) named = named || w == n;
        });
        return named;
    });
}

std::string strip_quote_refs(std::string_view text, const Subject& subject) {
    return filter_sentences(text, subject.language,
                            [](const std::string& s) { return detail::contains_any(unicode::to_lower(s), QUOTE_REFERENCES); });
}

std::string strip_copied_prose(std::string_view text, const Trigrams& screen, const Trigrams& spoken,
                               const Subject& subject) {
    return filter_sentences(text, subject.language, [&](const std::string& s) {
        if (word_count(s) > 5) {
            Trigrams t = trigrams(s);
            if (!t.empty() && containment(t, spoken) >= 0.8) return true;
        }
        for (const auto& span : quoted_spans(s)) {
            if (tokens(unicode::to_lower(span)).size() < 4) continue;
            Trigrams q = trigrams(span);
            if (q.empty()) continue;
            if (containment(q, screen) >= 0.5 || containment(q, spoken) >= 0.5) return true;
        }
        return false;
    });
}

// --- repeats ----------------------------------------------------------------

namespace {

// A sentence's words in any script, lower-cased, each once and sorted, and
// how many it has.
struct Said {
    std::vector<std::string> words;
    std::size_t count = 0;
};

Said said(std::string_view sentence) {
    const std::string low = unicode::to_lower(sentence);
    const auto found = unicode::words_any_script(low);
    Said out{{found.begin(), found.end()}, found.size()};
    std::sort(out.words.begin(), out.words.end());
    out.words.erase(std::unique(out.words.begin(), out.words.end()), out.words.end());
    return out;
}

// Every word of `a` stands in `b`: `a` says nothing of its own.
bool within(const Said& a, const Said& b) { return std::includes(b.words.begin(), b.words.end(), a.words.begin(), a.words.end()); }

// Sentences shorter than this are never taken for repeats.
constexpr std::size_t kRepeatWords = 5;

}  // namespace

bool adds_nothing(std::string_view sentence, std::string_view other) {
    const Said a = said(sentence);
    return a.count >= kRepeatWords && within(a, said(other));
}

void dedupe_sentences(std::vector<ArticleSection>& sections, std::string_view language) {
    struct Slot {
        std::size_t section, block;
        std::optional<std::size_t> item;
        std::vector<std::string> sentences;
        std::vector<bool> removed;
    };
    std::vector<Slot> slots;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        for (std::size_t b = 0; b < sections[s].blocks.size(); ++b) {
            const Block& block = sections[s].blocks[b];
            if (auto* p = block.as<Block::Paragraph>()) {
                auto sent = split_sentences(p->text, language);
                std::vector<bool> removed(sent.size(), false);
                slots.push_back({s, b, std::nullopt, std::move(sent), std::move(removed)});
            } else if (auto* l = block.as<Block::List>()) {
                for (std::size_t i = 0; i < l->items.size(); ++i) slots.push_back({s, b, i, {l->items[i]}, {false}});
            }
        }
    }
    std::vector<Said> seen;
    for (std::size_t si = 0; si < slots.size(); ++si) {
        for (std::size_t k = 0; k < slots[si].sentences.size(); ++k) {
            const std::string& sentence = slots[si].sentences[k];
            Said w = said(sentence);
            if (w.count < kRepeatWords) continue;
            bool leaned_on = !slots[si].item && k + 1 < slots[si].sentences.size() &&
                             starts_with_pronoun(slots[si].sentences[k + 1], language);
            // A repeat adds nothing to an earlier sentence. One with a word
            // of its own stays, and so does the earlier one, which may say
            // the opposite ("is" beside "is not").
            const bool repeats = std::any_of(seen.begin(), seen.end(), [&](const Said& e) { return within(w, e); });
            if (!repeats || leaned_on) {
                seen.push_back(std::move(w));
                continue;
            }
            slots[si].removed[k] = true;
        }
    }
    // Rebuild in place: walk the slots in the order they were made.
    std::size_t next = 0;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        std::vector<Block> out;
        for (std::size_t b = 0; b < sections[s].blocks.size(); ++b) {
            Block& block = sections[s].blocks[b];
            if (block.is<Block::Paragraph>()) {
                const Slot& slot = slots[next++];
                std::vector<std::string> kept;
                for (std::size_t k = 0; k < slot.sentences.size(); ++k) {
                    if (!slot.removed[k]) kept.push_back(slot.sentences[k]);
                }
                if (!kept.empty()) out.push_back(Block(Block::Paragraph{join_sentences(kept)}));
            } else if (auto* l = block.as<Block::List>()) {
                std::vector<std::string> kept;
                for (std::size_t i = 0; i < l->items.size(); ++i) {
                    const Slot& slot = slots[next++];
                    if (!slot.removed[0]) kept.push_back(slot.sentences[0]);
                }
                if (!kept.empty()) out.push_back(Block(Block::List{std::move(kept)}));
            } else {
                out.push_back(std::move(block));
            }
        }
        sections[s].blocks = std::move(out);
    }
}

std::string drop_overlapping(std::string_view text, const std::vector<std::string>& others, std::string_view language) {
    std::vector<Said> refs;
    for (const auto& o : others) {
        for (const auto& s : split_sentences(o, language)) {
            if (Said w = said(s); w.count >= kRepeatWords) refs.push_back(std::move(w));
        }
    }
    auto sentences = split_sentences(text, language);
    std::vector<std::string> kept;
    // Only sentences of five words or more are compared, on either side: a
    // short sentence inside a long one is no repeat.
    std::vector<Said> kept_sets;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        Said w = said(sentences[i]);
        const bool long_enough = w.count >= kRepeatWords;
        auto holds = [&](const Said& r) { return within(w, r); };
        const bool repeats = long_enough && (std::any_of(refs.begin(), refs.end(), holds) ||
                                             std::any_of(kept_sets.begin(), kept_sets.end(), holds));
        bool leaned_on = i + 1 < sentences.size() && starts_with_pronoun(sentences[i + 1], language);
        if (repeats && !leaned_on) continue;
        kept.push_back(sentences[i]);
        if (long_enough) kept_sets.push_back(std::move(w));
    }
    return join_sentences(kept);
}

// --- block pruning ----------------------------------------------------------

std::vector<std::string> numbered(const std::vector<Block>& blocks, std::string_view language) {
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            for (auto& s : split_sentences(p->text, language)) out.push_back(std::move(s));
        } else if (auto* l = b.as<Block::List>()) {
            out.insert(out.end(), l->items.begin(), l->items.end());
        }
    }
    return out;
}

std::vector<Block> prune(std::vector<Block> blocks, const std::set<std::size_t>& remove, std::string_view language) {
    std::vector<Block> step;
    std::size_t counter = 0;
    for (auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            std::vector<std::string> kept;
            for (auto& s : split_sentences(p->text, language)) {
                if (!remove.count(++counter)) kept.push_back(std::move(s));
            }
            if (!kept.empty()) step.push_back(Block(Block::Paragraph{join_sentences(kept)}));
        } else if (auto* l = b.as<Block::List>()) {
            std::vector<std::string> kept;
            for (auto& item : l->items) {
                if (!remove.count(++counter)) kept.push_back(std::move(item));
            }
            if (!kept.empty()) step.push_back(Block(Block::List{std::move(kept)}));
        } else {
            step.push_back(std::move(b));
        }
    }
    std::vector<Block> out;
    for (std::size_t i = 0; i < step.size(); ++i) {
        if (step[i].is<Block::Heading>()) {
            bool content = i + 1 < step.size() && (step[i + 1].is<Block::Paragraph>() || step[i + 1].is<Block::List>() ||
                                                   step[i + 1].is<Block::Quote>());
            if (!content) continue;
        }
        out.push_back(std::move(step[i]));
    }
    return out;
}

namespace {

constexpr std::array<std::string_view, 4> kDemonstratives = {"this", "such", "these", "those"};
constexpr std::array<std::string_view, 6> kLinkingVerbs = {"is", "was", "can", "will", "means", "allows"};

bool demonstrative_scan(std::string_view sentence) {
    auto words = tokens(unicode::to_lower(sentence));
    for (std::size_t i = 0; i < words.size() && i < 12; ++i) {
        if (detail::contains(kDemonstratives, words[i]) && i + 1 < words.size() &&
            !detail::contains(kLinkingVerbs, words[i + 1])) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Block> fix_floating_starts(std::vector<Block> blocks, std::string_view language) {
    std::vector<Block> out;
    for (auto& b : blocks) {
        auto* p = b.as<Block::Paragraph>();
        if (p == nullptr) {
            out.push_back(std::move(b));
            continue;
        }
        auto sentences = split_sentences(p->text, language);
        Block* before = nullptr;
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            if (!it->is<Block::Figure>()) {
                before = &*it;
                break;
            }
        }
        if (before != nullptr && before->is<Block::Paragraph>()) {
            if (!sentences.empty() && starts_with_pronoun(sentences.front(), language)) {
                before->as<Block::Paragraph>()->text += " " + p->text;
            } else {
                out.push_back(std::move(b));
            }
            continue;
        }
        if (sentences.empty()) {
            out.push_back(std::move(b));
            continue;
        }
        // The pointing words of the scan are English ones.
        const bool english = unicode::primary_language(language) == "en";
        if (!starts_with_pronoun(sentences.front(), language) && !(english && demonstrative_scan(sentences.front()))) {
            out.push_back(std::move(b));
            continue;
        }
        sentences.erase(sentences.begin());
        if (!sentences.empty()) out.push_back(Block(Block::Paragraph{join_sentences(sentences)}));
    }
    return out;
}

std::string clean_faq_answer(std::string_view answer, std::string_view language) {
    std::string cleaned = clean_text(answer);
    auto sentences = split_sentences(cleaned, language);
    bool changed = false;
    if (sentences.size() >= 2 && sentences.front().back() == '?') {
        sentences.erase(sentences.begin());
        changed = true;
    }
    // A sentence said twice, in any case or punctuation, is kept once.
    std::vector<std::string> kept, keys;
    for (auto& sentence : sentences) {
        std::string key = detail::join(tokens(unicode::to_lower(sentence)), " ");
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) != keys.end()) {
            changed = true;
            continue;
        }
        keys.push_back(std::move(key));
        kept.push_back(std::move(sentence));
    }
    return changed ? join_sentences(kept) : cleaned;
}

}  // namespace clipwren::pipeline::checks::ground
