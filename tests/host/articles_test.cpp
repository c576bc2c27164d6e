// The article commands as the page calls them: the test host as the build
// lays it out, over a data folder whose article row and article.json are put
// in place between two runs of the host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"
#include "util/files.hpp"

namespace {

using namespace clipwren;
using clipwren::testing::Host;
using clipwren::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// With no answer at all, a made-up object is returned, so the comparison fails with something
// readable instead of reading an empty result. Text that is not JSON gives a discarded value
// instead of an exception.
json error_body(const httplib::Result& r) {
    if (!r) return {{"answer", "none"}};
    return json::parse(r->body, nullptr, false);
}

TEST(HostArticles, ReadListSaveAndSeoThroughTheBridge) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    clipwren::testing::install_models(data);
    // Text from a video is hostile: it must come back as the same text.
    const std::string title = "<script>alert('x')</script> \"Quotes\" & ünïcode";
    // The document is kept as its dumped string, because the host must hand back the same text and
    // not merely an equal document.
    const std::string doc = json{{"type", "doc"},
                                 {"content", json::array({{{"type", "paragraph"},
                                                           {"content", json::array({{{"type", "text"},
                                                                                     {"text", title}}})}}})}}
                                .dump();
    std::string job_id;
    {
        // The inner scope ends the first host before the database and the project folder are
        // written to, and the second host then starts on the finished data.
        Host host(data);
        EXPECT_EQ(host.call("list_articles"), json::array());
        // The job is needed only for its id, which the article row and the project folder refer
        // to. The article itself never comes from a run of the job.
        json job = host.call("create_job", {{"input", {{"source", "https://vimeo.com/1"},
                                                       {"options", {{"ai_mode", "local"}, {"format", "long_form"},
                                                                    {"style", "tutorial"}, {"density", "medium"},
                                                                    {"own_video", false}}}}}});
        job_id = job["id"];
        // A job without an article answers null for both the article and its SEO block; neither is
        // an error.
        EXPECT_EQ(host.call("get_article_for_job", {{"jobId", job_id}}), nullptr);
        EXPECT_EQ(host.call("get_article_seo", {{"jobId", job_id}}), nullptr);
        // The answer is dropped, since a refusal is fine here. What counts is the wait after it,
        // so that the second host does not find a job still in progress.
        host.post("cancel_job", {{"id", job_id}});  // it may have failed already
        clipwren::testing::wait_until_settled(host, job_id);
    }
    // The values are bound as parameters, so the quotes in the title reach the row unchanged.
    clipwren::testing::exec_sql(data / "clipwren.db",
         "INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, updated_at) "
         "VALUES ('art-1', ?1, ?2, 'en', ?3, 7, 1000, 1000)",
         {job_id, title, doc});
    // The job may have been cancelled before the worker made its folder.
    fs::create_directories(data / "projects" / job_id);
    // The SEO block exists only in this file, while title and document are also in the row. The
    // later SEO answer therefore shows that the file is read.
    ASSERT_TRUE(files::write_bytes(data / "projects" / job_id / "article.json",
                                   json{{"title", title},
                                        {"language", "en"},
                                        {"summary", "S"},
                                        {"prompt_version", "v"},
                                        {"sections", json::array()},
                                        {"seo", {{"meta_title", "M"}, {"meta_description", "D"},
                                                 {"slug", "a-b"}, {"keywords", {"k"}}}}}
                                       .dump())
                    .ok());

    Host host(data);
    json record = host.call("get_article_for_job", {{"jobId", job_id}});
    EXPECT_EQ(record["id"], "art-1");
    EXPECT_EQ(record["job_id"], job_id);
    EXPECT_EQ(record["title"], title);
    EXPECT_EQ(record["doc_json"], doc);
    // Looking the article up by its own id or by its job must give the same record, field for
    // field.
    EXPECT_EQ(host.call("get_article", {{"id", "art-1"}}), record);
    json listed = host.call("list_articles");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], "art-1");
    EXPECT_EQ(listed[0]["title"], title);
    EXPECT_EQ(host.call("get_article_seo", {{"jobId", job_id}}),
              (json{{"meta_title", "M"}, {"meta_description", "D"}, {"slug", "a-b"}, {"keywords", {"k"}}}));
    EXPECT_EQ(host.call("get_article_warnings", {{"jobId", job_id}}), json::array());

    // An edit is stored; what is not an editor document, or names no article, is refused.
    const std::string edited = R"({"type":"doc","content":[]})";
    // A successful save answers null, so the stored text is read back to see the edit.
    EXPECT_EQ(host.call("save_article", {{"id", "art-1"}, {"docJson", edited}, {"reason", nullptr}}), nullptr);
    EXPECT_EQ(host.call("get_article", {{"id", "art-1"}})["doc_json"], edited);
    // An empty array is valid JSON but has no type "doc", so parsing alone is not enough to be
    // accepted.
    auto bad = host.post("save_article", {{"id", "art-1"}, {"docJson", "[]"}, {"reason", nullptr}});
    EXPECT_EQ(error_body(bad), (json{{"kind", "invalid_input"},
                                     {"message", "the document must be an editor document (type \"doc\")"}}));
    auto unknown = host.post("get_article", {{"id", "nope"}});
    // The result has to hold an answer before its status is read, hence the ASSERT.
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->status, 200);
    EXPECT_EQ(error_body(unknown), (json{{"kind", "not_found"}, {"message", "article nope"}}));
    // The refused save must leave the earlier edit as it was.
    EXPECT_EQ(host.call("get_article", {{"id", "art-1"}})["doc_json"], edited);
}

}  // namespace
