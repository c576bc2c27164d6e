// The local export commands through the real command table: the HTML copy,
// the Markdown files and the picture files, with golden output for a rich and
// a hostile document, and the dialog's cancel path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "export/fixture.hpp"
#include "export/website.hpp"
#include "support/paths.hpp"
#include "util/base64.hpp"

namespace clipwren::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json fixture_doc(const std::string& name) {
    return json::parse(*files::read_bytes(fixtures_dir() / "export" / name));
}

// Gives a marker with the path when the file cannot be read, so a comparison fails with a readable
// message.
std::string read(const fs::path& p) { return files::read_bytes(p).value_or("<missing " + p.string() + ">"); }

// Lists folders as well as files, relative to root. Sorting is needed because directory iteration
// has no fixed order.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The front matter's date is today's; the golden files hold "DATE".
std::string without_date(const std::string& md) {
    // The first ten characters of the UTC time are the date, which has to match the day the export
    // wrote.
    std::string today = exports::website::iso_utc(std::time(nullptr)).substr(0, 10);
    auto at = md.find("\ndate: " + today + "\n");
    EXPECT_NE(at, std::string::npos) << md;
    if (at == std::string::npos) return md;
    // The 8 is the seven characters of "\ndate: " plus the newline after the date. With a
    // ten-character date, 18 characters are skipped and the placeholder line takes their place.
    return md.substr(0, at) + "\ndate: DATE\n" + md.substr(at + 8 + today.size());
}

// Prepares a German article with quotes and a backslash in its title, a slug with an umlaut, a
// quoted keyword and two pictures, so that escaping and non-ASCII file names are part of every
// test built on it.
class RichExport : public ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        put_article(fixture_doc("rich_doc.json"), "Grüne Tipps: \"Kompost\" \\ mehr", "de");
        put_article_json({{"seo",
                           {{"meta_title", "t"},
                            {"meta_description", "Kompost in 3 Schritten"},
                            {"slug", "grüne-tipps"},
                            {"keywords", {"kompost", "garten \"bio\""}}}},
                          {"faq", json::array()}});
        // The two pictures differ only in the bytes after the header, which lets a test tell which
        // one was copied.
        put_frame("frames/f00012000.jpg", jpeg_header() + "one");
        put_frame("frames/f00064000.jpg", jpeg_header() + "two");
    }
};

TEST_F(RichExport, HtmlCopyByFileNameAndEmbedded) {
    expect_golden(ok("export_article_html", {{"jobId", job}, {"embedImages", false}}).get<std::string>(), "rich.html");
    std::string embedded = ok("export_article_html", {{"jobId", job}, {"embedImages", true}}).get<std::string>();
    EXPECT_NE(embedded.find("src=\"data:image/jpeg;base64," + base64::encode(jpeg_header() + "one") + "\""),
              std::string::npos);
    // The HTML comes back as the reply itself, so no dialog may be opened for it.
    EXPECT_TRUE(dialogs->asked.empty());
}

TEST_F(RichExport, MarkdownFilesWithFrontMatterAndPictures) {
    TempDir out;
    dialogs->answer = out.path();
    // A null "missing" means that nothing had to be left out of the export.
    EXPECT_EQ(ok("export_markdown_files", {{"jobId", job}}), (json{{"path", out.path().string()}, {"missing", nullptr}}));
    EXPECT_EQ(listing(out.path()), (std::vector<std::string>{"grüne-tipps.md", "images", "images/grüne-tipps",
                                                              "images/grüne-tipps/f00012000.jpg",
                                                              "images/grüne-tipps/f00064000.jpg"}));
    expect_golden(without_date(read(out / "grüne-tipps.md")), "rich.md");
    EXPECT_EQ(read(out / "images/grüne-tipps/f00064000.jpg"), jpeg_header() + "two");
}

