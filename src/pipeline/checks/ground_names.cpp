// Presenter and private names, the product name and its spellings, and the
// on-screen spelling of words and phrases.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ground_internal.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::ground {

namespace {

// `word` without characters failing `keep` at both ends.
template <class Keep>
std::string_view trim_by(std::string_view word, Keep&& keep) {
    // Both ends are decoded as whole characters, so a multi-byte letter is not cut. The second
    // loop stops at b, so a word with no character to keep gives an empty view. The result points
    // into the caller's text and must not outlive it.
    std::size_t b = 0;
    while (b < word.size()) {
        std::size_t j = b;
        if (keep(unicode::next(word, j))) break;
        b = j;
    }
    std::size_t e = word.size();
    while (e > b) {
        std::size_t j = e;
        if (keep(unicode::prev(word, j))) break;
        e = j;
    }
    return word.substr(b, e - b);
}

// Full stops are kept so that an initial such as "J." is still recognisable in is_title_word. A
// stop that ends a sentence stays as well, which is why private_names strips end stops before it
// looks a word up in the spoken set.
std::string_view private_trim(std::string_view word) {
    return trim_by(word, [](char32_t c) { return unicode::is_alnum(c) || c == U'.'; });
}

char32_t first_char(std::string_view s) {
    std::size_t i = 0;
    return s.empty() ? 0 : unicode::next(s, i);
}

bool starts_upper(std::string_view s) {
    char32_t c = first_char(s);
    return !s.empty() && unicode::is_upper(c);
}

// The words a presenter says just before their own name, by the language
// spoken, each a phrase of whitespace words compared trimmed and lower-cased.
// English reads one word; elsewhere a lone word such as German "im" or "am"
// ("im Jahr", "am Ende") comes before ordinary nouns, so the phrase is whole.
// German "ich bin" comes before nouns as well, which have capitals too ("Ich
// bin Ingenieur", "Ich bin Mitte März umgezogen"): after it only a first and
// a last name make a name.
struct Triggers {
    std::string_view language;
    std::vector<std::vector<std::string_view>> phrases;
};

// Built once on first use. The phrases are views of string literals, and triggers_for hands out
// references into this table, so it has to stay static and unchanged.
const std::vector<Triggers>& trigger_table() {
    static const std::vector<Triggers> table = {
        {"en", {{"im"}, {"am"}, {"is"}, {"i'm"}, {"its"}, {"it's"}, {"this"}, {"name"}, {"here"}}},
        {"de", {{"ich", "bin"}, {"ich", "hei\u00DFe"}, {"ich", "heisse"}, {"name", "ist"}}},
        {"fr", {{"je", "suis"}, {"m'appelle"}, {"m\u2019appelle"}, {"nom", "est"}}},
        {"es", {{"soy"}, {"me", "llamo"}, {"nombre", "es"}}},
        {"it", {{"io", "sono"}, {"mi", "chiamo"}, {"nome", "\u00E8"}}},
        {"nl", {{"ik", "heet"}, {"naam", "is"}}},
        {"pt", {{"me", "chamo"}, {"nome", "\u00E9"}}},
        {"sv", {{"jag", "heter"}}},
        {"da", {{"jeg", "hedder"}}},
        {"no", {{"jeg", "heter"}}},
        {"pl", {{"nazywam", "si\u0119"}, {"mam", "na", "imi\u0119"}}},
        {"cs", {{"jmenuji", "se"}}},
        {"ru", {{"\u043C\u0435\u043D\u044F", "\u0437\u043E\u0432\u0443\u0442"}}},
        {"uk", {{"\u043C\u0435\u043D\u0435", "\u0437\u0432\u0430\u0442\u0438"}}},
    };
    return table;
}

// The trigger phrases of the language; none where we have no table.
const std::vector<std::vector<std::string_view>>& triggers_for(std::string_view language) {
    static const std::vector<std::vector<std::string_view>> none;
    const std::string code = unicode::primary_language(language);
    for (const auto& t : trigger_table())
        if (t.language == code) return t.phrases;
    // A reference to a static empty list, so the caller can hold it. With no phrases,
    // ends_with_phrase fails at every word and presenter_names finds nothing.
    return none;
}

// Phrases after which a single capitalised word is as often a noun.
const std::vector<Triggers>& full_name_table() {
    static const std::vector<Triggers> table = {{"de", {{"ich", "bin"}}}};
    return table;
}

// Whether the words up to and including `i` end with one of the phrases.
bool ends_with_phrase(const std::vector<std::string>& lowered, std::size_t i,
                      const std::vector<std::vector<std::string_view>>& phrases) {
    for (const auto& phrase : phrases) {
        // This test also keeps the subtraction below from wrapping under zero near the start of
        // the text. For i = 4 and a phrase of two words, the loop compares lowered[3] and
        // lowered[4].
        if (phrase.size() > i + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < phrase.size() && same; ++k) same = lowered[i + 1 - phrase.size() + k] == phrase[k];
        if (same) return true;
    }
    return false;
}

// Asks about the same position as the trigger test in presenter_names, so it is true just when the
// phrase that ends at word i is one of the weak ones for this language.
bool needs_full_name(const std::vector<std::string>& lowered, std::size_t i, std::string_view language) {
    const std::string code = unicode::primary_language(language);
    for (const auto& t : full_name_table())
        if (t.language == code && ends_with_phrase(lowered, i, t.phrases)) return true;
    return false;
}
// Compared with the trimmed word in exactly this capitalisation. A hit ends the name being
// collected, it does not merely skip the word.
constexpr std::array<std::string_view, 7> kPresenterStops = {"The", "And", "Guys", "Coach", "Hello", "Today", "Appsumo"};

}  // namespace

