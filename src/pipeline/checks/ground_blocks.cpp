// Caption rules, heading rules, block polishing and list numbers.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ground_internal.hpp"
#include "writing/validate.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::ground {

namespace {

// The text without trailing commas and spaces.
std::string_view drop_trailing_commas(std::string_view s) {
    while (!s.empty() && (s.back() == ',' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

// Lower-cased words of letters and digits.
std::vector<std::string> lower_words(std::string_view text) { return tokens(unicode::to_lower(text)); }

using detail::whole_word_at;

// The first two tails overlap: in "Menu, useful for teams" both are found, one byte apart. The
// earliest hit wins, so the order of this list does not matter.
constexpr std::array<std::string_view, 4> kCaptionTails = {", useful for", " useful for", ", ideal for", ", helpful for"};
constexpr std::array<std::string_view, 9> kCaptionOpeners = {
    "the frame shows ",      "the frame displays ",     "the frame depicts ", "this frame shows ",
    "the screenshot shows ", "the screenshot displays ", "the image shows ",   "the image displays ",
    "the screen shows "};
// Person words with their plural forms, matched as whole words; "video"
// followed by one of kCallWords is a person word too.
constexpr std::array<std::string_view, 22> kPersonWords = {
    "person",   "persons",   "speaker", "speakers", "presenter", "presenters", "face",     "faces",
    "webcam",   "webcams",   "camera",  "cameras",  "man",       "men",        "woman",    "women",
    "people",   "peoples",   "portrait", "portraits", "headshot", "headshots"};
constexpr std::array<std::string_view, 2> kCallWords = {"call", "calls"};
constexpr std::array<std::string_view, 4> kPromptPhrases = {"[text on frame:", "use every frame listed",
                                                            "write a caption (one sentence",
                                                            "frames available for this section"};
constexpr std::array<std::string_view, 12> kTestWords = {"abc",  "foo",   "bar",   "xxx",    "aaa",    "abcd",
                                                         "test", "asdf",  "lorem", "ipsum",  "qwerty", "testing"};
constexpr std::array<std::string_view, 5> kFillerWords = {"and", "the", "a", "or", "is"};

}  // namespace

// --- captions ---------------------------------------------------------------

std::string clean_caption(std::string_view caption) {
    // Matches are searched in a copy folded one character at a time, and cut
    // where they begin in the caption as written.
    unicode::Folded f = unicode::fold(caption);
    // The smallest position over all tails, counted in the folded text. It must go through
    // `origin` before it may cut the caption as written, because folding can change byte lengths.
    std::size_t cut = std::string::npos;
    for (auto tail : kCaptionTails) cut = std::min(cut, detail::find_folded(f, tail, 0));
    std::string_view work;
    // No tail keeps the whole caption, trimmed. A tail at the very start leaves nothing, and the
    // result is then an empty string without a full stop.
    if (cut == std::string::npos) work = unicode::trim(caption);
    else if (cut == 0) work = {};
    else work = drop_trailing_commas(caption.substr(0, f.origin(cut)));

    std::string out(work);
    // Folded again because `work` may be shorter than the caption: an opener has to be matched and
    // mapped back from the start of the remaining text.
    unicode::Folded low = unicode::fold(work);
    // At most one opener goes. "The screenshot shows the export menu, useful for backups" is first
    // cut to "The screenshot shows the export menu", then becomes "The export menu."
    for (auto opener : kCaptionOpeners) {
        if (!low.text.starts_with(opener) || detail::find_folded(low, opener, 0) != 0) continue;
        std::string_view rest = work.substr(low.origin(opener.size()));
        while (!rest.empty()) {
            std::size_t j = 0;
            if (!unicode::is_white_space(unicode::next(rest, j))) break;
            rest.remove_prefix(j);
        }
        out = unicode::upper_first(rest);
        break;
    }
    // A caption already ending in ". ? !" keeps its own ending.
    if (!out.empty() && out.back() != '.' && out.back() != '?' && out.back() != '!') out += '.';
    return out;
}

// Compares the sets of distinct words of three characters or more: shared words divided by all
// words must reach 0.6. {settings, menu, with, dark, mode} against {settings, menu, dark, mode}
// shares 4 of 5, which is 0.8 and the same caption; "open the settings menu" against "close the
// settings page" shares 2 of 6 and is not.
bool same_caption(std::string_view a, std::string_view b) {
    auto set_of = [](std::string_view t) {
        std::set<std::string> s;
        for (auto& w : lower_words(t)) {
            if (unicode::char_count(w) >= 3) s.insert(std::move(w));
        }
        return s;
    };
    auto sa = set_of(a), sb = set_of(b);
    std::size_t both = 0;
    for (const auto& w : sa) both += sb.count(w);
    // A shared word is counted in both sizes, so it is taken off once to give the size of the
    // union.
    std::size_t either = sa.size() + sb.size() - both;
    // Neither caption has a word long enough to compare. They count as different, even when equal,
    // and the division by zero is avoided.
    if (either == 0) return false;
    return static_cast<double>(both) / static_cast<double>(either) >= 0.6;
}

// Cuts the caption from a "with" clause to its end when a person word stands anywhere after that
// "with". "Dashboard with a webcam view." becomes "Dashboard.", while a clause without such a word
// stays.
std::string strip_person_mentions(std::string_view caption) {
    unicode::Folded f = unicode::fold(caption);
    std::size_t cut = std::string::npos;
    // The comma form is tried first even if a plain " with " stands earlier, so "Menu with icons,
    // with the speaker" keeps "Menu with icons." Only the first place of each form is examined.
    for (std::string_view start : {", with ", " with "}) {
        std::size_t p = detail::find_folded(f, start, 0);
        if (p == std::string::npos) continue;
        // Person words count only as whole words of the clause ("face" is not in "interface").
        auto words = tokens(std::string_view(f.text).substr(p));
        bool person = false;
        // "video" counts only with "call" or "calls" right after it, so "with a video editor" is
        // no person clause. The bound on i + 1 covers "video" as the last word.
        for (std::size_t i = 0; i < words.size() && !person; ++i) {
            person = detail::contains(kPersonWords, words[i]) ||
                     (words[i] == "video" && i + 1 < words.size() && detail::contains(kCallWords, words[i + 1]));
        }
        if (person) {
            cut = p;
            break;
        }
    }
    // Without a person clause the caption comes back exactly as given, with no full stop added.
    if (cut == std::string::npos) return std::string(caption);
    std::string out(drop_trailing_commas(caption.substr(0, f.origin(cut))));
    if (!out.empty() && out.back() != '.') out += '.';
    return out;
}

namespace {

// The first place, in the folded text, where a phrase of the lists occurs as
// whole words; npos when none does.
template <class... Lists>
std::pair<std::size_t, std::size_t> first_whole_phrase(const unicode::Folded& f, const Lists&... lists) {
    // Start and end of the best match so far, as offsets in the folded text. Each search stops
    // once it reaches `best.first`, so a later phrase wins only by starting strictly earlier; on a
    // tie the phrase listed first stays and decides the end offset.
    std::pair<std::size_t, std::size_t> best{std::string::npos, 0};
    auto look = [&](const auto& list) {
        for (std::string_view ph : list) {
            for (std::size_t q = detail::find_folded(f, ph, 0); q != std::string::npos && q < best.first;
                 q = detail::find_folded(f, ph, q + 1)) {
                // A hit inside a longer word does not end the search for this phrase: it goes on
                // one byte later, as a whole-word use may still follow.
                if (whole_word_at(f.text, q, q + ph.size())) {
                    best = {q, q + ph.size()};
                    break;
                }
            }
        }
    };
    (look(lists), ...);
    return best;
}

// The closing space belongs to each marker, so a marker is found only when it ends before the leak
// begins; the spaces also keep "with" from matching inside "without".
constexpr std::array<std::string_view, 4> kClauseStarts = {", ", " with ", " showing ", " featuring "};

// One sentence of a caption without its leak: the clause that holds it goes,
// or an opening aside; a sentence that is nothing but the leak goes whole.
std::string caption_without_leak(std::string_view s) {
    unicode::Folded f = unicode::fold(s);
    auto [p, e] = first_whole_phrase(f, LEAK_PHRASES, CLICHE_PHRASES);
    // Summary openers are a fallback: they are tried only when no listed phrase occurs, and only
    // at the start of the sentence.
    if (p == std::string::npos) {
        for (std::string_view o : SUMMARY_OPENERS) {
            if (f.text.starts_with(o) && whole_word_at(f.text, 0, o.size())) {
                p = 0;
                e = o.size();
                break;
            }
        }
    }
    if (p == std::string::npos) return std::string(s);
    std::string_view before = std::string_view(f.text).substr(0, p);
    std::size_t clause = std::string_view::npos;
    // Picks the clause start nearest before the leak, so as little as possible is lost. In "Team
    // view with the speaker." the leak starts at 15 and " with " at 9, which keeps "Team view".
    // Whatever follows the leak in the sentence goes too.
    for (auto c : kClauseStarts) {
        std::size_t at = before.rfind(c);
        if (at != std::string_view::npos && (clause == std::string_view::npos || at > clause)) clause = at;
    }
    // A clause start at 0 would leave nothing in front of it, so it does not count as a clause to
    // cut.
    if (clause != std::string_view::npos && clause > 0) {
        std::string kept(drop_trailing_commas(s.substr(0, f.origin(clause))));
        if (unicode::trim(kept).empty()) return {};
        if (kept.back() != '.' && kept.back() != '!' && kept.back() != '?') kept += '.';
        return kept;
    }
    // An aside can be taken off only if a comma or colon follows it directly and at least two
    // words remain. One leftover word would be no caption, so the sentence then falls through and
    // is dropped.
    if (p == 0) {
        std::string_view rest = s.substr(f.origin(e));
        if (rest.starts_with(",") || rest.starts_with(":")) {
            rest = unicode::trim(rest.substr(1));
            if (unicode::split_white_space(rest).size() >= 2) return unicode::upper_first(rest);
        }
    }
    // The leak is part of the sentence's core, with no clause or aside to cut along, so an empty
    // string tells the caller to drop the sentence.
    return {};
}

}  // namespace

// Each sentence is judged on its own, so a leak in one cannot remove its neighbours. If they all
// go, the result is empty.
std::string strip_caption_leaks(std::string_view caption, std::string_view language) {
    std::string out;
    for (const auto& s : split_sentences(caption, language)) {
        std::string kept = caption_without_leak(s);
        if (kept.empty()) continue;
        if (!out.empty()) out += ' ';
        out += kept;
    }
    return out;
}

bool echoes_prompt(std::string_view text) {
    std::string low = unicode::to_lower(text);
    if (detail::contains_any(low, kPromptPhrases)) return true;
    auto words = unicode::split_white_space(low);
    auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Looks for a frame label copied from the prompt, as four words in a row: dashes if any, then
    // "f" and digits, "at", digits, and a word starting with "ms". "-F3 at 1200 ms:" matches,
    // since the text is lower-cased and the last word is tested by its start; "f3 at 1200ms" does
    // not.
    for (std::size_t i = 0; i + 3 < words.size(); ++i) {
        std::string_view w1 = words[i];
        std::size_t dashes = w1.find_first_not_of('-');
        // A word made of dashes only has no character left to test and is passed over.
        if (dashes == std::string_view::npos || w1[dashes] != 'f' || !digits(w1.substr(dashes + 1))) continue;
        if (words[i + 1] == "at" && digits(words[i + 2]) && words[i + 3].starts_with("ms")) return true;
    }
    return false;
}

// Counts the on-screen pieces, split at "|" and ";", that stand word for word in the text, and
// needs two. With "Export settings | Save | Share link" on screen, "Save" is too short to count,
// so the text must hold both other pieces. Naming one label is therefore no echo.
bool echoes_screen_text(std::string_view text, std::string_view screen_text) {
    std::string hay = unicode::to_lower(unicode::collapse_white_space(text));
    std::size_t count = 0, start = 0;
    // Running one step past the end closes the last piece, which has no separator after it.
    for (std::size_t i = 0; i <= screen_text.size(); ++i) {
        if (i < screen_text.size() && screen_text[i] != '|' && screen_text[i] != ';') continue;
        std::string piece = unicode::to_lower(unicode::collapse_white_space(screen_text.substr(start, i - start)));
        start = i + 1;
        if (unicode::char_count(piece) > 7 && hay.find(piece) != std::string::npos) ++count;
    }
    return count >= 2;
}

// Drops the on-screen pieces that the speech covers, as burnt-in subtitles repeat what is said.
// Only pieces of four words or more are tested, so a short label such as a button name stays even
// when it is spoken aloud.
std::string strip_subtitles(std::string_view visible, std::string_view spoken) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (true) {
        std::size_t p = visible.find(" | ", start);
        std::string_view piece = visible.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        bool subtitle = false;
        if (unicode::split_white_space(piece).size() >= 4) {
            double c = writing::validate::coverage(piece, spoken);
            // A coverage that is not a number has to be tested apart: NaN >= 0.75 is false and
            // would keep the piece.
            subtitle = std::isnan(c) || c >= 0.75;
        }
        if (!subtitle) kept.push_back(piece);
        if (p == std::string_view::npos) break;
        start = p + 3;
    }
    return detail::join(kept, " | ");
}

// Every word must be a test word, a single letter or a filler, and at least one must be more than
// a filler. "Test abc" is test input, "test results" is not because of "results", and "and the" is
// not because nothing marks it.
bool is_test_input(std::string_view piece) {
    auto words = lower_words(piece);
    if (words.empty()) return false;
    bool marked = false;
    for (const auto& w : words) {
        std::u32string cp = detail::code_points(w);
        // Length is taken in code points, so an accented letter of two bytes is still one letter.
        // "a" is a filler and a single letter at once, so it marks the piece; a lone digit does
        // not.
        bool single_letter = cp.size() == 1 && unicode::is_alpha(cp[0]);
        bool test = detail::contains(kTestWords, w);
        if (!test && !single_letter && !detail::contains(kFillerWords, w)) return false;
        marked = marked || test || single_letter;
    }
    return marked;
}

// Splits at bars, semicolons and line breaks and joins what stays with " | ", so the separators
// come out uniform: "Name; test | Save" gives "Name | Save".
std::string strip_test_input(std::string_view visible) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= visible.size(); ++i) {
        if (i < visible.size() && visible[i] != '|' && visible[i] != ';' && visible[i] != '\n') continue;
        std::string_view piece = unicode::trim(visible.substr(start, i - start));
        start = i + 1;
        if (!piece.empty() && !is_test_input(piece)) kept.push_back(piece);
    }
    return detail::join(kept, " | ");
}

