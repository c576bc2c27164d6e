// The article document: its file layout, the strict reader's rows with their
// exact messages, and the two word counts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "writing/fixture.hpp"
#include "writing/article.hpp"
#include "writing/model.hpp"

namespace clipwren::writing::article {
namespace {

// Hands the golden file back as one string, so the tests can compare it with the writer's output
// byte for byte.
std::string fixture(const char* name) { return testing::writing_fixture(name); }

// The reader's message for a text, or "ok".
std::string article_error(const std::string& text) {
    // Goes through the text reader, so an error carries the line and column at which reading
    // stopped. Only the first problem is seen, since a failed read gives one message.
    auto r = Article::read_json(text);
    return r.ok() ? "ok" : r.error().text();
}

std::string block_error(const char* text) {
    // The block is read from an already parsed value, so messages here have no "at line ... column
    // ..." ending, unlike those of article_error. The text must be valid JSON, because nlohmann's
    // parse throws on anything else before the block reader is reached.
    auto r = Block::from_json_value(nlohmann::json::parse(text));
    return r.ok() ? "ok" : r.error().text();
}

// The required keys only, 86 characters long. The columns expected in the Rows test are counted
// from this length, so a longer title or version here shifts them. The closing brace must stay the
// last character because with() cuts it off.
constexpr const char* kMinimal =
    R"({"title":"T","language":"en","summary":"S","prompt_version":"2025-09-z","sections":[]})";

TEST(ArticleFile, GoldenFileReadsAndWritesBackByteForByte) {
    std::string golden = fixture("article.json");
    auto a = Article::read_json(golden);
    ASSERT_TRUE(a.ok()) << a.error().text();
    // Equality covers key order, indent and number form, so a deliberate change to the writer
    // needs the golden file changed with it.
    EXPECT_EQ(a->write_pretty_json(), golden);
    ASSERT_EQ(a->sections.size(), 2u);
    // The size checks are ASSERTs because the lines after them index into the lists and
    // dereference what as<>() returns. A shorter list must end the test before that.
    const auto& blocks = a->sections[0].blocks;
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks[1].as<Block::Figure>()->frame_id, "f00012000");
    EXPECT_EQ(blocks[4].as<Block::Heading>()->level, 3);
    // A negative time is read and kept as it is; the reader does not clamp it to zero.
    EXPECT_EQ(blocks[5].as<Block::Quote>()->timestamp_ms, -20);
    ASSERT_TRUE(a->generation.has_value());
    EXPECT_EQ(a->generation->verdicts_found, 4u);

    // A section file is the same object, re-indented from zero.
    std::string section = a->sections[0].write_pretty_json();
    auto back = ArticleSection::read_json(section);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, a->sections[0]);
    // The 14 characters are the brace, the line break, two spaces, "id" in quotes, the colon, a
    // space and "s1" in quotes. An indent carried over from the place inside the article would
    // change them.
    EXPECT_EQ(section.substr(0, 14), "{\n  \"id\": \"s1\"");
    EXPECT_NE(section.back(), '\n');
}

TEST(ArticleFile, MinimalArticleTakesDefaultsAndWritesEveryKey) {
    // Intro, conclusion, faq, seo and generation are absent from the text, and each takes its
    // empty value instead of failing the read.
    auto a = Article::read_json(kMinimal);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->intro, "");
    EXPECT_TRUE(a->faq.empty());
    EXPECT_EQ(a->seo, Seo{});
    EXPECT_FALSE(a->generation.has_value());
    std::string out = a->write_pretty_json();
    // The writer uses its own key order: prompt_version comes after intro and conclusion, wherever
    // the input had it. Absent values are written out too, generation as null, which the reader
    // accepts again.
    EXPECT_EQ(out,
              "{\n  \"title\": \"T\",\n  \"language\": \"en\",\n  \"summary\": \"S\",\n  \"intro\": \"\",\n"
              "  \"conclusion\": \"\",\n  \"prompt_version\": \"2025-09-z\",\n  \"sections\": [],\n  \"faq\": [],\n"
              "  \"seo\": {\n    \"meta_title\": \"\",\n    \"meta_description\": \"\",\n    \"slug\": \"\",\n"
              "    \"keywords\": []\n  },\n  \"generation\": null\n}");
}

