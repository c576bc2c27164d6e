// The editor document made from an article: its nodes, its stored text, and
// what it refuses to carry from hostile text or a damaged frames.json.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "pipeline/write/assemble.hpp"
#include "pipeline/frames/frames.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "writing/article.hpp"

using namespace clipwren;
namespace frames = clipwren::pipeline::frames;
using nlohmann::json;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;
namespace fs = std::filesystem;

namespace {

// The default path is built from f.id because the parameter has already been moved from by then.
// It is the one path form the document accepts for a record, so tests pass another path to have it
// refused.
writing::frames::FrameRecord frame(std::string id, std::int64_t ms, std::string path = "") {
    writing::frames::FrameRecord f;
    f.id = std::move(id);
    f.timestamp_ms = ms;
    f.path = path.empty() ? "frames/" + f.id + ".jpg" : std::move(path);
    return f;
}

// Leaves the section's other members at their defaults; the document tests need just the id,
// heading and blocks.
ArticleSection section(std::string id, std::string heading, std::vector<Block> blocks) {
    ArticleSection s;
    s.id = std::move(id);
    s.heading = std::move(heading);
    s.blocks = std::move(blocks);
    return s;
}

// Gives the exact text that serialize() makes, so comparisons with it also cover member order and
// spacing.
std::string doc_of(const Article& a, const std::vector<writing::frames::FrameRecord>& f = {}) {
    return pipeline::write::assemble::serialize(pipeline::write::assemble::to_tiptap(a, f));
}

// The "content" of a one-section article holding these blocks, as text.
std::string body_of(std::vector<Block> blocks, const std::vector<writing::frames::FrameRecord>& f = {}) {
    // The section's blank heading makes no node and its id appears nowhere, so the content holds
    // just the blocks' own nodes. Parsing and dumping again gives compact text with sorted keys,
    // the form the expected strings are written in.
    Article a;
    a.sections.push_back(section("s1", "", std::move(blocks)));
    return nlohmann::json::parse(doc_of(a, f))["content"].dump();
}

}  // namespace

// Outer white space goes from the title, summary and intro, but the double space, tab and line
// break inside the intro stay, and "*line*" is not read as markup. Levels: the title is 1,
// sections and the FAQ are 2, the block heading keeps its 3 and FAQ questions are 3. Section
// headings carry an id, while block headings do not. Each list item wraps its text in a paragraph.
TEST(Document, AWholeArticleInItsOrderWithSortedMembers) {
    Article a;
    a.title = " Tiny \u00e9diteur ";
    a.summary = "  A quick look.\n";
    a.intro = "\nFirst  line\nsecond\t*line*\n";
    a.sections.push_back(section("s1", "Setup", {Block::Paragraph{"Open it."}, Block::Heading{3, "Menus"}}));
    a.sections.push_back(section("x-pros", "Good points", {Block::List{{"fast", "small"}}}));
    a.conclusion = "Done.";
    a.faq = {{"Is it free?", "Yes, it is."}};
    EXPECT_EQ(doc_of(a),
              R"({"content":[{"attrs":{"level":1},"content":[{"text":"Tiny éditeur","type":"text"}],"type":"heading"},)"
              R"({"content":[{"marks":[{"type":"italic"}],"text":"A quick look.","type":"text"}],"type":"paragraph"},)"
              R"({"content":[{"text":"First  line\nsecond\t*line*","type":"text"}],"type":"paragraph"},)"
              R"({"attrs":{"id":"s1","level":2},"content":[{"text":"Setup","type":"text"}],"type":"heading"},)"
              R"({"content":[{"text":"Open it.","type":"text"}],"type":"paragraph"},)"
              R"({"attrs":{"level":3},"content":[{"text":"Menus","type":"text"}],"type":"heading"},)"
              R"({"attrs":{"id":"x-pros","level":2},"content":[{"text":"Good points","type":"text"}],"type":"heading"},)"
              R"({"content":[{"content":[{"content":[{"text":"fast","type":"text"}],"type":"paragraph"}],"type":"listItem"},)"
              R"({"content":[{"content":[{"text":"small","type":"text"}],"type":"paragraph"}],"type":"listItem"}],"type":"bulletList"},)"
              R"({"content":[{"text":"Done.","type":"text"}],"type":"paragraph"},)"
              R"({"attrs":{"id":"faq","level":2},"content":[{"text":"Frequently asked questions","type":"text"}],"type":"heading"},)"
              R"({"attrs":{"level":3},"content":[{"text":"Is it free?","type":"text"}],"type":"heading"},)"
              R"({"content":[{"text":"Yes, it is.","type":"text"}],"type":"paragraph"}],"type":"doc"})");
}

