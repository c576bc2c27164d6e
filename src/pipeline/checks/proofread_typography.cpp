// The deterministic typography pass: spacing around punctuation, doubled
// words, capitals after sentence ends, lower case after abbreviations.
#include <algorithm>
#include <array>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/proofread.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::proofread {

namespace {

bool lower_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && unicode::is_lower(c)); }
bool upper_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && unicode::is_upper(c)); }
bool letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xAA && unicode::is_alpha(c));
}
bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) out.push_back(unicode::next(s, i));
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) unicode::append(out, c);
    return out;
}

constexpr std::u32string_view kNameEndings[] = {
    U"com", U"org", U"net", U"io", U"dev", U"app", U"ai", U"edu", U"gov", U"info", U"pdf", U"png", U"jpg", U"jpeg",
    U"gif", U"svg", U"webp", U"mp3", U"mp4", U"mov", U"wav", U"txt", U"csv", U"docx", U"xlsx", U"pptx", U"zip",
    U"exe", U"js", U"ts", U"json", U"html", U"htm", U"xml", U"md", U"py"};

// Small words that open sentences: after a full stop with no space they
// start a new sentence ("It works.Then it stops").
constexpr std::u32string_view kOpeners[] = {
    U"the", U"then", U"this", U"that", U"these", U"those", U"there", U"it", U"its", U"we", U"you", U"he", U"she",
    U"they", U"a", U"an", U"and", U"but", U"or", U"so", U"if", U"in", U"on", U"at", U"for", U"to", U"now",
    U"next", U"after", U"before", U"when", U"while", U"also", U"once", U"all", U"each", U"every", U"some",
    U"no", U"yes", U"not", U"here", U"what", U"how", U"why", U"where", U"which", U"who", U"my", U"our", U"your"};

bool ascii_identifier(std::u32string_view w) {
    if (w.empty()) return false;
    for (char32_t c : w) {
        if (!((c >= U'a' && c <= U'z') || digit(c) || c == U'_' || c == U'-')) return false;
    }
    return true;
}

// Whether the full stop at `k` sits inside a name that is written without a
// space: a domain or address ("docs.Example.com"), a file name ("file.PDF",
// "notes.Txt", "config.Yaml": a small identifier, a full stop and a short
// ending that is no sentence opener) or a name with a capitalised part
// ("node.JS").
bool inside_name(const std::u32string& in, std::size_t k) {
    std::size_t b = k, e = k + 1;
    while (b > 0 && !unicode::is_white_space(in[b - 1])) --b;
    while (e < in.size() && !unicode::is_white_space(in[e])) ++e;
    std::u32string_view word(in.data() + b, e - b);
    while (!word.empty() && std::u32string_view(U".,!?;:)\"'\u201D").find(word.back()) != std::u32string_view::npos)
        word.remove_suffix(1);
    const std::size_t at = k - b;
    if (word.find_first_of(U"/@") != std::u32string_view::npos) return true;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (i != at && word[i] == U'.') return true;
    }
    std::size_t n = at + 1;
    bool all_upper = true;
    while (n < word.size() && letter(word[n])) {
        all_upper = all_upper && upper_letter(word[n]);
        ++n;
    }
    const std::u32string_view part = word.substr(std::min(at + 1, word.size()), n - std::min(at + 1, word.size()));
    if (part.size() >= 2 && all_upper) return true;
    std::u32string low;
    for (char32_t c : part) low.push_back(c < 0x80 && c >= U'A' && c <= U'Z' ? c + 32 : c);
    for (auto ending : kNameEndings) {
        if (low == ending) return true;
    }
    // A file name: the ending closes the word, and what stands before the
    // full stop is a small identifier.
    if (n == word.size() && part.size() >= 2 && part.size() <= 4 && ascii_identifier(word.substr(0, at))) {
        for (auto o : kOpeners) {
            if (low == o) return false;
        }
        return true;
    }
    return false;
}