// A write killed after its temporary got a name left a ".clipwren-" file;
// the next export into that folder removes it, and only such leftovers: not
// a temporary a write may still be using, nor the user's own files.
TEST_F(RichExport, TheNextExportRemovesTemporariesAKilledWriteLeft) {
    TempDir out;
    const fs::path images = out / "images" / "grüne-tipps";
    fs::create_directories(images);
    // An hour of age marks a temporary as abandoned. ".clipwren-fresh1" has a suffix of the same
    // length but is new, so only its age spares it; ".clipwren-notes.txt" is just as old, so only
    // its name does.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // One leftover lies in the picked folder and one in the picture folder below it, so both
    // places have to be cleared.
    for (const fs::path& p : {out / ".clipwren-aB3dE9", images / ".clipwren-Zz0912"}) {
        ASSERT_TRUE(files::write_bytes(p, "half").ok());
        // write_bytes leaves no temporary of its own: these stand for a killed one.
        fs::last_write_time(p, old);
    }
    ASSERT_TRUE(files::write_bytes(out / ".clipwren-fresh1", "in use").ok());
    ASSERT_TRUE(files::write_bytes(out / ".clipwren-notes.txt", "mine").ok());
    fs::last_write_time(out / ".clipwren-notes.txt", old);
    dialogs->answer = out.path();
    ok("export_markdown_files", {{"jobId", job}});
    EXPECT_EQ(listing(out.path()),
              (std::vector<std::string>{".clipwren-fresh1", ".clipwren-notes.txt", "grüne-tipps.md", "images",
                                        "images/grüne-tipps", "images/grüne-tipps/f00012000.jpg",
                                        "images/grüne-tipps/f00064000.jpg"}));
}

// Under an owner-only umask the exported files are the owner's alone, as
// the folders made for them are.
TEST_F(RichExport, ExportedFilesFollowTheUmask) {
    TempDir out;
    dialogs->answer = out.path();
    // The umask belongs to the whole process. It is restored before the first ASSERT, because a
    // failing ASSERT leaves the test at once and would pass the mask on to later tests.
    const mode_t old = ::umask(077);
    auto md = call("export_markdown_files", {{"jobId", job}});
    // This folder does not exist yet, so the export has to create it under the same mask.
    dialogs->answer = out.path() / "pictures";
    auto pictures = call("export_images", {{"jobId", job}});
    ::umask(old);
    ASSERT_EQ(md.kind, commands::Reply::Kind::ok) << md.body;
    ASSERT_EQ(pictures.kind, commands::Reply::Kind::ok) << pictures.body;
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Keeps the permission bits and drops the file type that st_mode also holds.
        return st.st_mode & 07777;
    };
    for (const auto& file : {out / "grüne-tipps.md", out / "images/grüne-tipps/f00012000.jpg",
                             out / "pictures/grüne-tipps-images/grüne-tipps-01.jpg"}) {
        // A mask of 077 takes every right from group and others: 0666 becomes 0600 for files, and
        // 0777 becomes 0700 for the folder below.
        EXPECT_EQ(mode(file), 0600u) << file;
    }
    EXPECT_EQ(mode(out / "images/grüne-tipps"), 0700u);
}

TEST_F(RichExport, PictureFilesNumberedInReadingOrder) {
    put_frame("frames/diagram.png", tiny_png());
    // Has no extension, yet is saved as number 04 with .jpg, so the type has to come from the
    // bytes.
    put_frame("frames/image", jpeg_header());
    auto doc = fixture_doc("rich_doc.json");
    doc["content"].push_back({{"type", "videoFrame"}, {"attrs", {{"src", "frames/diagram.png"}}}});
    doc["content"].push_back({{"type", "videoFrame"}, {"attrs", {{"src", "frames/image"}}}});
    // Stores the longer document over the one from SetUp. article.json stays as it was, so the
    // slug that names the files does not change.
    put_article(doc);
    TempDir out;
    // Neither of these two folders exists; the export creates them on the way.
    dialogs->answer = out.path() / "new" / "folder";
    EXPECT_EQ(ok("export_images", {{"jobId", job}}), (out.path() / "new/folder/grüne-tipps-images").string());
    EXPECT_EQ(listing(out.path() / "new/folder/grüne-tipps-images"),
              (std::vector<std::string>{"grüne-tipps-01.jpg", "grüne-tipps-02.jpg", "grüne-tipps-03.png",
                                        "grüne-tipps-04.jpg"}));
    EXPECT_EQ(read(out.path() / "new/folder/grüne-tipps-images/grüne-tipps-03.png"), tiny_png());
}

