// The assemble stage through the stage dispatcher on a real database: the
// job's article.json becomes its one stored article with a first revision.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/articles.hpp"
#include "ingest/stage_fixture.hpp"
#include "pipeline/frames/frames.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing::stage_names;
using jobs::model::Stage;
using writing::article::Article;
using writing::article::Block;

namespace {

// Fixture for tests that put an article.json in a job's folder, run the assemble stage through
// run(), and read the outcome back from the database, mostly as plain SQL text. The expectations
// below lean on the exact words and block order of article(), so a change there shifts word counts
// and node indexes in several tests.
class Assemble : public StageTest {
protected:
    // The job handed back is the object add_job() made, before the title and duration went into
    // its row. Tests therefore read those values with job_column() and use the object for its id
    // and folder.
    model::Job job_with(std::string title, std::int64_t duration) {
        auto job = add_job("https://videos.example/watch", options(false));
        EXPECT_TRUE(db.set_job_metadata(job.id, std::move(title), duration).ok());
        return job;
    }

    // A title, summary, intro, one section and a FAQ become document nodes in that order, which
    // puts the figure at content[5]: title 0, summary 1, intro 2, section heading 3, paragraph 4,
    // figure 5. The figure's id has to match the frame record that the first test writes.
    static Article article() {
        Article a;
        a.title = "Trim clips fast";
        a.language = "en";
        a.summary = "Summary words are not counted.";
        a.intro = "Two words";
        a.conclusion = "three more words";
        a.prompt_version = std::string(writing::article::kPromptVersion);
        writing::article::ArticleSection s;
        s.id = "s1";
        s.heading = "Cut";
        s.blocks = {Block::Paragraph{"one two"}, Block::Figure{"f00001000", "a caption", "alt words here"}};
        a.sections.push_back(s);
        a.faq = {{"Why?", "Because so."}};
        return a;
    }

    // Writing again replaces the earlier file, so a test changes what the next run sees by calling
    // this between two runs.
    void write_article(const model::Job& job, const Article& a) {
        media::write_file(dir(job) / "article.json", a.write_pretty_json());
    }

    // (doc_json, reason, created_at) of every revision of the job's articles.
    std::vector<std::string> revisions(const model::Job& job) {
        // One string per revision, the reason and the time with a space between, in order of
        // revision id. The join goes through articles, so a revision whose article row is gone
        // would not be counted.
        return texts("SELECT r.reason || ' ' || r.created_at FROM article_revisions r JOIN articles a "
                     "ON a.id = r.article_id WHERE a.job_id = ?1 ORDER BY r.id",
                     job.id);
    }
    // The column name is spliced into the statement because SQL cannot bind a name as a parameter;
    // callers pass literals. A NULL reads as "<null>" and a missing job as "<no row>", so a failed
    // comparison tells the two apart.
    std::string job_column(const model::Job& job, const std::string& column) {
        auto v = texts("SELECT COALESCE(" + column + ", '<null>') FROM jobs WHERE id = ?1", job.id);
        return v.empty() ? "<no row>" : v[0];
    }
};

}  // namespace

