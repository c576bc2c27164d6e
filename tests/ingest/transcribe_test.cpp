// The transcribe stage: captions into rows, events and transcript.json, and
// speech recognition against a loopback /inference server and the stand-in
// whisper-server started by the real supervisor.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "jobs/worker.hpp"
#include "pipeline/ingest/transcribe.hpp"
#include "stage_fixture.hpp"
#include "support/loopback_server.hpp"

using namespace clipwren::testing::stage_names;
namespace tr = clipwren::pipeline::ingest::transcribe;

namespace {

// "bread" occurs only in the third cue, so a search for it must find exactly one row, and none
// once these rows are replaced.
const char* kThreeCues =
    "WEBVTT\n\n00:00.000 --> 00:01.000\nfirst words\n\n00:01.000 --> 00:02.000\nsecond words\n\n"
    "00:02.000 --> 00:03.000\nthird bread words\n";

// The helpers read back the places a transcript ends up: the segment table, its full-text index
// and transcript.json. Tests compare them with one another and with the recorded events.
class Transcribe : public StageTest {
protected:
    // Ordering by id gives the order of insertion, which must be the order of the transcript.
    std::vector<std::string> rows(const model::Job& job) {
        return texts("SELECT text FROM transcript_segments WHERE job_id = ?1 ORDER BY id", job.id);
    }
    // The index row shares its rowid with the segment row, so the join also shows that both were
    // written together. Only the job id is bound; words becomes part of the SQL text and must not
    // contain a single quote.
    std::vector<std::string> search(const model::Job& job, const std::string& words) {
        return texts("SELECT s.text FROM transcript_fts f JOIN transcript_segments s ON s.id = f.rowid "
                     "WHERE transcript_fts MATCH '" + words + "' AND s.job_id = ?1 ORDER BY s.id",
                     job.id);
    }
    // A file that cannot be parsed is recorded as a failure and an empty transcript is returned,
    // so the caller can go on without reading a missing value.
    clipwren::writing::transcript::Transcript stored(const model::Job& job) {
        auto t = clipwren::writing::transcript::Transcript::read_json(media::read_file(dir(job) / "transcript.json"));
        EXPECT_TRUE(t.ok());
        return t.ok() ? t.value() : clipwren::writing::transcript::Transcript{};
    }
};

}  // namespace

TEST_F(Transcribe, CaptionsBecomeRowsEventsAndTheFile) {
    auto job = add_job("https://vimeo.com/12345", options(false));
    // The captions are placed by hand instead of running the subtitles stage. No speech model is
    // installed in this data folder, so success also shows that captions alone are enough.
    media::write_file(dir(job) / "subs.vtt", kThreeCues);
    auto r = run(job, model::Stage::transcribe);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(rows(job), (std::vector<std::string>{"first words", "second words", "third bread words"}));
    EXPECT_EQ(search(job, "bread"), std::vector<std::string>{"third bread words"});
    auto t = stored(job);
    EXPECT_EQ(t.source, "subtitles");
    // The job names no language and nothing was recognised, so the field stays unset and is not
    // filled with a guess.
    EXPECT_FALSE(t.language.has_value());
    auto seg = events->payloads("transcript-segment");
    ASSERT_EQ(seg.size(), 3u);
    // Compared as a whole string, so the names, their order and the millisecond times are all
    // fixed for whoever listens to this event.
    EXPECT_EQ(seg[0], R"({"job_id":")" + job.id + R"(","start_ms":0,"end_ms":1000,"text":"first words"})");
    EXPECT_NE(reports().back().find("\"message\":\"3 segments\""), std::string::npos);

    // Automatic captions, and a second run replaces the rows.
    media::write_file(dir(job) / "subs.vtt",
                      "WEBVTT\n\n00:00.000 --> 00:01.000\nrolling one\n\n00:01.000 --> 00:02.000\nrolling one\nrolling two\n");
    // The empty marker switches to the reading for rolling captions, where a cue repeats the line
    // before it. The second cue holds "rolling one" and "rolling two", and only the new line may
    // become a row.
    media::write_file(dir(job) / "subs.auto", "");
    ASSERT_TRUE(run(job, model::Stage::transcribe).ok());
    EXPECT_EQ(rows(job), (std::vector<std::string>{"rolling one", "rolling two"}));
    EXPECT_EQ(stored(job).source, "auto-captions");
    // The full-text index has to follow the replacement too, or a search would still find words
    // from the old transcript.
    EXPECT_TRUE(search(job, "bread").empty());
}