// --- headings ---------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 6> kLeadIns = {"final thoughts", "conclusion", "summary",
                                                      "introduction",   "overview",   "in short"};
constexpr std::array<std::string_view, 24> kAcronyms = {"ai",  "ui",  "ux",  "qr",  "crm", "seo", "api", "faq",
                                                        "pdf", "url", "roi", "kpi", "b2b", "b2c", "sms", "gpt",
                                                        "llm", "csv", "css", "sop", "cta", "erp", "saas", "html"};
constexpr std::array<std::string_view, 11> kLabelWords = {"list",  "text",   "quote",   "block",   "items",    "title",
                                                          "figure", "blocks", "heading", "section", "paragraph"};
constexpr std::array<std::string_view, 4> kLabelPrefixes = {"figure:", "image:", "caption:", "alt text"};
constexpr std::array<std::string_view, 5> kClosingLabels = {"summary", "overview", "conclusion", "introduction",
                                                            "final thoughts"};

// The heading key: lower-cased whole, letters and digits only.
std::string key_of(std::string_view text) {
    // "Pixel 8: Setup!" gives "pixel8setup", so texts that differ only in case, spacing or
    // punctuation share one key. A text without letters or digits gives an empty key.
    std::string low = unicode::to_lower(text);
    std::string out;
    for (std::size_t i = 0; i < low.size();) {
        std::size_t at = i;
        if (unicode::is_alnum(unicode::next(low, i))) out.append(low, at, i - at);
    }
    return out;
}

