// Speech recognition against the real whisper-server the build places beside
// the program, with a small random model: the wire, not the words.
#include <thread>

#include "pipeline/ingest/transcribe.hpp"
#include "stage_fixture.hpp"
#include "support/processes.hpp"
#include "support/real_servers.hpp"

using namespace clipwren::testing::stage_names;
namespace tr = clipwren::pipeline::ingest::transcribe;
namespace real = clipwren::testing;

namespace {

class RealSpeech : public clipwren::testing::StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        clipwren::testing::use_two_processors();
        tools->link("whisper-server", real::real_program("whisper-server"));
        real::install_model(data(), real::tiny_whisper_model(), "ggml-tiny-random.bin");
    }

    // Spoken words as the audio stage writes them: mono 16 kHz 16-bit.
    void speech(const model::Job& job, const std::string& words) {
        const auto raw = tmp / "raw.wav";
        media::run_tool("/usr/bin/espeak-ng", {"-w", raw.string(), words});
        auto a = media::ffmpeg_head();
        a.push_back("-i");
        a.push_back(raw.string());
        for (std::string s : {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"}) a.push_back(s);
        a.push_back((dir(job) / "audio.wav").string());
        media::run_tool("/usr/bin/ffmpeg", a);
    }

    pid_t server_pid() {
        std::ifstream in(servers->state_dir() / "whisper-server.pid");
        return in ? nlohmann::json::parse(in).at("pid").get<pid_t>() : 0;
    }
};

}  // namespace

TEST_F(RealSpeech, SpokenAudioBecomesTheTranscriptRowsAndEvents) {
    auto job = add_job("https://vimeo.com/12345", options(true));
    speech(job, "Hello from the bakery. Today we bake bread.");
    auto r = run(job, model::Stage::transcribe);
    ASSERT_TRUE(r.ok()) << error_text(r);

    auto t = clipwren::writing::transcript::Transcript::read_json(media::read_file(dir(job) / "transcript.json"));
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->source, "whisper");
    // The server detected some language and named it.
    ASSERT_TRUE(t->language);
    EXPECT_NE(*t->language, "auto");
    ASSERT_FALSE(t->segments.empty());
    for (const auto& s : t->segments) {
        EXPECT_FALSE(s.text.empty());
        EXPECT_GE(s.start_ms, 0);
        EXPECT_LE(s.start_ms, s.end_ms);
    }
    EXPECT_EQ(texts("SELECT text FROM transcript_segments WHERE job_id = ?1", job.id).size(), t->segments.size());
    EXPECT_EQ(events->payloads("transcript-segment").size(), t->segments.size());
    EXPECT_NE(reports().front().find("Loading speech model"), std::string::npos);
}

TEST_F(RealSpeech, TheJobsLanguageIsSentAndAnUnknownOneIsTheServersError) {
    auto o = options(true);
    o.language = "de";
    auto job = add_job("https://vimeo.com/12345", o);
    speech(job, "Guten Tag.");
    ASSERT_TRUE(run(job, model::Stage::transcribe).ok());
    auto t = clipwren::writing::transcript::Transcript::read_json(media::read_file(dir(job) / "transcript.json"));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->language, "german");

    // The server answers a language it does not know with its own error;
    // the stage may try again later.
    o.language = "xx";
    auto odd = add_job("https://vimeo.com/12345", o);
    speech(odd, "Hello.");
    auto r = run(odd, model::Stage::transcribe);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StageError::transient("speech recognition failed (HTTP 500 Internal Server Error)"));
}

TEST_F(RealSpeech, AnAbandonedRequestLeavesTheServerServing) {
    auto job = add_job("https://vimeo.com/12345", options(true));
    auto flag = std::make_shared<clipwren::jobs::runner::Control>(0);
    clipwren::jobs::runner::StageCtx ctx(job, dir(job), flag, db, events, model::Stage::transcribe);
    // The server is up before the request is abandoned: a stop while it
    // still starts ends that start instead.
    speech(job, "Good morning.");
    ASSERT_TRUE(tr::whisper(*runner, ctx).ok());
    const pid_t started = server_pid();
    ASSERT_NE(started, 0);

    speech(job, "Hello from the bakery. Today we bake bread. Tomorrow we bake cake.");
    std::thread pauser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag->store(2);
    });
    auto first = tr::whisper(*runner, ctx);
    pauser.join();
    // Cancelled while it waited, or done before the cancel came: never an error.
    if (!first.ok()) {
        EXPECT_EQ(first.error(), StageError::interrupted());
    }
    const pid_t pid = server_pid();
    ASSERT_EQ(pid, started);

    flag->store(0);
    speech(job, "Once more.");
    auto again = tr::whisper(*runner, ctx);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(server_pid(), pid);  // the same server, reused
    EXPECT_TRUE(real::process_running(pid));
}