TEST_F(Transcribe, AFailedStoreKeepsTheOldRowsAndSendsNoEvents) {
    auto job = add_job("https://vimeo.com/12345", options(false));
    media::write_file(dir(job) / "subs.vtt", kThreeCues);
    ASSERT_TRUE(run(job, model::Stage::transcribe).ok());
    events->clear();
    // The trigger refuses only texts with "bread". In the new captions that is the second cue, so
    // the first insert has already gone through when the store fails.
    exec("CREATE TRIGGER no_bread BEFORE INSERT ON transcript_segments WHEN NEW.text LIKE '%bread%' "
         "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    media::write_file(dir(job) / "subs.vtt",
                      "WEBVTT\n\n00:00.000 --> 00:01.000\nnew words\n\n00:01.000 --> 00:02.000\nmore bread\n");
    auto r = run(job, model::Stage::transcribe);
    ASSERT_FALSE(r.ok());
    // A database failure is transient, so the stage may be tried again. Only the start of the
    // message is compared, as the rest comes from the database.
    EXPECT_EQ(r.error().kind, StageError::Kind::transient);
    EXPECT_EQ(r.error().message.rfind("internal error: ", 0), 0u) << r.error().message;
    // Still the three old rows: both their removal and the insert of "new words" must have been
    // rolled back together.
    EXPECT_EQ(rows(job).size(), 3u);
    EXPECT_TRUE(events->payloads("transcript-segment").empty());
    exec("DROP TRIGGER no_bread;");
    // The same captions are now stored, which shows that the failed run left nothing in the way.
    ASSERT_TRUE(run(job, model::Stage::transcribe).ok());
    EXPECT_EQ(events->payloads("transcript-segment").size(), 2u);  // sent once, after the rows
}

namespace {

// A loopback /inference that records the form fields in order and answers as told.
struct InferenceServer {
    // One field of the multipart form. The value is kept only for plain fields; for an uploaded
    // file only the size is counted.
    struct Part {
        std::string name, filename, content_type;
        std::size_t size = 0;
        std::string value;
    };
    // The handler runs on a server thread, so what it shares with the test goes through mu. The
    // form is read before the lock is taken, and the request is recorded before any waiting, so a
    // test can see that it arrived while its reply is held back.
    InferenceServer() {
        server.server().Post("/inference", [this](const httplib::Request&, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
            std::vector<Part> parts;
            reader(
                [&](const httplib::MultipartFormData& f) {
                    // Called once at the start of each part. The data that follows may come in
                    // several pieces, which is why the other callback adds to the last part.
                    parts.push_back({f.name, f.filename, f.content_type, 0, {}});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    parts.back().size += n;
                    // A part with a file name is the audio, which can be over 9 MB for one chunk,
                    // so its bytes are not stored.
                    if (parts.back().filename.empty()) parts.back().value.append(data, n);
                    return true;
                });
            std::unique_lock lk(mu);
            requests.push_back(parts);
            cv.notify_all();
            // Waiting gives up mu, so the test thread can take it and look at requests in the
            // meantime. The condition is checked again after each wake-up because the same
            // variable also announces new requests.
            if (hold) cv.wait(lk, [this] { return !hold; });
            res.status = status;
            // Built with mu still held and after this request was added, so the first request is
            // numbered 1.
            res.set_content(next_body(parts), "application/json");
        });
        server.start();
    }
    // Lets go of a handler that is still held back, so a test that sets hold needs no step of its
    // own to release it.
    ~InferenceServer() {
        {
            std::lock_guard lk(mu);
            hold = false;
        }
        cv.notify_all();
    }
    // Each chunk gets one segment at 1.5 s naming its WAV size.
    std::string next_body(const std::vector<Part>& parts) {
        // A body set by the test replaces the generated reply, which allows replies that are not
        // JSON at all.
        if (!body.empty()) return body;
        std::size_t bytes = parts.empty() ? 0 : parts[0].size;
        // Only the first reply names a language; later ones send null. The text starts with a
        // space that must be trimmed, and the second segment is blank and must be dropped. Times
        // count from the start of the chunk, not of the whole recording.
        return json({{"language", requests.size() == 1 ? json("de") : json(nullptr)},
                     {"segments", {{{"text", " chunk " + std::to_string(requests.size())}, {"start", 1.5}, {"end", 2.0},
                                    {"words", {{{"word", " chunk"}, {"start", 1.5}, {"end", 1.75}}}}},
                                   {{"text", "  "}, {"start", 2}, {"end", 3}}}},
                     {"bytes", bytes}})
            .dump();
    }