TEST(ArticleFile, NonAsciiIsWrittenRawAndControlsEscaped) {
    Article a;
    a.intro = "İß ς \u00a0\u2026\u200b😀 e\u0301 a/b\nc\x1f";
    std::string out = a.write_pretty_json();
    // The writer escapes the control character and does not drop it. Cleaning is the reader's
    // work, so writing and reading back is not an exact round trip for such a text.
    EXPECT_NE(out.find("\"intro\": \"İß ς \u00a0\u2026\u200b😀 e\u0301 a/b\\nc\\u001f\""), std::string::npos) << out;
    auto back = Article::read_json(out);
    ASSERT_TRUE(back.ok());
    // Read back without the control character; the line break stays.
    EXPECT_EQ(back->intro, "İß ς \u00a0\u2026\u200b😀 e\u0301 a/b\nc");
}

// Every text of the article file and of a model's framing answer (title,
// summary, search texts, keywords, FAQ, captions) is read without C0
// controls but tab and line breaks, DEL and C1 controls, in each language.
TEST(ArticleReader, ControlCharactersAreLeftOutOfEveryText) {
    struct Row {
        std::string text, clean;
    };
    // The first row gives its length, 24, because a string built from the bare literal would end
    // at the NUL after "Tips". Only the control character itself goes: the "[4m" after the escape
    // stays as plain text, and so do the tab and the \r\n.
    const std::vector<Row> rows = {
        {std::string("Tips\0 and\x1b[4m tricks\tnow", 24), "Tips and[4m tricks\tnow"},
        {"Sch\u00f6ne\x07 Gr\u00fc\u00dfe\x7f\r\n", "Sch\u00f6ne Gr\u00fc\u00dfe\r\n"},
        {"Pourquoi\u0085 l'\u00e9t\u00e9\x1b ?", "Pourquoi l'\u00e9t\u00e9 ?"},
        {"\u00bfD\u00f3nde\u009f est\u00e1\x01\x1f?", "\u00bfD\u00f3nde est\u00e1?"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.clean);
        // The same dirty text goes into each free-text field, while ids, kinds and times stay
        // plain so that the section is still accepted. Braces around a single value make a
        // one-element array, as for items.
        const nlohmann::json section = {
            {"id", "s1"}, {"heading", r.text}, {"start_ms", 0}, {"end_ms", 1},
            {"blocks", {{{"kind", "figure"}, {"frameId", "f1"}, {"caption", r.text}, {"alt", r.text}},
                        {{"kind", "list"}, {"items", {r.text}}}}}};
        const nlohmann::json file = {{"title", r.text}, {"language", "en"}, {"summary", r.text},
                                     {"prompt_version", "v"}, {"sections", {section}},
                                     {"faq", {{{"question", r.text}, {"answer", r.text}}}},
                                     {"seo", {{"meta_title", r.text}, {"meta_description", r.text}, {"slug", r.text},
                                              {"keywords", {r.text}}}}};
        // dump() writes C0 controls as JSON escapes, so the text stays valid JSON and the controls
        // appear only once the reader has decoded the strings. Cleaning the raw file text
        // beforehand would miss them.
        auto a = Article::read_json(file.dump());
        ASSERT_TRUE(a.ok()) << a.error().text();
        EXPECT_EQ(a->title, r.clean);
        EXPECT_EQ(a->summary, r.clean);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // between macro arguments.
        EXPECT_EQ(a->faq, (std::vector<FaqItem>{{r.clean, r.clean}}));
        EXPECT_EQ(a->seo, (Seo{r.clean, r.clean, r.clean, {r.clean}}));
        EXPECT_EQ(a->sections.at(0).heading, r.clean);
        EXPECT_EQ(a->sections[0].blocks.at(0), Block(Block::Figure{"f1", r.clean, r.clean}));
        EXPECT_EQ(a->sections[0].blocks.at(1), Block(Block::List{{r.clean}}));

        // The framing answer uses camelCase keys such as metaTitle where the file has meta_title,
        // and it is read from a parsed value instead of from text. It therefore needs its own
        // check that the same cleaning is done.
        const nlohmann::json answer = {{"title", r.text}, {"summary", r.text}, {"intro", r.text},
                                       {"conclusion", r.text}, {"metaTitle", r.text}, {"metaDescription", r.text},
                                       {"slug", r.text}, {"keywords", {r.text}},
                                       {"faq", {{{"question", r.text}, {"answer", r.text}}}}};
        auto reply = model::IntroConclusionReply::from_json_value(answer);
        ASSERT_TRUE(reply.ok()) << reply.error().text();
        for (const std::string* t : {&reply->title, &reply->summary, &reply->intro, &reply->conclusion,
                                     &reply->meta_title, &reply->meta_description, &reply->slug}) {
            EXPECT_EQ(*t, r.clean);
        }
        EXPECT_EQ(reply->keywords, std::vector<std::string>{r.clean});
        EXPECT_EQ(reply->faq, (std::vector<FaqItem>{{r.clean, r.clean}}));
    }
}