// Only the ends are trimmed, so punctuation inside a word stays: "(Anna-Lena)," becomes
// "Anna-Lena".
std::string_view trim_alnum(std::string_view word) { return trim_by(word, unicode::is_alnum); }

// Collects up to three capitalised words after each trigger phrase in the opening of the
// recording. Names come back as spoken, in order of first appearance, without exact repeats;
// "Anna" and "Anna Schmidt" count as two different names.
std::vector<Name> presenter_names(const std::vector<writing::transcript::Segment>& segments, std::string_view product_name,
                                  std::string_view language) {
    std::string joined;
    for (const auto& s : segments) {
        // Stopping at the first late segment relies on the segments being sorted by start time. A
        // segment that starts at 89999 ms is still taken whole, even if it runs on past the limit.
        if (s.start_ms >= 90000) break;
        // The space keeps the last word of one segment from fusing with the first of the next, and
        // lets a trigger phrase and its name lie in different segments.
        if (!joined.empty()) joined += ' ';
        joined += s.text;
    }
    std::vector<std::string> product;
    for (auto w : unicode::split_white_space(product_name)) {
        auto t = trim_alnum(w);
        if (!t.empty()) product.push_back(unicode::to_lower(t));
    }
    auto words = unicode::split_white_space(joined);
    std::vector<std::string> lowered;
    // Words of pure punctuation become empty strings here instead of being dropped, so that index
    // i means the same word in both lists.
    for (const auto& w : words) lowered.push_back(unicode::to_lower(trim_alnum(w)));
    const auto& triggers = triggers_for(language);
    // A word the speaker also says in small letters is a common word, not a
    // name; so is a month's name ("Mitte März").
    std::unordered_set<std::string> common;
    for (auto w : words) {
        auto t = trim_alnum(w);
        if (!t.empty() && unicode::is_lower(first_char(t))) common.insert(std::string(t));
    }
    std::vector<Name> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Overlapping triggers sort themselves out: in "this is Anna" the trigger "this" is
        // followed by the small "is" and yields nothing, then "is" yields "Anna".
        if (!ends_with_phrase(lowered, i, triggers)) continue;
        Name name;
        for (std::size_t k = i + 1; k < words.size() && k <= i + 3; ++k) {
            std::string_view w = trim_alnum(words[k]);
            // The first word that fails any of these tests ends the name, and what was collected
            // before it is kept. The product's own words are refused so that "this is" followed by
            // the product does not make it a person.
            bool fits = !w.empty() && unicode::is_upper(first_char(w)) && unicode::is_alpha(first_char(w)) &&
                        unicode::char_count(w) >= 3 && !detail::contains(kPresenterStops, w) &&
                        !detail::contains(product, unicode::to_lower(w)) &&
                        !common.contains(unicode::to_lower(w)) && !unicode::is_month_name(w, language);
            if (!fits) break;
            name.emplace_back(w);
            // A name ends with its sentence or clause: "Ich bin Optimist. Sogar …"
            std::size_t end = words[k].size();
            if (!unicode::is_alnum(unicode::prev(words[k], end))) break;
        }
        // "Ich bin Anna" is dropped here with one word, while "Ich bin Anna Schmidt" passes with
        // two. "Ich heiße Anna" is not in the full-name table and passes with one.
        if (name.size() < 2 && needs_full_name(lowered, i, language)) continue;
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

// Accepts a capital followed by a small letter, or an initial with its stop. "Smith", "McDonald"
// and "J." pass; "NASA" fails on its second letter, and "Mary-Ann" fails on the hyphen in the last
// test.
bool is_title_word(std::string_view word) {
    std::u32string w = detail::code_points(private_trim(word));
    if (w.size() < 2) return false;
    bool first_upper = unicode::is_upper(w[0]) && unicode::is_alpha(w[0]);
    if (w[1] == U'.') return first_upper;
    if (!first_upper || !unicode::is_lower(w[1]) || !unicode::is_alpha(w[1])) return false;
    return std::all_of(w.begin(), w.end(), [](char32_t c) { return unicode::is_alpha(c) || c == U'.' || c == U'\''; });
}

// Looks for texts that list several people: runs of two or three title words which are rare across
// the texts and of which no word was spoken. The names returned are lower-cased, and one that
// passes in two texts appears twice.
std::vector<Name> private_names(const std::vector<std::string>& texts, const std::unordered_set<std::string>& spoken) {
    std::vector<std::vector<Name>> runs_of(texts.size());
    for (std::size_t t = 0; t < texts.size(); ++t) {
        auto words = unicode::split_white_space(texts[t]);
        std::unordered_map<std::string, int> counts;
        std::vector<bool> title(words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            title[i] = is_title_word(words[i]);
            if (title[i]) ++counts[unicode::to_lower(words[i])];
        }
        Name run;
        auto close = [&]() {
            // A longer run is dropped whole rather than cut into names, since four or more title
            // words in a row look more like a heading. Single words are dropped too.
            if (run.size() == 2 || run.size() == 3) runs_of[t].push_back(run);
            run.clear();
        };
        for (std::size_t i = 0; i < words.size(); ++i) {
            // A title word that occurs twice in the same text, as a column label might, breaks the
            // run just as an ordinary word does. The count is taken on the word with its
            // punctuation, so the lookup has to use the same form.
            if (title[i] && counts[unicode::to_lower(words[i])] < 2) {
                run.push_back(unicode::to_lower(private_trim(words[i])));
            } else {
                close();
            }
        }
        close();
    }
    std::unordered_map<std::string, std::size_t> spread;
    for (const auto& runs : runs_of) {
        // The set makes spread count texts rather than occurrences, so a run repeated within one
        // text adds one.
        std::unordered_set<std::string> once;
        for (const auto& r : runs) once.insert(detail::join(r, " "));
        for (const auto& k : once) ++spread[k];
    }
    // A run may appear in two texts, or in an eighth of them if that is more: 10 texts allow 2, 40
    // texts allow 5. Anything more widespread is taken for interface wording.
    std::size_t threshold = std::max<std::size_t>(2, texts.size() / 8);
    std::vector<Name> out;
    for (const auto& runs : runs_of) {
        std::vector<Name> pass;
        for (const auto& r : runs) {
            if (spread[detail::join(r, " ")] > threshold) continue;
            // One spoken word is enough to clear the whole run. The words of r are lower-case, so
            // the spoken set must hold lower-case words for this to match.
            bool said = std::any_of(r.begin(), r.end(), [&](const std::string& w) {
                std::string_view bare = w;
                while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
                return spoken.count(std::string(bare)) > 0;
            });
            if (!said) pass.push_back(r);
        }
        // Fewer than three surviving runs do not make a list of people, and the text then
        // contributes nothing.
        if (pass.size() >= 3) out.insert(out.end(), pass.begin(), pass.end());
    }
    return out;
}

// Returns every run of one to three capitalised words from every starting word, so the runs
// overlap: "Data Base Tool" gives six pairs. A word left empty by trimming has no capital and ends
// the run.
std::vector<RunPair> title_case_runs(std::string_view text) {
    std::vector<std::string_view> words;
    for (auto w : unicode::split_white_space(text)) words.push_back(trim_alnum(w));
    std::vector<RunPair> out;
    for (std::size_t b = 0; b < words.size(); ++b) {
        for (std::size_t len = 1; len <= 3 && b + len <= words.size(); ++len) {
            if (!starts_upper(words[b + len - 1])) break;
            // The key is lower-cased and has no spaces while shown keeps the spelling, so "Data
            // Base" and "DataBase" share the key "database". spelling_variants groups by that key.
            std::string key, shown;
            for (std::size_t k = b; k < b + len; ++k) {
                key += unicode::to_lower(words[k]);
                if (k > b) shown += ' ';
                shown += words[k];
            }
            out.emplace_back(std::move(key), std::move(shown));
        }
    }
    return out;
}

namespace {

// Reduces each run of letters to its first three characters in lower case, so that an inflected or
// slightly misspelt surname still gives the same key.
std::vector<std::string> name_keys(std::string_view sentence) {
    std::vector<std::string> keys;
    detail::for_each_word(sentence, unicode::is_alpha, [&](std::size_t b, std::size_t e) {
        keys.emplace_back(unicode::take_chars(unicode::to_lower(sentence.substr(b, e - b)), 3));
    });
    return keys;
}

}  // namespace

std::vector<std::string> name_words(const std::vector<Name>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.insert(out.end(), n.begin(), n.end());
    return out;
}

std::string strip_private_names(std::string_view text, const std::vector<Name>& names, std::string_view language) {
    // Without names the text goes back untouched, without being split into sentences and joined
    // again.
    if (names.empty()) return std::string(text);
    std::vector<std::vector<std::string>> name_keys_list;
    for (const auto& n : names) {
        std::vector<std::string> k;
        // These keys must be cut the same way as in name_keys, or the comparison below would not
        // line up.
        for (const auto& w : n) k.emplace_back(unicode::take_chars(unicode::to_lower(w), 3));
        name_keys_list.push_back(std::move(k));
    }
    std::vector<std::string> kept;
    for (auto& s : split_sentences(text, language)) {
        auto keys = name_keys(s);
        bool mentions = false;
        for (const auto& nk : name_keys_list) {
            // Two neighbouring words of a name must match two neighbouring words of the sentence.
            // Keys "ann", "len", "sch" are hit by "ann len" or "len sch", but not by "ann" alone.
            // A name of one word has no such pair and removes nothing.
            for (std::size_t a = 0; a + 1 < nk.size() && !mentions; ++a) {
                for (std::size_t b = 0; b + 1 < keys.size() && !mentions; ++b) {
                    mentions = nk[a] == keys[b] && nk[a + 1] == keys[b + 1];
                }
            }
        }
        if (!mentions) kept.push_back(std::move(s));
    }
    return join_sentences(kept);
}

// --- product name and spellings ---------------------------------------------

std::string product_name(std::string_view title) {
    std::string_view t = title;
    std::size_t cut = t.size();
    // The earliest separator wins. A separator that is absent gives npos, which is larger than the
    // size and so leaves cut alone.
    for (std::string_view c : {"\u2013", "\u2014", "|", ":"}) cut = std::min(cut, t.find(c));
    t = t.substr(0, cut);
    // The hyphen counts only with spaces around it, so "Foo-Bar - Demo" is cut to "Foo-Bar".
    t = t.substr(0, std::min(t.size(), t.find(" - ")));
    auto words = unicode::split_white_space(unicode::trim(t));
    // Compared in lower case and removed from the end while at least two words remain: "Foo Demo
    // Review" becomes "Foo", but a title of just "Demo" keeps its word.
    constexpr std::array<std::string_view, 8> trailing = {"new",      "demo",     "update",      "review",
                                                          "tutorial", "overview", "walkthrough", "introduction"};
    while (words.size() >= 2 && detail::contains(trailing, unicode::to_lower(words.back()))) words.pop_back();
    return detail::join(words, " ");
}

// Judges the match text[start, end) by its neighbours, so that callers leave addresses as they
// were written.
bool in_web_address(std::string_view text, std::size_t start, std::size_t end) {
    if (start > 0) {
        char before = text[start - 1];
        if (before == '.' || before == '/' || before == '@') return true;
    }
    // A stop directly followed by a letter reads as a domain ending, as in "name.com". A stop
    // followed by a space, or at the very end of the text, is an ordinary full stop.
    if (end + 1 < text.size() && text[end] == '.') {
        std::size_t i = end + 1;
        if (unicode::is_alpha(unicode::next(text, i))) return true;
    }
    return start >= 3 && text.substr(start - 3, 3) == "www";
}

namespace {

bool alnum_before(std::string_view text, std::size_t pos) {
    if (pos == 0) return false;
    return unicode::is_alnum(unicode::prev(text, pos));
}

bool alnum_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return false;
    return unicode::is_alnum(unicode::next(text, pos));
}

}  // namespace