    clipwren::testing::LoopbackServer server;
    // Guards requests and hold between the server thread and the test thread.
    std::mutex mu;
    // Serves both directions: the handler announces a new request, and the destructor announces
    // that hold has ended.
    std::condition_variable cv;
    std::vector<std::vector<Part>> requests;
    // Set before the request is sent. While it is true, requests are recorded but get no answer.
    bool hold = false;
    // Status and body are changed between requests, when no handler is running.
    int status = 200;
    std::string body;
};

}  // namespace

// Calls the recogniser directly with samples in memory, so neither a model, an audio.wav nor the
// supervisor is involved.
TEST_F(Transcribe, SpeechIsSentInChunksInOrder) {
    InferenceServer inference;
    auto job = add_job("https://vimeo.com/12345", options(true));
    auto flag = std::make_shared<clipwren::jobs::runner::Control>(0);
    clipwren::jobs::runner::StageCtx ctx(job, dir(job), flag, db, events, model::Stage::transcribe);
    std::vector<int16_t> samples(620 * 16000, 0);  // silence: cuts at 290.025 s and 580.05 s
    auto r = tr::recognise(ctx, {inference.server.base(), "fr"}, samples);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(inference.requests.size(), 3u);
    const auto& first = inference.requests[0];
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].name, "file");
    EXPECT_EQ(first[0].filename, "chunk.wav");
    EXPECT_EQ(first[0].content_type, "audio/wav");
    // The first cut at 290.025 s is 290 * 16000 + 400 = 4640400 samples. At two bytes each plus
    // the 44-byte header, the upload is 9280844 bytes.
    EXPECT_EQ(first[0].size, 44u + 2u * (290 * 16000 + 400));
    EXPECT_EQ(first[1].name, "response_format");
    EXPECT_EQ(first[1].value, "verbose_json");
    EXPECT_EQ(first[2].name, "temperature");
    EXPECT_EQ(first[2].value, "0.0");
    EXPECT_EQ(first[3].name, "language");
    // The requested language is passed on as a hint, but the transcript below carries "de",
    // because what the server reports comes first.
    EXPECT_EQ(first[3].value, "fr");

    const clipwren::writing::transcript::Transcript& t = r.value();
    EXPECT_EQ(t.source, "whisper");
    EXPECT_EQ(t.language, "de");  // the first reported language
    // Three replies with two segments each leave three, since the blank one in each reply is
    // dropped.
    ASSERT_EQ(t.segments.size(), 3u);
    EXPECT_EQ(t.segments[0].start_ms, 1500);
    // Each time is moved by the start of its chunk: 1500 ms in the second chunk becomes 291525 ms
    // in the recording. Word times need the same shift, checked below for the same chunk.
    EXPECT_EQ(t.segments[1].start_ms, 290025 + 1500);
    EXPECT_EQ(t.segments[2].start_ms, 580050 + 1500);
    EXPECT_EQ(t.segments[2].text, "chunk 3");
    EXPECT_EQ(t.segments[1].words[0].start_ms, 290025 + 1500);
    auto seg = events->payloads("transcript-segment");
    ASSERT_EQ(seg.size(), 3u);
    EXPECT_NE(seg[2].find("\"text\":\"chunk 3\""), std::string::npos);
    auto progress = reports();
    // One report per chunk, each with the number of segments found so far.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_NE(progress[0].find("\"message\":\"1 segments\""), std::string::npos);
}