TEST_F(RichExport, ClosingTheDialogWritesNothing) {
    TempDir out;
    for (const char* command : {"export_markdown_files", "export_images"}) {
        // With no answer set the dialog counts as cancelled, and the reply is null, not an error.
        EXPECT_EQ(ok(command, {{"jobId", job}}), json(nullptr)) << command;
    }
    // Each command asked for a folder exactly once.
    EXPECT_EQ(dialogs->asked, (std::vector<std::string>{"folder", "folder"}));
    EXPECT_TRUE(fs::is_empty(out.path()));
}

// Prepares an article whose values try to break out of their place: front matter delimiters and
// line breaks in the title and language, text direction marks in the description and keywords, a
// slug that climbs out of the folder, and a picture name containing a quote that could end an HTML
// attribute.
class HostileExport : public ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        put_article(fixture_doc("hostile_doc.json"), "Evil\n---\ninjected: true\n\"quote\" \\", "en\n---");
        put_article_json({{"seo",
                           {{"meta_title", "t"},
                            {"meta_description", "line one\nline two\r\n---\u202e1202"},
                            {"slug", "../../evil"},
                            {"keywords", {"a\nb", "---", "\u2067drowyek\u2069"}}}}});
        put_frame("frames/shot.jpg", tiny_png());  // a PNG under a JPEG name
        put_frame("frames/x\"onerror=\"alert(5).jpg", jpeg_header());
        // Lies in the project but outside the frames folder, so an output holding these bytes
        // would have read more than pictures.
        ASSERT_TRUE(files::write_bytes(project() / "article.json.bak", "secret").ok());
    }
};

TEST_F(HostileExport, HtmlCopyEscapesAndReadsOnlyFrames) {
    // Compared with and without embedding, because the two modes write different picture sources
    // and each needs its own golden file.
    expect_golden(ok("export_article_html", {{"jobId", job}, {"embedImages", false}}).get<std::string>(), "hostile.html");
    expect_golden(ok("export_article_html", {{"jobId", job}, {"embedImages", true}}).get<std::string>(),
                  "hostile_embedded.html");
}

TEST_F(HostileExport, MarkdownStaysInsideThePickedFolder) {
    TempDir out;
    dialogs->answer = out.path() / "site";
    EXPECT_EQ(ok("export_markdown_files", {{"jobId", job}})["path"], (out.path() / "site").string());
    // The slug could leave the folder, so the file is named "article".
    EXPECT_EQ(listing(out.path()), (std::vector<std::string>{"site", "site/article.md", "site/images", "site/images/article",
                                                              "site/images/article/shot.png",
                                                              "site/images/article/x\"onerror=\"alert(5).jpg"}));
    std::string md = without_date(read(out / "site/article.md"));
    expect_golden(md, "hostile.md");
    // The front matter is one block of nine lines, whatever the values hold.
    EXPECT_EQ(std::count(md.begin(), md.begin() + static_cast<long>(md.find("\n---\n\n") + 5), '\n'), 9);
}

TEST_F(HostileExport, PictureFilesKeepTheirType) {
    TempDir out;
    dialogs->answer = out.path();
    EXPECT_EQ(ok("export_images", {{"jobId", job}}), (out.path() / "article-images").string());
    // Numbered names take their extension from the bytes as well: the PNG under a JPEG name
    // becomes 01.png.
    EXPECT_EQ(listing(out.path()),
              (std::vector<std::string>{"article-images", "article-images/article-01.png", "article-images/article-02.jpg"}));
}