// Counts over the half-open range [from, to). Figures and quotes add nothing, so a heading with
// only a figure under it has a body of 0 words.
std::size_t body_words(const std::vector<Block>& blocks, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t k = from; k < to; ++k) {
        if (auto* p = blocks[k].as<Block::Paragraph>()) n += unicode::count_words(p->text);
        else if (auto* l = blocks[k].as<Block::List>()) {
            for (const auto& item : l->items) n += unicode::count_words(item);
        }
    }
    return n;
}

}  // namespace

std::string polish_heading(std::string_view text) {
    std::string_view t = unicode::trim(text);
    unicode::Folded f = unicode::fold(t);
    // At most one lead-in goes, and only if two words or more follow its colon: "Summary: Battery
    // life" becomes "Battery life", while "Summary: Battery" stays whole.
    for (auto lead : kLeadIns) {
        if (!f.text.starts_with(lead) || f.text.size() <= lead.size() || f.text[lead.size()] != ':') continue;
        std::size_t colon = f.origin(lead.size());
        std::string_view after = t.substr(colon + 1);
        std::size_t more = after.find_first_not_of(':');
        std::string_view counted = unicode::trim(more == std::string_view::npos ? std::string_view() : after.substr(more));
        if (unicode::split_white_space(counted).size() >= 2) {
            t = unicode::trim(after);
            break;
        }
    }
    // Rebuilds the heading word by word. Everything between words is copied as it stands, so
    // spacing and punctuation survive.
    std::string out;
    bool first = true;
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t at = i;
        char32_t c = unicode::next(t, i);
        if (!unicode::is_alnum(c)) {
            out.append(t, at, i - at);
            continue;
        }
        std::size_t end = i;
        while (end < t.size()) {
            std::size_t j = end;
            char32_t d = unicode::next(t, j);
            // An apostrophe inside a word does not end it, so "don't" is handled as one word.
            if (!unicode::is_alnum(d) && d != U'\'') break;
            end = j;
        }
        std::string_view word = t.substr(at, end - at);
        i = end;
        std::string wl = unicode::to_lower(word);
        bool has_upper = false;
        for (std::size_t k = 0; k < word.size() && !has_upper;) has_upper = unicode::is_upper(unicode::next(word, k));
        // Only an acronym written wholly in lower case is raised: "ai tools for ui" becomes "AI
        // tools for UI". A capital anywhere in the word means its spelling was chosen, and it is
        // left alone.
        if (detail::contains(kAcronyms, wl) && !has_upper) {
            for (std::size_t k = 0; k < word.size();) out += unicode::upper_char(unicode::next(word, k));
        } else if (first) {
            out += unicode::upper_first(word);
        } else {
            out.append(word);
        }
        first = false;
    }
    return out;
}