// Whether the full stop at `k` is inside an abbreviation written without
// spaces ("z.B.", "e.V.", "i.d.R.", "U.S."), which keeps its spelling.
bool inside_abbreviation(const std::u32string& in, std::size_t k, std::string_view language) {
    std::size_t b = k, e = k + 1;
    while (b > 0 && !unicode::is_white_space(in[b - 1])) --b;
    while (e < in.size() && !unicode::is_white_space(in[e])) ++e;
    std::u32string_view word(in.data() + b, e - b);
    while (!word.empty() && std::u32string_view(U",;:!?)\"'\u201D\u201C\u00BB").find(word.back()) != std::u32string_view::npos)
        word.remove_suffix(1);
    return word.size() > 2 && word.back() == U'.' && unicode::is_abbreviation(encode(word), language);
}

// The run of characters that are not white space around position `k`.
std::u32string_view token_at(const std::u32string& in, std::size_t k) {
    std::size_t b = k, e = k;
    while (b > 0 && !unicode::is_white_space(in[b - 1])) --b;
    while (e < in.size() && !unicode::is_white_space(in[e])) ++e;
    return std::u32string_view(in.data() + b, e - b);
}

// A token written as code, a setting or a path ("u=rw,g=r", "`a,b`",
// "/etc/apt"): no mark inside it is prose punctuation.
bool code_token(std::u32string_view token) {
    return token.find_first_of(U"=/\\<>{}[]$@`|") != std::u32string_view::npos;
}

// A token wholly inside quotation marks ("«Години,ХХ»"): a name or a format
// as it is typed, not prose.
bool quoted_token(std::u32string_view token) {
    while (!token.empty() && std::u32string_view(U",.;:!?").find(token.back()) != std::u32string_view::npos)
        token.remove_suffix(1);
    if (token.size() < 3) return false;
    return std::u32string_view(U"\"'\u201C\u201E\u2018\u00AB\u2039\u300C").find(token.front()) != std::u32string_view::npos &&
           std::u32string_view(U"\"'\u201D\u201C\u2019\u00BB\u203A\u300D").find(token.back()) != std::u32string_view::npos;
}

// A word written as a command or a file name ("apt-get", "dpkg-source",
// "config_file", "v2"): its case is its spelling.
bool command_word(const std::u32string& in, std::size_t k) {
    std::size_t e = k;
    while (e < in.size() && !unicode::is_white_space(in[e])) ++e;
    std::u32string_view w(in.data() + k, e - k);
    while (!w.empty() && !unicode::is_alnum(w.back())) w.remove_suffix(1);
    for (char32_t c : w) {
        if (digit(c) || c == U'-' || c == U'_' || c == U'.' || c == U'/' || c == U'=' || c == U'`') return true;
    }
    return false;
}

// Closing quotation marks and brackets: a mark before one of them ends the
// words it follows ("(yes !)" is "(yes!)"), but ":" or ";" before one is a
// face (":)", ";]").
bool closing_mark(char32_t c) {
    return std::u32string_view(U")]}\"'\u00BB\u201D\u2019\u203A\u300D\u300F\uFF09").find(c) != std::u32string_view::npos;
}