// Rewrites the "Pro" forms of a name of two or more words to the full name, then removes a capital
// abbreviation standing before it. A one-word name returns the text unchanged.
std::string unify_name(std::string_view text, std::string_view name) {
    auto words = unicode::split_white_space(name);
    if (words.size() < 2) return std::string(text);
    std::string first(words[0]);
    std::string rest = detail::join(std::vector<std::string_view>(words.begin() + 1, words.end()), " ");
    // The long forms must come first. For "Foo Bar", replacing "Foo Pro" before "Foo Pro Bar"
    // would turn the latter into "Foo Bar Bar".
    const std::string forms[] = {first + "Pro " + rest, first + " Pro " + rest, first + "Pro", first + " Pro"};
    std::string cur(text);
    for (const auto& form : forms) {
        // Matches are found in a copy lower-cased one character at a time and
        // cut from the text at the places they came from.
        unicode::Folded f = unicode::fold(cur);
        std::string needle = unicode::to_lower(form);
        std::string out;
        std::size_t copied = 0;
        std::size_t from = 0;
        while (true) {
            std::size_t p = detail::find_folded(f, needle, from);
            if (p == std::string::npos) break;
            std::size_t b = f.origin(p), e = f.origin(p + needle.size());
            // Moves on before the checks, so a refused match cannot be found again. Its text is
            // not lost: copied stays behind it, and the next append takes it along.
            from = p + needle.size();
            if (alnum_before(cur, b) || alnum_at(cur, e) || in_web_address(cur, b, e)) continue;
            out.append(cur, copied, b - copied);
            out.append(name);
            copied = e;
        }
        out.append(cur, copied);
        cur = std::move(out);
    }
    // An all-capital abbreviation right before the name goes.
    std::vector<std::string_view> pieces;
    // Splits at single spaces and keeps empty pieces, so joining with a space restores the
    // original spacing. The pieces are views into cur, which must not change before the final
    // join.
    std::string_view rest_view = cur;
    while (true) {
        std::size_t sp = rest_view.find(' ');
        pieces.push_back(rest_view.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest_view.remove_prefix(sp + 1);
    }
    // The number of words in the name, counted by its spaces: "Foo Bar" gives 2, so two pieces
    // after the abbreviation are compared.
    std::size_t k = static_cast<std::size_t>(std::count(name.begin(), name.end(), ' ')) + 1;
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view p = pieces[i];
        bool abbreviation = (p.size() == 2 || p.size() == 3) &&
                            std::all_of(p.begin(), p.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (abbreviation && i + k < pieces.size()) {
            std::string after = detail::join(std::vector<std::string_view>(pieces.begin() + i + 1, pieces.begin() + i + 1 + k), " ");
            // Punctuation after the name is ignored, so "XY Foo Bar." loses "XY". Only the copy is
            // shortened; the piece itself keeps its stop.
            while (!after.empty()) {
                std::size_t j = after.size();
                if (unicode::is_alnum(unicode::prev(after, j))) break;
                after.resize(j);
            }
            if (after == name) continue;
        }
        kept.push_back(p);
    }
    return detail::join(kept, " ");
}

// Pairs each minority spelling in the article with the one to use instead. Only keys from names
// count, and only when a spelling there has a space or a capital past its first letter, so plain
// single words are left alone.
std::vector<SpellingPair> spelling_variants(std::string_view article_text, std::string_view names,
                                            std::string_view screen_text) {
    std::set<std::string> keys;
    for (auto& [key, shown] : title_case_runs(names)) {
        bool inner_capital = false;
        std::size_t i = 0;
        if (!shown.empty()) unicode::next(shown, i);
        while (i < shown.size() && !inner_capital) inner_capital = unicode::is_upper(unicode::next(shown, i));
        if (shown.find(' ') != std::string::npos || inner_capital) keys.insert(key);
    }
    if (keys.empty()) return {};
    std::map<std::string, std::map<std::string, std::size_t>> counts;
    for (auto& [key, shown] : title_case_runs(article_text)) {
        if (keys.count(key)) ++counts[key][shown];
    }
    std::vector<SpellingPair> out;
    for (const auto& [key, spellings] : counts) {
        if (spellings.size() < 2) continue;
        auto pick = [&](bool on_screen_only) -> const std::string* {
            const std::string* best = nullptr;
            std::size_t best_count = 0;
            for (const auto& [s, n] : spellings) {
                if (on_screen_only && screen_text.find(s) == std::string_view::npos) continue;
                // The most frequent spelling wins, then the longer one, then the first in map
                // order, which keeps the result the same from run to run.
                if (best == nullptr || n > best_count || (n == best_count && s.size() > best->size())) {
                    best = &s;
                    best_count = n;
                }
            }
            return best;
        };
        // A spelling seen on screen beats a more frequent one that is not: with "Data Base" five
        // times and "DataBase" twice, "DataBase" is chosen if the screen shows only that. The
        // second call cannot return null, because the group has at least two spellings.
        const std::string* chosen = pick(true);
        if (chosen == nullptr) chosen = pick(false);
        for (const auto& [s, n] : spellings) {
            if (s != *chosen) out.emplace_back(s, *chosen);
        }
    }
    // Longest variants first, so that apply_spelling_variants does not rewrite a short one inside
    // a longer one that has its own pair.
    std::stable_sort(out.begin(), out.end(),
                     [](const SpellingPair& a, const SpellingPair& b) { return a.first.size() > b.first.size(); });
    return out;
}

std::string apply_spelling_variants(std::string_view text, const std::vector<SpellingPair>& pairs) {
    std::string cur(text);
    // Each pair works on the result of the one before, so the order of the list matters.
    for (const auto& [variant, chosen] : pairs) {
        if (variant.empty()) continue;
        std::string out;
        // Everything in cur before copied is already in out, either unchanged or replaced. Refused
        // matches lie after it and are copied with the next piece.
        std::size_t copied = 0, from = 0;
        while (true) {
            std::size_t p = cur.find(variant, from);
            if (p == std::string::npos) break;
            std::size_t e = p + variant.size();
            from = e;
            // The character before counts as rewritten so far.
            bool joined = p > copied ? alnum_before(cur, p) : alnum_before(out, out.size());
            if (joined || alnum_at(cur, e) || in_web_address(cur, p, e)) continue;
            out.append(cur, copied, p - copied);
            out += chosen;
            copied = e;
        }
        out.append(cur, copied);
        cur = std::move(out);
    }
    return cur;
}

// --- on-screen spelling -----------------------------------------------------

std::vector<std::string> screen_phrases(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        std::size_t start = 0;
        // Runs one step past the end so that the last piece is closed without a separator. The
        // separators are ASCII, so testing single bytes cannot split a UTF-8 character.
        for (std::size_t i = 0; i <= t.size(); ++i) {
            if (i < t.size() && std::string_view(",.;|\n").find(t[i]) == std::string_view::npos) continue;
            auto words = unicode::split_white_space(std::string_view(t).substr(start, i - start));
            start = i + 1;
            if (words.size() < 2 || words.size() > 4) continue;
            std::size_t letters = 0;
            bool fits = true;
            for (auto w : words) {
                for (std::size_t k = 0; k < w.size() && fits;) {
                    char32_t c = unicode::next(w, k);
                    if (unicode::is_alpha(c)) ++letters;
                    else fits = c == U'-' || c == U'\'';
                }
            }
            // Ten letters in total keep out short labels that would match too much. A digit or any
            // sign but a hyphen or apostrophe rejects the whole piece.
            if (!fits || letters < 10) continue;
            std::string phrase = detail::join(words, " ");
            if (std::find(out.begin(), out.end(), phrase) == out.end()) out.push_back(std::move(phrase));
        }
    }
    return out;
}

