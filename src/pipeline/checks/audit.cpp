// The fixed audit rules: each adds at most one finding, in a fixed order, so
// a model gets one instruction per kind of problem.
#include "pipeline/checks/audit.hpp"
#include "pipeline/checks/notes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "jobs/model.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::audit {

namespace {

// Decodes a whole code point, so an accented first letter is judged too; blank text does not count
// as lower-case.
bool first_is_lower(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (t.empty()) return false;
    std::size_t i = 0;
    return unicode::is_lower(unicode::next(t, i));
}

constexpr std::array<std::string_view, 11> kFirstPersonWords = {"I",  "my", "My",  "me",   "we",    "We",
                                                                "us", "our", "Our", "mine", "myself"};
constexpr std::array<std::string_view, 6> kTestWords = {"abc", "abcd", "asdf", "lorem", "ipsum", "qwerty"};
constexpr std::array<std::string_view, 4> kLinkingVerbs = {"is", "are", "remain", "remains"};
constexpr std::array<std::string_view, 5> kImportance = {"key", "vital", "crucial", "critical", "essential"};
constexpr std::array<std::string_view, 3> kGenericStarts = {"in today's", "in the world of", "when it comes to"};
// needs_editing matches these as prefixes of lower-cased text. The trailing space in "this " and
// the comma in "also," keep out "thistle" and a plain "also".
constexpr std::array<std::string_view, 23> kPointingOpeners = {
    "however", "additionally", "moreover",     "furthermore", "despite",           "instead",  "also,",
    "thus",    "therefore",    "these ",       "those ",      "they ",             "this ",    "such ",
    "for instance", "for example", "in addition", "as a result", "on the other hand", "overall", "meanwhile",
    "similarly", "consequently"};

// Compares whole strings in exact case, so text must be lower-cased before it is held against the
// lower-case lists.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Spaces go as well, so a match in has_keyword knows no word boundaries: "crm tool" becomes
// "crmtool" and is found in "Best CRM-Tools".
std::string squash(std::string_view text) {
    const std::string lowered = unicode::to_lower(text);
    std::string out;
    for (std::size_t i = 0; i < lowered.size();) {
        char32_t c = unicode::next(lowered, i);
        if (unicode::is_alnum(c)) unicode::append(out, c);
    }
    return out;
}

bool has_keyword(std::string_view text, std::string_view keyword) {
    const std::string k = squash(keyword);
    // The empty test is needed because find succeeds at 0 for an empty string: a keyword of pure
    // punctuation would otherwise be found in every text.
    return !k.empty() && squash(text).find(k) != std::string::npos;
}

// Names the exceptions, so a content type added later gets the search-text rules unless it is
// listed here.
bool seo_checks_apply(jobs::model::ContentType type) {
    using jobs::model::ContentType;
    return type != ContentType::course && type != ContentType::podcast && type != ContentType::interview;
}

std::vector<std::string> seo_issues(const Article& article, std::string_view keyword) {
    std::vector<std::string> out;
    // has_keyword is false for such a keyword, so without this return all the rules below would
    // fire whatever the article says.
    if (squash(keyword).empty()) return out;
    if (!has_keyword(article.title, keyword))
        out.push_back(fmt::format("the title does not contain the focus keyword \"{}\"", keyword));

    const std::size_t title = unicode::char_count(unicode::trim(article.seo.meta_title));
    // The accepted range is wider than the one asked for: 47 characters with the keyword pass, 44
    // do not. The finding also appears when just the keyword is missing, so the length it prints
    // may be fine.
    if (!(has_keyword(article.seo.meta_title, keyword) && title >= 45 && title <= 62))
        out.push_back(fmt::format(
            "the metaTitle must contain the focus keyword and be 50 to 60 characters (it has {})", title));
    const std::size_t description = unicode::char_count(unicode::trim(article.seo.meta_description));
    // Same slack as for the meta title: 140 to 162 characters pass while the text asks for 150 to
    // 160.
    if (!(has_keyword(article.seo.meta_description, keyword) && description >= 140 && description <= 162))
        out.push_back(fmt::format(
            "the metaDescription must contain the focus keyword and be 150 to 160 characters (it has {})",
            description));

    const std::string opening = unicode::collapse_white_space(unicode::first_words(article.intro, 100));
    // A keyword in the summary is enough to hold this finding back.
    if (!has_keyword(opening, keyword) && !has_keyword(article.summary, keyword))
        out.push_back("the focus keyword is not in the first 100 words of the intro");
    return out;
}

// audit_framing compares the size of this list before and after a rewrite and rejects the rewrite
// if it grew. A rule that added several findings for one problem would weigh more in that
// comparison.
std::vector<std::string> framing_findings(const Article& a, std::string_view keyword, bool seo_checks,
                                          bool first_person, std::string_view video_text) {
    std::vector<std::string> out;
    if (seo_checks) out = seo_issues(a, keyword);
    // Must stay a named local: any_of below keeps string views into these copies.
    const auto faq = parts_of(a.faq);
    // Takes the texts by value, so each call adds the FAQ parts to its own list and the test sees
    // the framing and the FAQ alike.
    auto any_of = [&](std::vector<std::string_view> texts, auto&& test) {
        for (const auto& f : faq) texts.push_back(f);
        return std::any_of(texts.begin(), texts.end(), test);
    };

    if (!first_person && any_of({a.summary, a.intro, a.conclusion}, uses_first_person))
        out.push_back(
            "the summary, intro, conclusion or FAQ is written in the first person (I, my, we): write in the third "
            "person");
    if (first_is_lower(a.title) || first_is_lower(a.seo.meta_title))
        out.push_back(
            "the title or metaTitle starts with a lower-case letter: start with a capital and write acronyms such as "
            "CRM in capitals");
    // An article without a language is read as English. generic_opener below uses the same
    // fallback through this subject.
    checks::ground::Subject language{a.language.empty() ? std::string("en") : a.language, {}, std::string(keyword)};
    language.video_text = video_text;
    if (any_of({a.summary, a.intro, a.conclusion, a.seo.meta_description},
               [&](std::string_view t) { return checks::ground::talks_about_itself(t, language); }))
        out.push_back(
            "the summary, intro, conclusion or FAQ talks about the article or its sources (\"in this article\", \"this "
            "section shows\", \"the transcript\")");
    const auto test_words =
        test_words_in(fmt::format("{} {} {} {}", a.title, a.summary, a.intro, a.conclusion));
    if (!test_words.empty())
        out.push_back(fmt::format("the framing mentions test entries the presenter typed ({}): remove them",
                                  text::join(test_words, ", ")));
    // The trigger lies well below the length asked for: 59 words are reported, 60 pass. In the
    // conclusion rule that follows, 39 are reported and 40 pass.
    if (const auto n = unicode::count_words(a.intro); n <= 59)
        out.push_back(fmt::format(
            "the intro is only {} words: write one paragraph of 100 to 150 words that says who the article is for and "
            "what they will learn",
            n));
    if (const auto n = unicode::count_words(a.conclusion); n < 40)
        out.push_back(fmt::format(
            "the conclusion is only {} words: write one paragraph of 80 to 120 words with a takeaway and a soft next "
            "step",
            n));
    if (generic_opener(a.intro, language.language))
        out.push_back(
            "the intro opens with a general remark about why the topic matters (\"... is crucial\"): open with a "
            "concrete fact from the article or the reader's problem");
    // Runs even when seo_checks is false. A keyword without letters or numbers leaves it silent,
    // as has_keyword is false then.
    if (has_keyword(a.conclusion, keyword))
        out.push_back(
            "the conclusion repeats the focus keyword: it belongs in the title, the metaTitle and once in the intro");
    // Titles of 61 to 65 characters pass; from 66 on they are reported against the stated limit of
    // 60.
    if (const auto n = unicode::char_count(a.title); n > 65) out.push_back(fmt::format("the title is {} characters: at most 60", n));
    return out;
}

std::vector<std::string> section_findings(const ArticleSection& section, std::string_view keyword,
                                          bool heading_keyword_seen, bool first_person, std::string_view language,
                                          std::string_view video_text) {
    checks::ground::Subject subject{std::string(language), {}, std::string(keyword)};
    subject.video_text = video_text;
    std::vector<std::string> out;
    const auto texts = block_texts(section.blocks);
    // Heading and texts are joined with line breaks so that the last word of one and the first of
    // the next stay separate pieces for test_words_in.
    const std::string whole = section.heading + (texts.empty() ? "" : "\n" + text::join(texts, "\n"));

    if (std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return checks::ground::talks_about_itself(t, subject); }) ||
        checks::ground::talks_about_itself(section.heading, subject))
        out.push_back(
            "it talks about its own sources or structure (\"the transcript\", \"this section shows\", \"in this "
            "section you'll see\"): write about the subject itself");
    if (const auto found = test_words_in(whole); !found.empty())
        out.push_back(fmt::format(
            "it mentions test entries the presenter typed to try the product ({}): remove them, they are not content",
            text::join(found, ", ")));
    if (checks::ground::heading_is_bad(section.heading))
        out.push_back(fmt::format("the heading \"{}\" is a label, not a heading that says what the section answers",
                                  section.heading));
    // The first heading with the keyword passes; the caller has to carry the flag from section to
    // section for later ones to be reported.
    if (heading_keyword_seen && has_keyword(section.heading, keyword))
        out.push_back(fmt::format("the heading \"{}\" repeats the focus keyword: use different words", section.heading));
    if (!first_person &&
        std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return uses_first_person(t); }))
        out.push_back(
            "it is written in the first person (I, my, we): write in the third person, about the product, and about "
            "the presenter by name only where it is needed");
    // Judges the first paragraph and stops there, whatever the outcome. Blocks of other kinds
    // before it are skipped, so a section that starts with a list is still judged by its first
    // paragraph.
    for (const auto& b : section.blocks) {
        const auto* p = b.as<Block::Paragraph>();
        if (!p) continue;
        if (generic_opener(p->text, language))
            out.push_back(
                "its first sentence is a general remark about why the topic matters: open with the concrete thing "
                "this part of the video shows or says");
        break;
    }
    // The warning is recognised by its wording. If the text written into section.warnings changes,
    // this phrase must change with it, or the rule falls silent.
    if (std::any_of(section.warnings.begin(), section.warnings.end(), [](const std::string& w) {
            return w.find("could not be checked against the video reliably") != std::string::npos;
        }))
        out.push_back(
            "most of its sentences are not backed by the transcript or the screen: rewrite it from what they show, and "
            "write less rather than fill it up");
    // Counts paragraphs and list items; captions, sub-headings and quotes add nothing, so a
    // section of figures alone is thin at 0 words. 59 words are reported, 60 pass.
    std::size_t n = 0;
    for (const auto& b : section.blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) n += unicode::count_words(p->text);
        if (const auto* l = b.as<Block::List>())
            for (const auto& item : l->items) n += unicode::count_words(item);
    }
    if (n <= 59)
        out.push_back(
            "it is too thin (under 60 words): say concretely what the video shows or says about this topic, without "
            "inventing anything");
    return out;
}