// Spacing around marks. `joined` tells whether a sentence was written onto
// the one before it ("works.Then"), which the pass sets apart.
std::u32string spacing(const std::u32string& in, bool french, std::string_view language, bool& joined) {
    std::u32string out;
    for (std::size_t k = 0; k < in.size(); ++k) {
        const char32_t c = in[k];
        const bool has_next = k + 1 < in.size();
        const char32_t next = has_next ? in[k + 1] : 0;
        if (c == U' ') {
            const bool before_mark = has_next && std::u32string_view(U"!,.:;?").find(next) != std::u32string_view::npos;
            // A mark that starts a token of its own keeps its space: a decimal
            // without its leading zero, an ellipsis, a name that starts with
            // the mark (".gitignore", ".NET", "./build.sh", ":wq"), a face
            // (":)", ":-(", ":D") and a mark listed as an item ("?, *"). Only a
            // mark that ends the word before it, or that runs on into more
            // sentence marks ("what ?!"), loses it.
            const char32_t after = k + 2 < in.size() ? in[k + 2] : 0;
            const bool kept_after =
                after != 0 && !unicode::is_white_space(after) && after != U'!' && after != U'?' &&
                !(closing_mark(after) && next != U':' && next != U';');
            // "|, \, ?, *, <, :": a mark after a list's separator is an item, not punctuation.
            const bool listed = !out.empty() && (out.back() == U',' || out.back() == U';');
            // "Ketik ? untuk bantuan": a mark typed as a key stands alone before a small word.
            const bool typed = k + 3 < in.size() && (next == U'?' || next == U'!') && in[k + 2] == U' ' &&
                               lower_letter(in[k + 3]);
            if (!french && before_mark && !kept_after && !typed && !listed) continue;
            if (!out.empty() && out.back() == U' ') continue;
            out.push_back(c);
            continue;
        }
        const bool had_prev = !out.empty();
        const char32_t prev = had_prev ? out.back() : 0;
        out.push_back(c);
        if (!has_next || !had_prev) continue;
        const bool sentence_joined = sentence_end(c) && lower_letter(prev) && upper_letter(next) &&
                                     !(c == U'.' && (inside_name(in, k) || inside_abbreviation(in, k, language)));
        joined = joined || sentence_joined;
        if (sentence_joined ||
            // Chinese and Japanese set no space beside a comma ("标头,使用").
            ((c == U',' || c == U';') && letter(prev) && letter(next) && !unicode::is_wide(prev) &&
             !unicode::is_wide(next) && !code_token(token_at(in, k)) && !quoted_token(token_at(in, k))))
            out.push_back(U' ');
    }
    return out;
}

std::u32string key_of(std::u32string_view word) {
    std::size_t a = 0, b = word.size();
    while (a < b && !unicode::is_alnum(word[a])) ++a;
    while (b > a && !unicode::is_alnum(word[b - 1])) --b;
    return decode(unicode::to_lower(encode(word.substr(a, b - a))));
}

bool ends_with_any(std::u32string_view w, std::u32string_view marks) {
    return !w.empty() && marks.find(w.back()) != std::u32string_view::npos;
}

// A word written as a name: a capital first, not all capitals ("Bora",
// not "EXPORT").
bool name_form(std::u32string_view w) {
    std::size_t a = 0;
    while (a < w.size() && !unicode::is_alnum(w[a])) ++a;
    if (a >= w.size() || !upper_letter(w[a])) return false;
    for (std::size_t i = a + 1; i < w.size(); ++i)
        if (lower_letter(w[i])) return true;
    return false;
}

// English words whose repeat is a word of its own ("mahi mahi", "knock
// knock", "hear hear") or grammar ("had had", "that that").
constexpr std::u32string_view kRepeatedWords[] = {
    U"had",  U"bye",   U"that",  U"very",  U"mahi",  U"ylang", U"knock", U"hear",   U"there",  U"well", U"now",
    U"tut",  U"tsk",   U"pom",   U"cous",  U"choo",  U"yada",  U"chop",  U"night",  U"chin",   U"fifty", U"pooh",
    U"dum",  U"ding",  U"tick",  U"tom",   U"murmur", U"boo",  U"cha",   U"shh",    U"hush",   U"aye",  U"wah",
    U"bam",  U"zoom",  U"bling", U"hubba", U"rah",   U"yum",  U"mmm",   U"bora",   U"walla",  U"baden", U"sing"};

// A word less what stands around its letters and digits: the marks it carries.
std::pair<std::u32string_view, std::u32string_view> marks_around(std::u32string_view w) {
    std::size_t a = 0, b = w.size();
    while (a < b && !unicode::is_alnum(w[a])) ++a;
    while (b > a && !unicode::is_alnum(w[b - 1])) --b;
    return {w.substr(0, a), w.substr(b)};
}