bool is_label_heading(std::string_view text) {
    std::string l = unicode::to_lower(unicode::trim(text));
    // The whole heading has to be the label: "List" is one, "List of apps" is not.
    if (detail::contains(kLabelWords, l)) return true;
    if (l.size() == 2 && l[0] == 'h' && l[1] >= '0' && l[1] <= '9') return true;
    if (detail::starts_with_any(l, kLabelPrefixes)) return true;
    // Index 7 is the first byte after "figure ", so "Figure 3" is a label and "Figure skating" is
    // a heading.
    if (l.starts_with("figure ") && l.size() > 7 && l[7] >= '0' && l[7] <= '9') return true;
    // Trailing colons are ignored for the closing labels, so "Summary:" counts like "Summary".
    std::string_view bare = l;
    while (!bare.empty() && bare.back() == ':') bare.remove_suffix(1);
    return detail::contains(kClosingLabels, bare);
}

// Bad means empty, a label, holding " & ", or a single word without a capital. "settings" and
// "2024" are bad, "Setup" and "iPhone" are not; two words or more pass whatever their case.
bool heading_is_bad(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (t.empty() || is_label_heading(t) || t.find(" & ") != std::string_view::npos) return true;
    auto words = unicode::split_white_space(t);
    if (words.size() != 1) return false;
    // A letter without case counts as a capital here.
    for (std::size_t i = 0; i < t.size();) {
        char32_t c = unicode::next(t, i);
        if (unicode::is_alpha(c) && !unicode::is_lower(c)) return false;
    }
    return true;
}

