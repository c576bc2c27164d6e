// AI pictures for an article: the request to a loopback stand-in of the
// image service and its faults, the picked sections, the records and the
// figures, and when no picture is asked for at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/config.hpp"
#include "ai/stand_in.hpp"
#include "fixture.hpp"
#include "pipeline/frames/illustrate.hpp"
#include "pipeline/mod.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"
#include "support/inert.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace il = pipeline::frames::illustrate;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;

namespace {

// The image service's answer: a data array with one object that holds the encoded picture as
// base64. Tests pass a width of 5000 to get a picture that is refused for its size.
std::string picture_reply(uint32_t w = 48, uint32_t h = 32, bool png = false) {
    image::Image img = image::to_rgba(pictures::blocks(w, h, 5, 8));
    // Byte 3 is the first pixel's alpha and each pixel has four bytes, so a step of 8 clears every
    // second pixel: bytes 3, 11, 19 and so on.
    for (std::size_t i = 3; i < img.pixels.size(); i += 8) img.pixels[i] = 0;  // transparency
    auto bytes = png ? image::encode_png(img).value() : image::encode_jpeg(img, 80).value();
    return nlohmann::json{{"data", {{{"b64_json", base64::encode(bytes)}}}}}.dump();
}

ArticleSection section(std::string id, std::string heading, std::vector<Block> blocks, int64_t start = 0,
                       int64_t end = 0) {
    ArticleSection s;
    s.id = std::move(id);
    s.heading = std::move(heading);
    s.blocks = std::move(blocks);
    s.start_ms = start;
    s.end_ms = end;
    return s;
}

Block para(std::string t) { return Block(Block::Paragraph{std::move(t)}); }

// Runs the illustrate stage directly, without a worker or stage markers, so a test can run it
// again and again on the same project folder.
class Illustrate : public VisionTest {
protected:
    // The base class must go first, as it makes the job and the router. The job then becomes one
    // that gets pictures: not the user's own video, and with a cloud AI allowed.
    void SetUp() override {
        VisionTest::SetUp();
        job.options.own_video = false;
        job.options.ai_mode = jobs::model::AiMode::cloud;
        // The runner is given the router of this moment; a later use() would not change which one
        // it holds.
        runner = std::make_shared<pipeline::PipelineRunner>(tmp / "data", nullptr, router);
    }
    // Saves a provider list with this one entry and stores its key under the same id. Calling it
    // again replaces the address and also puts back the usual key.
    void connect(std::optional<std::string> base) {
        ai::config::ProviderConfig c;
        c.id = "openai-main";
        c.kind = ai::config::ProviderKind::OpenAi;
        c.name = "OpenAI";
        c.base_url = std::move(base);
        ASSERT_TRUE(db.save_ai_settings(ai::config::AiSettings{{c}, std::nullopt}).ok());
        keys->keys["openai-main"] = "sk-image-key";
    }
    void write_article(std::vector<ArticleSection> sections) {
        Article a;
        a.title = "T";
        a.sections = std::move(sections);
        ASSERT_TRUE(files::write_bytes(project / "article.json", a.write_pretty_json()).ok());
    }
    Article article() { return Article::read_json(files::read_bytes(project / "article.json").value()).value(); }
    // Faults of the image service come back as an ok result with a progress message, so tests must
    // look at progress() as well as at the result.
    jobs::runner::StageResult run_stage() {
        auto c = ctx();
        c->job = job;
        return il::run(*runner, *c);
    }
    StandIn service;
    std::shared_ptr<pipeline::PipelineRunner> runner;
};

}  // namespace