// Levenshtein distance with two rows instead of the full table: prev[j] is the distance between
// the first i - 1 characters of a and the first j of b.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
    std::vector<std::size_t> prev(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, sub});
        }
        std::swap(prev, row);
    }
    // The swap leaves the newest row in prev. With an empty a the loop does not run and the first
    // row gives b.size().
    return prev[b.size()];
}

// Decoding first makes a changed accented letter count as one edit, not one for each of its bytes.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    return edit_distance(detail::code_points(a), detail::code_points(b));
}

// Returns the reference, with its first letter made small only if the replaced word began small. A
// capital further inside, as in "Data Base", marks a fixed spelling and is returned as it stands.
std::string adopt_case(std::string_view word, std::string_view reference) {
    std::u32string ref = detail::code_points(trim_alnum(reference));
    for (std::size_t i = 1; i < ref.size(); ++i) {
        if (unicode::is_upper(ref[i])) return std::string(reference);
    }
    std::string_view w = trim_alnum(word);
    if (w.empty() || !unicode::is_lower(first_char(w))) return std::string(reference);
    std::string out;
    bool done = false;
    for (std::size_t i = 0; i < reference.size();) {
        char32_t c = unicode::next(reference, i);
        if (!done && unicode::is_alpha(c)) {
            // The lower-case form comes as a string and may hold more than one character; only the
            // first is used.
            std::size_t k = 0;
            std::string low = unicode::lower_char(c);
            unicode::append(out, unicode::next(low, k));
            done = true;
        } else {
            unicode::append(out, c);
        }
    }
    return out;
}

