// Social posts through the real command table and the real router, against a
// loopback stand-in that speaks the OpenAI wire format.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/config.hpp"
#include "ai/stand_in.hpp"
#include "export/fixture.hpp"
#include "export/social.hpp"
#include "support/script_phrases.hpp"
#include "util/unicode.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;
using exports::social::SocialPlatform;

// Builds a whole streamed answer: one event that carries all the text along with its finish
// reason, then the [DONE] line that ends an OpenAI stream.
std::string openai_reply(const std::string& text) {
    return sse_events({json({{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}).dump(), "[DONE]"});
}

json para(const std::string& t) { return {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", t}}}}}; }

// Sets up one provider whose address is the loopback server, along with a finished job and its
// article. A test first pushes the replies the server shall give, in order, then runs the command
// and reads the received requests from the server.
class SocialTest : public ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        ai::config::ProviderConfig c;
        c.id = "openai";
        c.kind = ai::config::ProviderKind::OpenAi;
        c.name = "OpenAI";
        c.base_url = server.base() + "/v1";
        c.model = "model-1";
        c.requires_key = true;
        ASSERT_TRUE(db.save_ai_settings(ai::config::AiSettings{{c}, std::nullopt}).ok());
        // The key is stored under the provider's id, so this name must stay the same as c.id
        // above.
        keys->keys["openai"] = "sk-test";
        // Waiting is replaced by nothing, so any pause the router makes costs the tests no time.
        state.router->set_sleep([](std::chrono::milliseconds) {});
        // Must come before put_article, because put_job deletes all articles.
        put_job(std::nullopt);
        // Besides a heading and a paragraph it holds what must stay out of the prompt: a quote, a
        // picture caption and the second paragraph of a list item.
        put_article({{"type", "doc"},
                     {"content",
                      {{{"type", "heading"}, {"attrs", {{"level", 1}}}, {"content", {{{"type", "text"}, {"text", "Compost"}}}}},
                       para("Heaps need air."),
                       {{"type", "blockquote"}, {"content", {para("quoted words")}}},
                       {{"type", "videoFrame"}, {"attrs", {{"src", "frames/a.jpg"}, {"caption", "caption words"}}}},
                       {{"type", "orderedList"},
                        {"content", {{{"type", "listItem"}, {"content", {para("first child"), para("second child")}}}}}}}}},
                    "Compost basics", "de");
    }
    // Replaces the job with one that has the given brand voice. It clears the articles too, so a
    // test that calls it again has to store its article afterwards.
    void put_job(std::optional<std::string> brand_voice) {
        sql(db, "DELETE FROM articles");
        sql(db, "DELETE FROM jobs");
        jobs::model::Job j;
        j.id = job;
        j.options = link_options();
        j.options.brand_voice = std::move(brand_voice);
        j.routing = {{"write", "cloud"}};
        j.status = jobs::model::JobStatus::done;
        ASSERT_TRUE(db.insert_job(j).ok());
    }
    json post(const char* platform) { return ok("generate_social_post", {{"jobId", job}, {"platform", platform}}); }

    StandIn server;
};

TEST_F(SocialTest, OnePostFromTheArticle) {
    // The reply has blank space around it, quotation marks around the whole and a quoted word
    // inside. Only the outer pair and the blank space may go.
    server.push(Scripted::stream({openai_reply("\n\n  \"A post with a \"quote\" inside.\"  \n")}));
    EXPECT_EQ(post("linkedin"), "A post with a \"quote\" inside.");
    ASSERT_EQ(server.count(), 1u);
    json body = server.last().json();
    // Either name of the token limit is accepted. Asking for a key that is not there gives null,
    // which is not a number, so the other name is read.
    EXPECT_EQ(body["max_tokens"].is_number() ? body["max_tokens"] : body["max_completion_tokens"], 900);
    EXPECT_FLOAT_EQ(body["temperature"].get<float>(), 0.7f);
    const auto& messages = body["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    std::string system = messages[0]["content"];
    EXPECT_NE(system.find("(de)"), std::string::npos);
    EXPECT_TRUE(system.ends_with("quotation marks."));
    std::string user = messages[1]["content"];
    // Headings, paragraphs and list items are joined by single spaces into one line, and an
    // ordered item gets a dash, not its number.
    EXPECT_TRUE(user.starts_with("Article title: Compost basics\n\nArticle:\nCompost Heaps need air. - first child\n\n"
                                 "Write this for LinkedIn: A LinkedIn post of 150 to 250 words."))
        << user;
    for (const char* absent : {"quoted words", "caption words", "second child", "1."}) {
        EXPECT_EQ(user.find(absent), std::string::npos) << absent;
    }
}

TEST_F(SocialTest, TooLongXPostGetsOneCorrectionTurn) {
    // One character over the limit of 280, the smallest excess that must bring a second request.
    server.push(Scripted::stream({openai_reply(std::string(281, 'a'))}));
    server.push(Scripted::stream({openai_reply("short")}));
    EXPECT_EQ(post("x_post"), "short");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    const auto messages = seen[1].json()["messages"];
    // The second request repeats the system and user messages, then adds the model's own long
    // answer and the correction, so the model sees what it has to shorten.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[2]["content"], std::string(281, 'a'));
    EXPECT_EQ(messages[3]["content"],
              "That is too long: one post has 281 characters and the limit is 280. Rewrite it shorter, keeping the same "
              "meaning, and answer with the post text only.");

    // Exactly 280 characters (of several bytes each) pass at once.
    std::string fits;
    // Each é takes two bytes, so the text has 560 bytes but 280 characters. Counting bytes would
    // send a needless correction.
    for (int i = 0; i < 280; ++i) fits += "é";
    server.push(Scripted::stream({openai_reply(fits)}));
    EXPECT_EQ(post("x_post"), fits);
    // Two requests from the first half and one from here: a post that fits is not sent back.
    EXPECT_EQ(server.count(), 3u);
}

TEST_F(SocialTest, ThreadsAreCountedPostByPost) {
    // Lines of three dashes part the posts. Only the third, with 300 characters, is over the
    // limit, and its length is the one the correction has to name.
    std::string thread = "1/3 hook 🧵\n---\n2/3 point\n---\n" + std::string(300, 'b');
    std::string still = "1/3 hook\n---\n" + std::string(290, 'c');
    server.push(Scripted::stream({openai_reply(thread)}));
    server.push(Scripted::stream({openai_reply(still)}));
    // The second reply is still too long: returned as it is, no error.
    EXPECT_EQ(post("x_thread"), still);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].json()["messages"][3]["content"].get<std::string>().find("has 300 characters"), std::string::npos);

    // Dashes within a line do not part posts, so this is one post of 200 + 3 + 100 = 303
    // characters.
    EXPECT_EQ(exports::social::too_long(SocialPlatform::x_thread, std::string(200, 'a') + "---" + std::string(100, 'b')), 303u);
    // The dashes stand on a line of their own here, and blank space around a post is not counted,
    // so the first post has exactly 280 characters and passes.
    EXPECT_EQ(exports::social::too_long(SocialPlatform::x_thread, "  " + std::string(280, 'a') + "\n\n\n---\n x"), std::nullopt);
    EXPECT_EQ(exports::social::too_long(SocialPlatform::linkedin, std::string(5000, 'a')), std::nullopt);
}