// Both members own their text, because many rows are put together at run time by with() and a
// plain pointer into such a temporary would dangle.
struct ReaderRow {
    std::string text;
    std::string want;
};

// Adds a member at the end of the minimal article. Without its brace the article has 85
// characters, the comma is column 86 and the added text starts at column 87. A repeated "title"
// key therefore ends at column 93, the place its error names.
std::string with(const std::string& extra) {
    std::string s = kMinimal;
    s.pop_back();
    return s + "," + extra + "}";
}

TEST(ArticleReader, Rows) {
    // Errors name the last character read. A missing field is reported at the closing brace of its
    // object: 66 for the article without a title, 167 for the inner generation object. A repeated
    // key is refused before its value is looked at, so the second "sections" fails at column 96
    // and its bad start_ms is never reached. In the array form, three elements give "invalid
    // length 5": positions 3 and 4, intro and conclusion, have defaults, and position 5,
    // prompt_version, is the first required one missing.
    const ReaderRow rows[] = {
        {kMinimal, "ok"},
        {with(R"("title":"again")"), "duplicate field `title` at line 1 column 93"},
        {R"({"language":"en","summary":"S","prompt_version":"v","sections":[]})", "missing field `title` at line 1 column 66"},
        {with(R"("generation":null)"), "ok"},
        {with(R"("seo":null)"), "invalid type: null, expected struct Seo at line 1 column 96"},
        {with(R"("generation":{"outline_source":"m","fallback_sections":[],"reviewed_sections":[]})"),
         "missing field `review_kept_original` at line 1 column 167"},
        {with(R"("generation":{"outline_source":"m","fallback_sections":[],"reviewed_sections":[],"review_kept_original":[]})"),
         "ok"},
        {with(R"("generation":{"outline_source":"m","fallback_sections":[],"reviewed_sections":[],"review_kept_original":[],"verdicts_found":1.0})"),
         "invalid type: floating point `1.0`, expected u64 at line 1 column 213"},
        {with(R"("generation":{"outline_source":"m","fallback_sections":[],"reviewed_sections":[],"review_kept_original":[],"verdicts_found":-1})"),
         "invalid value: integer `-1`, expected u64 at line 1 column 212"},
        {with(R"("unknown":{"deep":[1,2,{"x":null}]})"), "ok"},
        // the array form: six texts and the sections
        {R"(["T","en","S","i","c","v",[]])", "ok"},
        {R"(["T","en","S"])", "invalid length 5, expected struct Article with 10 elements at line 1 column 14"},
        {R"(["T","en","S","","","v",[],[],["","","",[]],null,1])", "trailing characters at line 1 column 50"},
        {with(R"("sections":[{"id":"s","heading":"h","start_ms":1500.0,"end_ms":0,"blocks":[]}])"),
         "duplicate field `sections` at line 1 column 96"},
        {R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[{"id":"s","heading":"h","start_ms":1500.0,"end_ms":0,"blocks":[]}]})",
         "invalid type: floating point `1500.0`, expected i64 at line 1 column 117"},
        {R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[{"id":"s","heading":"h","start_ms":15e2,"end_ms":0,"blocks":[]}]})",
         "invalid type: floating point `1500.0`, expected i64 at line 1 column 115"},
        {R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[["s","h",0,1,[{"text":"x","kind":"paragraph","extra":1}]]]})",
         "ok"},
        {R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[["s","h",0,1,[{"kind":"Paragraph","text":"x"}]]]})",
         "unknown variant `Paragraph`, expected one of `paragraph`, `figure`, `list`, `heading`, `quote` at line 1 column 109"},
        {"\xEF\xBB\xBF" + std::string(kMinimal), "expected value at line 1 column 1"},
        {std::string(kMinimal) + " \n\t\r", "ok"},
        {std::string(kMinimal) + " x", "trailing characters at line 1 column 88"},
        {std::string(kMinimal) + "{}", "trailing characters at line 1 column 87"},
    };
    // A number with a fraction or exponent is refused for an integer field even when its value is
    // whole. 15e2 is reported as 1500.0 like the longer spelling, but two columns earlier, 115
    // against 117, because the text is two characters shorter.
    for (const auto& row : rows) EXPECT_EQ(article_error(row.text), row.want) << row.text;
}

