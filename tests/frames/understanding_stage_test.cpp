// The frame understanding stage over a job's screenshots: descriptions and
// their events, the failure threshold, the stage's end on a missing vision
// model, and the three cloud wire formats with pictures against loopback
// stand-ins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/anthropic.hpp"
#include "ai/gemini.hpp"
#include "ai/openai.hpp"
#include "ai/stand_in.hpp"
#include "db/sql.hpp"
#include "util/base64.hpp"
#include "fixture.hpp"
#include "pipeline/frames/understanding.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fu = pipeline::frames::understanding;
using ai::types::ProviderError;
using jobs::runner::StageError;
using namespace std::chrono_literals;

namespace {

// Each test queues the model's replies in the order the stage will ask for them, runs the stage,
// then looks at what reached frames.json, the table, the events and the progress. A reply too many
// or too few shifts the answers of the frames after it.
class Understanding : public VisionTest {
protected:
    // The frames sit at 500, 1500, 2500 ms and so on, each with its own picture. The list is
    // already written when it is returned, so a test that changes the returned copy has to call
    // write_frames again.
    std::vector<writing::frames::FrameRecord> frames(int n) {
        std::vector<writing::frames::FrameRecord> out;
        for (int i = 0; i < n; ++i) out.push_back(add_frame(500 + i * 1000, pictures::blocks(160, 90, 20 + i, 10)));
        write_frames(out);
        return out;
    }
    jobs::runner::StageResult run_stage() {
        // The context stays in a local so that it outlives the call that borrows it.
        auto c = ctx();
        return fu::run_with(route(), *c);
    }
    std::size_t stored_rows() {
        auto conn = db.connect();
        // An empty caption is not NULL, so it counts here just as it counts as described for the
        // stage.
        auto st = conn.value().prepare("SELECT count(*) FROM frames WHERE job_id = ?1 AND caption IS NOT NULL");
        st.value().bind(1, job.id);
        (void)st.value().step();
        return std::size_t(st.value().int64(0).value_or(0));
    }
};

}  // namespace

TEST_F(Understanding, DescribesWritesAndStoresAndSkipsWhatIsDone) {
    auto list = frames(3);
    list[1].caption = "";  // an empty caption counts as described
    write_frames(list);
    // The segment covers the first frame's time, and its words reappear in that frame's on-screen
    // text with a different capital. Only the part that was not spoken, Q3, is expected to remain.
    ASSERT_TRUE(files::write_bytes(project / "transcript.json",
                                   R"({"source":"whisper","language":"en","segments":[{"start_ms":0,"end_ms":3000,"text":"welcome to the big show today"}]})")
                    .ok());
    // Two replies for three frames: the second frame is skipped, so the next reply belongs to the
    // third.
    model->push(reply(described("First", "slide", "Welcome to the big show today | Q3", 0.7)));
    model->push(reply(described("Third", "diagram")));
    ASSERT_TRUE(run_stage().ok());
    auto back = read_frames();
    EXPECT_EQ(back[0].caption, "First");
    EXPECT_EQ(back[0].visible_text, "Q3");
    EXPECT_EQ(back[1].caption, "");
    EXPECT_EQ(back[2].frame_type, "diagram");
    EXPECT_FALSE(back[2].visible_text.has_value());
    // The skipped frame raises no event, yet it counts in the 3/3 of the progress and has a row in
    // the table.
    EXPECT_EQ(events->payloads("frame-described").size(), 2u);
    EXPECT_NE(progress().back().find("3/3 frames"), std::string::npos);
    EXPECT_EQ(stored_rows(), 3u);
    // Nothing left to describe: no model call.
    ASSERT_TRUE(run_stage().ok());
    EXPECT_EQ(model->requests().size(), 2u);
}

TEST_F(Understanding, ThresholdKeepsWhatWasPaidFor) {
    frames(4);
    model->push(reply(described("Only one")));
    // Three frames are left and a server error is tried twice, which uses up exactly six errors.
    // Any left over would be taken by the second run below.
    for (int i = 0; i < 6; ++i) model->push(ProviderError::server("down"));
    auto r = run_stage();
    ASSERT_FALSE(r.ok());
    // Three failures of four are too many for the stage to pass, but the error is transient, so a
    // later run can go on with the frames still lacking a caption.
    EXPECT_EQ(r.error(), StageError::transient("the vision model failed on 3 of 4 frames"));
    EXPECT_EQ(read_frames()[0].caption, "Only one");

    // Auth ends the stage, but a description already made is kept too.
    model->push(reply(described("Second")));
    model->push(ProviderError::auth("revoked"));
    auto auth = run_stage();
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error().kind, StageError::Kind::fatal);
    EXPECT_EQ(read_frames()[1].caption, "Second");
}

