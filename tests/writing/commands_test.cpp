// The article commands and loaders through the real command table, on a real
// SQLite file and project folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "ai/app_fixture.hpp"
#include "export/material.hpp"
#include "jobs/fixture.hpp"
#include "jobs/model.hpp"
#include "util/files.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;

// Starts each test with two finished jobs and no article. The helpers write rows and files
// directly instead of going through commands, so a test can fix ids and times and can store states
// that a command would refuse. Two jobs are there so that a test can see whether work on one
// article touches the other.
class ArticleCommands : public AppTest {
protected:
    // The base set-up comes first because add_job writes to the database it provides.
    void SetUp() override {
        AppTest::SetUp();
        add_job(job);
        add_job(other_job);
    }

    void add_job(const std::string& id) {
        sql(db, "INSERT INTO jobs (id, options_json, status, routing_json, created_at, updated_at) "
                "VALUES (?1, ?2, 'done', '{}', 1, 1)",
            id, jobs::model::to_text(link_options()));
    }
    // Stores the article with one "generated" revision, and the revision counts below include that
    // row. The updated value is pasted into the SQL text instead of being bound, so it must be a
    // number written as text.
    void add_article(const std::string& id, const std::string& job_id, const std::string& updated = "1") {
        sql(db, "INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at) "
                "VALUES (?1, ?2, 'T', 'en', '{\"type\":\"doc\"}', 1, 1, " + updated + ")",
            id, job_id);
        sql(db, "INSERT INTO article_revisions (article_id, doc_json, reason, created_at) VALUES (?1, '{}', 'generated', 1)",
            id);
    }
    // The condition is pasted into the query as SQL. The ?1 = ?1 term is true for the bound "x"
    // and only gives that value a place. A query without a result becomes -1, which cannot be
    // mistaken for a count of zero.
    std::int64_t count(const std::string& where) {
        return std::stoll(column(db, "SELECT COUNT(*) FROM article_revisions WHERE ?1 = ?1 AND " + where, "x").value_or("-1"));
    }
    std::filesystem::path project(const std::string& id) const { return dir / "projects" / id; }
    // The folder is made first because a new job has none. A failed ASSERT in a helper leaves only
    // the helper, so the calling test would still run on.
    void put_file(const std::string& id, std::string_view text) {
        std::filesystem::create_directories(project(id));
        ASSERT_TRUE(files::write_bytes(project(id) / "article.json", text).ok());
    }

    std::string job = "0b0e2f4a-1111-4222-8333-444455556666";
    std::string other_job = "0b0e2f4a-1111-4222-8333-777777777777";
};

TEST_F(ArticleCommands, ReadRowsAndLists) {
    EXPECT_EQ(ok("list_articles"), json::array());
    // A job without an article gives null, and so does a job that does not exist. Asking for an
    // article by an unknown id is an error instead.
    EXPECT_EQ(ok("get_article_for_job", {{"jobId", job}}), nullptr);
    EXPECT_EQ(ok("get_article_for_job", {{"jobId", "no-such-job"}}), nullptr);
    EXPECT_EQ(fails("get_article", {{"id", "a9"}}), error_of("not_found", "article a9"));
    add_article("a1", job, "5");
    add_article("a2", other_job, "9");
    auto row = ok("get_article", {{"id", "a1"}});
    // doc_json comes back as a string holding JSON, not as a nested object, so callers have to
    // parse it themselves.
    EXPECT_EQ(row, json::parse(R"({"id":"a1","job_id":")" + job +
                               R"(","title":"T","language":"en","doc_json":"{\"type\":\"doc\"}","word_count":1,)"
                               R"("prompt_version":null,"created_at":1,"updated_at":5})"));
    EXPECT_EQ(ok("get_article_for_job", {{"jobId", job}}), row);
    auto list = ok("list_articles");
    ASSERT_EQ(list.size(), 2u);
    // The newest change comes first: a2 was updated at 9 and a1 at 5. List rows have five keys and
    // leave the document out.
    EXPECT_EQ(list[0]["id"], "a2");
    EXPECT_EQ(list[0].size(), 5u);
    EXPECT_FALSE(list[0].contains("doc_json"));
}

