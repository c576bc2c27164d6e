// The whole chain of rules the stored text passes, from the model's reply to
// the stored article, run over real text in every language an article is
// written in. Clean text comes back as written; a sentence a rule takes out
// is one the language's data explains (a pointing word at a section's start,
// a repeat whose every word stands in a sentence that stays, a listed
// phrase), a heading made from content is the section's first words under
// the language's own capital, and the slug holds every letter of the title's
// first words.
//
// The rules are a table of steps in the order the writers run them: a rule
// joins the property by a row here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "checks/corpus.hpp"
#include "pipeline/checks/gate.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/proofread.hpp"
#include "pipeline/write/write.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::checks {
namespace chain_tests {

namespace fs = std::filesystem;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;

// --- what explains a change --------------------------------------------------

std::string lower(std::string_view t) { return unicode::to_lower(t); }

std::set<std::string> word_set(std::string_view t) {
    const std::string low = lower(t);
    std::set<std::string> out;
    for (auto w : unicode::words_any_script(low)) out.emplace(w);
    return out;
}

// Every paragraph and list item of the article, one a line.
std::string stored_text(const Article& a) {
    std::string out;
    for (const auto& s : a.sections)
        for (const auto& b : s.blocks) {
            if (const auto* p = b.as<Block::Paragraph>()) out += p->text + "\n";
            else if (const auto* l = b.as<Block::List>())
                for (const auto& item : l->items) out += item + "\n";
        }
    return out;
}

std::vector<std::string> stored_sentences(const Article& a) {
    std::vector<std::string> out;
    for (const auto& s : a.sections)
        for (const auto& b : s.blocks)
            if (const auto* p = b.as<Block::Paragraph>())
                for (auto& sentence : ground::split_sentences(p->text, a.language)) out.push_back(std::move(sentence));
    return out;
}

// A repeat: each of its words stands in one sentence that stays.
bool repeat(std::string_view sentence, const Article& after) {
    const auto mine = word_set(sentence);
    if (mine.size() < 2) return false;
    for (const auto& other : stored_sentences(after)) {
        const auto theirs = word_set(other);
        if (std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end())) return true;
    }
    return false;
}

// A sentence that opens with one of the language's pointing words.
bool leans_back(std::string_view sentence, std::string_view language) {
    const std::string low = lower(sentence);
    const auto words = unicode::words_any_script(low);
    if (words.empty()) return false;
    std::string_view first = words.front();
    first = first.substr(0, first.find('\''));
    const auto listed = ground::pronouns_of(language);
    if (std::find(listed.begin(), listed.end(), first) != listed.end()) return true;
    // English also points with "this", "such", "these", "those" inside its first words.
    if (unicode::primary_language(language) != "en") return false;
    for (std::size_t k = 0; k < words.size() && k < 12; ++k)
        for (std::string_view d : {"this", "such", "these", "those"})
            if (words[k] == d) return true;
    return false;
}

// A phrase the filters list (leaks, clichés, summaries, banned words), or a
// caption's or figure's label.
bool listed_phrase(std::string_view sentence) {
    const std::string low = lower(sentence);
    auto any = [&](const auto& phrases) {
        return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return low.find(p) != std::string::npos; });
    };
    if (any(ground::LEAK_PHRASES) || any(ground::CLICHE_PHRASES) || any(ground::SUMMARY_OPENERS) ||
        any(ground::BANNED_PHRASES) || any(ground::QUOTE_REFERENCES))
        return true;
    for (std::string_view label : {"figure", "fig.", "caption", "alt text", "alt:", "image", "screenshot"})
        if (low.find(label) != std::string::npos) return true;
    return false;
}

// A sentence whose run of trailing tags went, and nothing else.
bool lost_trailing_tags(std::string_view sentence, const Article& after) {
    auto words = unicode::split_white_space(sentence);
    if (words.empty() || !words.back().starts_with('#')) return false;
    while (!words.empty() && words.back().starts_with('#')) words.pop_back();
    std::string rest;
    for (auto w : words) rest += (rest.empty() ? "" : " ") + std::string(w);
    return rest.empty() || stored_text(after).find(rest) != std::string::npos;
}