// Blank includes U+3000, the ideographic space, as well as ASCII white space.
TEST(Document, BlankPartsGiveNoNodes) {
    Article empty;
    empty.title = " \u3000 ";
    empty.summary = "\n";
    EXPECT_EQ(doc_of(empty), R"({"content":[],"type":"doc"})");

    // A blank heading still lets its blocks through; an empty id is kept.
    Article a;
    // With the heading gone, "s1" has no node left to carry it, so the id does not appear in the
    // output.
    a.sections.push_back(section("s1", "  ", {Block::Paragraph{"kept"}}));
    a.sections.push_back(section("", "Named", {}));
    // The first entry gives nothing, the second just its answer as a paragraph, and the third just
    // its question as a heading. One entry with text is enough for the FAQ heading to appear.
    a.faq = {{" ", ""}, {"", "An answer only."}, {"A question only?", " "}};
    EXPECT_EQ(nlohmann::json::parse(doc_of(a))["content"].dump(),
              R"([{"content":[{"text":"kept","type":"text"}],"type":"paragraph"},)"
              R"({"attrs":{"id":"","level":2},"content":[{"text":"Named","type":"text"}],"type":"heading"},)"
              R"({"attrs":{"id":"faq","level":2},"content":[{"text":"Frequently asked questions","type":"text"}],"type":"heading"},)"
              R"({"content":[{"text":"An answer only.","type":"text"}],"type":"paragraph"},)"
              R"({"attrs":{"level":3},"content":[{"text":"A question only?","type":"text"}],"type":"heading"}])");
}

// The FAQ heading is written in the article's language.
TEST(Document, FaqHeadingInTheArticlesLanguage) {
    // "sw" stands for a language without a translation, which falls back to the English heading.
    // The article has nothing but a FAQ, so that heading is content[0].
    for (const auto& [language, heading] : std::vector<std::pair<std::string, std::string>>{
             {"de", "Häufig gestellte Fragen"}, {"ja", "よくある質問"}, {"ru", "Часто задаваемые вопросы"}, {"ko", "자주 묻는 질문"},
             {"sw", "Frequently asked questions"}}) {
        Article a;
        a.language = language;
        a.faq = {{"Q?", "A."}};
        EXPECT_EQ(nlohmann::json::parse(doc_of(a))["content"][0]["content"][0]["text"], heading) << language;
    }
}

