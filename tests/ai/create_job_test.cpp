/*
 * Sends `create_job` commands through the app fixture and checks which are refused, with what
 * words, and what an accepted job stores. `create` makes the call; `refusal` and `created` expect
 * one kind of reply and parse its body. A test starts without models or a provider and adds them
 * with `install` and `cloud_provider`, so the place of those calls decides which refusal comes
 * next. The checks answer in order: whether the video is one's own, then missing models and
 * provider together, then the brand voice.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ai/app_fixture.hpp"
#include "models/catalog.hpp"
#include "models/manager.hpp"

namespace commands = clipwren::commands;
namespace fs = std::filesystem;
using clipwren::testing::error_of;
using Json = nlohmann::json;
using clipwren::models::catalog::ModelRole;

namespace {

constexpr const char* kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// The refusals are kept as whole sentences, because a job that lacks several things can get them
// joined by a space.
const std::string kSpeech = "No speech recognition model is installed yet. Download one in AI Model first.";
const std::string kFree =
    "“Free, on your computer” needs a writing model, and none is installed yet. Download one under AI Model, or "
    "choose “ChatGPT or another cloud model”.";
const std::string kNoCloud =
    "No cloud AI provider is set up. Add one in AI Model, or choose “Free, on your computer”. (“ChatGPT or another cloud model” "
    "needs a cloud AI provider.)";

// The same refusal for a job in the mixed mode.
std::string hybrid_refusal() {
    // The opening parenthesis is part of the searched text, so only the mode name in the closing
    // hint is swapped. If the wording of `kNoCloud` changes and this is no longer found, `replace`
    // throws `std::out_of_range`.
    const std::string cloud = "(“ChatGPT or another cloud model”";
    return std::string(kNoCloud).replace(kNoCloud.find(cloud), cloud.size(), "(“Mixed”");
}

std::string vision_message() {
    // The recommendation depends on the memory of the computer running the tests, so the expected
    // text is built at run time. With no recommendation the bracketed part is left out.
    const auto* rec = clipwren::models::catalog::recommended(ModelRole::vision, clipwren::models::manager::ram_gb());
    std::string suffix = rec ? " (recommended for this computer: " + rec->name + ")" : "";
    return "Hiding faces in screenshots needs a vision model on your computer. Download one under AI Model" + suffix +
           ", or choose “ChatGPT or another cloud model”.";
}

// A null `own_video` leaves the key out, which means the question wasn't answered. That differs
// from false, which means someone else's video.
Json options(const std::string& mode, Json own_video) {
    Json o = {{"ai_mode", mode}, {"format", "long_form"}, {"style", "tutorial"}, {"density", "medium"}};
    if (!own_video.is_null()) o["own_video"] = own_video;
    return o;
}

class CreateJob : public clipwren::testing::AppTest {
protected:
    // Model files of exactly their catalog sizes, without writing their bytes.
    void install(ModelRole role) {
        // Only the first catalog model of the role is installed, with all its files.
        for (const auto& m : clipwren::models::catalog::builtin()) {
            if (m.role != role) continue;
            for (const auto& f : m.files) {
                fs::path p = clipwren::models::manager::file_path(dir.path(), m, f.file);
                fs::create_directories(p.parent_path());
                // The file has to exist before `resize_file` can stretch it to the catalog size.
                std::ofstream(p).close();
                fs::resize_file(p, f.size_bytes);
            }
            return;
        }
        FAIL() << "no catalog model of that role";
    }
    // The settings are written as raw text, with a provider that has vision and needs a key. The
    // key goes into the key store under the same id, "openai", which is how the two are matched.
    void cloud_provider() {
        put("ai", R"({"providers":[{"id":"openai","kind":"open_ai","name":"OpenAI","base_url":null,"model":"gpt-4o","vision":true,"requires_key":true}],"default_cloud_provider":null})");
        keys->keys["openai"] = "sk-test-123456";
    }
    commands::Reply create(const std::string& source, const Json& opts) {
        return call("create_job", {{"input", {{"source", source}, {"options", opts}}}});
    }
    // A wrong reply kind is recorded without stopping the test, and the body is still parsed.
    Json refusal(const std::string& source, const Json& opts) {
        auto r = create(source, opts);
        EXPECT_EQ(r.kind, commands::Reply::Kind::app_error) << r.body;
        return Json::parse(r.body);
    }
    // If the job was refused, the failure is recorded and a null value is returned in place of a
    // parsed job.
    Json created(const std::string& source, const Json& opts) {
        auto r = create(source, opts);
        EXPECT_EQ(r.kind, commands::Reply::Kind::ok) << r.body;
        return r.kind == commands::Reply::Kind::ok ? Json::parse(r.body) : Json();
    }
    std::string file_source() {
        auto p = dir / "my video.mp4";
        std::ofstream(p) << "not really a video";
        return p.string();
    }
};

}  // namespace

TEST_F(CreateJob, OwnVideoAnswerComesFirst) {
    // No model is installed yet, so getting this message shows that the question comes before the
    // model checks, for a link and for a file alike.
    EXPECT_EQ(refusal(kLink, options("cloud", nullptr)),
              error_of("invalid_input", "Say whether this is your own video first."));
    EXPECT_EQ(refusal(file_source(), options("cloud", nullptr)),
              error_of("invalid_input", "Say whether this is your own video first."));
    for (std::string source : {file_source(), std::string("www.example.com/v.mp4"), std::string("ftp://host/v.mp4")}) {
        EXPECT_EQ(refusal(source, options("cloud", false)),
                  error_of("invalid_input",
                           "An imported file has to be your own video. For someone else's video, use its link."))
            << source;
    }
    // Someone else's video still needs a speech model, although captions give its text.
    // With no cloud provider either, one refusal names both.
    EXPECT_EQ(refusal("  HTTPS://youtube.com/watch?v=x", options("cloud", false)),
              error_of("invalid_input", std::string(kSpeech) + " " + kNoCloud));
}

TEST_F(CreateJob, EveryMissingModelNamedAtOnce) {
    Json blur = options("local", true);
    blur["hide_faces"] = "blur";
    // Missing models are listed in one sentence, in the order speech, writing, vision. Hiding
    // faces is what adds the vision model.
    EXPECT_EQ(refusal(kLink, blur)["message"],
              "This job needs a speech recognition model, a writing model and a vision model on your computer, and "
              "they are not installed yet. Download them under AI Model first.");
    EXPECT_EQ(refusal(kLink, options("local", false))["message"],
              "This job needs a speech recognition model and a writing model on your computer, and they are not "
              "installed yet. Download them under AI Model first.");
    // With speech installed, the same request names just the remaining two.
    install(ModelRole::speech);
    EXPECT_EQ(refusal(kLink, blur)["message"],
              "This job needs a writing model and a vision model on your computer, and they are not installed yet. "
              "Download them under AI Model first.");
    // One missing model keeps its own sentence.
    EXPECT_EQ(refusal(kLink, options("local", false)), error_of("invalid_input", kFree));
    // A hybrid job without its provider hears of the vision model and the provider at once.
    Json hybrid = options("hybrid", true);
    // The two gaps differ in kind, a local model and a cloud provider, so their sentences are
    // joined instead of merged into one list.
    hybrid["hide_faces"] = "blur";
    EXPECT_EQ(refusal(kLink, hybrid)["message"],
              vision_message() + " " + hybrid_refusal());
}

TEST_F(CreateJob, ModelAndProviderChecksInOrder) {
    install(ModelRole::speech);
    // With the speech model in place, the mode decides what is missing: cloud and hybrid ask for a
    // provider, local for a writing model.
    EXPECT_EQ(refusal(kLink, options("cloud", false)), error_of("invalid_input", kNoCloud));
    auto hybrid = refusal(kLink, options("hybrid", false));
    EXPECT_EQ(hybrid["message"], hybrid_refusal());
    EXPECT_EQ(refusal(kLink, options("local", false)), error_of("invalid_input", kFree));

    // A cloud provider without its key.
    cloud_provider();
    // The provider stays in the settings and only its key is gone, so the refusal names the
    // provider instead of saying that none is set up.
    keys->keys.clear();
    EXPECT_EQ(refusal(kLink, options("cloud", false))["message"],
              "Add an API key for OpenAI in AI Model. (“ChatGPT or another cloud model” needs a cloud AI provider.)");

    // Only a vision model installed still counts as able to write.
    install(ModelRole::vision);
    auto job = created(kLink, options("local", false));
    EXPECT_EQ(job["status"], "queued");
    // Comparing the dumped text works because `nlohmann::json` keeps object keys sorted. In local
    // mode all five stages stay on the computer.
    EXPECT_EQ(job["routing"].dump(),
              R"({"describe_frames":"local","outline":"local","segment":"local","transcribe":"local","write":"local"})");
}

TEST_F(CreateJob, VisionCheck) {
    install(ModelRole::speech);
    install(ModelRole::writing);
    cloud_provider();
    // A mixed job hides faces on the computer, so the provider's own vision doesn't help.
    Json blur = options("hybrid", true);
    blur["hide_faces"] = "blur";
    EXPECT_EQ(refusal(kLink, blur), error_of("invalid_input", vision_message()));
    // Choosing screenshots by a prompt needs the local vision model too, even with no faces to
    // hide.
    Json prompt = options("local", true);
    prompt["screenshot_prompt"] = "the whiteboard";
    EXPECT_EQ(refusal(file_source(), prompt), error_of("invalid_input", vision_message()));

    // The same request passes in cloud mode, still without a local vision model.
    blur["ai_mode"] = "cloud";
    EXPECT_EQ(created(kLink, blur)["status"], "queued");
    Json pictures = options("hybrid", true);
    // These two settings together pass in mixed mode without a vision model, unlike the blur
    // request above.
    pictures["hide_faces"] = "logo";
    pictures["ai_images"] = true;
    EXPECT_EQ(created(kLink, pictures)["status"], "queued");
    // Someone else's video has no screenshots to hide anything in.
    Json other = options("hybrid", false);
    other["hide_faces"] = "blur";
    EXPECT_EQ(created(kLink, other)["status"], "queued");

    // The request refused at the start of the test now passes, so the vision model was all it
    // lacked. The mode has to be set back, as it was changed to cloud in between.
    install(ModelRole::vision);
    blur["ai_mode"] = "hybrid";
    EXPECT_EQ(created(kLink, blur)["status"], "queued");
}

TEST_F(CreateJob, BrandVoiceSnapshot) {
    install(ModelRole::speech);
    install(ModelRole::writing);
    // The empty id makes this a new voice, and the id it was given is read from the reply.
    auto voices = ok("save_brand_voice", {{"voice",
                                           {{"id", ""},
                                            {"name", "Pinecrest"},
                                            {"tone", {"warm"}},
                                            {"avoid_words", "cheap, \"best ever\""}}}});
    const std::string id = voices["voices"][0]["id"];

    Json with_voice = options("local", false);
    with_voice["brand_voice_id"] = id;
    // Text sent by the caller must not reach the job: the stored text is rendered from the saved
    // voice and replaces this.
    with_voice["brand_voice"] = "smuggled text";
    auto job = created(kLink, with_voice);
    EXPECT_EQ(job["options"]["brand_voice"],
              "Brand voice: Pinecrest\nTone: warm.\nNever use these words or phrases, in any form: cheap; best ever.");
    EXPECT_EQ(job["options"]["brand_voice_avoid"], Json({"cheap", "best ever"}));

    // Later edits do not reach the stored job.
    ok("save_brand_voice", {{"voice", {{"id", id}, {"name", "Renamed"}, {"tone", {"cold"}}}}});
    // The job is read back after the voice was renamed, and it still holds the text rendered at
    // creation.
    auto stored = ok("get_job", {{"id", job["id"]}});
    EXPECT_EQ(stored["options"]["brand_voice"], job["options"]["brand_voice"]);

    // Without an id the caller's text and word list are dropped, leaving null and an empty list.
    Json no_id = options("local", false);
    no_id["brand_voice"] = "smuggled";
    no_id["brand_voice_avoid"] = {"x"};
    auto plain = created(kLink, no_id);
    EXPECT_TRUE(plain["options"]["brand_voice"].is_null());
    EXPECT_EQ(plain["options"]["brand_voice_avoid"], Json::array());

    // `with_voice` still carries the id of the voice deleted here.
    ok("delete_brand_voice", {{"id", id}});
    EXPECT_EQ(refusal(kLink, with_voice), error_of("not_found", "That brand voice no longer exists."));
    // An empty id isn't the same as none: it is looked up and not found, while a job without the
    // field is created.
    Json empty_id = options("local", false);
    empty_id["brand_voice_id"] = "";
    EXPECT_EQ(refusal(kLink, empty_id), error_of("not_found", "That brand voice no longer exists."));
    // A failed preflight is reported before the missing voice.
    with_voice["ai_mode"] = "cloud";
    EXPECT_EQ(refusal(kLink, with_voice), error_of("invalid_input", kNoCloud));
    // An unreadable stored list counts as no voices.
    put("brand_voices", "{broken");
    // Back in local mode the model checks pass, so the request gets as far as the voice.
    with_voice["ai_mode"] = "local";
    EXPECT_EQ(refusal(kLink, with_voice), error_of("not_found", "That brand voice no longer exists."));
}

TEST_F(CreateJob, QueueRefusalStoresNothing) {
    install(ModelRole::speech);
    install(ModelRole::writing);
    // The models are installed and the video is the user's own, so only the address itself is left
    // to refuse.
    auto r = refusal("ftp://example.com/video.mp4", options("local", true));
    EXPECT_EQ(r["kind"], "invalid_input");
    // The refusal must leave neither a stored job nor an event behind.
    EXPECT_EQ(ok("list_jobs"), Json::array());
    EXPECT_TRUE(events->events().empty());
    // Input without `options` gets a `refused` reply, a different kind from the `app_error` of the
    // checks above.
    EXPECT_EQ(call("create_job", {{"input", {{"source", kLink}}}}).kind, commands::Reply::Kind::refused);
}