TEST_F(Understanding, NoVisionModel) {
    frames(2);
    // The missing model arrives as the same kind of error as "the template failed" below, so the
    // text is what tells them apart. This wording has to stay equal to the one the stage
    // recognises.
    const std::string none = "No local vision model is installed. Download one under AI Model, or choose “ChatGPT or another cloud model”.";
    model->push(ProviderError::other(none));
    model->push(ProviderError::other(none));
    ASSERT_TRUE(run_stage().ok());
    EXPECT_NE(progress().back().find("Frames will not be described: " + none), std::string::npos);
    // The caption stays unset, not empty. An empty one would count as described, and the frame
    // would be skipped once a model is installed.
    EXPECT_FALSE(read_frames()[0].caption.has_value());

    // Without face hiding a missing model only costs the descriptions. With it the stage cannot do
    // what the job asks, so the same reply becomes fatal.
    job.options.hide_faces = jobs::model::HideFaces::blur;
    model = std::make_shared<ScriptedProvider>("local", false);
    use(model);
    model->push(ProviderError::other(none));
    model->push(ProviderError::other(none));
    auto r = run_stage();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StageError::fatal("Hiding faces in screenshots needs a vision model. " + none));

    // Any other "other" error is a failed screenshot, not a skipped stage.
    // (A fresh script: a stage that ended early may leave a reply unused.)
    model = std::make_shared<ScriptedProvider>("local", false);
    use(model);
    job.options.hide_faces = jobs::model::HideFaces::off;
    // A second attempt on the first frame would take "Fine" for it, so the check on the second
    // frame also shows that this error is not retried. One failure of two does not fail the stage.
    model->push(ProviderError::other("the template failed"));
    model->push(reply(described("Fine")));
    ASSERT_TRUE(run_stage().ok());
    EXPECT_EQ(read_frames()[1].caption, "Fine");
}

TEST_F(Understanding, BadListsAndPause) {
    ASSERT_TRUE(files::write_bytes(project / "frames.json", "[]").ok());
    ASSERT_TRUE(run_stage().ok());
    // An empty list is a success that reports nothing.
    EXPECT_TRUE(progress().empty());
    auto list = frames(1);
    // The path climbs out of the project folder. It must end the stage as fatal before a model is
    // asked, and no reply is queued here.
    list[0].path = "frames/../../etc/passwd";
    write_frames(list);
    EXPECT_EQ(run_stage().error().kind, StageError::Kind::fatal);
    ASSERT_TRUE(files::write_bytes(project / "frames.json", "{").ok());
    EXPECT_EQ(run_stage().error().kind, StageError::Kind::fatal);
    frames(2);
    model->push(reply(described("One")));
    // The pause is already requested when the stage starts, so the queued reply does not turn into
    // a success.
    auto c = ctx(jobs::runner::kPause);
    EXPECT_EQ(fu::run_with(route(), *c).error(), StageError::interrupted());
}

// --- the cloud wire formats -------------------------------------------------------

namespace {

std::string openai_sse(const std::string& text) {
    // The whole text travels in one delta that also carries the finish reason. The extra pair of
    // braces makes choices an array with one object, since a bare list of string-led pairs would
    // become an object.
    return sse_events({nlohmann::json({{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}).dump(),
                       "[DONE]"});
}

// This format names each event and repeats the name as the type inside the data. Token counts come
// in two parts, input at the start and output with the stop reason.
std::string anthropic_sse(const std::string& text) {
    auto ev = [](const std::string& name, const nlohmann::json& d) { return "event: " + name + "\ndata: " + d.dump() + "\n\n"; };
    return ev("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 1}}}}}}) +
           ev("content_block_delta", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
           ev("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 1}}}}) +
           ev("message_stop", {{"type", "message_stop"}});
}

// One data line holds text and finish reason, with no closing marker after it. Its events end in
// CRLF pairs where the Anthropic ones end in plain newlines.
std::string gemini_sse(const std::string& text) {
    return "data: " +
           nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}}, {"finishReason", "STOP"}}}}}
               .dump() +
           "\r\n\r\n";
}

// One row per format, so that the same run of replies and faults is played against each client.
// The waits are a parameter because the stall step needs a second client with a short read limit
// on the same server.
struct Wire {
    std::string name;
    // A client of the format with the given waits.
    std::function<std::shared_ptr<ai::types::LlmProvider>(const std::string& base, ai::http::Timeouts)> make;
    std::function<std::string(const std::string&)> stream;
    // Where the picture's base64 text sits in the request body.
    std::function<std::string(const nlohmann::json&)> picture;
};