TEST_F(SocialTest, BrandVoiceAndLongArticles) {
    put_job("Warm and direct.");
    std::string words;
    // Numbered words show exactly where the text is cut. Counting starts at w0, so the 3500th word
    // is w3499 and w3500 must be gone.
    for (int i = 0; i < 5000; ++i) words += "w" + std::to_string(i) + " ";
    put_article({{"type", "doc"}, {"content", {para(words)}}});
    server.push(Scripted::stream({openai_reply("ok")}));
    EXPECT_EQ(post("facebook"), "ok");
    json body = server.last().json();
    std::string system = body["messages"][0]["content"];
    // The client sends the prompt trimmed; the prompt itself ends with a line feed.
    EXPECT_TRUE(system.ends_with("quotation marks.\nWrite in this brand voice (it never allows inventing facts):\n"
                                 "Warm and direct."))
        << json(system).dump();
    EXPECT_TRUE(exports::social::system_prompt("en", "Warm and direct.").ends_with("facts):\nWarm and direct.\n"));
    // Without a brand voice nothing follows the base prompt, not even the line feed that ends the
    // longer form.
    EXPECT_TRUE(exports::social::system_prompt("en", std::nullopt).ends_with("quotation marks."));
    std::string user = body["messages"][1]["content"];
    EXPECT_NE(user.find(" w3499\n\nWrite this for Facebook: "), std::string::npos);
    EXPECT_EQ(user.find("w3500"), std::string::npos);
}