// --- the steps ----------------------------------------------------------------

struct Step {
    std::string name;
    std::function<void(Article&)> apply;
    // Whether the step may have taken out this sentence, by the language's data.
    std::function<bool(std::string_view sentence, const Article& after)> explains;
    // What else the step must keep, or "" when it kept it.
    std::function<std::string(const Article& before, const Article& after)> keeps;
};

template <class F>
void each_text(Article& a, F&& f) {
    for (auto& s : a.sections)
        for (auto& b : s.blocks) {
            if (auto* p = b.as<Block::Paragraph>()) p->text = f(p->text);
            else if (auto* l = b.as<Block::List>())
                for (auto& item : l->items) item = f(item);
        }
}

bool nothing(std::string_view, const Article&) { return false; }

// Lower case in the language's own locale: a capital lower-cases back to
// the letter it was made from (Greek keeps its accent, Turkish its dotted i).
std::string lower_in(std::string_view t, std::string_view language) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
    u.toLower(icu::Locale(std::string(unicode::primary_language(language)).c_str()));
    std::string bytes;
    u.toUTF8String(bytes);
    return bytes;
}

// The first letter is not small and lower-cases back to `from`'s first letter.
bool raised_from(std::string_view raised, std::string_view from, std::string_view language) {
    if (raised.empty() || from.empty()) return false;
    std::size_t i = 0, j = 0;
    if (unicode::is_lower(unicode::next(raised, i))) return false;
    unicode::next(from, j);
    return lower_in(raised.substr(0, i), language) == lower_in(from.substr(0, j), language);
}

std::string first_words_kept(const Article& before, const Article& after) {
    std::string out;
    for (std::size_t k = 0; k < after.sections.size() && k < before.sections.size(); ++k) {
        const auto& s = after.sections[k];
        if (s.heading == before.sections[k].heading) continue;
        const auto sentences = stored_sentences(Article{.language = after.language, .sections = {before.sections[k]}});
        if (sentences.empty()) {
            out += "\n  heading without a sentence: " + s.heading;
            continue;
        }
        // Case aside in the language's locale (acronyms are raised whole), and a
        // first letter that is a capital of the sentence's own first letter.
        const std::string heading = lower_in(s.heading, after.language), first = lower_in(sentences.front(), after.language);
        const auto hw = unicode::words_any_script(heading), fw = unicode::words_any_script(first);
        const bool prefix = hw.size() <= fw.size() && std::equal(hw.begin(), hw.end(), fw.begin());
        if (!prefix || hw.empty()) out += "\n  heading \"" + s.heading + "\" is not the first words of: " + sentences.front();
        else if (!raised_from(s.heading, sentences.front(), after.language))
            out += "\n  heading \"" + s.heading + "\" opens with no capital of: " + sentences.front();
    }
    return out;
}

std::string numbers_only(const Article& before, const Article& after) {
    std::string out;
    for (std::size_t k = 0; k < after.sections.size(); ++k) {
        const std::string want = std::to_string(k + 1) + ". ";
        const std::string& h = after.sections[k].heading;
        const std::string& was = before.sections[k].heading;
        if (!h.starts_with(want) || !was.ends_with(h.substr(want.size()))) out += "\n  list number: " + was + " -> " + h;
    }
    return out;
}