// Quotation marks and code ticks that open or close a quotation.
bool quote_mark(char32_t c) {
    return std::u32string_view(U"\"`\u201C\u201D\u201E\u00AB\u00BB\u300C\u300D").find(c) != std::u32string_view::npos;
}

std::u32string doubled_words(const std::u32string& in) {
    std::vector<std::u32string> kept;
    std::u32string_view rest(in);
    bool quoted = false;  // inside a quotation, what is written was meant: 'He typed "test test"'
    auto drop = [&](std::u32string_view w) {
        if (kept.empty() || quoted) return false;
        const auto key = key_of(w);
        if (key.empty() || key != key_of(kept.back()) || key.size() <= 2) return false;
        if (ends_with_any(w, U".!?") || ends_with_any(kept.back(), U":;!,.?\"'\u201D\u2019)")) return false;
        // A mark before the second word sets it apart: `test "test"`.
        if (!marks_around(w).first.empty()) return false;
        for (char32_t c : w)
            if (digit(c)) return false;
        // "Bora Bora", "Baden Baden": a name keeps its repeat.
        if (name_form(w) && name_form(kept.back())) return false;
        for (auto r : kRepeatedWords) {
            if (key == r) return false;
        }
        return true;
    };
    while (true) {
        const auto at = rest.find(U' ');
        const auto w = rest.substr(0, at);
        const auto [opening, closing] = marks_around(w);
        for (char32_t c : opening) quoted = quote_mark(c) ? !quoted : quoted;
        // The dropped word's closing marks stay with the text.
        if (drop(w)) kept.back().append(closing);
        else kept.emplace_back(w);
        if (opening.size() < w.size())
            for (char32_t c : closing) quoted = quote_mark(c) ? !quoted : quoted;
        if (at == std::u32string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    std::u32string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back(U' ');
        out.append(kept[i]);
    }
    return out;
}

// Whether the full stop that ends `out` at `end` ends no sentence in the
// language, the word at `k` of the input going on after it ("U.S. law",
// "z. B. die", "p. ej. la", "am 3. oktober").
bool ends_with_abbreviation(const std::u32string& out, std::size_t end, const std::u32string& in, std::size_t k,
                            std::string_view language) {
    // Two words back are enough to weigh an abbreviation.
    std::size_t b = end;
    for (int words = 0; b > 0;) {
        while (b > 0 && !unicode::is_white_space(out[b - 1])) --b;
        if (++words == 3) break;
        while (b > 0 && unicode::is_white_space(out[b - 1])) --b;
    }
    std::size_t e = k;
    while (e < in.size() && !unicode::is_white_space(in[e])) ++e;
    const std::string head = encode(std::u32string_view(out).substr(b, end - b));
    const std::string text = head + encode(std::u32string_view(out).substr(end)) + encode(std::u32string_view(in).substr(k, e - k));
    const std::size_t next_at = text.size() - encode(std::u32string_view(in).substr(k, e - k)).size();
    std::size_t w = end;
    while (w > 0 && !unicode::is_white_space(out[w - 1])) --w;
    const std::u32string_view word = std::u32string_view(out).substr(w, end - w);
    // A capital initial ("Regina P. zog", "H. de Balzac") and a short unit
    // after a number ("100 fl. eingenommen") are followed by a small letter
    // on purpose; so is a clock time ("5 p.m. today").
    if (word.size() == 2 && upper_letter(word[0])) return true;
    if (word.size() <= 3 && lower_letter(word[0]) && w >= 2 && digit(out[w - 2])) return true;
    return checks::ground::ends_no_sentence(text, head.size(), next_at, language) ||
           unicode::is_abbreviation(encode(word), language);
}

// Whether the word that starts at `k` holds a capital after its first letter.
bool inner_capital(const std::u32string& in, std::size_t k) {
    for (std::size_t i = k + 1; i < in.size() && (letter(in[i]) || digit(in[i])); ++i)
        if (upper_letter(in[i])) return true;
    return false;
}

// Whether the word that ends in the full stop at `end` of `out` is one the
// language's data tells from an abbreviation: letters only, long enough, and
// no compound of a listed short form ("Hauptstr."). Elsewhere a small letter
// after it may well go on the sentence ("enz. voor", "esp. on", "c.-à-d. que").
bool plain_word_before(const std::u32string& out, std::size_t end, std::string_view language) {
    if (!unicode::has_abbreviations(language)) return false;
    std::size_t b = end - 1;
    while (b > 0 && !unicode::is_white_space(out[b - 1])) --b;
    std::u32string_view w(out.data() + b, end - 1 - b);
    while (!w.empty() && std::u32string_view(U"([{\"'\u201C\u201E\u00AB\u2018").find(w.front()) != std::u32string_view::npos)
        w.remove_prefix(1);
    while (!w.empty() && std::u32string_view(U")]}\"'\u201D\u201C\u00BB\u2019").find(w.back()) != std::u32string_view::npos)
        w.remove_suffix(1);
    if (w.size() < 4) return false;
    for (char32_t c : w)
        if (!letter(c)) return false;
    for (std::size_t j = 1; j + 3 <= w.size(); ++j) {
        const std::string part = encode(w.substr(j)) + ".";
        if (unicode::is_abbreviation(part, language) || unicode::is_abbreviation(unicode::upper_first(part), language))
            return false;
    }
    return true;
}

// Whether the text opens with a small letter where a sentence surely starts:
// its first word, unless that word is written as a name in quotes or code
// ("'dpkg' …", "`ls` …", "iPhone …", "apt-get …").
bool opens_small(const std::u32string& in) {
    std::size_t k = 0;
    while (k < in.size() && unicode::is_white_space(in[k])) ++k;
    if (k >= in.size()) return false;
    if (quote_mark(in[k]) || in[k] == U'\'' || in[k] == U'\u2018' || code_token(token_at(in, k))) return false;
    while (k < in.size() && std::u32string_view(U"([{\u00BF\u00A1").find(in[k]) != std::u32string_view::npos) ++k;
    return k < in.size() && lower_letter(in[k]) && !inner_capital(in, k) && !command_word(in, k);
}

// Capitals after sentence ends. After "!" and "?" a sentence always ends.
// A full stop before a small letter is another matter: the language's data
// knows only some of its short forms ("apod. se", "Verr. maj. est"), and a
// name may be written small ("… çalıştırılamadı. root olarak"). There the
// writer's own hand decides: a small letter is raised only in a text that
// shows it forgets capitals where a sentence surely starts (its first word,
// after "!" or "?") or runs sentences together ("works.Then"); a text that
// opens its sentences with capitals meant its small letter.
std::u32string capitals(const std::u32string& in, std::string_view language, bool joined) {
    const bool dutch = unicode::primary_language(language) == "nl";
    bool plain = false;  // the mark ends a sentence the rules can tell
    enum class State { none, mark, space } state = State::none;
    struct Raise {
        std::size_t at;  // where the letter stands in `in`
        bool full_stop;
    };
    std::vector<Raise> raises;
    std::u32string out;
    std::size_t mark_end = 0;  // where the word that ends in the mark ends in `out`
    bool in_full_stop = false;  // the mark is a full stop, which an abbreviation may hold
    for (std::size_t k = 0; k < in.size(); ++k) {
        const char32_t c = in[k];
        if (state == State::space && !unicode::is_white_space(c)) {
            state = State::none;
            // A small letter after an abbreviation goes on the same sentence;
            // a word with a capital inside keeps its own spelling ("iPhone", "macOS").
            // "a) the first": a letter that numbers a list keeps its case.
            const bool enumerator = k + 1 < in.size() && in[k + 1] == U')';
            if (lower_letter(c) && plain && !(in_full_stop && ends_with_abbreviation(out, mark_end, in, k, language)) &&
                !inner_capital(in, k) && !enumerator && !command_word(in, k))
                raises.push_back({k, in_full_stop});
        } else if (state != State::none && unicode::is_white_space(c)) {
            state = State::space;
            out.push_back(c);
            continue;
        } else {
            state = State::none;
        }
        out.push_back(c);
        // The end of an ellipsis is no sentence end.
        if (sentence_end(c) && !(c == U'.' && k > 0 && in[k - 1] == U'.')) {
            state = State::mark;
            mark_end = out.size();
            in_full_stop = c == U'.';
            // "!" and "?" end a sentence unless typed as keys or code ("Ketik ? untuk", "`ls?`").
            plain = in_full_stop ? plain_word_before(out, mark_end, language)
                                 : k > 0 && !unicode::is_white_space(in[k - 1]) && !code_token(token_at(in, k));
        }
    }
    if (raises.empty()) return out;
    const bool careless = joined || opens_small(in) ||
                          std::any_of(raises.begin(), raises.end(), [](const Raise& r) { return !r.full_stop; });
    std::u32string result;
    std::size_t from = 0;
    for (const auto& r : raises) {
        if (r.full_stop && !careless) continue;
        result.append(out, from, r.at - from);
        from = r.at + 1;
        if (dutch && in[r.at] == U'i' && r.at + 1 < in.size() && in[r.at + 1] == U'j') {
            result += U"IJ";
            ++from;
            continue;
        }
        result += decode(unicode::upper_first(encode(std::u32string(1, in[r.at])), language));
    }
    result.append(out, from, std::u32string::npos);
    return result;
}

constexpr std::array<std::u32string_view, 8> kAbbreviations = {U"e.g. ",    U"i.e. ",  U"vs. ",   U"etc. ",
                                                               U"approx. ", U"incl. ", U"e.g., ", U"i.e., "};

std::vector<std::size_t> ends_of(std::u32string_view text, std::u32string_view abbreviation) {
    std::vector<std::size_t> out;
    for (auto at = text.find(abbreviation); at != std::u32string_view::npos; at = text.find(abbreviation, at + 1))
        out.push_back(at + abbreviation.size());
    return out;
}

// Undoes the capitals raised after abbreviations that end no sentence. The
// n-th abbreviation of the result answers to the n-th of the input while
// both have as many; otherwise any lower-case follower in the input counts.
void abbreviations(const std::u32string& input, std::u32string& out) {
    for (auto abbr : kAbbreviations) {
        const auto before = ends_of(input, abbr);
        std::vector<bool> lower_after;
        bool any = false;
        for (auto e : before) {
            lower_after.push_back(e < input.size() && lower_letter(input[e]));
            any = any || lower_after.back();
        }
        if (!any) continue;
        const auto after = ends_of(out, abbr);
        const bool paired = after.size() == before.size();
        std::u32string result;
        std::size_t from = 0;
        for (std::size_t n = 0; n < after.size(); ++n) {
            const std::size_t e = after[n];
            if (e >= out.size() || !upper_letter(out[e]) || (paired && !lower_after[n])) continue;
            result.append(out, from, e - from);
            result += decode(unicode::lower_char(out[e]));
            from = e + 1;
        }
        result.append(out, from, std::u32string::npos);
        out = std::move(result);
    }
}

}  // namespace

std::string typography(std::string_view text, std::string_view language) {
    if (text.empty()) return {};
    const std::string primary = unicode::primary_language(language);
    const bool french = primary == "fr";
    // Repeats such as "die die" or "nous nous" are grammar outside English.
    const bool english = primary == "en";
    const std::u32string input = decode(text);
    bool joined = false;
    std::u32string spaced = spacing(input, french, language, joined);
    std::u32string out = capitals(english ? doubled_words(spaced) : spaced, language, joined);
    abbreviations(input, out);
    return encode(out);
}

}  // namespace clipwren::pipeline::checks::proofread