namespace {

// Dropping spaces and punctuation means that words split or joined differently cost no edits in
// the comparison.
std::u32string alnum_lower(std::string_view s) {
    std::u32string out;
    for (char32_t c : detail::code_points(unicode::to_lower(s))) {
        if (unicode::is_alnum(c)) out += c;
    }
    return out;
}

}  // namespace

// For each phrase, finds the closest stretch of the text and replaces that one place. Later
// phrases see the text as changed by earlier ones.
std::string apply_screen_phrases(std::string_view text, const std::vector<std::string>& phrases) {
    std::string cur(text);
    for (const auto& phrase : phrases) {
        std::u32string p = alnum_lower(phrase);
        std::size_t n = unicode::split_white_space(phrase).size();
        if (unicode::to_lower(cur).find(unicode::to_lower(phrase)) != std::string::npos) continue;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        detail::for_each_word(cur, [](char32_t c) { return unicode::is_alnum(c) || c == U'\''; },
                              [&](std::size_t b, std::size_t e) { spans.emplace_back(b, e); });
        std::optional<std::pair<std::size_t, std::size_t>> best;
        std::size_t best_d = 0;
        // One word more or fewer than the phrase is tried, as a misheard phrase may be split
        // differently, but at least two: a phrase of 2 words tries 2 and 3, one of 4 tries 3 to 5.
        for (std::size_t w = std::max<std::size_t>(2, n > 0 ? n - 1 : 0); w <= n + 1; ++w) {
            for (std::size_t i = 0; i + w <= spans.size(); ++i) {
                std::size_t b = spans[i].first, e = spans[i + w - 1].second;
                std::string_view window = std::string_view(cur).substr(b, e - b);
                bool plain = true;
                // A comma, stop or hyphen inside the window rules it out, so a replacement does
                // not reach across a clause or sentence.
                for (std::size_t k = 0; k < window.size() && plain;) {
                    char32_t c = unicode::next(window, k);
                    plain = unicode::is_alnum(c) || c == U' ' || c == U'\'';
                }
                if (!plain) continue;
                std::u32string c = alnum_lower(window);
                // The size tests come first so that both strings have the three characters
                // compared. A shared beginning and a minimum length keep unrelated short words
                // from matching.
                if (c.size() < 8 || p.size() < 3 || c.compare(0, 3, p, 0, 3) != 0) continue;
                std::size_t d = edit_distance(c, p);
                // At most one edit per five characters: a longer side of 12 allows 2. Distance 0
                // differs only in case, spaces or signs and is left as it is.
                if (d < 1 || 5 * d > std::max(c.size(), p.size())) continue;
                if (!best || d < best_d) {
                    best = std::make_pair(b, e);
                    best_d = d;
                }
            }
        }
        // The replacement waits until the search is over, because spans holds byte positions in
        // cur as it was.
        if (best) {
            std::string replacement = adopt_case(std::string_view(cur).substr(best->first, best->second - best->first), phrase);
            cur.replace(best->first, best->second - best->first, replacement);
        }
    }
    return cur;
}