// The pieces an address makes of one word: its letters in ICU's Latin form
// in ASCII, lower case, parted where that form parts them (a Chinese word
// gives a piece a syllable). A modifier letter the form writes ("ʿ") is no letter.
std::vector<std::string> address_pieces(std::string_view word) {
    const std::string latin = lower(unicode::to_latin_ascii(word));
    std::vector<std::string> out{""};
    for (std::size_t i = 0; i < latin.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next(latin, i);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.back().append(latin, at, i - at);
        else if (c >= 0x80 && unicode::is_alpha(c) && !(c >= 0x2B0 && c <= 0x2FF)) out.back().append(latin, at, i - at);
        else if (!(c >= 0x2B0 && c <= 0x2FF) && !out.back().empty()) out.emplace_back();
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

// The slug is the title's first words, each with every letter it has, in
// ASCII (every offered language has a Latin form), at least as many as an
// address keeps (eight), parted only where words part (a word the title writes
// onto the next, as Japanese and Korean do, may stay one).
std::string slug_keeps_words(const Article&, const Article& after) {
    const std::string& slug = after.seo.slug;
    for (char c : slug)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return "\n  slug \"" + slug + "\" has " + c;
    std::string letters;  // the title's, piece after piece
    std::vector<std::size_t> ends;
    for (auto w : unicode::words_any_script(after.title))
        for (const auto& piece : address_pieces(w)) ends.push_back((letters += piece).size());
    if (ends.empty()) return slug == "article" ? "" : "\n  slug \"" + slug + "\" of a title without letters";
    std::string got;
    bool parted_between = true;
    for (char c : slug)
        if (c != '-') got += c;
        else parted_between = parted_between && std::binary_search(ends.begin(), ends.end(), got.size());
    const auto end = std::find(ends.begin(), ends.end(), got.size());
    const bool whole = end != ends.end() && letters.starts_with(got) &&
                       static_cast<std::size_t>(end - ends.begin()) + 1 >= std::min<std::size_t>(ends.size(), 8);
    if (whole && parted_between) return "";
    return "\n  slug \"" + slug + "\" of \"" + after.title + "\" is not the letters " + letters;
}

std::vector<Step> steps(const std::string& language) {
    const ground::Subject subject{language, "", ""};
    auto floating = [language](std::string_view s, const Article&) { return leans_back(s, language); };
    auto repeats = [language](std::string_view s, const Article& after) { return repeat(s, after) || leans_back(s, language); };
    auto filtered = [](std::string_view s, const Article& after) { return listed_phrase(s) || repeat(s, after); };
    return {
        {"clean_text", [](Article& a) { each_text(a, [](const std::string& t) { return ground::clean_text(t); }); },
         lost_trailing_tags, {}},
        {"filters",
         [subject](Article& a) {
             each_text(a, [&](const std::string& t) {
                 return ground::strip_banned(ground::strip_leaks(ground::strip_meta(t, subject), subject),
                                             ground::BANNED_PHRASES, subject);
             });
         },
         [](std::string_view s, const Article&) { return listed_phrase(s); }, {}},
        {"typography",
         [language](Article& a) { each_text(a, [&](const std::string& t) { return proofread::typography(t, language); }); },
         nothing, {}},
        {"block polishing",
         [subject](Article& a) {
             for (auto& s : a.sections) s.blocks = ground::polish_blocks(std::move(s.blocks), s.heading, subject);
         },
         filtered, {}},
        {"pruning",
         [language](Article& a) {
             for (auto& s : a.sections) s.blocks = ground::prune(std::move(s.blocks), {}, language);
         },
         nothing, {}},
        {"section finishing",
         [language](Article& a) {
             for (auto& s : a.sections) {
                 // The budget the section's own length gives: nothing is over it.
                 const auto budget = static_cast<std::uint32_t>(write::text_words(s.blocks));
                 s.blocks = write::finish_section(std::move(s.blocks), budget, language);
             }
         },
         floating, {}},
        {"floating starts",
         [language](Article& a) {
             for (auto& s : a.sections) s.blocks = ground::fix_floating_starts(std::move(s.blocks), language);
         },
         floating, {}},
        {"section merging and repeats", [language](Article& a) { write::finish_sections(a.sections, false, language); },
         repeats, {}},
        // As the framing texts are cleaned of what the texts before them say.
        {"overlaps",
         [language](Article& a) {
             std::vector<std::string> before;
             for (auto& s : a.sections)
                 for (auto& b : s.blocks)
                     if (auto* p = b.as<Block::Paragraph>()) {
                         const std::string was = p->text;
                         p->text = ground::drop_overlapping(p->text, before, language);
                         before.push_back(was);
                     }
             for (auto& s : a.sections)
                 std::erase_if(s.blocks, [](const Block& b) {
                     const auto* p = b.as<Block::Paragraph>();
                     return p && unicode::trim(p->text).empty();
                 });
         },
         repeats, {}},
        {"headings from content",
         [language](Article& a) {
             for (auto& s : a.sections)
                 if (ground::heading_is_bad(s.heading))
                     if (auto h = ground::heading_from_content(s.blocks, language)) s.heading = ground::polish_heading(*h);
         },
         nothing, first_words_kept},
        {"gate tidy", [](Article& a) { gate::tidy(a); }, repeats, {}},
        {"list numbers",
         [](Article& a) {
             for (std::size_t k = 0; k < a.sections.size(); ++k)
                 a.sections[k].heading = ground::number_item(k, a.sections[k].heading);
         },
         nothing, numbers_only},
        {"slug",
         [](Article& a) {
             if (!a.sections.empty()) a.title = a.sections.front().heading;
             a.seo.slug = write::slugify(a.title);
         },
         nothing, slug_keeps_words},
    };
}

// The article a writer would have made of these sections of paragraphs,
// under placeholder headings the chain replaces by their first words.
Article article_of(const std::vector<std::vector<std::string>>& sections, const std::string& language) {
    Article a;
    a.language = language;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        ArticleSection s;
        s.id = "s" + std::to_string(k + 1);
        s.heading = "section";
        s.start_ms = static_cast<std::int64_t>(k) * 60000;
        s.end_ms = s.start_ms + 60000;
        for (const auto& p : sections[k]) s.blocks.push_back(Block(Block::Paragraph{p}));
        a.sections.push_back(std::move(s));
    }
    return a;
}

// Runs the chain; what it changed that nothing explains, or "".
std::string unexplained(const std::vector<std::vector<std::string>>& sections, const std::string& language) {
    Article a = article_of(sections, language);
    std::string out;
    for (const auto& step : steps(language)) {
        const Article before = a;
        step.apply(a);
        const std::string kept = stored_text(a);
        for (const auto& sentence : stored_sentences(before)) {
            if (kept.find(sentence) != std::string::npos || step.explains(sentence, a)) continue;
            out += "\n  " + step.name + " changed: " + sentence;
        }
        if (step.keeps) out += step.keeps(before, a);
    }
    return out;
}

// Paragraphs in sections of `per`, at most `most` sections to an article.
std::vector<std::vector<std::vector<std::string>>> articles(const std::vector<std::string>& paragraphs, std::size_t per,
                                                            std::size_t most) {
    std::vector<std::vector<std::vector<std::string>>> out;
    for (std::size_t k = 0; k < paragraphs.size(); k += per) {
        if (out.empty() || out.back().size() == most) out.emplace_back();
        out.back().emplace_back(paragraphs.begin() + static_cast<std::ptrdiff_t>(k),
                                paragraphs.begin() + static_cast<std::ptrdiff_t>(std::min(k + per, paragraphs.size())));
    }
    return out;
}

// Clean prose once its "#" words and brackets are set aside: the text a
// help page or a manual writes around a channel, a directive or a colour.
bool clean_around_marks(std::string_view t, std::string_view language) {
    if (t.find('#') == std::string_view::npos) return corpus_tests::clean(t, language);
    std::string plain;
    for (auto w : unicode::split_white_space(t)) {
        std::string word(w);
        std::erase_if(word, [](char c) { return c == '#' || c == '(' || c == ')' || c == '<' || c == '>'; });
        if (!word.empty()) plain += (plain.empty() ? "" : " ") + word;
    }
    return corpus_tests::clean(plain, language);
}

// --- the sources ----------------------------------------------------------------

struct Language {
    std::string code, messages, man;
};
// The 33 languages, the folder of their messages and of their man pages.
const Language kLanguages[] = {
    {"en", "en", ""},  {"nl", "nl", "nl"}, {"de", "de", "de"}, {"fr", "fr", "fr"}, {"es", "es", "es"},
    {"it", "it", "it"}, {"pt", "pt", "pt_BR"}, {"sv", "sv", "sv"}, {"da", "da", "da"}, {"no", "nb", ""},
    {"fi", "fi", "fi"}, {"pl", "pl", "pl"}, {"cs", "cs", "cs"}, {"tr", "tr", "tr"}, {"ru", "ru", "ru"},
    {"uk", "uk", "uk"}, {"ar", "ar", ""},  {"he", "he", ""},  {"hi", "hi", ""},  {"id", "id", ""},
    {"ja", "ja", "ja"}, {"ko", "ko", ""},  {"zh", "zh_CN", "zh_CN"}, {"vi", "vi", "vi"}, {"th", "th", ""},
    {"el", "el", ""},  {"ro", "ro", "ro"}, {"hu", "hu", "hu"}, {"bg", "bg", ""},  {"hr", "hr", ""},
    {"sk", "sk", ""},  {"sl", "sl", ""},  {"ca", "ca", ""}};

constexpr std::string_view kDomains[] = {"coreutils", "apt", "dpkg", "glib20", "gtk30", "bash", "tar", "grep",
                                         "findutils", "sed", "diffutils", "gettext-runtime"};

// Texts of the kinds that broke these rules, as help pages and manuals write
// them: the same step for another key, command or case; code-like words and
// channels; words that point back in another language.
const std::pair<std::string, std::vector<std::vector<std::string>>> kBreakers[] = {
    {"en",
     {{"Press Ctrl+Alt+Left to move to the workspace on the left. Press Ctrl+Alt+Right to move to the workspace on "
       "the right.",
       "Select the files and press Ctrl+C to copy them to the other folder. Select the files and press Ctrl+X to move "
       "them to the other folder."},
      {"The array uses RAID5 across four disks in the server. The array uses RAID6 across four disks in the server.",
       "The battery is charging while the power cable is connected to the laptop. The battery is not charging while "
       "the power cable is connected to the laptop."},
      {"Every C program that prints starts with #include <stdio.h> at the top of the file.",
       "Set the background to #ffffff and the text to #333 in the theme. Programs written in C# load it too.",
       "Questions about translations are answered on #i18n by the team."}}},
    {"hu",
     {{"Nyomja meg az F11 billentyűt az ablak teljes képernyőre váltásához.",
       "Nyomja meg az F11 billentyűt az ablak visszaállításához."}}},
    {"ca", {{"Si teniu dubtes, unint-vos al canal #debian-ca en el Servidor IRC del projecte."}}},
    {"no", {{"Her er innstillingene for vinduet. Åpne menyen for å endre dem."}, {"Her kan du endre språket i programmet."}}},
    {"zh", {{"ITS Tool 设计为翻译 XML 文件。它可以读取文档中的规则。"}}},
    {"ja", {{"質問がある場合は IRC (#debian あるいは #debian-boot) を利用してください。"}}},
    // Lists of marks, faces, and a small letter after a short form or a command's name.
    {"en", {{"A file name may not hold any of |, \\, ?, *, <, \", : on the server."}}},
    {"cs",
     {{"Zak\u00e1zan\u00e9 znaky jsou ?, * a :.", "Soubory, obr\u00e1zky apod. se ukl\u00e1daj\u00ed do slo\u017eky."}}},
    {"hu",
     {{"A f\u00e1jl ment\u00e9se siker\u00fclt, k\u00f6sz\u00f6n\u00f6m a seg\u00edts\u00e9get :)",
       "Nem megy :( de holnap igen ;)", "Az ablak :-) \u00e9s a men\u00fc :D"}}},
    {"fr", {{"Le voyant Verr. maj. est activ\u00e9 sur le clavier."}}},
    {"tr", {{"'dpkg' \u00e7al\u0131\u015ft\u0131r\u0131lamad\u0131. root olarak deneyin."}}},
    {"de", {{"Die Datei fehlt im Ordner. npm meldet einen Fehler."}}},
    // Headings and slugs made of words beyond ASCII: a Greek capital keeps its accent, no letter is lost.
    {"el", {{"\u0388\u03c7\u03b5\u03b9 \u03ae\u03b4\u03b7 \u03b1\u03bd\u03bf\u03af\u03be\u03b5\u03b9 \u03c4\u03bf "
             "\u03b1\u03c1\u03c7\u03b5\u03af\u03bf \u03c3\u03b5 \u03ac\u03bb\u03bb\u03bf \u03c0\u03b1\u03c1\u03ac\u03b8\u03c5\u03c1\u03bf."}}},
    {"de", {{"Clips schneller pr\u00fcfen und speichern geht jetzt in einem Schritt."}}},
    {"pl", {{"\u0141\u00f3d\u017a i Gda\u0144sk maj\u0105 nowe przystanki dla rower\u00f3w."}}},
};

TEST(Chain, BreakersComeBackAsWrittenOrExplained) {
    for (const auto& [language, sections] : kBreakers) {
        EXPECT_EQ(unexplained(sections, language), "") << language;
    }
    // The sentences of these rows all stay: none repeats, none leans back at its section's start.
    for (const auto& [language, sections] : kBreakers) {
        Article a = article_of(sections, language);
        const auto before = stored_sentences(a);
        for (const auto& step : steps(language)) step.apply(a);
        const std::string kept = stored_text(a);
        for (const auto& s : before) EXPECT_NE(kept.find(s), std::string::npos) << language << ": " << s;
    }
}

// A small letter after "!" is raised on the way to the store, to the
// language's own capital.
TEST(Chain, ACapitalRaisedOnTheWayIsTheLanguagesOwn) {
    const struct {
        std::string language, in, stored;
    } rows[] = {
        {"el", "\u03a4\u03ad\u03bb\u03bf\u03c2! \u03cc\u03c4\u03b1\u03bd \u03c4\u03b5\u03bb\u03b5\u03b9\u03ce\u03c3\u03b5\u03b9 \u03b7 "
               "\u03b5\u03b3\u03ba\u03b1\u03c4\u03ac\u03c3\u03c4\u03b1\u03c3\u03b7, \u03ba\u03bb\u03b5\u03af\u03c3\u03c4\u03b5 "
               "\u03c4\u03bf \u03c0\u03b1\u03c1\u03ac\u03b8\u03c5\u03c1\u03bf.",
         "\u03a4\u03ad\u03bb\u03bf\u03c2! \u038c\u03c4\u03b1\u03bd \u03c4\u03b5\u03bb\u03b5\u03b9\u03ce\u03c3\u03b5\u03b9 \u03b7 "
         "\u03b5\u03b3\u03ba\u03b1\u03c4\u03ac\u03c3\u03c4\u03b1\u03c3\u03b7, \u03ba\u03bb\u03b5\u03af\u03c3\u03c4\u03b5 "
         "\u03c4\u03bf \u03c0\u03b1\u03c1\u03ac\u03b8\u03c5\u03c1\u03bf."},
        {"tr", "Kurulum bitti! iyi g\u00fcnler dileriz, pencereyi kapatabilirsiniz.",
         "Kurulum bitti! \u0130yi g\u00fcnler dileriz, pencereyi kapatabilirsiniz."},
        {"nl", "De installatie is klaar! ijs en water staan in de koelkast.",
         "De installatie is klaar! IJs en water staan in de koelkast."},
        // Control: a capital already written stays as it is.
        {"el", "\u0388\u03c7\u03b5\u03b9 \u03b1\u03bd\u03bf\u03af\u03be\u03b5\u03b9! \u038c\u03c4\u03b1\u03bd \u03ba\u03bb\u03b5\u03af\u03c3\u03b5\u03b9, \u03c6\u03cd\u03b3\u03b5.",
         "\u0388\u03c7\u03b5\u03b9 \u03b1\u03bd\u03bf\u03af\u03be\u03b5\u03b9! \u038c\u03c4\u03b1\u03bd \u03ba\u03bb\u03b5\u03af\u03c3\u03b5\u03b9, \u03c6\u03cd\u03b3\u03b5."},
    };
    for (const auto& r : rows) {
        Article a = article_of({{r.in}}, r.language);
        for (const auto& step : steps(r.language)) step.apply(a);
        EXPECT_EQ(stored_text(a), r.stored + "\n") << r.language;
    }
}

TEST(Chain, MessagesInEveryLanguage) {
    std::string counts;
    for (const auto& l : kLanguages) {
        std::vector<std::string> held;
        std::set<std::string> seen;
        for (auto domain : kDomains) {
            const fs::path file = fs::path("/usr/share/locale") / l.messages / "LC_MESSAGES" / (std::string(domain) + ".mo");
            if (!fs::exists(file)) continue;
            for (auto& p : corpus_tests::message_paragraphs(file))
                if (clean_around_marks(p, l.code) && seen.insert(p).second) held.push_back(std::move(p));
        }
        if (l.code != "en") EXPECT_GE(held.size(), 20u) << l.code << ": too little clean text; run scripts/install-deps";
        for (const auto& a : articles(held, 4, 8)) {
            const std::string what = unexplained(a, l.code);
            if (!what.empty()) ADD_FAILURE() << l.code << what;
        }
        counts += " " + l.code + ":" + std::to_string(held.size());
    }
    std::cout << "messages through the chain:" << counts << "\n";
}

// cp, mv and ln say the same steps for copying, moving and linking: one
// article of three sections per language.
TEST(Chain, ParallelManualPagesInEveryLanguageTheyAreIn) {
    const testing::TempDir work;
    std::string counts;
    for (const auto& l : kLanguages) {
        if (l.man.empty() && l.code != "en") continue;
        const fs::path folder = fs::path("/usr/share/man") / l.man / "man1";
        std::vector<std::vector<std::string>> sections;
        for (const char* page : {"cp", "mv", "ln"}) {
            const fs::path file = folder / (std::string(page) + ".1.gz");
            if (!fs::exists(file)) continue;
            const fs::path mine = work / (l.code + "-" + page);
            fs::create_directories(mine);
            std::string trouble;
            std::vector<std::string> kept;
            for (auto& p : corpus_tests::rendered_man_pages({file}, 200'000, mine, trouble))
                if (clean_around_marks(p, l.code)) kept.push_back(std::move(p));
            EXPECT_EQ(trouble, "") << file;
            if (!kept.empty()) sections.push_back(std::move(kept));
        }
        if (sections.empty()) continue;
        EXPECT_EQ(unexplained(sections, l.code), "") << l.code;
        counts += " " + l.code + ":" + std::to_string(sections.size());
    }
    EXPECT_NE(counts, "") << "no man pages: run scripts/install-deps";
    std::cout << "cp, mv and ln through the chain:" << counts << "\n";
}

// The FAQ writes channels, commands and code in its prose.
TEST(Chain, TheFaqWithItsChannelsAndCode) {
    const fs::path faq = "/usr/share/doc/debian/FAQ";
    const std::pair<std::string, std::pair<fs::path, std::string>> kFaqs[] = {
        {"en", {faq, ".en.html"}}, {"de", {faq / "de", ".de.html"}}, {"fr", {faq / "fr", ".fr.html"}},
        {"it", {faq / "it", ".it.html"}}, {"zh", {faq / "zh-cn", ".zh-cn.html"}}};
    std::size_t marked = 0;
    for (const auto& [language, where] : kFaqs) {
        ASSERT_TRUE(fs::is_directory(where.first)) << where.first << " is missing: run scripts/install-deps";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(where.first))
            if (e.is_regular_file() && e.path().filename().string().ends_with(where.second)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> held;
        for (const auto& f : files) {
            auto bytes = files::read_bytes(f);
            ASSERT_TRUE(bytes.ok()) << bytes.error();
            for (auto& p : corpus_tests::html_paragraphs(*bytes)) {
                if (!clean_around_marks(p, language)) continue;
                marked += p.find('#') != std::string::npos;
                held.push_back(std::move(p));
            }
        }
        EXPECT_GE(held.size(), 20u) << language;
        for (const auto& a : articles(held, 4, 8)) {
            const std::string what = unexplained(a, language);
            if (!what.empty()) ADD_FAILURE() << language << what;
        }
    }
    EXPECT_GT(marked, 0u) << "no paragraph with a \"#\" word";
}

}  // namespace chain_tests
}  // namespace clipwren::pipeline::checks