TEST_F(Transcribe, SpeechServerErrors) {
    InferenceServer inference;
    auto job = add_job("https://vimeo.com/12345", options(true));
    auto flag = std::make_shared<clipwren::jobs::runner::Control>(0);
    clipwren::jobs::runner::StageCtx ctx(job, dir(job), flag, db, events, model::Stage::transcribe);
    // One second of sound makes a single chunk, so each call below sends at most one request. The
    // context and its flag are reused from call to call.
    std::vector<int16_t> samples(16000, 100);

    inference.status = 503;
    // A bad HTTP status is transient, and the message gives both the code and its standard phrase.
    EXPECT_EQ(tr::recognise(ctx, {inference.server.base(), "auto"}, samples).error(),
              StageError::transient("speech recognition failed (HTTP 503 Service Unavailable)"));
    inference.status = 200;
    inference.body = "<html>busy</html>";
    auto bad = tr::recognise(ctx, {inference.server.base(), "auto"}, samples);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, StageError::Kind::transient);
    EXPECT_EQ(bad.error().message.rfind("unexpected speech recognition reply: ", 0), 0u) << bad.error().message;
    // Valid JSON without segments is a success with an empty transcript, not an error.
    inference.body = R"({"segments": []})";
    auto empty = tr::recognise(ctx, {inference.server.base(), "auto"}, samples);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().language, "auto");  // no reply named one
    // With the server stopped the request itself fails, which has its own message, apart from a
    // bad status or an unreadable reply.
    inference.server.stop();
    auto down = tr::recognise(ctx, {inference.server.base(), "auto"}, samples);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().message.rfind("speech recognition request failed: ", 0), 0u) << down.error().message;
    // A pause asked for before a chunk stops at once.
    flag->store(1);
    // The server is still stopped, so an interruption instead of a failed request shows that the
    // flag is checked before anything is sent.
    EXPECT_EQ(tr::recognise(ctx, {inference.server.base(), "auto"}, samples).error(), StageError::interrupted());
}

TEST_F(Transcribe, PauseDuringALongRequest) {
    InferenceServer inference;
    // Nothing in the test body releases the reply, so the recogniser can return only by noticing
    // the pause while it waits.
    inference.hold = true;
    auto job = add_job("https://vimeo.com/12345", options(true));
    auto flag = std::make_shared<clipwren::jobs::runner::Control>(0);
    clipwren::jobs::runner::StageCtx ctx(job, dir(job), flag, db, events, model::Stage::transcribe);
    std::vector<int16_t> samples(16000, 100);
    // Sets the flag only once the server has recorded the request. Setting it earlier would only
    // repeat the case of a pause before the first chunk.
    std::thread pauser([&] {
        std::unique_lock lk(inference.mu);
        // The condition also covers a request that arrived before this thread began to wait, so no
        // wake-up can be missed.
        inference.cv.wait(lk, [&] { return !inference.requests.empty(); });
        flag->store(1);
    });
    auto r = tr::recognise(ctx, {inference.server.base(), "auto"}, samples);
    // Joined before the checks, because the thread uses variables of this test by reference.
    pauser.join();
    EXPECT_EQ(r.error(), StageError::interrupted());
    EXPECT_TRUE(events->payloads("transcript-segment").empty());
}

// Walks through the checks in the order the stage makes them: model, audio file, then its content.
// Each step supplies what the last one lacked, so a different order in the stage would change the
// errors seen here.
TEST_F(Transcribe, SpeechPathNeedsAModelAndSound) {
    auto job = add_job("https://vimeo.com/12345", options(true));
    EXPECT_EQ(run(job, model::Stage::transcribe).error(),
              StageError::fatal("No speech recognition model is installed yet. Download one in AI Model."));
    fs::create_directories(data() / "models" / "whisper");
    // The content is no real model. That doesn't matter, because each run below ends at the audio
    // before recognition would begin.
    media::write_file(data() / "models" / "whisper" / "ggml-base.bin", "model");
    auto r = run(job, model::Stage::transcribe);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("audio.wav is missing: ", 0), 0u) << r.error().message;
    // A valid header with no samples, which must be told apart from a file that is no WAV at all,
    // as in the next step.
    media::write_file(dir(job) / "audio.wav", tr::wav_bytes(nullptr, 0));
    EXPECT_EQ(run(job, model::Stage::transcribe).error(), StageError::fatal("The audio track is empty."));
    media::write_file(dir(job) / "audio.wav", "RIFF");
    EXPECT_EQ(run(job, model::Stage::transcribe).error(), StageError::fatal("not a WAV file"));
    // Captions that hold no cue fall through to the same speech path.
    media::write_file(dir(job) / "subs.vtt", "WEBVTT\n\n");
    EXPECT_EQ(run(job, model::Stage::transcribe).error(), StageError::fatal("not a WAV file"));
}