// Wider than section_findings: a section without findings still goes to editing when one of its
// paragraphs, not just the first, starts with a pointing opener.
bool needs_editing(const ArticleSection& section, const std::vector<std::string>& problems) {
    if (!problems.empty()) return true;
    for (const auto& b : section.blocks) {
        const auto* p = b.as<Block::Paragraph>();
        if (!p) continue;
        const std::string text = unicode::to_lower(unicode::trim(p->text));
        for (auto opener : kPointingOpeners)
            if (text.starts_with(opener)) return true;
    }
    return false;
}

bool uses_first_person(std::string_view text) {
    // Quoted passages go first: they are someone else's words.
    std::string rest;
    // Straight and curly double quotes flip the same flag, so an opening curly mark may be closed
    // by a straight one. After a mark without a partner, the rest of the text counts as quoted and
    // is ignored.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = unicode::next(text, i);
        if (c == U'"' || c == U'\u201C' || c == U'\u201D') {
            quoted = !quoted;
            continue;
        }
        if (!quoted) unicode::append(rest, c);
    }
    auto test = [](std::string_view w) {
        return one_of(w, kFirstPersonWords) || w.starts_with("I'") || w.starts_with("I\u2019") || w.starts_with("We'") ||
               w.starts_with("we'");
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < rest.size();) {
        const std::size_t at = i;
        char32_t c = unicode::next(rest, i);
        const bool in_word = unicode::is_alnum(c) || c == U'\'' || c == U'\u2019';
        if (in_word) continue;
        // at is where the separator begins and start is where the word began; they are equal
        // between two separators in a row, which skips the empty word. The next word starts at i,
        // after the separator.
        if (at > start && test(std::string_view(rest).substr(start, at - start))) return true;
        start = i;
    }
    // A text that ends in a word has no separator to trigger the test in the loop, so the last
    // word is tested here.
    return rest.size() > start && test(std::string_view(rest).substr(start));
}