TEST_F(SocialTest, LongArticlesInEveryScriptAreCutByTheirWords) {
    // Japanese, Chinese and Thai write no spaces between words: a long article
    // in them is cut at 3500 words as an English one is.
    for (const auto& [language, phrase] : kScriptPhrases) {
        std::string text;
        while (unicode::count_words(text) < 5000) text += phrase;
        put_article({{"type", "doc"}, {"content", {para(text)}}});
        server.push(Scripted::stream({openai_reply("ok")}));
        EXPECT_EQ(post("facebook"), "ok") << language;
        const std::string user = server.last().json()["messages"][1]["content"];
        const std::size_t from = user.find("Article:\n"), to = user.find("\n\nWrite this for Facebook: ");
        ASSERT_NE(from, std::string::npos) << language;
        ASSERT_NE(to, std::string::npos) << language;
        // Nine is the length of "Article:\n", so the view holds just the article text between the
        // two markers.
        const std::string_view sent = std::string_view(user).substr(from + 9, to - from - 9);
        EXPECT_EQ(unicode::count_words(sent), 3500u) << language;
        // The shortened text must be an unchanged beginning of the original. This would fail if
        // spaces were put between the words that were counted.
        EXPECT_TRUE(text.starts_with(sent)) << language;
    }
}

TEST_F(SocialTest, Failures) {
    // A blank reply is not a post.
    server.push(Scripted::stream({openai_reply(" \n \"\" \n")}));
    // Once blank space and the outer quotation marks are gone nothing remains, and that is
    // reported as an error instead of returned as an empty post.
    EXPECT_EQ(fails("generate_social_post", {{"jobId", job}, {"platform", "instagram"}}),
              error_of("invalid_state", "The AI model sent back an empty post. Try again."));
    // The provider's refusal, in the user's words.
    server.push(Scripted::body(401, R"({"error":{"message":"bad key"}})"));
    auto refused = fails("generate_social_post", {{"jobId", job}, {"platform", "x_post"}});
    EXPECT_EQ(refused["kind"], "invalid_state");
    EXPECT_FALSE(refused["message"].get<std::string>().empty());
    // One request for the blank reply and one for the 401, so neither was tried again.
    EXPECT_EQ(server.count(), 2u);

    // An unknown platform gives a refused reply, a different kind of answer from the errors with
    // kind and message checked around it.
    EXPECT_EQ(call("generate_social_post", {{"jobId", job}, {"platform", "myspace"}}).kind, commands::Reply::Kind::refused);
    EXPECT_EQ(fails("generate_social_post", {{"jobId", "nope"}, {"platform", "x_post"}}),
              error_of("not_found", "job nope"));
    // The job stays and only its article goes, which must give a message of its own and not the
    // one for an unknown job.
    sql(db, "DELETE FROM articles");
    EXPECT_EQ(fails("generate_social_post", {{"jobId", job}, {"platform", "x_post"}}),
              error_of("not_found", "This video has no article yet."));
    // Still two: the last three calls ended before anything was sent to the provider.
    EXPECT_EQ(server.count(), 2u);
}

}  // namespace
}  // namespace clipwren::testing