TEST(IllustrateParts, SettingsPromptMessagesAndPicks) {
    EXPECT_EQ(il::endpoint("https://api.example/v1///"), "https://api.example/v1/images/generations");
    // The whole text is compared, so the order of the fields counts: nlohmann::json writes object
    // keys sorted by name.
    EXPECT_EQ(il::request_body("m", "medium", "p"),
              R"({"model":"m","n":1,"output_compression":85,"output_format":"jpeg","prompt":"p","quality":"medium","size":"1536x1024"})");
    const std::string prompt = il::image_prompt("Heading", "a\n\tb   c");
    // Runs of blanks, tabs and line breaks in the section's text shrink to one blank each, so the
    // text stays on one line of the prompt.
    EXPECT_NE(prompt.find("titled \"Heading\". The section is about: a b c\nStyle:"), std::string::npos);
    // The section's text is cut at 280 characters: exactly 280 stand before the line break, and
    // the next check finds no run of 281.
    EXPECT_NE(il::image_prompt("H", std::string(1000, 'x')).find(std::string(280, 'x') + "\nStyle"), std::string::npos);
    EXPECT_EQ(il::image_prompt("H", std::string(1000, 'x')).find(std::string(281, 'x')), std::string::npos);
    EXPECT_EQ(il::api_message(R"({"error":{"message":"bad"}})"), "bad");
    EXPECT_EQ(il::api_message(R"({"error":{"message":""}})"), "");
    // A body that is not JSON serves as the message itself, cut to 200 of its 300 characters.
    EXPECT_EQ(il::api_message(std::string(300, 'e')), std::string(200, 'e'));

    std::vector<ArticleSection> s;
    for (int i = 0; i < 7; ++i) s.push_back(section("s" + std::to_string(i), "H", {para("text")}));
    // Picks are spread over the article instead of taken from its start: three out of seven fit i
    // * 7 / 3 rounded down, which is 0, 2 and 4.
    EXPECT_EQ(il::pick_sections(s, 3), (std::vector<std::size_t>{0, 2, 4}));
    s.insert(s.begin(), section("x-faq", "FAQ", {para("q")}));
    s.insert(s.begin() + 1, section("blank", "B", {para("  ")}));
    // The FAQ and the blank section now hold places 0 and 1 and are passed over. The same three
    // sections are picked, each two places further on, and the results are indexes into the full
    // list.
    EXPECT_EQ(il::pick_sections(s, 3), (std::vector<std::size_t>{2, 4, 6}));
    EXPECT_EQ(il::pick_sections(s, 0), (std::vector<std::size_t>{}));
    // Asking for more pictures than there are sections gives each section once.
    EXPECT_EQ(il::pick_sections({s[2], s[3]}, 5), (std::vector<std::size_t>{0, 1}));

    auto with = section("a", "H", {para(" "), para("second"), Block(Block::Figure{"f1", "c", "c"})});
    il::insert_figure(with, "ai1", "cap");
    ASSERT_EQ(with.blocks.size(), 4u);
    // The figure goes right behind the first paragraph, even a blank one; "second" and the older
    // figure move back by one.
    EXPECT_EQ(std::get<Block::Figure>(with.blocks[1].v).frame_id, "ai1");
    auto none = section("b", "H", {});
    il::insert_figure(none, "ai2", "cap");
    // A section without blocks has no paragraph to follow, so the figure becomes its one block.
    EXPECT_EQ(none.blocks.size(), 1u);
}