// Corrects single long words to a near-identical screen word. A word that was spoken or shown as
// written is left alone; both sets must hold lower-case words, since they are searched with lw.
std::string apply_screen_spelling(std::string_view text, const std::vector<std::string>& screen_words,
                                  const std::unordered_set<std::string>& spoken,
                                  const std::unordered_set<std::string>& shown) {
    std::vector<std::u32string> candidates;
    candidates.reserve(screen_words.size());
    for (const auto& w : screen_words) candidates.push_back(detail::code_points(unicode::to_lower(w)));
    std::string out;
    std::size_t copied = 0;
    detail::for_each_word(text, unicode::is_alpha, [&](std::size_t b, std::size_t e) {
        std::string_view word = text.substr(b, e - b);
        if (unicode::char_count(word) < 7) return;
        std::string lw = unicode::to_lower(word);
        if (spoken.count(lw) || shown.count(lw)) return;
        std::u32string l = detail::code_points(lw);
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::u32string& s = candidates[k];
            // Equal length lets the characters be compared place by place, and the first four must
            // agree. "dashbaord" against "dashboard" differs in two places and is corrected.
            if (s.size() != l.size() || s.compare(0, 4, l, 0, 4) != 0) continue;
            std::size_t diff = 0;
            for (std::size_t i = 0; i < s.size(); ++i) diff += s[i] != l[i];
            // The first candidate within range is used, not the nearest, so the order of
            // screen_words decides between two that fit.
            if (diff < 1 || diff > 2) continue;
            std::string ls;
            for (char32_t c : s) unicode::append(ls, c);
            out.append(text, copied, b - copied);
            // Candidates are lower-case, so the capital is restored from the word replaced. Only
            // the first letter is restored: a word in all capitals comes back with one.
            out += unicode::is_upper(first_char(word)) ? unicode::upper_first(ls) : ls;
            copied = e;
            return;
        }
    });
    out.append(text, copied);
    return out;
}

}  // namespace clipwren::pipeline::checks::ground
