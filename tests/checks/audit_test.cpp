// The fixed audit rules: keyword tests, search-text findings, framing and
// section findings, the first-person and opener tests.
#include <gtest/gtest.h>

#include "jobs/model.hpp"
#include "pipeline/checks/audit.hpp"
#include "util/unicode.hpp"

namespace clipwren::testing {
namespace {

namespace audit = pipeline::checks::audit;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;
using Texts = std::vector<std::string>;

// Filler with an exact word count: no keyword, no first person and no space at either end. Zero
// gives an empty string.
std::string words(std::size_t n, const std::string& word = "word") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word;
    return out;
}

// An article whose framing gives no finding for the keyword "cloud backup".
Article clean_article() {
    // Several values sit right on a limit, so small edits here can turn into findings. The
    // metaTitle is a 22-character start plus filler to 45 and the metaDescription is 13 plus 127,
    // which makes 140; both are the shortest lengths accepted. The intro has 4 + 100 words and the
    // conclusion 45.
    Article a;
    a.title = "Cloud Backup Pro Reviewed";
    a.summary = "A look at the tool.";
    a.intro = "Cloud backup made simple. " + words(100);
    a.conclusion = words(45);
    a.seo.meta_title = "Cloud Backup Pro: the " + std::string(45 - 22, 'x');  // 45 characters
    a.seo.meta_description = "Cloud backup " + std::string(140 - 13, 'y');
    return a;
}

// The wording asks for a tighter range than the rule enforces: 45 to 62 characters pass, as the
// limits test below shows. The texts are compared in full, so a change in the audit's wording has
// to be made here too.
std::string meta_title_finding(std::size_t n) {
    return "the metaTitle must contain the focus keyword and be 50 to 60 characters (it has " + std::to_string(n) + ")";
}
// Here too the model is asked for less room than it gets: 140 to 162 characters pass.
std::string meta_description_finding(std::size_t n) {
    return "the metaDescription must contain the focus keyword and be 150 to 160 characters (it has " +
           std::to_string(n) + ")";
}

// Squashing lowers the case and removes spaces and punctuation, and the keyword is searched for in
// the squashed text. A hyphen therefore makes no difference, and neither does a sentence end: "a
// cloud. Backup" becomes "acloudbackup" and matches. Lowering has to work beyond ASCII, as the
// umlauts show.
TEST(AuditText, SquashAndKeyword) {
    EXPECT_EQ(audit::squash("Cloud-Backup Pro"), "cloudbackuppro");
    EXPECT_EQ(audit::squash("cloud backup pro"), "cloudbackuppro");
    EXPECT_TRUE(audit::has_keyword("Cloud-Backup", "cloud backup"));
    EXPECT_TRUE(audit::has_keyword("a cloud. Backup", "cloud backup"));
    EXPECT_FALSE(audit::has_keyword("anything", ""));
    // This keyword squashes to nothing. An empty string is contained in every text, so it has to
    // be ruled out before the search.
    EXPECT_FALSE(audit::has_keyword("a - b", " - "));
    EXPECT_TRUE(audit::has_keyword("ÜBER Größe", "über größe"));
}

TEST(AuditSeo, FindingsInOrderAndTheirLimits) {
    EXPECT_TRUE(audit::seo_issues(clean_article(), "cloud backup").empty());
    // Without a usable keyword the search rules stay silent altogether, even the length rules,
    // although both meta texts are empty here.
    EXPECT_TRUE(audit::seo_issues(Article{}, "").empty());
    EXPECT_TRUE(audit::seo_issues(Article{}, "?!").empty());
    // The order is fixed: title, metaTitle, metaDescription, intro. The title finding quotes the
    // keyword with the capitals it was given.
    EXPECT_EQ(audit::seo_issues(Article{}, "Cloud Backup"),
              (Texts{"the title does not contain the focus keyword \"Cloud Backup\"", meta_title_finding(0),
                     meta_description_finding(0), "the focus keyword is not in the first 100 words of the intro"}));

    struct Case {
        std::size_t length;
        bool finding;
    };
    // Each limit is tried from both sides. The start "Cloud backup " takes 13 characters, so n -
    // 13 letters fill the text up to n.
    for (auto [n, finding] : {Case{44, true}, Case{45, false}, Case{62, false}, Case{63, true}}) {
        Article a = clean_article();
        a.seo.meta_title = "  Cloud backup " + std::string(n - 13, 'x') + "  ";  // ends' spaces not counted
        auto found = audit::seo_issues(a, "cloud backup");
        EXPECT_EQ(found == Texts{meta_title_finding(n)}, finding) << n;
        // A passing length must give no finding at all; the line above alone would also accept
        // some other finding.
        EXPECT_EQ(found.empty(), !finding) << n;
    }
    for (auto [n, finding] : {Case{139, true}, Case{140, false}, Case{162, false}, Case{163, true}}) {
        Article a = clean_article();
        a.seo.meta_description = "Cloud backup " + std::string(n - 13, 'y');
        EXPECT_EQ(audit::seo_issues(a, "cloud backup") == Texts{meta_description_finding(n)}, finding) << n;
    }
    // A good length without the keyword still gives the finding, with its length.
    Article a = clean_article();
    // Fifty characters is a good length, so the missing keyword is the only cause here.
    a.seo.meta_title = std::string(50, 'z');
    EXPECT_EQ(audit::seo_issues(a, "cloud backup"), Texts{meta_title_finding(50)});

    // The keyword as the intro's 101st word: found only through the summary.
    a = clean_article();
    a.intro = words(100) + " cloud backup";
    EXPECT_EQ(audit::seo_issues(a, "cloud backup"), Texts{"the focus keyword is not in the first 100 words of the intro"});
    // The keyword in the summary is enough to meet the intro rule, although the intro itself has
    // not changed.
    a.summary = "All about cloud backup.";
    EXPECT_TRUE(audit::seo_issues(a, "cloud backup").empty());
}

TEST(AuditSeo, TheFirstHundredWordsInEveryScript) {
    // Japanese, Chinese and Thai write no spaces between words: their first
    // hundred words are a part of the intro, not the whole of it.
    const std::string finding = "the focus keyword is not in the first 100 words of the intro";
    // Splitting at spaces would take the long Japanese text for a single word and place the
    // keyword right behind it, well within the first hundred. The rows without spaces fail if the
    // rule falls back to that.
    const std::pair<const char*, std::string> rows[] = {
        {"en", "We drink coffee every single morning. "},
        {"ja", "私は毎日コーヒーを飲みます。"},
        {"zh", "我每天早上喝咖啡。"},
        {"th", "ฉันดื่มกาแฟทุกเช้า "},
    };
    for (const auto& [language, phrase] : rows) {
        // The text grows until the project's own word count reaches 120, so the keyword put behind
        // it lies past word 100 in each language.
        std::string long_text;
        while (unicode::count_words(long_text) < 120) long_text += phrase;
        Article a = clean_article();
        a.intro = long_text + "cloud backup";
        auto issues = audit::seo_issues(a, "cloud backup");
        // Only this one finding is looked for, since the test makes no claim about others.
        EXPECT_NE(std::find(issues.begin(), issues.end(), finding), issues.end()) << language;
        // Now the keyword follows a single phrase, with the long text behind it. This guards
        // against the opposite mistake of cutting the first hundred words too short.
        a.intro = phrase + "cloud backup " + long_text;
        issues = audit::seo_issues(a, "cloud backup");
        EXPECT_EQ(std::find(issues.begin(), issues.end(), finding), issues.end()) << language;
    }
}

TEST(AuditSeo, NotForCoursesPodcastsAndInterviews) {
    using jobs::model::ContentType;
    // For these types the callers leave out the search findings only; the rules on length, person
    // and wording still hold.
    for (auto t : {ContentType::course, ContentType::podcast, ContentType::interview})
        EXPECT_FALSE(audit::seo_checks_apply(t));
    for (auto t : {ContentType::seo, ContentType::review, ContentType::how_to, ContentType::news})
        EXPECT_TRUE(audit::seo_checks_apply(t));
}

TEST(AuditFirstPerson, WordsOutsideQuotes) {
    struct Case {
        std::string text;
        bool first;
    };
    // Words are compared whole and with their case: "mine" counts but "Mine" does not, and
    // "In-app" is not taken for "I". Straight and curly apostrophes belong to the word, so "we've"
    // is matched as one word. Quoted speech is skipped, and a quotation mark that is never closed
    // hides everything up to the end of the text.
    const Case cases[] = {
        {"She said \u201cwe will ship it\u201d", false},
        {"She said \"we will ship it\" today", false},
        {"I\u2019m sure", true},
        {"we've seen", true},
        {"We\u2019ve seen", false},
        {"ME and Us", false},
        {"It suits my team", true},
        {"Tell us more", true},
        {"Our plan", true},
        {"Mine", false},
        {"mine", true},
        {"I", true},
        {"In-app Items", false},
        {"'I' said", false},  // the apostrophe is part of the word
        {"the team's goal", false},
        {"", false},
        {"\"I\" \"we\"", false},
        {"a \"quote that never ends and we", false},
    };
    for (const auto& c : cases) EXPECT_EQ(audit::uses_first_person(c.text), c.first) << c.text;
}

TEST(AuditOpeners, GenericOpenersAndTestWords) {
    struct Case {
        std::string text;
        bool generic;
    };
    // Stock phrases match at the start of the text. The "is crucial" kind matches when at most
    // twelve words come before the verb, hence the pair with twelve and thirteen number words.
    // Japanese characters count towards that limit too, so the short opening passes for generic
    // and the long one does not.
    const Case cases[] = {
        {"In today's world, backups matter.", true},
        {"In the world of video, speed counts.", true},
        {"When it comes to export, it is quick.", true},
        {"Backups are crucial for every team.", true},
        {"Data security remains vital for teams.", true},
        {"Good backups is crucial.", false},  // punctuation stays on the word
        {"One two three four five six seven eight nine ten eleven twelve is key here.", true},
        {"One two three four five six seven eight nine ten eleven twelve thirteen is key here.", false},
        {"The tool exports MP4. Backups are crucial for teams.", false},  // only the first sentence
        {"In todays world", false},
        {"", false},
        // Words without spaces between them count one by one.
        {"今日は is key here.", true},
        {"今日はクラウドバックアップの設定方法を順番に説明していきます今日はクラウドバックアップの設定方法を順番に説明"
         "していきます is key here.",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(audit::generic_opener(c.text, "en"), c.generic) << c.text;

    // The result is lower-case, sorted and free of repeats, which keeps the finding's text the
    // same whatever order the words appear in.
    EXPECT_EQ(audit::test_words_in("Lorem ipsum lorem"), (Texts{"ipsum", "lorem"}));
    // Only whole words count: digits attached to "abc" make it a different word, and single
    // letters joined by hyphens are none. A slash does separate words, as the next line shows.
    EXPECT_TRUE(audit::test_words_in("abc123 and a-b-c").empty());
    EXPECT_EQ(audit::test_words_in("type ASDF, then qwerty/abcd."), (Texts{"abcd", "asdf", "qwerty"}));
}

TEST(AuditFramingFindings, EachRuleOnce) {
    const std::string kw = "cloud backup";
    EXPECT_TRUE(audit::framing_findings(clean_article(), kw, true, false).empty());

    // Every case starts from the clean article and changes what its name says. The whole list is
    // compared, so a change that sets off a second rule fails as well.
    struct Case {
        std::string name;
        std::function<void(Article&)> change;
        Texts expected;
    };
    const std::string first_person =
        "the summary, intro, conclusion or FAQ is written in the first person (I, my, we): write in the third person";
    const std::string lower_case =
        "the title or metaTitle starts with a lower-case letter: start with a capital and write acronyms such as CRM in "
        "capitals";
    // The word limits come in pairs just below and at the minimum: 59 and 60 for the intro, 39 and
    // 40 for the conclusion. The advice in the text asks for more, 100 to 150 and 80 to 120 words.
    // Titles pass up to 65 characters although the finding asks for 60, and outer spaces count
    // here: 1 + 13 + 52 makes 66.
    const Case cases[] = {
        {"first person in the FAQ", [](Article& a) { a.faq = {{"Why?", "We like it."}}; }, {first_person}},
        {"first person twice, one finding",
         [](Article& a) {
             // Two fields break the same rule, yet the finding must appear once, because its text
             // already names all the fields it covers.
             a.summary = "I tried it.";
             a.conclusion = "We liked it. " + words(45);
         },
         {first_person}},
        {"title iPhone", [](Article& a) { a.title = "iPhone cloud backup"; }, {lower_case}},
        {"digit title, lower meta title",
         [](Article& a) {
             // A digit is not a lower-case letter, so this title passes and the finding comes from
             // the metaTitle alone.
             a.title = "7 cloud backup tips";
             // The start has 39 characters, and seven more make 46, which keeps the length rule
             // quiet.
             a.seo.meta_title = "seven Cloud Backup tips and tricks for " + std::string(7, 'x');
         },
         {lower_case}},
        {"talks about itself",
         [](Article& a) { a.seo.meta_description = "In this article: cloud backup " + std::string(120, 'y'); },
         {"the summary, intro, conclusion or FAQ talks about the article or its sources (\"in this article\", \"this "
          "section shows\", \"the transcript\")"}},
        {"test words", [](Article& a) { a.summary = "Lorem ipsum lorem"; },
         {"the framing mentions test entries the presenter typed (ipsum, lorem): remove them"}},
        {"intro of 59 words",
         [](Article& a) {
             // The two keyword words and 57 of filler make 59, one below the minimum. The keyword
             // has to be there or the search finding would join in.
             a.intro = "cloud backup " + words(57);
         },
         {"the intro is only 59 words: write one paragraph of 100 to 150 words that says who the article is for and "
          "what they will learn"}},
        {"intro of 60 words", [](Article& a) { a.intro = "cloud backup " + words(58); }, {}},
        {"conclusion of 39 words", [](Article& a) { a.conclusion = words(39); },
         {"the conclusion is only 39 words: write one paragraph of 80 to 120 words with a takeaway and a soft next "
          "step"}},
        {"conclusion of 40 words", [](Article& a) { a.conclusion = words(40); }, {}},
        {"generic intro",
         [](Article& a) { a.intro = "Cloud backup is crucial for teams. " + words(100); },
         {"the intro opens with a general remark about why the topic matters (\"... is crucial\"): open with a concrete "
          "fact from the article or the reader's problem"}},
        {"keyword in the conclusion", [](Article& a) { a.conclusion = "Cloud-backup. " + words(45); },
         {"the conclusion repeats the focus keyword: it belongs in the title, the metaTitle and once in the intro"}},
        {"title of 65", [](Article& a) { a.title = "Cloud Backup " + std::string(52, 't'); }, {}},
        {"title of 66 with its spaces", [](Article& a) { a.title = " Cloud Backup " + std::string(52, 't'); },
         {"the title is 66 characters: at most 60"}},
    };
    for (const auto& c : cases) {
        Article a = clean_article();
        c.change(a);
        EXPECT_EQ(audit::framing_findings(a, kw, true, false), c.expected) << c.name;
    }

    // First person allowed: no finding. Search checks off: the search findings go, the rest stays.
    Article a = clean_article();
    // The same kind of text is a finding in the cases above; the last argument, which allows the
    // first person, is all that makes it pass here.
    a.summary = "I tried it, we liked it, my team too.";
    EXPECT_TRUE(audit::framing_findings(a, kw, true, true).empty());
    // This article has no keyword in its title or intro and no meta texts, so it breaks all four
    // search rules as well as the repeat rule for the conclusion.
    Article bare;
    bare.title = "Title";
    bare.intro = words(100);
    bare.conclusion = "About cloud backup. " + words(45);
    EXPECT_EQ(audit::framing_findings(bare, kw, false, false),
              (Texts{"the conclusion repeats the focus keyword: it belongs in the title, the metaTitle and once in the "
                     "intro"}));
    // The four search findings and the repeated keyword make five.
    EXPECT_EQ(audit::framing_findings(bare, kw, true, false).size(), 5u);
    // An empty keyword never reports a repeat.
    EXPECT_TRUE(audit::framing_findings(bare, "", true, false).empty());
}

ArticleSection section_of(std::vector<Block> blocks, std::string heading = "How the export works") {
    // The default heading is neither a bare label nor a repeat of the keyword, so a case that sets
    // only blocks gets no heading finding. The id is the same each time, even when two sections go
    // into one article.
    ArticleSection s;
    s.id = "s1";
    s.heading = std::move(heading);
    s.blocks = std::move(blocks);
    return s;
}

TEST(AuditSections, EachRuleOnce) {
    const std::string kw = "cloud backup";
    // Sixty words is exactly the minimum, so a section with this paragraph is never thin, and text
    // added to it cannot make it so.
    const std::string body = words(60);
    const std::string thin =
        "it is too thin (under 60 words): say concretely what the video shows or says about this topic, without "
        "inventing anything";
    EXPECT_TRUE(audit::section_findings(section_of({Block::Paragraph{body}}), kw, false, false, "en").empty());

    struct Case {
        std::string name;
        ArticleSection section;
        // Stands for a keyword heading earlier in the article. The first heading with the keyword
        // is allowed, and only one after it gives a finding.
        bool seen = false;
        Texts expected;
    };
    ArticleSection warned = section_of({Block::Paragraph{body}});
    // The finding comes from this warning and not from the text, which is plain filler.
    warned.warnings = {"Most sentences could not be checked against the video reliably, so they were removed."};
    // The first entry has to stay first, because the transcript check at the end reads its
    // expected text by index. In the 59-word case only the paragraph and the list count, 50 + 9;
    // the quote, the caption and the subheading add 180 words that do not help. A quote block
    // still counts for the first person, unlike speech in quotation marks inside a paragraph.
    const Case cases[] = {
        {"about itself", section_of({Block::Paragraph{"The transcript says it is fast. " + body}}), false,
         {"it talks about its own sources or structure (\"the transcript\", \"this section shows\", \"in this section "
          "you'll see\"): write about the subject itself"}},
        {"test words in the heading", section_of({Block::Paragraph{body}}, "Typing asdf into the form"), false,
         {"it mentions test entries the presenter typed to try the product (asdf): remove them, they are not "
          "content"}},
        {"label heading", section_of({Block::Paragraph{body}}, "Quote"), false,
         {"the heading \"Quote\" is a label, not a heading that says what the section answers"}},
        {"keyword heading, first", section_of({Block::Paragraph{body}}, "Cloud Backup in practice"), false, {}},
        {"keyword heading, again", section_of({Block::Paragraph{body}}, "Cloud Backup in practice"), true,
         {"the heading \"Cloud Backup in practice\" repeats the focus keyword: use different words"}},
        {"first person in a list", section_of({Block::Paragraph{body}, Block::List{{"We export it"}}}), false,
         {"it is written in the first person (I, my, we): write in the third person, about the product, and about the "
          "presenter by name only where it is needed"}},
        {"first person in a quote counts",
         section_of({Block::Paragraph{body}, Block::Quote{"I love it", 0}}), false,
         {"it is written in the first person (I, my, we): write in the third person, about the product, and about the "
          "presenter by name only where it is needed"}},
        {"generic first paragraph", section_of({Block::Paragraph{"In today's world exports matter. " + body}}), false,
         {"its first sentence is a general remark about why the topic matters: open with the concrete thing this part "
          "of the video shows or says"}},
        {"generic second paragraph",
         section_of({Block::Paragraph{body}, Block::Paragraph{"In today's world exports matter."}}), false, {}},
        {"warned", warned, false,
         {"most of its sentences are not backed by the transcript or the screen: rewrite it from what they show, and "
          "write less rather than fill it up"}},
        {"59 words with long quotes and captions",
         section_of({Block::Paragraph{words(50)}, Block::List{{words(9)}}, Block::Quote{words(80), 0},
                     Block::Figure{"f1", words(80), ""}, Block::Heading{3, words(20)}}),
         false, {thin}},
        {"no blocks", section_of({}), false, {thin}},
    };
    for (const auto& c : cases) EXPECT_EQ(audit::section_findings(c.section, kw, c.seen, false, "en"), c.expected) << c.name;
    // The fourth argument allows the first person, so the sentence passes although it has both "I"
    // and "we".
    EXPECT_TRUE(audit::section_findings(section_of({Block::Paragraph{"I think we " + body}}), kw, false, true, "en").empty());
    // An empty keyword never reports a heading.
    EXPECT_TRUE(audit::section_findings(section_of({Block::Paragraph{body}}, "Anything at all"), "", true, false, "en").empty());
    // A transcription app's transcript, said so in the video, is no talk about the article's sources.
    const auto app = section_of({Block::Paragraph{"The transcript keeps speaker names. " + body}});
    const std::vector<writing::transcript::Segment> talk = {{0, 3000, "The transcript keeps speaker names.", {}}};
    // The video's own words go in as the last argument. They lift the finding here, and without
    // them the next check gets the usual finding for the very same section.
    const std::string video = pipeline::checks::ground::video_text(talk, {});
    EXPECT_TRUE(audit::section_findings(app, kw, false, false, "en", video).empty());
    EXPECT_EQ(audit::section_findings(app, kw, false, false, "en"), cases[0].expected);
}

TEST(AuditSections, NeedsEditing) {
    struct Case {
        std::vector<Block> blocks;
        bool edit;
    };
    // A paragraph that opens with a linking word needs an edit, whatever its case and after any
    // leading spaces. "Also" counts only with a comma, since "Also available" is a normal start,
    // and "Theyre" must not pass for "They". Later paragraphs are tested too, but lists, quotes
    // and subheadings are not.
    const Case cases[] = {
        {{Block::Paragraph{"  However, the tool works."}}, true},
        {{Block::Paragraph{"Also available on Linux."}}, false},
        {{Block::Paragraph{"Also, it is free."}}, true},
        {{Block::Paragraph{"Thus"}}, true},
        {{Block::Paragraph{"Theyre fine"}}, false},
        {{Block::Paragraph{"First."}, Block::Paragraph{"THIS one points back."}}, true},
        {{Block::List{{"However, a list"}}, Block::Quote{"Moreover, a quote", 0}, Block::Heading{3, "Overall"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(audit::needs_editing(section_of(c.blocks), {}), c.edit);
    // A reported problem is enough by itself, even for a section without blocks.
    EXPECT_TRUE(audit::needs_editing(section_of({}), {"a problem"}));
}

TEST(AuditSections, TextsAndSource) {
    // The same paragraph stands at both ends to show how the two functions differ: block_texts
    // keeps the repeat, and section_text drops it. A figure gives its caption and not its alt
    // text.
    ArticleSection s = section_of({Block::Paragraph{"Same."}, Block::Figure{"f1", "A chart", "alt"},
                                   Block::List{{"one", "two"}}, Block::Heading{3, "Sub"}, Block::Quote{"Said", 5},
                                   Block::Paragraph{"Same."}});
    EXPECT_EQ(audit::block_texts(s.blocks), (Texts{"Same.", "A chart", "one", "two", "Sub", "Said", "Same."}));
    EXPECT_EQ(audit::section_text(s), "Same.\nA chart\none\ntwo\nSub\nSaid");
    Article a;
    a.sections = {s, section_of({Block::Paragraph{"Other."}}, "Second")};
    // Sections are separated by a blank line and led by their heading, the form in which the
    // framing prompts show them to the model.
    EXPECT_EQ(audit::article_source(a), "## How the export works\nSame.\nA chart\none\ntwo\nSub\nSaid\n\n## Second\nOther.");
    // Question and answer alternate. The framing check numbers FAQ texts in this same order, so a
    // flagged number can be traced back to its item.
    EXPECT_EQ(audit::parts_of({{"Q1", "A1"}, {"Q2", "A2"}}), (Texts{"Q1", "A1", "Q2", "A2"}));
}

}  // namespace
}  // namespace clipwren::testing