// One row per rule for turning a block into nodes; the name is printed when its row fails. No
// frame records are passed, so the figures here come out without a source and at time 0.
TEST(Document, BlocksOneByOne) {
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        const char* content;
    };
    // Levels 0 and 1 become 2, and 7 and 255 become 6, which keeps level 1 for the title. In the
    // control character row the length 28 carries the string past its embedded NUL: 27 bytes, with
    // ß and U+0085 two each, plus the closing NUL. Just the control characters go, so "[1m"
    // remains after the escape before it is dropped. The quote in that row is made of nothing
    // else, ends up blank and gives no node.
    const std::vector<Case> cases = {
        {"blank list", {Block::List{{" ", ""}}}, "[]"},
        {"list with a blank item",
         {Block::List{{"a", " ", "c"}}},
         R"([{"content":[{"content":[{"content":[{"text":"a","type":"text"}],"type":"paragraph"}],"type":"listItem"},)"
         R"({"content":[{"content":[{"text":"c","type":"text"}],"type":"paragraph"}],"type":"listItem"}],"type":"bulletList"}])"},
        {"blank quote", {Block::Quote{"  ", 5000}}, "[]"},
        {"quote keeps its time, also a negative one",
         {Block::Quote{"\"Ship it.\"", -40}},
         R"([{"attrs":{"timestampMs":-40},"content":[{"content":[{"text":"\"Ship it.\"","type":"text"}],"type":"paragraph"}],"type":"blockquote"}])"},
        {"heading levels stay within 2 to 6",
         {Block::Heading{0, "zero"}, Block::Heading{1, "one"}, Block::Heading{4, "four"}, Block::Heading{7, "seven"},
          Block::Heading{255, "max"}},
         R"([{"attrs":{"level":2},"content":[{"text":"zero","type":"text"}],"type":"heading"},)"
         R"({"attrs":{"level":2},"content":[{"text":"one","type":"text"}],"type":"heading"},)"
         R"({"attrs":{"level":4},"content":[{"text":"four","type":"text"}],"type":"heading"},)"
         R"({"attrs":{"level":6},"content":[{"text":"seven","type":"text"}],"type":"heading"},)"
         R"({"attrs":{"level":6},"content":[{"text":"max","type":"text"}],"type":"heading"}])"},
        {"figure without a record, empty caption and alt",
         {Block::Figure{"f00001000", "", ""}},
         R"([{"attrs":{"alt":"","caption":"","frameId":"f00001000","src":"","timestampMs":0},"type":"videoFrame"}])"},
        {"control characters from captions or a model stay out, tab and line breaks stay",
         {Block::Paragraph{std::string("Stra\u00dfe\x1b[1m\0 frei\tda\r\nhier\u0085", 28)}, Block::Quote{"\x07\x1b\x7f", 0},
          Block::Figure{"f1", "L\u00e9gende\x1b ici", "alt\x08o"}},
         R"([{"content":[{"text":"Straße[1m frei\tda\r\nhier","type":"text"}],"type":"paragraph"},)"
         R"({"attrs":{"alt":"alto","caption":"Légende ici","frameId":"f1","src":"","timestampMs":0},"type":"videoFrame"}])"},
        {"hostile text stays text",
         {Block::Paragraph{"<script>alert(1)</script> [x](javascript:alert(1)) \U0001F600"}},
         R"([{"content":[{"text":"<script>alert(1)</script> [x](javascript:alert(1)) 😀","type":"text"}],"type":"paragraph"}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_of(c.blocks), c.content) << c.what;
}

// A record's path is used only if it is the plain file name its id leads to, inside the frames
// folder. A refused path costs the figure its picture but not its time.
TEST(Document, FiguresTakeTheirFirstRecordAndOnlyItsOwnFile) {
    // The fifth path would resolve to the right file, yet it is refused for the way it is written.
    // The last one does equal "frames/" + id + ".jpg", so there it is the id itself that has to be
    // refused.
    const std::vector<writing::frames::FrameRecord> records = {
        frame("f00002000", 2000),
        frame("f00002000", 9999),                        // a second record of the same id is not used
        frame("f00003000", 3000, "../../etc/passwd"),    // escapes the folder
        frame("f00004000", 4000, "/tmp/f00004000.jpg"),  // absolute
        frame("f00005000", 5000, "frames/../frames/f00005000.jpg"),
        frame("../x", 6000, "frames/../x.jpg"),
    };
    auto doc = nlohmann::json::parse(body_of({Block::Figure{"f00002000", "A menu", "menu"}, Block::Figure{"f00003000", "c", "a"},
                                    Block::Figure{"f00004000", "", ""}, Block::Figure{"f00005000", "", ""},
                                    Block::Figure{"../x", "", ""}, Block::Figure{"F00002000", "", ""}},
                                   records));
    ASSERT_EQ(doc.size(), 6u);
    // The time is 2000, from the first record of that id, and not 9999 from the second.
    EXPECT_EQ(doc[0].dump(), R"({"attrs":{"alt":"menu","caption":"A menu","frameId":"f00002000",)"
                             R"("src":"frames/f00002000.jpg","timestampMs":2000},"type":"videoFrame"})");
    // Indexes 1 to 4 are the figures whose records have a path that is refused. Index 5 has no
    // record at all and is checked by its time.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(doc[i]["attrs"]["src"], "") << doc[i];
    // The record was found and its time used, although its path was dropped.
    EXPECT_EQ(doc[1]["attrs"]["timestampMs"], 3000);
    // Ids are compared byte for byte.
    EXPECT_EQ(doc[5]["attrs"]["timestampMs"], 0);
}

// confined() looks at the disk, which the checks on path text in the test above do not need: a
// path can be well formed and still lead out of the project through a symbolic link.
TEST(Document, ALinkedFramesFolderLosesItsPaths) {
    clipwren::testing::TempDir tmp;
    // The project is a subfolder, so that "outside" can lie next to it within the same temporary
    // folder and be cleaned up with it.
    const fs::path project = tmp / "job";
    fs::create_directories(project / "frames");
    fs::create_directories(tmp / "outside");
    ASSERT_TRUE(files::write_bytes(project / "frames" / "f00001000.jpg", "jpeg").ok());
    ASSERT_TRUE(files::write_bytes(tmp / "outside" / "f00002000.jpg", "secret").ok());
    // The link has exactly the name the record expects, so its path passes as text and just
    // following the link shows that the file lies elsewhere.
    fs::create_symlink(tmp / "outside" / "f00002000.jpg", project / "frames" / "f00002000.jpg");
    auto kept = pipeline::write::assemble::confined(project, {frame("f00001000", 1000), frame("f00002000", 2000),
                                                       frame("f00003000", 3000), frame("f1", 1, "../f1.jpg")});
    // Records are blanked in place and not removed, so count and order stay the same and a figure
    // can still find its time by id.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].path, "frames/f00001000.jpg");
    EXPECT_EQ(kept[1].path, "");
    EXPECT_EQ(kept[2].path, "frames/f00003000.jpg");  // not taken yet: still the record's own file
    EXPECT_EQ(kept[3].path, "");
}