TEST_F(ExportTest, FailuresBeforeAnyDialog) {
    EXPECT_EQ(fails("export_article_html", {{"jobId", job}, {"embedImages", false}}),
              error_of("not_found", "This video has no article yet."));
    // The document names a picture that was never written to the project, so an export of pictures
    // has nothing to save.
    put_article({{"type", "doc"}, {"content", {{{"type", "videoFrame"}, {"attrs", {{"src", "frames/none.jpg"}}}}}}});
    // Without article.json, or with a damaged one, the stored article still
    // answers: its pictures are what is missing.
    EXPECT_EQ(fails("export_images", {{"jobId", job}}), error_of("invalid_input", "This article has no pictures to save."));
    // A slug of the wrong type, and the empty one after it, must not turn into an error of their
    // own.
    put_article_json({{"seo", {{"meta_title", ""}, {"meta_description", ""}, {"slug", 5}, {"keywords", json::array()}}}});
    EXPECT_EQ(fails("export_images", {{"jobId", job}}), error_of("invalid_input", "This article has no pictures to save."));
    put_article_json({{"seo", {{"meta_title", ""}, {"meta_description", ""}, {"slug", ""}, {"keywords", json::array()}}}});
    EXPECT_EQ(fails("export_images", {{"jobId", job}}), error_of("invalid_input", "This article has no pictures to save."));
    // Damages the stored document itself. That is reported as "internal", unlike the
    // "invalid_input" used for things the user can change.
    sql(db, "UPDATE articles SET doc_json = '{not json' WHERE job_id = ?1", job);
    EXPECT_EQ(fails("export_article_html", {{"jobId", job}, {"embedImages", true}})["kind"], "internal");
    // Even the commands that need a folder failed before asking for one, so nobody picks a folder
    // for an export that cannot work.
    EXPECT_TRUE(dialogs->asked.empty());
    // Leaving out embedImages is refused as a bad argument, so it has no default.
    EXPECT_EQ(call("export_article_html", {{"jobId", job}}).kind, commands::Reply::Kind::refused);
}

TEST_F(ExportTest, EmptySlugAndAFolderThatCannotBeWritten) {
    put_article({{"type", "doc"},
                 {"content", {{{"type", "heading"}, {"attrs", {{"level", 1}}}, {"content", {{{"text", "T"}}}}},
                              {{"type", "videoFrame"}, {"attrs", {{"src", "frames/a.jpg"}}}}}}});
    // Without any search texts the slug falls back to "article", and description and keywords are
    // written empty.
    put_article_json(json::object());
    put_frame("frames/a.jpg", jpeg_header());
    TempDir out;
    dialogs->answer = out.path();
    ok("export_markdown_files", {{"jobId", job}});
    // The level 1 heading "T" does not appear in the body; the title in the front matter is the
    // stored one, "Title".
    EXPECT_EQ(without_date(read(out / "article.md")),
              "---\ntitle: \"Title\"\ndescription: \"\"\nslug: \"article\"\ndate: DATE\nlanguage: \"en\"\nkeywords: []\n"
              "draft: false\n---\n\n![](/images/article/a.jpg)\n");
    // A file chosen as the folder, or standing where a folder of the export goes, is the user's to change.
    ASSERT_TRUE(files::write_bytes(out / "file", "x").ok());
    dialogs->answer = out.path() / "file";
    const json wrong = error_of("invalid_input",
                                "\"" + (out.path() / "file").string() + "\" is a file, not a folder. Choose a folder and try again.");
    EXPECT_EQ(fails("export_images", {{"jobId", job}}), wrong);
    EXPECT_EQ(fails("export_markdown_files", {{"jobId", job}}), wrong);
    // Here the picked folder is fine, but plain files stand where the exports need folders of
    // their own: "images" for Markdown and "article-images" for pictures.
    TempDir blocked;
    ASSERT_TRUE(files::write_bytes(blocked / "images", "x").ok());
    ASSERT_TRUE(files::write_bytes(blocked / "article-images", "x").ok());
    dialogs->answer = blocked.path();
    EXPECT_EQ(fails("export_markdown_files", {{"jobId", job}})["kind"], "invalid_input");
    EXPECT_EQ(fails("export_images", {{"jobId", job}})["kind"], "invalid_input");
    // The file in the way is the user's and has to keep its content after the refused export.
    EXPECT_EQ(read(blocked / "images"), "x");
}