bool generic_opener(std::string_view text, std::string_view language) {
    const auto sentences = checks::ground::split_sentences(text, language);
    const std::string first = sentences.empty() ? std::string() : unicode::to_lower(sentences.front());
    // The pieces that start within the first 14 words, each whole: the pairs
    // are matched as written ("crucial." is not "crucial").
    const std::string_view head = unicode::first_words(first, 14);
    // The comparison of data pointers works because head and the pieces are views into the same
    // string, first, which must therefore not be changed or copied in between. Pieces that start
    // at or after the end of head are dropped.
    auto w = unicode::split_white_space(first);
    while (!w.empty() && w.back().data() >= head.data() + head.size()) w.pop_back();
    // The two words must be neighbours: "backups are crucial for teams" matches on "are crucial",
    // while "backups are very crucial" does not. Writing i + 1 < size keeps an empty or one-word
    // list from underflowing.
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (one_of(w[i], kLinkingVerbs) && one_of(w[i + 1], kImportance)) return true;
    return std::any_of(kGenericStarts.begin(), kGenericStarts.end(),
                       [&](std::string_view s) { return first.starts_with(s); });
}

std::vector<std::string> test_words_in(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    // Matches a whole run of letters and digits: "ASDF," gives "asdf" and is reported, "asdf123"
    // is one piece and is not. An empty piece matches nothing, so several separators in a row do
    // no harm.
    auto flush = [&] {
        std::string lowered = unicode::to_lower(piece);
        if (one_of(lowered, kTestWords)) out.push_back(std::move(lowered));
        piece.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = unicode::next(text, i);
        if (unicode::is_alnum(c)) {
            unicode::append(piece, c);
        } else {
            flush();
        }
    }
    // Handles a text that ends in a word, with no separator after it.
    flush();
    // unique removes neighbours that are equal, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The section rules on first person, test words and self-reference read this list, and so does
// section_text. A block kind without a line here would escape them all.
std::vector<std::string> block_texts(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) out.push_back(p->text);
        if (const auto* f = b.as<Block::Figure>()) out.push_back(f->caption);
        if (const auto* l = b.as<Block::List>()) out.insert(out.end(), l->items.begin(), l->items.end());
        if (const auto* h = b.as<Block::Heading>()) out.push_back(h->text);
        if (const auto* q = b.as<Block::Quote>()) out.push_back(q->text);
    }
    return out;
}

std::vector<std::string> parts_of(const std::vector<FaqItem>& faq) {
    std::vector<std::string> out;
    for (const auto& item : faq) {
        out.push_back(item.question);
        out.push_back(item.answer);
    }
    return out;
}

std::string section_text(const ArticleSection& section) {
    std::vector<std::string> kept;
    // Keeps the first of equal texts in its place. Moving out of t is fine because block_texts
    // returns copies, so the section itself is untouched.
    for (auto& t : block_texts(section.blocks))
        if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(std::move(t));
    return text::join(kept, "\n");
}

// audit_framing falls back to this as the source for its check when the ledger has no checked
// text. It is empty when no section counts as checked.
std::string article_source(const Article& article) {
    std::vector<std::string> pieces;
    // Sections nobody could check reliably are no evidence for the framing.
    for (const auto& s : article.sections)
        if (checks::notes::is_checked(s)) pieces.push_back(fmt::format("## {}\n{}", s.heading, section_text(s)));
    return text::join(pieces, "\n\n");
}

}  // namespace clipwren::pipeline::checks::audit