TEST_F(ArticleCommands, SaveKeepsTheNewestFiftyRevisions) {
    add_article("a1", job);
    add_article("a2", other_job);
    // Gives a2 a second revision. Its count must still be 2 at the end, which shows that trimming
    // a1 does not reach into another article's rows.
    sql(db, "INSERT INTO article_revisions (article_id, doc_json, reason, created_at) VALUES ('a2', '{}', 'edit', 2)");
    auto lowest = column(db, "SELECT MIN(id) FROM article_revisions WHERE article_id = 'a1' AND ?1 = ?1", "x");
    // The generated revision and 49 saves make exactly 50, so nothing has been removed yet and the
    // next save is the first to go over.
    for (int i = 1; i <= 49; ++i) {
        ok("save_article", {{"id", "a1"}, {"docJson", R"({"type":"doc","n":)" + std::to_string(i) + "}"}});
    }
    EXPECT_EQ(count("article_id = 'a1'"), 50);
    EXPECT_EQ(count("reason = 'generated' AND article_id = 'a1'"), 1);
    // The fiftieth save leaves 50: the "generated" one, the lowest id, goes.
    std::string doc = "{ \"type\" : \"doc\", \"content\": [{\"type\":\"text\",\"text\":\"one two\u00a0three\"}] }";
    ok("save_article", {{"id", "a1"}, {"docJson", doc}});
    EXPECT_EQ(count("article_id = 'a1'"), 50);
    EXPECT_EQ(count("reason = 'generated' AND article_id = 'a1'"), 0);
    EXPECT_EQ(count("article_id = 'a1' AND id = " + *lowest), 0);
    ok("save_article", {{"id", "a1"}, {"docJson", doc}});
    EXPECT_EQ(count("article_id = 'a1'"), 50);
    EXPECT_EQ(count("article_id = 'a2'"), 2);

    auto row = ok("get_article", {{"id", "a1"}});
    EXPECT_EQ(row["doc_json"], doc);  // the text as sent, not re-serialised
    // The no-break space separates words here as well, so "one two" and "three" make 3.
    EXPECT_EQ(row["word_count"], 3);
    // The article's updated_at and the created_at of its newest revision must be the same value,
    // so the two rows of one save can be matched. The title and the article's own created_at are
    // left alone by a save.
    auto newest = column(db, "SELECT created_at FROM article_revisions WHERE article_id = ?1 ORDER BY id DESC LIMIT 1", "a1");
    EXPECT_EQ(std::to_string(row["updated_at"].get<std::int64_t>()), *newest);
    EXPECT_EQ(row["title"], "T");
    EXPECT_EQ(row["created_at"], 1);
}

TEST_F(ArticleCommands, SaveKeepsOnlyWebAndMailLinks) {
    add_article("a1", job);
    // Builds a text node with a bold mark and a link mark. A null href gives a link whose
    // attributes are empty. Bold comes first so that the check on marks[0] holds whether or not
    // the link is taken out.
    auto link = [](const std::string& text, const json& href) {
        json attrs = json::object();
        if (!href.is_null()) attrs["href"] = href;
        return json{{"type", "text"}, {"text", text}, {"marks", {{{"type", "bold"}}, {{"type", "link"}, {"attrs", attrs}}}}};
    };
    // The scheme is compared without regard to case, and the address is kept in the spelling it
    // came in. A relative path, a missing href and a number lose the link as well, since none of
    // them names an allowed scheme.
    json para = {{"type", "paragraph"},
                 {"content",
                  {link("web", "https://example.com/a"), link("plain", "http://example.com"),
                   link("upper", "HTTPS://EXAMPLE.COM"), link("mail", "mailto:me@example.com"),
                   link("script", "javascript:alert(1)"), link("spaced", " javascript:alert(1)"),
                   link("file", "file:///etc/passwd"), link("data", "data:text/html,<b>x</b>"),
                   link("relative", "/settings"), link("none", nullptr), link("number", 5)}}};
    const json doc = {{"type", "doc"}, {"content", {para}}};
    ok("save_article", {{"id", "a1"}, {"docJson", doc.dump()}});
    const json stored = json::parse(ok("get_article", {{"id", "a1"}})["doc_json"].get<std::string>());
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& t : stored["content"][0]["content"]) {
        // The href stays empty when the node has no link mark left, so an empty second value in
        // the list below stands for a removed link.
        std::string href;
        for (const auto& m : t["marks"])
            if (m["type"] == "link") href = m["attrs"]["href"];
        kept.emplace_back(t["text"], href);
        // The other marks and the text stay.
        EXPECT_EQ(t["marks"][0]["type"], "bold") << t;
    }
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{
                        {"web", "https://example.com/a"}, {"plain", "http://example.com"},
                        {"upper", "HTTPS://EXAMPLE.COM"}, {"mail", "mailto:me@example.com"}, {"script", ""},
                        {"spaced", ""}, {"file", ""}, {"data", ""}, {"relative", ""}, {"none", ""}, {"number", ""}}));
    // A document with nothing to take out is stored as sent.
    const std::string clean = R"({ "type": "doc", "content": [{"type":"text","text":"a","marks":[{"type":"link","attrs":{"href":"https://x.example"}}]}] })";
    ok("save_article", {{"id", "a1"}, {"docJson", clean}});
    EXPECT_EQ(ok("get_article", {{"id", "a1"}})["doc_json"], clean);
}