TEST_F(ExportTest, ALongSlugIsCutToWholeCharactersInEveryFileName) {
    put_article({{"type", "doc"}, {"content", {{{"type", "videoFrame"}, {"attrs", {{"src", "frames/a.jpg"}}}}}}});
    put_frame("frames/a.jpg", jpeg_header());
    // Each round adds three bytes in UTF-8, so the slug ends at 5001 bytes, far beyond the 255
    // that common file systems allow for a name.
    std::string slug;
    while (slug.size() < 5000) slug += "aü";
    put_article_json({{"seo", {{"slug", slug}}}});
    TempDir out;
    dialogs->answer = out.path();
    ok("export_markdown_files", {{"jobId", job}});
    ok("export_images", {{"jobId", job}});
    // Three bytes a pair: 66 pairs and an "a" fit in 200 bytes, the next "ü" would not.
    const std::string cut = slug.substr(0, 199);
    EXPECT_EQ(listing(out.path()), (std::vector<std::string>{cut + "-images", cut + "-images/" + cut + "-01.jpg",
                                                              cut + ".md", "images", "images/" + cut,
                                                              "images/" + cut + "/a.jpg"}));
    // The front matter and the picture links have to use the shortened slug too, or the links
    // would point to a folder that was never written.
    EXPECT_NE(read(out / (cut + ".md")).find("slug: \"" + cut + "\"\n"), std::string::npos);
    EXPECT_NE(read(out / (cut + ".md")).find("](/images/" + cut + "/a.jpg)"), std::string::npos);
}