TEST_F(Illustrate, PicturesForALinkJobFromTheStandIn) {
    // The slash at the end must not double in the request's path, which is compared below.
    connect(service.base() + "/v1/");
    job.options.format = jobs::model::ArticleFormat::long_form;
    job.options.density = jobs::model::FrameDensity::medium;
    // Blanks and quotes around the stored model name must be gone from the request, which is
    // expected to ask for plain gpt-test.
    ASSERT_TRUE(db.set_setting("image_model", "  \"gpt-test\"  ").ok());
    // A picture's time is the middle of its section in whole milliseconds: (1000 + 2001) / 2 gives
    // 1500. The blank paragraph in s2 shows that the prompt takes the text behind it.
    write_article({section("s1", "Intro", {para("First part.")}, 1000, 2001),
                   section("s2", "Middle", {para(" "), para("Second part.")}, 3000, 4000),
                   section("s3", "End", {para("Third part.")}, 5000, 6000)});
    // A stale record of an earlier run is dropped; screenshots would stay.
    ASSERT_TRUE(pipeline::frames::write_frames(project, {add_frame(2500, pictures::blocks(64, 36, 1))}).ok());
    auto stale = read_frames();
    // A copy of the screenshot's record becomes the stale one; just its id, path and time differ.
    stale.push_back(stale[0]);
    stale[1].id = "ai7";
    stale[1].path = "frames/ai7.jpg";
    stale[1].timestamp_ms = 9000;
    write_frames(stale);
    // Replies are used up in the order they are pushed, one per section. The first is a PNG with
    // transparency, to show that what is kept is a JPEG without an alpha channel.
    service.push(Scripted::body(200, picture_reply(48, 32, true)));
    // Five characters a piece put the cut at 200 right behind the blank of the 40th "oops ", so
    // trimming leaves 199.
    std::string oops;
    for (int i = 0; i < 60; ++i) oops += "oops ";  // 300 characters
    service.push(Scripted::body(500, oops, "text/plain"));
    service.push(Scripted::body(200, picture_reply()));
    auto r = run_stage();
    ASSERT_TRUE(r.ok()) << r.error().message;

    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/v1/images/generations");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-image-key");
    auto body = seen[0].json();
    EXPECT_EQ(body["model"], "gpt-test");
    EXPECT_EQ(body["quality"], "medium");
    EXPECT_NE(body["prompt"].get<std::string>().find("Intro"), std::string::npos);
    EXPECT_NE(seen[1].json()["prompt"].get<std::string>().find("Second part."), std::string::npos);

    auto records = read_frames();
    // The records are in order of time: 1500, 2500 and 5500. The stale ai7 is gone and the
    // screenshot is still there.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, "ai1");
    EXPECT_EQ(records[0].timestamp_ms, 1500);
    EXPECT_EQ(records[1].id, "f00002500");
    // Numbers count the pictures made, not the sections tried: the second request failed, so the
    // third section has ai2.
    EXPECT_EQ(records[2].id, "ai2");
    EXPECT_EQ(records[2].caption, "End (AI-generated illustration)");
    EXPECT_EQ(records[2].frame_type, "ai_illustration");
    auto pic = image::decode_file(project / "frames" / "ai1.jpg");
    ASSERT_TRUE(pic.ok());
    EXPECT_EQ(pic->channels, 3u);
    EXPECT_EQ(pic->width, 48u);
    auto a = article();
    EXPECT_EQ(std::get<Block::Figure>(a.sections[0].blocks[1].v).frame_id, "ai1");
    // The section whose request failed keeps its two paragraphs and gets no figure.
    EXPECT_EQ(a.sections[1].blocks.size(), 2u);
    EXPECT_EQ(std::get<Block::Figure>(a.sections[2].blocks[1].v).frame_id, "ai2");
    // The body's first 200 characters, without the blank at their end.
    EXPECT_NE(progress().back().find("2 of 3 pictures made (" + oops.substr(0, 199) + ")"), std::string::npos)
        << progress().back();

    // A rerun sees the figures and asks for nothing.
    ASSERT_TRUE(run_stage().ok());
    EXPECT_EQ(service.count(), 3u);
}