TEST_F(ArticleCommands, TheWritersNotesComeSectionBySection) {
    // A known job without an article file has no notes and gives an empty list, while an unknown
    // job is an error.
    EXPECT_EQ(ok("get_article_warnings", {{"jobId", job}}), json::array());
    // Section s2 has an empty warnings list and must be missing from the answer. The heading with
    // tags comes back unchanged, so whoever displays it has to escape it. Empty lists are spelled
    // json::array() because empty braces would not make an array.
    put_file(job, json{{"title", "T"}, {"language", "en"}, {"summary", ""}, {"prompt_version", "v"},
                       {"sections",
                        {{{"id", "s1"}, {"heading", "One"}, {"start_ms", 0}, {"end_ms", 1}, {"blocks", json::array()},
                          {"warnings", {"1 sentence was removed because the video does not say it."}}},
                         {{"id", "s2"}, {"heading", "Two"}, {"start_ms", 0}, {"end_ms", 1}, {"blocks", json::array()},
                          {"warnings", json::array()}},
                         {{"id", "s3"}, {"heading", "<b>Three</b>"}, {"start_ms", 0}, {"end_ms", 1},
                          {"blocks", json::array()}, {"warnings", {"a", "b"}}}}}}
                       .dump());
    EXPECT_EQ(ok("get_article_warnings", {{"jobId", job}}),
              json::parse(R"([{"id":"s1","heading":"One","warnings":["1 sentence was removed because the video does not say it."]},)"
                          R"({"id":"s3","heading":"<b>Three</b>","warnings":["a","b"]}])"));
    EXPECT_EQ(fails("get_article_warnings", {{"jobId", "no-such-job"}})["kind"], "not_found");
}

TEST_F(ArticleCommands, SaveReasonsAndRefusals) {
    add_article("a1", job);
    // Queries again on each call and takes the highest revision id, so it shows the reason of the
    // save just made.
    auto last_reason = [&] {
        return column(db, "SELECT reason FROM article_revisions WHERE article_id = ?1 ORDER BY id DESC LIMIT 1", "a1");
    };
    const std::string doc = R"({"type":"doc"})";
    ok("save_article", {{"id", "a1"}, {"docJson", doc}});
    EXPECT_EQ(last_reason(), "edit");
    ok("save_article", {{"id", "a1"}, {"docJson", doc}, {"reason", nullptr}});
    EXPECT_EQ(last_reason(), "edit");
    // Only a missing or null reason becomes "edit". An empty string counts as given and is stored
    // empty.
    ok("save_article", {{"id", "a1"}, {"docJson", doc}, {"reason", ""}});
    EXPECT_EQ(last_reason(), "");
    ok("save_article", {{"id", "a1"}, {"docJson", doc}, {"reason", "restore"}});
    EXPECT_EQ(last_reason(), "restore");

    // Counts the revisions of all articles, and the same count after the refusals shows that none
    // of them left a row behind.
    const std::int64_t before = count("1 = 1");
    auto type_message = error_of("invalid_input", "the document must be an editor document (type \"doc\")");
    // Each of these is valid JSON, so it is the shape that is refused: the top level must be an
    // object whose type is exactly the string "doc", with no other case, blank or value type.
    for (const char* bad : {"[]", "{}", R"({"type":"Doc"})", R"({"type":5})", R"("doc")", R"({"type":" doc"})"}) {
        EXPECT_EQ(fails("save_article", {{"id", "a1"}, {"docJson", bad}}), type_message) << bad;
    }
    auto cut = fails("save_article", {{"id", "a1"}, {"docJson", R"({"type":"doc","content":[)"}});
    EXPECT_EQ(cut["kind"], "invalid_input");
    // The rest of the message is the parser's own detail, so only the fixed beginning is compared.
    EXPECT_TRUE(cut["message"].get<std::string>().starts_with("the document is not valid JSON: ")) << cut;
    // Bounded: a tree too deep to walk and a text too large to keep are refused.
    std::string deep = R"({"type":"doc","content":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(fails("save_article", {{"id", "a1"}, {"docJson", deep}}),
              error_of("invalid_input", "the document is not valid JSON: recursion limit exceeded"));
    // 16u << 20 is 16,777,216 characters, and the JSON around them adds 24, which puts the
    // document just over the limit.
    std::string large = R"({"type":"doc","text":")" + std::string(16u << 20, 'x') + "\"}";
    EXPECT_EQ(fails("save_article", {{"id", "a1"}, {"docJson", large}}),
              error_of("invalid_input", "the document is too large to save (more than 16 MB)"));
    EXPECT_EQ(fails("save_article", {{"id", "nope"}, {"docJson", doc}}), error_of("not_found", "article nope"));
    EXPECT_EQ(count("1 = 1"), before);
    // Leaving out a required argument gives a refused reply and not one of the command's own
    // errors, which is why call is used here instead of fails.
    EXPECT_EQ(call("save_article", {{"id", "a1"}}).kind, commands::Reply::Kind::refused);
}