// The article's notes and search texts are kept with it in the database: a
// project folder that is gone, or an article.json that is cut, loses
// neither, and the exports work from what the database holds. An article
// stored before they were kept there reads them from its file, and where
// that cannot be read the screen is told, never shown "no notes".
TEST_F(ExportTest, AnArticleWholeInTheDatabaseWithoutItsFile) {
    const json doc = {{"type", "doc"},
                      {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "Kept words."}}}}}}}};
    const std::string notes = R"([{"id":"s1","heading":"Soil","warnings":["Check the figure of 40 %."]}])";
    const std::string seo = R"({"meta_title":"Soil","meta_description":"All about soil.","slug":"soil","keywords":["soil"]})";
    auto stored = db.replace_article_for_job(job, "Soil", "en", doc.dump(), 2, "v1", notes, seo);
    ASSERT_TRUE(stored.ok()) << stored.error().debug();
    // Stops in the middle of a key, as a file cut short would, so it cannot be parsed.
    const std::string damaged = R"({"title": "Soil", "sec)";
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"folder gone", [&] { fs::remove_all(project()); }},
        {"article.json cut", [&] { ASSERT_TRUE(files::write_bytes(project() / "article.json", damaged).ok()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the folder removed by the case before, so that the damaged file can be written
        // into it.
        fs::create_directories(project());
        c.damage();
        // Both sides are compared as parsed JSON, so spacing and key order do not matter.
        EXPECT_EQ(ok("get_article_warnings", {{"jobId", job}}), json::parse(notes));
        EXPECT_EQ(ok("get_article_seo", {{"jobId", job}}), json::parse(seo));
        TempDir out;
        dialogs->answer = out / "soil.pdf";
        EXPECT_EQ(ok("export_pdf", {{"jobId", job}})["missing"], nullptr);
        EXPECT_TRUE(fs::file_size(out / "soil.pdf") > 0);
        dialogs->answer = out.path();
        EXPECT_EQ(ok("export_markdown_files", {{"jobId", job}}), (json{{"path", out.path().string()}, {"missing", nullptr}}));
        // The name comes from the stored slug "soil", which shows that the search texts were read
        // from the database.
        const std::string md = read(out / "soil.md");
        EXPECT_NE(md.find("description: \"All about soil.\""), std::string::npos) << md;
        EXPECT_NE(md.find("Kept words."), std::string::npos) << md;
    }

    // An article stored before: its file is read, and where it cannot be the
    // notes are told unread and the exports say what they go without.
    sql(db, "UPDATE articles SET notes_json = NULL, seo_json = NULL WHERE job_id = ?1", job);
    fs::create_directories(project());
    put_article_json({{"sections", {{{"id", "s1"}, {"heading", "Soil"}, {"start_ms", 0}, {"end_ms", 1},
                                     {"blocks", json::array()}, {"warnings", {"From the file."}}}}},
                      {"seo", {{"slug", "from-file"}}}});
    // Only id, heading and warnings of a section are returned; its times and blocks stay out of
    // the reply.
    EXPECT_EQ(ok("get_article_warnings", {{"jobId", job}}),
              json::parse(R"([{"id":"s1","heading":"Soil","warnings":["From the file."]}])"));
    // Here the second case makes the folder itself, since this loop does not restore it. In the
    // first case it has to stay missing throughout.
    const Case older[] = {
        {"folder gone", [&] { fs::remove_all(project()); }},
        {"article.json cut", [&] {
             fs::create_directories(project());
             ASSERT_TRUE(files::write_bytes(project() / "article.json", damaged).ok());
         }},
    };
    for (const auto& c : older) {
        SCOPED_TRACE(c.name);
        c.damage();
        // Unreadable notes are an error. An empty list would look like an article that has none.
        auto unread = fails("get_article_warnings", {{"jobId", job}});
        const std::string message = unread["message"];
        EXPECT_TRUE(message.starts_with("The notes of this article could not be read: ")) << message;
        EXPECT_NE(message.find((project() / "article.json").string()), std::string::npos) << message;
        TempDir out;
        dialogs->answer = out / "soil.pdf";
        auto saved = ok("export_pdf", {{"jobId", job}});
        // The export still succeeds and writes its file, but "missing" now holds a sentence for
        // the user instead of null.
        ASSERT_TRUE(saved["missing"].is_string()) << saved.dump();
        EXPECT_TRUE(saved["missing"].get<std::string>().starts_with(
            "The search description and keywords of this article could not be read ("))
            << saved.dump();
        EXPECT_TRUE(fs::file_size(out / "soil.pdf") > 0);
        dialogs->answer = out.path();
        auto markdown = ok("export_markdown_files", {{"jobId", job}});
        EXPECT_EQ(markdown["path"], out.path().string());
        // Told in the same words as the PDF: the file goes without a description.
        EXPECT_EQ(markdown["missing"], saved["missing"]) << markdown.dump();
        // With the slug unreadable, the file is named after the title, so it is "Soil.md" with a
        // capital where the earlier cases had "soil.md".
        const std::string md = read(out / "Soil.md");
        EXPECT_NE(md.find("Kept words."), std::string::npos);
        EXPECT_NE(md.find("description: \"\"\n"), std::string::npos) << md;
        // Uses call because some of these commands succeed and others fail, and both kinds of
        // reply are searched. The article's text is still whole, so no reply may tell the user to
        // generate it again.
        for (const char* command : {"export_pdf", "export_markdown_files", "export_images", "get_article_warnings"}) {
            auto reply = call(command, {{"jobId", job}});
            EXPECT_EQ(reply.body.find("Generate the article again"), std::string::npos) << command << reply.body;
        }
    }
}

}  // namespace
}  // namespace clipwren::testing