// A local file with spoken words through the real worker and dispatcher:
// probe, download, subtitles, audio, transcribe (the stand-in speech server
// started by the supervisor) and scenes.
TEST_F(Transcribe, AJobFromALocalFileThroughTheWorker) {
    // Put into the program folder under the real name, so the supervisor finds and starts it as it
    // would the real server.
    tools->link("whisper-server", clipwren::testing::fake_program("fake_whisper_server"));
    fs::create_directories(data() / "models" / "whisper");
    // The ".en" in the file name is what marks the model as English-only, and the language check
    // below depends on it.
    media::write_file(data() / "models" / "whisper" / "ggml-base.en.bin", "model");
    auto video = media::speech_video(tmp / "talk.mp4", "Hello from the bakery. Today we bake bread.");
    auto job = add_job(video.string(), options(true));
    // One millisecond for both waits, so a retry would not slow the test down.
    clipwren::jobs::worker::RetryPolicy fast{.delay = std::chrono::milliseconds(1), .error_pause = std::chrono::milliseconds(1)};
    auto ran = clipwren::jobs::worker::process_next(*queue, *runner, fast);
    ASSERT_TRUE(ran.ok()) << ran.error().debug();

    for (auto s : {model::Stage::probe, model::Stage::download, model::Stage::subtitles, model::Stage::audio,
                   model::Stage::transcribe, model::Stage::scenes}) {
        // Each finished stage leaves a marker in the job folder, so this shows that all six ran to
        // the end.
        EXPECT_TRUE(fs::exists(clipwren::jobs::worker::marker(dir(job), s))) << model::as_str(s);
    }
    auto t = stored(job);
    EXPECT_EQ(t.source, "whisper");
    EXPECT_EQ(t.language, "en");  // an English-only model
    ASSERT_FALSE(t.segments.empty());
    EXPECT_EQ(t.segments[0].text, "part 1");
    // Rows, index and events must each match the file in number, so no segment is lost or sent
    // twice on the way.
    EXPECT_EQ(rows(job).size(), t.segments.size());
    EXPECT_EQ(search(job, "part").size(), t.segments.size());
    EXPECT_EQ(events->payloads("transcript-segment").size(), t.segments.size());
    std::string scenes = media::read_file(dir(job) / "scenes.json");
    // Only the start is compared. The first moment is 0 whatever cuts are found in the rest of the
    // video.
    EXPECT_EQ(scenes.rfind("[0", 0), 0u) << scenes;
}

TEST_F(Transcribe, ARetryAfterAFailedStoreDoesNotRecogniseAgain) {
    tools->link("whisper-server", clipwren::testing::fake_program("fake_whisper_server"));
    media::write_file(tools->path() / "whisper-server.args", "--fake-record\n" + (tmp / "requests.log").string() + "\n");
    fs::create_directories(data() / "models" / "whisper");
    media::write_file(data() / "models" / "whisper" / "ggml-small.bin", "model");
    auto job = add_job("https://vimeo.com/12345", options(true));
    std::vector<int16_t> samples(5 * 16000, 300);
    media::write_file(dir(job) / "audio.wav", tr::wav_bytes(samples.data(), samples.size()));
    // Refuses every insert, so recognition succeeds and only the store fails.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON transcript_segments BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto first = run(job, model::Stage::transcribe);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, StageError::Kind::transient) << first.error().message;
    // Remembered so that the count after the retry can be compared with it. Captions behave the
    // other way round and send their events only after the rows are stored.
    const auto sent = events->payloads("transcript-segment").size();
    EXPECT_EQ(sent, 3u);  // live, as each reply arrived
    // Kept with the job, in its folder, for whichever run comes next.
    EXPECT_TRUE(tr::has_pending(dir(job)));
    exec("DROP TRIGGER refuse;");
    // The retry takes the kept result and only has to store it. The kept copy goes away once the
    // rows are in, so a later run would not pick up an old result.
    ASSERT_TRUE(run(job, model::Stage::transcribe).ok());
    EXPECT_FALSE(tr::has_pending(dir(job)));
    // The events were already sent in the first run, and sending them again would show each
    // segment twice to a listener.
    EXPECT_EQ(events->payloads("transcript-segment").size(), sent);
    EXPECT_EQ(rows(job).size(), 3u);
    std::string log = media::read_file(tmp / "requests.log");
    // Five seconds fit in one chunk, so a single line means one request over both runs; a second
    // line would mean the speech was recognised again.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The job sets no language, so the request asks the server to detect it.
    EXPECT_NE(log.find("\"language\":\"auto\""), std::string::npos) << log;
}