TEST_F(ArticleCommands, SeoOutcomes) {
    EXPECT_EQ(fails("get_article_seo", {{"jobId", "nope"}}), error_of("not_found", "job nope"));
    EXPECT_EQ(ok("get_article_seo", {{"jobId", job}}), nullptr);
    put_file(job, R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[]})");
    // The raw body is compared because it shows the order of the keys; comparing parsed objects
    // would ignore it. An article without seo gives the empty fields, not null.
    auto seo = call("get_article_seo", {{"jobId", job}});
    EXPECT_EQ(seo.body, R"({"meta_title":"","meta_description":"","slug":"","keywords":[]})");
    put_file(job, R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[],)"
                  R"("seo":{"meta_title":"M","meta_description":"D \u201cq\u201d","slug":"s","keywords":["k"]}})");
    EXPECT_EQ(call("get_article_seo", {{"jobId", job}}).body,
              "{\"meta_title\":\"M\",\"meta_description\":\"D \u201cq\u201d\",\"slug\":\"s\",\"keywords\":[\"k\"]}");
    put_file(job, "{not json");
    EXPECT_EQ(fails("get_article_seo", {{"jobId", job}})["kind"], "internal");
    put_file(job, R"({"language":"en"})");
    // The text is 17 characters long, and the missing title is noticed at its closing brace.
    EXPECT_EQ(fails("get_article_seo", {{"jobId", job}}), error_of("internal", "missing field `title` at line 1 column 17"));
    // Only a missing file is "no article": one that cannot be read is an error.
    std::filesystem::remove(project(job) / "article.json");
    // A folder in the file's place exists but cannot be read as a file. The real file has to be
    // removed first, or the folder could not be made under that name.
    std::filesystem::create_directories(project(job) / "article.json");
    EXPECT_EQ(fails("get_article_seo", {{"jobId", job}})["kind"], "internal");
}

TEST_F(ArticleCommands, FolderIsTheStoredJobsAndStaysInsideTheProjects) {
    // A stored id that would lead out of the projects folder reads nothing there.
    add_job("../outside");
    put_file("../outside", R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[]})");
    auto r = fails("get_article_seo", {{"jobId", "../outside"}});
    EXPECT_EQ(r["kind"], "internal");
    EXPECT_EQ(r["message"], "job id ../outside does not name a project folder");
}

TEST_F(ArticleCommands, Loaders) {
    // Without an article row both loaders give the same message, and an unknown job is not told
    // apart from a job without an article.
    EXPECT_EQ(exports::material::article_and_doc(state, job).error(), AppError::not_found("This video has no article yet."));
    EXPECT_EQ(exports::material::publish_material(state, "no-such-job").error(),
              AppError::not_found("This video has no article yet."));
    // The row is written by hand because add_article cannot store this document. A bare 5 is valid
    // JSON but no editor document, and the loader returns it: it parses the text and does not
    // check the shape.
    sql(db, "INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at) "
            "VALUES ('a1', ?1, 'T', 'en', '5', 1, 1, 1)",
        job);
    auto loaded = exports::material::article_and_doc(state, job);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->doc, json(5));
    // The row is there now but the file is not, so the message differs from the one for a job
    // without an article.
    EXPECT_EQ(exports::material::publish_material(state, job).error(),
              AppError::not_found("The article file is missing. Generate the article again."));
    std::filesystem::create_directories(project(job) / "article.json");
    // As with the seo command, only an absent file counts as missing; a folder under that name is
    // an internal error.
    EXPECT_EQ(exports::material::publish_material(state, job).error().kind(), AppError::Kind::Internal);
    std::filesystem::remove(project(job) / "article.json");
    put_file(job, R"({"title":"T","language":"en","summary":"S","prompt_version":"v","sections":[]})");
    auto material = exports::material::publish_material(state, job);
    ASSERT_TRUE(material.ok());
    EXPECT_TRUE(material->article.faq.empty());
    EXPECT_FALSE(material->article.generation.has_value());
    put_file(job, R"({"language":"en"})");
    EXPECT_EQ(exports::material::publish_material(state, job).error(), AppError::internal("missing field `title` at line 1 column 17"));
    // The stored document is broken while the row remains, so this is an internal error and not
    // "no article yet".
    sql(db, "UPDATE articles SET doc_json = '{not' WHERE id = 'a1'");
    EXPECT_EQ(exports::material::article_and_doc(state, job).error().kind(), AppError::Kind::Internal);
}

}  // namespace
}  // namespace clipwren::testing