TEST_F(Illustrate, RefusalsFaultsAndNoPicturesAsked) {
    connect(service.base() + "/v1");
    write_article({section("s1", "A", {para("a")}), section("s2", "B", {para("b")})});
    // The expected number of requests tells two kinds of failure apart. A refused key or a used-up
    // quota would hit the next picture too, so the stage stops after one; other faults concern a
    // single picture, so the second section is still tried.
    struct Case {
        Scripted reply;
        std::string message;
        std::size_t calls;
    };
    const Case cases[] = {
        {Scripted::body(401, R"({"error":{"message":"Incorrect API key sk-image-key"}})"),
         "no pictures could be made: Incorrect API key [hidden]", 1},
        {Scripted::body(429, R"({"error":{"message":"You exceeded your current QUOTA"}})"),
         "no pictures could be made: You exceeded your current QUOTA", 1},
        {Scripted::body(400, R"({"error":{"message":"Your request was rejected by the safety system."}})"),
         "no pictures could be made: Your request was rejected by the safety system.", 2},
        {Scripted::body(200, R"({"data":[]})"), "no pictures could be made: the image service sent no picture", 2},
        {Scripted::body(200, "not json"), "no pictures could be made: unexpected reply of the image service", 2},
        {Scripted::body(200, picture_reply(5000, 10)), "no pictures could be made: the picture could not be read: it is too large", 2},
        {Scripted::body(302, "").header("Location", "https://elsewhere.example/"), "no pictures could be made: the image service answered 302 with no message", 2},
    };
    for (const auto& c : cases) {
        const std::size_t before = service.count();
        for (std::size_t i = 0; i < c.calls; ++i) service.push(c.reply);
        // Pictures are an extra: even when none can be made, the stage succeeds and the job can go
        // on.
        ASSERT_TRUE(run_stage().ok());
        EXPECT_EQ(service.count() - before, c.calls) << c.message;
        EXPECT_NE(progress().back().find(c.message), std::string::npos) << progress().back();
        // With no picture made, no record file is written, not even an empty list.
        EXPECT_FALSE(std::filesystem::exists(project / "frames.json"));
        // The article's note ends its reason with one full stop, whether the reason had one or not.
        const auto notes = article().sections.front().warnings;
        ASSERT_FALSE(notes.empty()) << c.message;
        EXPECT_EQ(notes.back().find(".."), std::string::npos) << notes.back();
        // The advice follows the reason after one full stop and a blank. The safety message brings
        // its own stop, while the one ending in [hidden] needs one added.
        EXPECT_NE(notes.back().find(". Check "), std::string::npos) << notes.back();
    }

    // Plain http to another computer never gets the key.
    connect("http://192.0.2.1/v1");
    // A refused address does not fail the stage either; the reason goes into the progress report.
    ASSERT_TRUE(run_stage().ok());
    EXPECT_NE(progress().back().find("must start with https://"), std::string::npos);

    struct Skip {
        std::function<void(jobs::model::Job&)> change;
        std::string message;  // empty: nothing reported
    };
    const Skip skips[] = {
        {[](auto& j) { j.options.content_type = jobs::model::ContentType::podcast; }, ""},
        {[](auto& j) { j.options.own_video = true; }, ""},
        {[](auto& j) { j.options.ai_mode = jobs::model::AiMode::local; },
         "no pictures: they need a cloud AI, and this job runs only on your computer"},
    };
    // The plain http address is still saved here, yet a local job reports its AI mode as the
    // reason, and podcasts and own videos report nothing at all.
    for (const auto& s : skips) {
        const auto saved = job;
        s.change(job);
        // Without this, messages of earlier runs would make the check for silence fail.
        events->clear();
        ASSERT_TRUE(run_stage().ok());
        if (s.message.empty()) {
            EXPECT_TRUE(progress().empty());
        } else {
            EXPECT_NE(progress().back().find(s.message), std::string::npos);
        }
        // Undoes the change, so each case differs from the usual job in one option.
        job = saved;
    }
    // The refused address is still saved, so this also shows that a missing key is what gets
    // reported when both are wrong.
    keys->keys.clear();
    ASSERT_TRUE(run_stage().ok());
    EXPECT_NE(progress().back().find("no pictures: connect OpenAI under AI Model to get pictures"), std::string::npos);
}

TEST_F(Illustrate, DamagedFilesAreErrors) {
    connect(service.base() + "/v1");
    // No article.json has been written yet. Unlike a fault of the image service, a missing or
    // unreadable project file ends the stage with a fatal error.
    auto missing = run_stage();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, jobs::runner::StageError::Kind::fatal);
    write_article({section("s1", "A", {para("a")})});
    ASSERT_TRUE(files::write_bytes(project / "frames.json", "[{").ok());
    auto corrupt = run_stage();
    ASSERT_FALSE(corrupt.ok());
    EXPECT_EQ(corrupt.error().kind, jobs::runner::StageError::Kind::fatal);
    // Both errors come before the image service is asked, so no picture is requested that could
    // not be filed.
    EXPECT_EQ(service.count(), 0u);
}

TEST_F(Illustrate, HybridAndCloudJobsGetPicturesAndAKeyWithALineBreakIsRefused) {
    connect(service.base() + "/v1");
    for (auto mode : {jobs::model::AiMode::hybrid, jobs::model::AiMode::cloud}) {
        job.options.ai_mode = mode;
        // A fresh article is needed for each mode: the figures of the round before would make the
        // stage ask for nothing.
        write_article({section("s1", "A", {para("a")}), section("s2", "B", {para("b")})});
        std::filesystem::remove(project / "frames.json");
        const std::size_t before = service.count();
        for (int i = 0; i < 2; ++i) service.push(Scripted::body(200, picture_reply()));
        ASSERT_TRUE(run_stage().ok());
        EXPECT_EQ(service.count() - before, 2u) << int(mode);
        EXPECT_NE(progress().back().find("2 pictures made"), std::string::npos) << progress().back();
        EXPECT_EQ(read_frames().size(), 2u);
    }

    // A key with CR or LF would add header lines of its own: it is never sent.
    for (const char* key : {"sk-image\r\nX-Extra: 1", "sk-image\nX-Extra: 1", "sk-image\r"}) {
        keys->keys["openai-main"] = key;
        write_article({section("s1", "A", {para("a")})});
        // After the first key there is no file left to remove, which std::filesystem::remove
        // reports as false and not as an error.
        std::filesystem::remove(project / "frames.json");
        const std::size_t before = service.count();
        ASSERT_TRUE(run_stage().ok());
        EXPECT_EQ(service.count(), before);
        EXPECT_NE(progress().back().find("no pictures could be made: the OpenAI key holds a line break; enter it again "
                                         "under AI Model"),
                  std::string::npos)
            << progress().back();
        EXPECT_FALSE(std::filesystem::exists(project / "frames.json"));
    }
}