// One run on a fresh job, checked in four places: the article row, its document, its first
// revision and the job row.
TEST_F(Assemble, StoresTheDocumentWithItsFirstRevisionAndNamesTheJob) {
    auto job = job_with("Video title", 61000);
    write_article(job, article());
    // The record shares its id with the figure in article(). That match is what gives the figure
    // node its src and timestampMs further down.
    writing::frames::FrameRecord f;
    f.id = "f00001000";
    f.timestamp_ms = 1000;
    f.path = "frames/f00001000.jpg";
    ASSERT_TRUE(pipeline::frames::write_frames(dir(job), {f}).ok());

    auto r = run(job, Stage::assemble);
    ASSERT_TRUE(r.ok()) << error_text(r);
    auto stored = db.get_article_for_job(job.id);
    ASSERT_TRUE(stored.ok() && stored.value());
    const auto& a = *stored.value();
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.title, "Trim clips fast");
    EXPECT_EQ(a.language, "en");
    // intro 2 + conclusion 3 + heading 1 + paragraph 2 + caption 2 + FAQ 3; no title, summary or alt.
    EXPECT_EQ(a.word_count, 13);
    // article() takes its label from kPromptVersion, so this literal has to change together with
    // that constant, here and in the checks on the job row.
    EXPECT_EQ(a.prompt_version, "2025-09-z");
    EXPECT_EQ(a.created_at, a.updated_at);
    auto doc = nlohmann::json::parse(a.doc_json);
    // Index 5 is the figure, counted over title, summary, intro, section heading and paragraph.
    // The 1000 comes from the frame record, since the figure block itself carries no time.
    EXPECT_EQ(doc["content"][5]["attrs"]["src"], "frames/f00001000.jpg");
    EXPECT_EQ(doc["content"][5]["attrs"]["timestampMs"], 1000);
    // The revision bears the article's own creation time, and its document below equals the
    // article's text byte for byte.
    EXPECT_EQ(revisions(job), std::vector<std::string>{"generated " + std::to_string(a.created_at)});
    EXPECT_EQ(texts("SELECT doc_json FROM article_revisions WHERE article_id = ?1", a.id),
              std::vector<std::string>{a.doc_json});

    // The article's title has taken the place of "Video title" in the job row, while the duration
    // from job_with() is left alone.
    EXPECT_EQ(job_column(job, "title"), "Trim clips fast");
    EXPECT_EQ(job_column(job, "duration_ms"), "61000");
    EXPECT_EQ(job_column(job, "prompt_version"), "2025-09-z");
    auto progress = reports();
    ASSERT_EQ(progress.size(), 1u);
    auto last = nlohmann::json::parse(progress.back());
    EXPECT_EQ(last["progress"], 1.0);
    EXPECT_EQ(last["message"], "article ready");
}

// Whether a rerun replaces the article or updates it depends on the user having saved an edit.
// Without one the row gets a new id; with one the id stays and the new text goes into the same
// row.
TEST_F(Assemble, ARunAgainReplacesTheGeneratedArticleButKeepsTheUsersEdits) {
    auto job = job_with("Video title", 1000);
    write_article(job, article());
    ASSERT_TRUE(run(job, Stage::assemble).ok());
    auto first = db.get_article_for_job(job.id).value();
    ASSERT_TRUE(run(job, Stage::assemble).ok());
    auto second = db.get_article_for_job(job.id).value();
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(texts("SELECT id FROM articles WHERE job_id = ?1", job.id), std::vector<std::string>{second->id});
    EXPECT_EQ(revisions(job).size(), 1u);

    // The user saves an edit; a later run keeps the article and that revision.
    ASSERT_TRUE(db.update_article_doc(second->id, R"({"type":"doc","content":[]})", 0, "edit").ok());
    // The new title tells the third run's document apart from the first two and from the empty
    // document the user saved.
    auto changed = article();
    changed.title = "Trim clips faster";
    write_article(job, changed);
    ASSERT_TRUE(run(job, Stage::assemble).ok());
    auto third = db.get_article_for_job(job.id).value();
    EXPECT_EQ(third->id, second->id);
    EXPECT_EQ(third->title, "Trim clips faster");
    EXPECT_NE(third->doc_json.find("Trim clips faster"), std::string::npos);
    auto reasons = texts("SELECT reason FROM article_revisions WHERE article_id = ?1 ORDER BY id", third->id);
    // With ids rising in order of insertion, "generated" after "edit" is the third run's revision.
    // The generated revision that stood before the edit is gone, while the edit itself can still
    // be found.
    EXPECT_EQ(reasons, (std::vector<std::string>{"edit", "generated"}));
}