TEST(ArticleReader, DepthLimitIs127Levels) {
    // For 127 levels this gives the article object and 126 nested arrays. The member is unknown to
    // the reader, so the limit is shown to hold for skipped values too.
    auto nested = [](int levels) {
        // The article object is one level; the rest sits in an unknown member.
        return with(R"("x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    EXPECT_EQ(article_error(nested(127)), "ok");
    std::string deep = article_error(nested(128));
    // Only the start of the message is compared, so the exact column is left open.
    EXPECT_EQ(deep.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep;
}

TEST(BlockReader, Rows) {
    // In the array form the first element is the kind, and the lengths in the messages count only
    // what follows it: ["paragraph"] has length 0 and ["figure","f1","c"] has length 2. Too few
    // and too many elements give different wordings. For the level, 256 has the right type but
    // lies outside the 0 to 255 of a u8, so it is an invalid value, while 3.0 is an invalid type.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"text":"a","kind":"paragraph","other":true})", "ok"},
        {R"({"kind":"figure","frameId":"f1","caption":"c","alt":"a"})", "ok"},
        {R"({"text":"a"})", "missing field `kind`"},
        {R"({"kind":"Paragraph","text":"a"})",
         "unknown variant `Paragraph`, expected one of `paragraph`, `figure`, `list`, `heading`, `quote`"},
        {R"({"kind":"figure","frameId":"f1","caption":"c"})", "missing field `alt`"},
        {R"({"kind":"heading","level":256,"text":"h"})", "invalid value: integer `256`, expected u8"},
        {R"({"kind":"heading","level":3.0,"text":"h"})", "invalid type: floating point `3.0`, expected u8"},
        {R"({"kind":"quote","text":"q","timestampMs":"12"})", "invalid type: string \"12\", expected i64"},
        {R"({"kind":"list","items":"one"})", "invalid type: string \"one\", expected a sequence"},
        {R"([])", "missing field `kind`"},
        {R"(["paragraph","a"])", "ok"},
        {R"(["figure","f1","c"])", "invalid length 2, expected struct variant Block::Figure with 3 elements"},
        {R"(["paragraph"])", "invalid length 0, expected struct variant Block::Paragraph with 1 element"},
        {R"(["paragraph","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["quote","a",1,2])", "invalid length 3, expected 2 elements in sequence"},
        {R"("paragraph")", "invalid type: string \"paragraph\", expected internally tagged enum Block"},
        {R"(null)", "invalid type: null, expected internally tagged enum Block"},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(block_error(text), want) << text;
}

TEST(BlockReader, RepeatedTagInTextIsRefused) {
    // This must go through the text reader: a parsed nlohmann object holds each key once, so
    // block_error could not show the repeat. Column 116 is the end of the second "kind" key.
    std::string text = R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[["s","h",0,1,[{"kind":"paragraph","kind":"list","text":"x"}]]]})";
    EXPECT_EQ(article_error(text), "duplicate field `kind` at line 1 column 116");
}

TEST(FaqItem, ReadsFromValueAndTurnsIntoSortedJson) {
    auto f = FaqItem::from_json_value(nlohmann::json::parse(R"({"question":"Q?","answer":"A."})"));
    ASSERT_TRUE(f.ok());
    // nlohmann objects keep their keys sorted, so answer comes before question whatever the order
    // in the struct or the input.
    EXPECT_EQ(faq_to_json({*f}).dump(), R"([{"answer":"A.","question":"Q?"}])");
    auto bad = FaqItem::from_json_value(nlohmann::json::parse(R"(["Q?"])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "invalid length 1, expected struct FaqItem with 2 elements");
}

TEST(Seo, CompactForm) {
    Seo s{"Meta “T”", "D", "s-1", {"a", "b"}};
    // Here the keys keep the writer's fixed order; sorted, keywords would come first. The curly
    // quotes are written raw and need no escape.
    EXPECT_EQ(s.write_compact(), R"({"meta_title":"Meta “T”","meta_description":"D","slug":"s-1","keywords":["a","b"]})");
}

TEST(WordCount, TextRule) {
    // A piece between separators counts whatever it is made of: the lone hyphen in "one - two" is
    // a word, and so is the emoji. The ideographic space, the line separator and U+0085 each
    // separate, which makes four words of a, b, c and d.
    const std::pair<const char*, std::uint64_t> rows[] = {
        {"", 0},
        {"   \t\n", 0},
        {"one - two", 3},
        {"one\u00a0two", 2},          // a no-break space separates
        {"one\u200btwo", 2},          // word breaks part them without a space
        {"one\u2026two", 2},          // and at an ellipsis
        {"a\u3000b\u2028c\u0085d", 4},
        {"e\u0301 😀 İß", 3},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(text_word_count(text), want) << text;
    // Languages that write no spaces between words count their words, not their spaces.
    for (const char* text : {"ウィンドウとコマンドを開きます。", "打开命令面板并输入名称。", "เมื่อเปิดโปรแกรมด้านซ้ายจะแสดงรายการ"})
        EXPECT_GE(text_word_count(text), 4u) << text;
}

TEST(WordCount, ArticleCountsBodyOnly) {
    Article a;
    a.title = "many words in the title";
    a.summary = "and in the summary";
    // Nine words stand in the title and the summary, and none of them is counted.
    EXPECT_EQ(a.word_count(), 0u);
    a.intro = "two words";
    a.faq = {{"Is it?", "Yes it is."}};
    ArticleSection s;
    s.id = "s1";
    s.heading = "A heading";
    s.warnings = {"not counted at all"};
    // The figure adds the two words of its caption but not the three of its alt text, and the
    // section's warnings add nothing either. Counting the alt text would make the total 21.
    s.blocks = {Block(Block::List{{"two words", "one"}}), Block(Block::Figure{"f1", "cap tion", "alt text here"}),
                Block(Block::Heading{3, "sub"}), Block(Block::Quote{"said it", 0}), Block(Block::Paragraph{"p"})};
    a.sections = {s};
    // intro 2 + faq 2+3 + heading 2 + list 3 + caption 2 + sub 1 + quote 2 + p 1
    EXPECT_EQ(a.word_count(), 18u);
}

TEST(WordCount, EditorDocument) {
    auto doc = nlohmann::json::parse(R"({"type":"doc","content":[
        {"type":"paragraph","content":[{"type":"text","text":"wo"},{"type":"text","marks":[{"type":"bold"}],"text":"rd two"}]},
        {"type":"text"},
        {"type":"text","text":5},
        {"type":"heading","text":"not counted","content":[{"type":"text","text":"counted"}]},
        {"type":"videoFrame","attrs":{"caption":"in attributes"}},
        {"content":"a string"}
    ]})");
    // Each text node is counted by itself: "wo" gives 1 and "rd two" gives 2, although they read
    // as "word two" when joined. With "counted" from the heading's content that makes 4. A text
    // key counts only on a node of type "text" and only when it is a string; attributes and a
    // content that is not an array add nothing.
    EXPECT_EQ(doc_word_count(doc), 4u);
    EXPECT_EQ(doc_word_count(nlohmann::json::parse("[5,null,{}]")), 0u);
}

TEST(SectionOutput, ReadsAndPlacesItsQuote) {
    auto read = [](const char* text) { return SectionOutput::from_json_value(nlohmann::json::parse(text)); };
    // A null quote and an absent one are both accepted as no quote. A quote that is present must
    // be complete, or the whole section output is refused.
    auto no_quote = read(R"({"heading":"H","blocks":[],"quote":null})");
    ASSERT_TRUE(no_quote.ok());
    EXPECT_FALSE(no_quote->quote.has_value());
    EXPECT_TRUE(read(R"({"heading":"H","blocks":[]})").ok());
    EXPECT_EQ(read(R"(["H"])").error().text(), "invalid length 1, expected struct SectionOutput with 3 elements");
    EXPECT_EQ(read(R"({"heading":"H","blocks":[],"quote":{"text":"q"}})").error().text(), "missing field `timestampMs`");
    EXPECT_EQ(read("7").error().text(), "invalid type: integer `7`, expected struct SectionOutput");

    Block h(Block::Heading{3, "h"}), l(Block::List{{"i"}}), a(Block::Paragraph{"A"}), b(Block::Paragraph{"B"});
    Block q(Block::Quote{" said ", 5});
    // Runs normalized() on a section with the given blocks and quote and returns the resulting
    // blocks, so each line below shows one placement.
    auto norm = [](std::vector<Block> blocks, std::optional<QuoteOut> quote) {
        return SectionOutput{"H", std::move(blocks), std::move(quote)}.normalized().blocks;
    };
    // The quote goes directly after the first paragraph, past the heading and the list before it.
    // With no paragraph it goes to the end, and with no blocks it stands alone. A quote of blanks
    // only is dropped, yet a kept one retains its outer blanks.
    EXPECT_EQ(norm({h, l, a, b}, QuoteOut{" said ", 5}), (std::vector<Block>{h, l, a, q, b}));
    EXPECT_EQ(norm({h, l}, QuoteOut{" said ", 5}), (std::vector<Block>{h, l, q}));
    EXPECT_EQ(norm({}, QuoteOut{" said ", 5}), (std::vector<Block>{q}));
    EXPECT_EQ(norm({h, a}, QuoteOut{"   ", 5}), (std::vector<Block>{h, a}));
    EXPECT_EQ(norm({a, q}, std::nullopt), (std::vector<Block>{a, q}));
    // Once placed, the quote is cleared from its own field, so normalizing the result again finds
    // nothing to insert a second time.
    EXPECT_FALSE((SectionOutput{"H", {}, QuoteOut{"x", 1}}.normalized().quote.has_value()));
}

}  // namespace
}  // namespace clipwren::writing::article