TEST_F(Illustrate, TheServiceWordsAreBoundedInertAndCannotForgeTheLog) {
    connect(service.base() + "/v1");
    const std::string forged = "\n2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE";
    // Mixes text direction overrides, a screen-clearing escape sequence, a bell, a NUL, line
    // separators and markup. The length 2 is given for the NUL's sake, as a plain C string would
    // end before it.
    const std::string hostile = "\u202eDETCENNOCSID yek\u202c \x1b[2J\x07" + std::string("\0\r", 2) +
                                "\xC2\x85\u2028\u202d\u2066<b>x</b>" + forged;
    const std::string sections_heading = "Head\u202e\x1bing" + forged;
    struct Case {
        Scripted reply;
        std::string what;
    };
    // The refusal must stay last: the stage stops after one request there, and the second reply
    // pushed for it would otherwise answer the next case's first request.
    const Case cases[] = {
        {Scripted::body(500, std::string(1 << 20, 'e'), "text/plain"), "a 1 MB plain body"},
        {Scripted::body(500, nlohmann::json{{"error", {{"message", std::string(1 << 20, 'm')}}}}.dump()),
         "a 1 MB message"},
        {Scripted::body(500, nlohmann::json{{"error", {{"message", hostile}}}}.dump()), "controls and bidi"},
        {Scripted::body(401, nlohmann::json{{"error", {{"message", hostile + " sk-image-key"}}}}.dump()),
         "a refusal"},
    };
    for (const auto& c : cases) {
        // Writing the article anew drops the note of the case before, so exactly one warning is
        // expected below although two sections may have failed.
        write_article({section("s1", sections_heading, {para("a")}), section("s2", "B", {para("b")})});
        events->clear();
        service.push(c.reply);
        service.push(c.reply);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(run_stage().ok()) << c.what;
        const std::string log = ::testing::internal::GetCapturedStdout();
        for (const auto& m : progress()) {
            EXPECT_LE(unicode::char_count(m), 400u) << c.what;
            EXPECT_TRUE(inert(m)) << c.what << ": " << m;
            EXPECT_EQ(m.find("sk-image-key"), std::string::npos) << m;
        }
        const Article a = article();
        ASSERT_EQ(a.sections.front().warnings.size(), 1u) << c.what;
        const std::string& note = a.sections.front().warnings[0];
        EXPECT_LE(unicode::char_count(note), 500u) << c.what;
        EXPECT_TRUE(inert(note)) << note;
        // However long the service's message is, it is shortened ahead of the program's own
        // advice, which stays whole at the end.
        EXPECT_TRUE(note.ends_with("then start a new analysis to get pictures.")) << note;
        // Every record is one line of the program's own; the service's words never start one.
        std::size_t records = 0;
        // Takes the log apart at line breaks; text behind the last line break would not be looked
        // at.
        for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = log.substr(at, end - at);
            EXPECT_FALSE(line.starts_with("2026-12-18T00:00:00")) << line;
            EXPECT_LE(unicode::char_count(line), 1000u) << c.what;
            const auto own = line.find("clipwren_lib::pipeline::frames::illustrate: ");
            // Lines from elsewhere are still checked for length and for the forged start, but not
            // counted as this stage's records.
            if (own == std::string::npos) continue;
            ++records;
            // The search starts at the module's name, so escape codes that the logger may put
            // before it do not count.
            EXPECT_EQ(line.find('\x1b', own), std::string::npos) << line;
            EXPECT_EQ(line.find("sk-image-key"), std::string::npos) << line;
        }
        // Without one record of the stage, the checks in the loop would pass while proving
        // nothing.
        EXPECT_GE(records, 1u) << c.what << log;
    }
}