// The stage reads two titles and two labels here: what the article says about itself goes on the
// article, and the job keeps its video title but takes the current prompt version.
TEST_F(Assemble, ABlankTitleKeepsTheVideoTitleAndAnOlderLabelStaysOnTheArticle) {
    auto job = job_with("Video title", 1000);
    auto a = article();
    a.title = "  ";
    a.prompt_version = "2024-01-a";
    write_article(job, a);
    ASSERT_TRUE(run(job, Stage::assemble).ok());
    auto stored = db.get_article_for_job(job.id).value();
    // A title is shown trimmed: a blank one reads as empty.
    EXPECT_EQ(stored->title, "");
    EXPECT_EQ(stored->prompt_version, "2024-01-a");
    // A blank title gives no node, so content[0] is now the summary, recognised by its italic
    // mark. With a title it would be content[1].
    EXPECT_EQ(nlohmann::json::parse(stored->doc_json)["content"][0]["content"][0]["marks"][0]["type"], "italic");
    EXPECT_EQ(job_column(job, "title"), "Video title");
    EXPECT_EQ(job_column(job, "prompt_version"), "2025-09-z");
}

// Frame records are optional for this stage: with the file left out or unreadable the run still
// succeeds, and the figure node stays in its place without a source and with time 0. Each pass
// adds its own job, so no article from the pass before can be picked up.
TEST_F(Assemble, WithoutFramesTheFiguresHaveNoPicture) {
    for (const char* frames_json : {"", "not json"}) {
        auto job = job_with("Video title", 1000);
        write_article(job, article());
        if (*frames_json) media::write_file(dir(job) / "frames.json", frames_json);
        ASSERT_TRUE(run(job, Stage::assemble).ok());
        auto doc = nlohmann::json::parse(db.get_article_for_job(job.id).value()->doc_json);
        EXPECT_EQ(doc["content"][5]["attrs"]["src"], "");
        EXPECT_EQ(doc["content"][5]["attrs"]["timestampMs"], 0);
    }
}

// Both a missing and an incomplete article.json end as fatal, in contrast to the store failure in
// the next test, which is transient.
TEST_F(Assemble, ABrokenArticleFailsAndKeepsTheEarlierOne) {
    auto job = job_with("Video title", 1000);
    // Nothing has been written to the job's folder yet, so this run has no article.json to read.
    auto missing = run(job, Stage::assemble);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, StageError::Kind::fatal);
    EXPECT_FALSE(missing.error().message.empty());

    write_article(job, article());
    ASSERT_TRUE(run(job, Stage::assemble).ok());
    const auto before = db.get_article_for_job(job.id).value()->id;
    // Valid JSON without "sections": the parser has to refuse it by name, and the check on the
    // message holds it to that. The stored article and the job title must come through unchanged.
    media::write_file(dir(job) / "article.json", R"({"title":"x","language":"en","summary":"","prompt_version":""})");
    auto broken = run(job, Stage::assemble);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, StageError::Kind::fatal);
    EXPECT_NE(broken.error().message.find("sections"), std::string::npos) << broken.error().message;
    EXPECT_EQ(db.get_article_for_job(job.id).value()->id, before);
    EXPECT_EQ(job_column(job, "title"), "Trim clips fast");
}

TEST_F(Assemble, AStoreFailureIsTransientAndRollsBack) {
    auto job = job_with("Video title", 1000);
    write_article(job, article());
    ASSERT_TRUE(run(job, Stage::assemble).ok());
    const auto before = db.get_article_for_job(job.id).value()->id;
    // RAISE(FAIL) stops the insert but, unlike ROLLBACK, leaves the transaction and its earlier
    // changes standing. Anything undone afterwards is therefore the store's own doing.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON article_revisions BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
    auto a = article();
    a.title = "Another title";
    write_article(job, a);
    auto r = run(job, Stage::assemble);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StageError::Kind::transient);
    EXPECT_NE(r.error().message.find("internal error: "), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("disk is full"), std::string::npos) << r.error().message;
    // Without a user edit a successful rerun would have given a new id, so the same id shows that
    // the replacement was undone. The job title shows the same for the job row, since this run's
    // article was called "Another title".
    EXPECT_EQ(db.get_article_for_job(job.id).value()->id, before);
    EXPECT_EQ(revisions(job).size(), 1u);
    EXPECT_EQ(job_column(job, "title"), "Trim clips fast");
}