std::optional<std::string> heading_from_content(const std::vector<Block>& blocks, std::string_view language,
                                                bool lists) {
    // The first block that has usable text decides. Empty paragraphs and lists are passed over,
    // but an opening of fewer than three words ends the search with no heading instead of trying
    // the next block.
    for (const auto& b : blocks) {
        std::string first;
        if (const auto* p = b.as<Block::Paragraph>()) {
            auto sentences = split_sentences(p->text, language);
            if (sentences.empty()) continue;
            first = std::move(sentences.front());
        } else if (const auto* l = b.as<Block::List>(); l && lists) {
            if (l->items.empty()) continue;
            first = l->items.front();
        } else {
            continue;
        }
        // Words as the script has them: a Japanese or Thai sentence has no spaces between its words.
        std::size_t words = 0;
        std::string h(unicode::first_words(first, 9, &words));
        if (words < 3) return std::nullopt;
        h = unicode::collapse_white_space(h);
        // Takes off trailing punctuation and spaces, such as the sentence's full stop or a comma
        // left where the ninth word was cut. `prev` moves j to the start of the last character, so
        // a character of several bytes goes whole.
        while (!h.empty()) {
            std::size_t j = h.size();
            // A vowel sign or tone mark ends a Thai or Hindi word.
            if (const char32_t c = unicode::prev(h, j); unicode::is_alnum(c) || unicode::is_mark(c)) break;
            h.resize(j);
        }
        // No heading rather than an empty one: the caller keeps the planned heading.
        if (h.empty()) return std::nullopt;
        return unicode::upper_first(h, language);
    }
    return std::nullopt;
}