std::vector<Wire> wires() {
    return {
        {"openai",
         [](const std::string& b, ai::http::Timeouts t) {
             return std::make_shared<ai::openai::OpenAiCompat>("oa", b + "/v1", "sk-x", "gpt-x", true, true, false, t);
         },
         openai_sse,
         [](const nlohmann::json& j) {
             // The picture is looked up by its type, and the text found is a data URL with a
             // prefix before the base64. An empty string means no picture was sent. The other two
             // formats expect the picture as the first part.
             for (const auto& p : j["messages"][0]["content"])
                 if (p.value("type", "") == "image_url") return p["image_url"]["url"].get<std::string>();
             return std::string();
         }},
        {"anthropic",
         [](const std::string& b, ai::http::Timeouts t) {
             return std::make_shared<ai::anthropic::Anthropic>("an", b, "sk-ant", "claude-x", t);
         },
         anthropic_sse,
         [](const nlohmann::json& j) { return j["messages"][0]["content"][0]["source"]["data"].get<std::string>(); }},
        {"gemini",
         [](const std::string& b, ai::http::Timeouts t) {
             return std::make_shared<ai::gemini::Gemini>("ge", b + "/v1beta", "g-key", "gemini-x", t);
         },
         gemini_sse,
         [](const nlohmann::json& j) { return j["contents"][0]["parts"][0]["inline_data"]["data"].get<std::string>(); }},
    };
}

}  // namespace

TEST_F(Understanding, ThreeWireFormatsWithPicturesAndTheirFaults) {
    job.options.ai_mode = jobs::model::AiMode::cloud;
    for (const auto& wire : wires()) {
        SCOPED_TRACE(wire.name);
        // Each format gets its own server, and each step queues just as many replies as describe
        // will use, so nothing is carried over to the next step.
        StandIn server;
        // Waits no loaded machine reaches: only a stall ends a reply here.
        use(wire.make(server.base(), ai::http::Timeouts{30s, 30s}));
        auto f = add_frame(500, pictures::blocks(1280, 720, 3));
        const auto file = project / f.path;

        server.push(Scripted::stream({wire.stream(described("A chart"))}));
        auto d = fu::describe(route(), file, "en");
        ASSERT_TRUE(d.ok()) << d.error().display();
        EXPECT_EQ(d->caption, "A chart");
        // The first 200 base64 characters stand for 150 bytes of the shrunken picture. They are
        // searched for, not compared from the start, because of the data URL prefix.
        const std::string sent = wire.picture(server.last().json());
        EXPECT_NE(sent.find(base64::encode(fu::shrink_for_vision(files::read_bytes(file).value())).substr(0, 200)),
                  std::string::npos);

        // Bad JSON twice: the screenshot fails with bad output.
        server.push(Scripted::stream({wire.stream("{\"caption\": \"cut")}));
        server.push(Scripted::stream({wire.stream("Sure! Here it is.")}));
        auto bad = fu::describe(route(), file, "en");
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().kind(), ProviderError::Kind::BadOutput);

        // A refused key ends at once.
        server.push(Scripted::body(401, R"({"error":{"message":"invalid key","type":"authentication_error"}})"));
        auto refused = fu::describe(route(), file, "en");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Auth);

        // A huge reply is read as what it is: not a description.
        server.push(Scripted::stream({wire.stream(std::string(2'000'000, 'x'))}));
        server.push(Scripted::stream({wire.stream(described("After the flood"))}));
        auto huge = fu::describe(route(), file, "en");
        ASSERT_TRUE(huge.ok()) << huge.error().display();
        EXPECT_EQ(huge->caption, "After the flood");

        // A stream cut off is a network failure, then the second attempt.
        server.push(Scripted::stream({""}, Scripted::End::close_early));
        server.push(Scripted::stream({wire.stream(described("Late"))}));
        auto cut = fu::describe(route(), file, "en");
        ASSERT_TRUE(cut.ok()) << cut.error().display();
        EXPECT_EQ(cut->caption, "Late");

        // A reply that stalls past the read limit is a network failure too:
        // both attempts stall, whatever the machine's speed.
        use(wire.make(server.base(), ai::http::Timeouts{30s, 300ms}));
        // The server has answered all the earlier steps too, so only the difference shows that
        // exactly two attempts were made.
        const auto before = server.count();
        server.push(Scripted::stream({""}, Scripted::End::stall));
        server.push(Scripted::stream({""}, Scripted::End::stall));
        auto stalled = fu::describe(route(), file, "en");
        // The stalled replies are let go before the first ASSERT, which leaves the test at once
        // when it fails.
        server.srv.release();
        ASSERT_FALSE(stalled.ok());
        EXPECT_EQ(stalled.error().kind(), ProviderError::Kind::Network) << stalled.error().display();
        EXPECT_EQ(server.count(), before + 2);
    }
}