std::vector<Block> drop_stub_headings(std::vector<Block> blocks) {
    std::size_t i = 0;
    while (i < blocks.size()) {
        if (!blocks[i].is<Block::Heading>()) {
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        while (next < blocks.size() && !blocks[next].is<Block::Heading>()) ++next;
        // The body runs to the next heading of whatever level. Text freed by a dropped heading
        // falls under the heading before it, which has already been judged and is not counted
        // again.
        if (body_words(blocks, i + 1, next) > 24) {
            ++i;
            continue;
        }
        // Only the heading goes: the text under it is kept.
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return blocks;
}

// --- block polishing and list numbers ---------------------------------------

std::vector<Block> polish_blocks(std::vector<Block> blocks, std::string_view section_heading, const Subject& subject) {
    std::vector<Block> out;
    std::vector<std::string> keys;
    std::string section_key = key_of(section_heading);
    // Blocks are filtered into `out` in their order. Each kind needs its own branch here: a block
    // that matches none of them is not copied.
    for (auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            std::string text = strip_leaks(strip_meta(p->text, subject), subject);
            if (text.empty()) continue;
            std::string k = key_of(text);
            // A paragraph is compared with all paragraphs kept before it, not just the previous
            // one, and by its text after cleaning, so two that differ only in a removed leak count
            // as repeats.
            if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
            keys.push_back(std::move(k));
            out.push_back(Block(Block::Paragraph{std::move(text)}));
        } else if (auto* f = b.as<Block::Figure>()) {
            // A figure stays even if cleaning leaves its caption empty.
            f->caption = clean_caption(f->caption);
            out.push_back(std::move(b));
        } else if (auto* l = b.as<Block::List>()) {
            std::vector<std::string> items;
            for (const auto& item : l->items) {
                std::string cleaned = strip_leaks(strip_meta(item, subject), subject);
                if (!cleaned.empty()) items.push_back(std::move(cleaned));
            }
            if (!items.empty()) out.push_back(Block(Block::List{std::move(items)}));
        } else if (auto* h = b.as<Block::Heading>()) {
            std::string k = key_of(h->text);
            if (k == section_key || is_label_heading(h->text)) continue;
            // Compared with the last block kept, not the last one read: a paragraph dropped in
            // between does not hide a repeated heading.
            if (!out.empty() && out.back().is<Block::Heading>() && key_of(out.back().as<Block::Heading>()->text) == k) {
                continue;
            }
            out.push_back(std::move(b));
        } else if (auto* q = b.as<Block::Quote>()) {
            // Quotes of fewer than nine words go.
            if (tokens(unicode::to_lower(q->text)).size() < 9) continue;
            // A quote is kept word for word or not at all. The stripped text serves only as a
            // test: if it has a different number of sentences, a leak was found and the quote
            // goes.
            if (split_sentences(strip_leaks(q->text, subject), subject.language).size() !=
                split_sentences(q->text, subject.language).size())
                continue;
            out.push_back(std::move(b));
        }
    }
    // Must come last: the word counts have to be those of the cleaned text. A paragraph of 30
    // words that loses 10 to a leak no longer carries its heading.
    return drop_stub_headings(std::move(out));
}

namespace {

bool small_number(std::string_view w) {
    return (w.size() == 1 || w.size() == 2) && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Words before a list's count that are no part of a name ("Top 10", "The
// 7", "Die 7", "Les 5", "Los 10"), in each language a title can be in.
struct CountLeads {
    std::string_view language;
    // The list does not own its words. They live as long as the table below, which is built from
    // braces at namespace scope; a `CountLeads` filled from a temporary list would be left
    // pointing at nothing.
    std::initializer_list<std::string_view> words;
};
// The words must be lower case, since they are compared with a lower-cased word. A language
// without a row here has only the English words.
const CountLeads kCountLeads[] = {
    {"en", {"top", "best", "the", "my", "our", "these", "all", "only", "just", "over", "about", "another", "your"}},
    {"de", {"top", "die", "der", "das", "den", "meine", "unsere", "diese", "alle", "nur", "über", "etwa", "weitere",
            "beste", "besten", "deine", "ihre"}},
    {"fr", {"top", "les", "mes", "nos", "ces", "tous", "toutes", "seulement", "plus", "environ", "vos", "meilleurs",
            "meilleures", "voici", "voil\u00E0"}},
    {"es", {"top", "los", "las", "mis", "nuestros", "nuestras", "estos", "estas", "todos", "todas", "solo", "sólo",
            "más", "unos", "unas", "tus", "mejores"}},
    {"it", {"top", "i", "gli", "le", "miei", "mie", "nostri", "nostre", "questi", "queste", "tutti", "tutte", "solo",
            "oltre", "circa", "migliori"}},
    {"pt", {"top", "os", "as", "meus", "minhas", "nossos", "nossas", "estes", "estas", "todos", "todas", "só",
            "apenas", "mais", "melhores"}},
    {"nl", {"top", "de", "het", "mijn", "onze", "deze", "alle", "slechts", "ruim", "beste"}},
    {"pl", {"top", "najlepsze", "najlepszych", "najlepszy", "moje", "nasze", "te", "wszystkie", "tylko"}},
    {"ru", {"топ", "лучшие", "лучших", "мои", "наши", "эти", "все", "только"}},
    {"uk", {"топ", "найкращі", "найкращих", "мої", "наші", "ці", "усі", "всі", "лише"}},
    // "En İyi 7": the root lower case of "İ" keeps its dot above.
    {"tr", {"en", "iyi", "i\u0307yi", "tüm", "bu", "sadece"}},
    {"cs", {"top", "nejlepší", "nejlepších", "moje", "naše", "tyto", "všechny", "jen"}},
    {"sv", {"topp", "bästa", "de", "mina", "våra", "alla", "bara"}},
    {"da", {"top", "bedste", "de", "mine", "vores", "alle", "kun"}},
    {"no", {"topp", "beste", "de", "mine", "våre", "alle", "bare"}},
};

// A number that follows a capitalised word is part of a name ("Pixel 8",
// "Windows 11", "iPhone 15"), unless that word leads a count in the title's
// language or in English, which titles in any language borrow ("Top 10").
bool part_of_name(std::string_view before, std::string_view language) {
    // A capital anywhere is enough, so "iPhone" counts as a name although it starts in lower case.
    bool upper = false;
    for (std::size_t i = 0; i < before.size() && !upper;) upper = unicode::is_upper(unicode::next(before, i));
    if (!upper) return false;
    const std::string low = unicode::to_lower(trim_alnum(before));
    const std::string primary = unicode::primary_language(language);
    for (const auto& leads : kCountLeads) {
        // "Top" before 10 leads a count in a title of any language, but "Die" before 7 does so
        // only in a German one; in an English title it makes the number part of a name.
        if ((leads.language == primary || leads.language == "en") && detail::contains(leads.words, low)) return false;
    }
    return true;
}

bool ends_part(std::string_view w) {
    return w.ends_with(":") || w == "-" || w == "\u2013" || w == "\u2014" || w == "|";
}

}  // namespace

// The list's count is the number that opens the part after a colon or dash
// ("Pixel 8 Pro: 7 hidden features"), or else a small number of the first
// four words that is no part of a name; of these, only one that says the
// count the model gave the list changes ("24 Hours with the Pixel 8" and
// "10 Minutes a Day: Best Tools" name no count of items).
std::string fix_list_number(std::string_view text, std::size_t number, std::size_t given, std::string_view language) {
    auto words = unicode::split_white_space(text);
    const std::string count = std::to_string(given);
    std::optional<std::size_t> at;
    // First pass, over the whole title. "Pixel 8 Pro: 8 hidden features" with 8 given and 6 wanted
    // passes over the first 8, as "Pixel" ends no part, and takes the one after "Pro:", giving
    // "Pixel 8 Pro: 6 hidden features".
    for (std::size_t i = 1; i < words.size() && !at; ++i) {
        if (small_number(words[i]) && ends_part(words[i - 1]) && words[i] == count) at = i;
    }
    // Second pass, only when the first found nothing. "Top 10 Tips" with 10 given and 9 wanted
    // becomes "Top 9 Tips". Counts of three digits are never changed, as `small_number` refuses
    // them.
    for (std::size_t i = 0; i < words.size() && i < 4 && !at; ++i) {
        if (small_number(words[i]) && (i == 0 || !part_of_name(words[i - 1], language)) && words[i] == count) at = i;
    }
    // An unchanged title keeps its own spacing; a changed one is rebuilt with one space between
    // its words.
    if (!at) return std::string(text);
    std::vector<std::string> out(words.begin(), words.end());
    out[*at] = std::to_string(number);
    return detail::join(out, " ");
}

namespace {

// An index past the end gives false, so callers may look one character ahead without a check of
// their own.
bool digit_at(std::string_view t, std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

// Where the text after a list marker starts: one or two digits, then ".",
// ")" or ":" that no digit follows, or a dash set off by spaces that no
// digit follows ("7 - Go"); or "#7" or "No. 7" and what separates them from
// the text. None when the text opens with no marker: "12 hours of battery
// life", "2.5 gigabit", "3-4 drives", "3 - 4 drives", "1:30 of setup",
// "7-Zip".
std::optional<std::size_t> after_marker(std::string_view text) {
    std::size_t d = 0;
    // The number signs of the languages: "No. 7", "Nr. 7", "Nº 7", "N° 7", "№ 7".
    static constexpr std::string_view kSigns[] = {"No.", "no.", "Nr.", "nr.", "N\u00BA", "n\u00BA", "N\u00B0", "\u2116"};
    if (text.starts_with("#")) d = 1;
    for (auto sign : kSigns) {
        // Once a sign has matched, `d` is no longer 0 and the others are skipped. The sign's own
        // size is used because some of them take several bytes.
        if (d != 0 || !text.starts_with(sign)) continue;
        d = sign.size();
        while (d < text.size() && text[d] == ' ') ++d;
    }
    // Where the digits start. A value above 0 later tells that a number sign came before them.
    const std::size_t first = d;
    while (digit_at(text, d)) ++d;
    // "2024 in review" and "#100" have too many digits and "No. one" has none, so they open with
    // no list marker.
    if (d - first < 1 || d - first > 2) return std::nullopt;
    std::size_t k = d;
    if (first > 0) {
        // "#7" and "No. 7" are markers with or without a separator after them.
        if (k < text.size() && text[k] != ' ' && text[k] != '.' && text[k] != ')' && text[k] != ':' && text[k] != '-')
            return std::nullopt;
    } else if (k < text.size() && (text[k] == '.' || text[k] == ')' || text[k] == ':')) {
        // A digit after "." or ":" makes a decimal or a time, as in "2.5" or "1:30". A closing
        // bracket has no such reading and always ends the marker.
        if (text[k] != ')' && digit_at(text, k + 1)) return std::nullopt;
        ++k;
    } else if (k < text.size() && text[k] == ' ') {
        std::size_t j = k;
        while (j < text.size() && text[j] == ' ') ++j;
        std::string_view rest = text.substr(j);
        std::size_t dash = 0;
        if (rest.starts_with("-")) dash = 1;
        else if (rest.starts_with("\u2013") || rest.starts_with("\u2014")) dash = 3;
        // The dash needs a space on its other side too. In "7 - Go" the dash is at 2, the space at
        // 3 and the text at 4; "7 days" has no dash and is no marker.
        if (dash == 0 || j + dash >= text.size() || text[j + dash] != ' ') return std::nullopt;
        std::size_t after = j + dash;
        while (after < text.size() && text[after] == ' ') ++after;
        if (digit_at(text, after)) return std::nullopt;
        k = after;
    } else {
        return std::nullopt;
    }
    while (k < text.size() && (text[k] == ' ' || text[k] == ')' || text[k] == '-' || text[k] == '.' || text[k] == ':')) ++k;
    // May equal the length of the text when nothing follows the marker, so a caller has to check
    // before it cuts.
    return k;
}

}  // namespace

// Without its leading list marker; the text itself when it has none or
// nothing follows the marker.
std::string without_number(std::string_view text) {
    auto at = after_marker(text);
    // A bare "7." is returned as it is, so a text that is not empty never becomes empty here.
    if (!at || *at >= text.size()) return std::string(text);
    return std::string(text.substr(*at));
}

std::string number_item(std::size_t position, std::string_view text) {
    // `position` counts from 0: position 0 with "7) Charge it" gives "1. Charge it". The text is
    // trimmed first because a marker is recognised only at its very first byte.
    return std::to_string(position + 1) + ". " + without_number(unicode::trim(text));
}

}  // namespace clipwren::pipeline::checks::ground
