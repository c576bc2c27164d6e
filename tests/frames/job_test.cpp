// Whole jobs through the real worker and the real stage dispatcher: an own
// video whose screenshots are taken by the real ffmpeg, described by a
// loopback stand-in of a cloud vision model and hidden by the local face
// detector, and a link job whose article gets pictures from a stand-in of the
// image service (or is paused or cancelled while one is being made). The
// stages these tests do not concern are marked done with their files in
// place, as a resumed job has them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ai/config.hpp"
#include "ai/stand_in.hpp"
#include "fixture.hpp"
#include "jobs/worker.hpp"
#include "pipeline/mod.hpp"
#include "support/fake_programs.hpp"
#include "util/base64.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using jobs::model::Stage;

namespace {


// A complete streamed chat answer in two events: one piece holding the whole text with its finish
// reason, then the end mark.
std::string sse(const std::string& text) {
    return sse_events({nlohmann::json({{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}).dump(),
                       "[DONE]"});
}


// Polls for up to a minute, long enough for a loaded machine.
bool until(const std::function<bool()>& holds) {
    // The condition is tried before the clock, so it is tested at least once and once more after
    // the last sleep. The steady clock keeps the limit right if the system time changes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// An image service that holds its answer back as a slow one does: blank
// bytes (allowed before a JSON value) until let go, or until the client
// drops the request.
class HeldImages {
public:
    // The route must be in place before the server starts. Its handler keeps a pointer to this
    // object, which is why the destructor stops the server.
    explicit HeldImages(std::string reply) : reply_(std::move(reply)) {
        srv_.server().Post("/v1/images/generations", [this](const httplib::Request&, httplib::Response& res) {
            {
                // Requests run on the server's threads while the test reads the counters, hence
                // the lock. asked_ only grows, while holding_ goes down again when an answer is
                // sent or dropped.
                std::lock_guard lk(mu_);
                ++asked_;
                ++holding_;
            }
            res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                return hold(sink);
            });
        });
        srv_.start();
    }
    ~HeldImages() {
        // Answers still held must be let go before the stop; otherwise hold() would go on until
        // its client left.
        let_go();
        srv_.stop();
    }
    std::string base() const { return srv_.base() + "/v1"; }
    void let_go() {
        {
            std::lock_guard lk(mu_);
            // Stays set for good, so requests that come later are answered without being held.
            let_go_ = true;
        }
        cv_.notify_all();
    }
    int asked() { return read(asked_); }
    int holding() { return read(holding_); }
    int dropped() { return read(dropped_); }

private:
    // Takes the counter by reference so that it is read under the lock; passed by value, it would
    // be read before the lock is taken.
    int read(const int& n) {
        std::lock_guard lk(mu_);
        return n;
    }
    // Keeps one call busy for the whole wait and then sends the full reply. A client that goes
    // away is noticed by a failing write, which is why blanks keep being sent.
    bool hold(httplib::DataSink& sink) {
        std::unique_lock lk(mu_);
        while (!let_go_) {
            // The lock is not held while writing, so a slow connection cannot block let_go() or
            // the counters.
            lk.unlock();
            if (!sink.is_writable() || !sink.write(" ", 1)) {
                // Taken again because the counters change next. A dropped request leaves holding_
                // and enters dropped_ in one step, so no reader sees it in neither.
                lk.lock();
                --holding_;
                ++dropped_;
                return false;
            }
            lk.lock();
            // Wakes at once when let go, otherwise after 20 ms to try the client again, so a
            // dropped request shows up soon.
            cv_.wait_for(lk, std::chrono::milliseconds(20), [this] { return let_go_; });
        }
        --holding_;
        lk.unlock();
        // A client lost at this point is not counted as dropped, since the answer had already been
        // let go.
        if (!sink.write(reply_.data(), reply_.size())) return false;
        sink.done();
        return true;
    }

    LoopbackServer srv_;
    std::string reply_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool let_go_ = false;
    int asked_ = 0;
    int holding_ = 0;
    int dropped_ = 0;
};

class Jobs : public VisionTest {
protected:
    void SetUp() override {
        VisionTest::SetUp();
        tools = std::make_unique<media::ToolDir>(tmp / "programs");
        ai::config::ProviderConfig c;
        c.id = "openai-main";
        c.kind = ai::config::ProviderKind::OpenAi;
        c.name = "OpenAI";
        c.base_url = service.base() + "/v1";
        c.model = "gpt-vision";
        c.vision = true;
        c.requires_key = true;
        ASSERT_TRUE(db.save_ai_settings(ai::config::AiSettings{{c}, std::string("openai-main")}).ok());
        keys->keys["openai-main"] = "sk-test";
        // This router takes the place of the one from use() and has neither its skipped waits nor
        // its single attempt. The runner is built after it, so that it holds this one.
        router = std::make_shared<ai::router::Router>(db, keys, model);
        runner = std::make_shared<pipeline::PipelineRunner>(tmp / "data", nullptr, router);
    }
    // Ends the programs folder while the runner, the router and the temporary folder still exist.
    void TearDown() override { tools.reset(); }

    jobs::model::Job make(jobs::model::JobOptions o, const std::string& source) {
        // Set before create(), so the stored job has it: the worker is given the queue, not this
        // copy of the options.
        o.ai_mode = jobs::model::AiMode::cloud;
        auto made = queue->create(jobs::model::NewJob{source, o});
        EXPECT_TRUE(made.ok()) << made.error().debug();
        fs::create_directories(queue->project_dir(made.value().id));
        return made.value();
    }
    // Writes an empty marker for each stage at the path the worker itself uses, so the worker
    // takes these stages as done and passes over them.
    void mark(const jobs::model::Job& job, std::initializer_list<Stage> stages) {
        for (Stage s : stages) {
            fs::create_directories(queue->project_dir(job.id) / ".stages");
            ASSERT_TRUE(files::write_bytes(jobs::worker::marker(queue->project_dir(job.id), s), "").ok());
        }
    }
    // Runs the worker until the job leaves the queue and its stages.
    jobs::model::Job finish(const jobs::model::Job& job) {
        // The worker lives as long as this call, so nothing works on the queue once the job has
        // been returned.
        jobs::worker::Worker w(queue, runner, {std::chrono::milliseconds(1), 0, std::chrono::milliseconds(1)});
        // 1200 rounds of 50 ms are a minute. Any status but queued or running ends the wait, so a
        // failed or paused job comes back too and callers must check what was done.
        for (int i = 0; i < 1200; ++i) {
            auto now = db.require_job(job.id);
            if (now.ok() && now->status != jobs::model::JobStatus::queued &&
                now->status != jobs::model::JobStatus::running) {
                return now.value();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Marks the test failed but still returns the job as it was passed in, so the caller's
        // later checks can report as well.
        ADD_FAILURE() << "the job did not end";
        return job;
    }

    // A link job whose article is written and waits for its pictures.
    jobs::model::Job link_job_before_pictures() {
        jobs::model::JobOptions o;
        o.own_video = false;
        // With this format the tests below expect two pictures for the three sections.
        o.format = jobs::model::ArticleFormat::summary;
        auto job = make(o, "https://videos.example/someone-else");
        const fs::path d = queue->project_dir(job.id);
        pictures::write_source(d, 60000);
        EXPECT_TRUE(files::write_bytes(d / "transcript.json",
                                       R"({"source":"subtitles","language":"en","segments":[{"start_ms":0,"end_ms":1000,"text":"hello"}]})")
                        .ok());
        EXPECT_TRUE(files::write_bytes(d / "scenes.json", "[]").ok());
        EXPECT_TRUE(files::write_bytes(d / "frames.json", "[]").ok());
        EXPECT_TRUE(files::write_bytes(d / "topics.json", "[]").ok());
        EXPECT_TRUE(files::write_bytes(d / "outline.json", "{}").ok());
        writing::article::Article article;
        article.title = "Someone else's video";
        for (int i = 0; i < 3; ++i) {
            writing::article::ArticleSection s;
            s.id = "s" + std::to_string(i);
            s.heading = "Part " + std::to_string(i);
            // Sections of ten seconds each give known picture times: part 1 runs from 10000 to
            // 20000, so its middle is 15000.
            s.start_ms = i * 10000;
            s.end_ms = i * 10000 + 10000;
            s.blocks.push_back(writing::article::Block(writing::article::Block::Paragraph{"About part " + std::to_string(i)}));
            article.sections.push_back(s);
        }
        EXPECT_TRUE(files::write_bytes(d / "article.json", article.write_pretty_json()).ok());
        // The job has been in the queue since make(), so no worker may be running until these
        // markers and the files above are in place.
        mark(job, {Stage::probe, Stage::download, Stage::subtitles, Stage::transcribe, Stage::topics, Stage::outline,
                   Stage::frame_matching, Stage::write});
        return job;
    }

    StandIn service;
    std::unique_ptr<media::ToolDir> tools;
    std::shared_ptr<pipeline::PipelineRunner> runner;
};

}  // namespace

TEST_F(Jobs, OwnVideoGetsDescribedScreenshotsWithTheFaceHidden) {
    // Two minutes of video: a pattern, then a photograph of a person.
    auto photo = image::decode_file(clipwren::testing::pictures::kAstronaut);
    ASSERT_TRUE(photo.ok());
    const auto a = pictures::save_png(tmp / "a.png", pictures::blocks(1280, 720, 11));
    image::Image framed = image::Image::blank(1280, 720, 3);
    // The offsets centre a square of 512 pixels: (1280 - 512) / 2 is 384 and (720 - 512) / 2 is
    // 104.
    image::replace(framed, photo.value(), 384, 104);
    const auto b = pictures::save_png(tmp / "b.png", framed);
    // Two slides of 60 seconds each make the 120000 ms given to write_source() below.
    const auto source = pictures::slideshow(tmp / "own.mp4", {a, b}, 60, {});

    jobs::model::JobOptions o;
    o.own_video = true;
    o.hide_faces = jobs::model::HideFaces::blur;
    auto job = make(o, source.string());
    const fs::path d = queue->project_dir(job.id);
    fs::copy_file(source, d / "video.mp4");
    pictures::write_source(d, 120000);
    // Four bytes are enough because the audio and transcribe stages are marked as done.
    ASSERT_TRUE(files::write_bytes(d / "audio.wav", "RIFF").ok());
    ASSERT_TRUE(files::write_bytes(d / "transcript.json",
                                   R"({"source":"whisper","language":"en","segments":[{"start_ms":0,"end_ms":1000,"text":"hello"}]})")
                    .ok());
    mark(job, {Stage::probe, Stage::download, Stage::subtitles, Stage::audio, Stage::transcribe});

    // Two descriptions, then the region searches: the model finds nothing,
    // the local detector finds the face.
    service.push(Scripted::stream({sse(described("A colourful pattern"))}));
    service.push(Scripted::stream({sse(described("A slide with a photograph"))}));
    // One search for each of the two screenshots. Both descriptions are asked for first, so these
    // replies must be pushed after them.
    for (int i = 0; i < 2; ++i) service.push(Scripted::stream({sse(R"({"regions":[]})")}));

    auto ended = finish(job);
    // The stage's marker is checked and not the job's final status, because the stages that follow
    // have no scripted replies to succeed with.
    EXPECT_TRUE(fs::exists(jobs::worker::marker(d, Stage::frame_understanding))) << ended.error.value_or("");
    auto records = pipeline::frames::read_frames(d);
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 2u);
    // Each screenshot is taken half a second into its slide: 0 + 500 and 60000 + 500 ms.
    EXPECT_EQ(records.value()[0].id, "f00000500");
    EXPECT_EQ(records.value()[1].id, "f00060500");
    for (const auto& r : records.value()) EXPECT_TRUE(r.caption.has_value()) << r.id;
    EXPECT_EQ(events->payloads("frame-described").size(), 2u);

    // The vision requests carried the screenshots; the write stage that
    // follows asks the same service too, which has nothing scripted for it.
    auto seen = service.seen();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_NE(seen[0].body.find("data:image/jpeg;base64,"), std::string::npos);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");

    // The face is covered in the screenshot, not in its untouched copy.
    auto covered = image::decode_file(d / "frames" / "f00060500.jpg");
    auto untouched = image::decode_file(d / "frames_original" / "f00060500.jpg");
    ASSERT_TRUE(covered.ok());
    ASSERT_TRUE(untouched.ok());
    // Sums the change of the green channel over two areas. The first lies inside the photograph,
    // at x 196 to 316 and y 46 to 146 of its own pixels; the second is the blank lower left
    // corner.
    double face = 0, corner = 0;
    for (uint32_t y = 150; y < 250; ++y)
        for (uint32_t x = 580; x < 700; ++x) face += std::abs(int(covered->at(x, y)[1]) - int(untouched->at(x, y)[1]));
    for (uint32_t y = 650; y < 720; ++y)
        for (uint32_t x = 0; x < 120; ++x) corner += std::abs(int(covered->at(x, y)[1]) - int(untouched->at(x, y)[1]));
    EXPECT_GT(face / (100 * 120), 8.0);
    // The average may be a little above zero, as the two JPEG files can differ slightly even where
    // nothing was covered.
    EXPECT_LT(corner / (70 * 120), 3.0);
}

TEST_F(Jobs, LinkJobGetsPicturesFromTheImageService) {
    auto job = link_job_before_pictures();
    const fs::path d = queue->project_dir(job.id);
    auto jpeg = image::encode_jpeg(pictures::blocks(96, 64, 3, 8), 85).value();
    for (int i = 0; i < 2; ++i) {
        service.push(Scripted::body(200, nlohmann::json{{"data", {{{"b64_json", base64::encode(jpeg)}}}}}.dump()));
    }
    auto ended = finish(job);
    EXPECT_TRUE(fs::exists(jobs::worker::marker(d, Stage::illustrate))) << ended.error.value_or("");
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/v1/images/generations");
    auto records = pipeline::frames::read_frames(d);
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records.value()[0].id, "ai1");
    // The second picture belongs to the middle section: two picks out of three sections fit i * 3
    // / 2 rounded down, so 0 and 1.
    EXPECT_EQ(records.value()[1].timestamp_ms, 15000);
    auto back = writing::article::Article::read_json(files::read_bytes(d / "article.json").value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::get<writing::article::Block::Figure>(back->sections[0].blocks[1].v).frame_id, "ai1");
    EXPECT_TRUE(fs::exists(d / "frames" / "ai2.jpg"));
}

// A pause or cancel pressed while a picture is being made drops its request
// at once; the resumed job asks again and gets its pictures.
TEST_F(Jobs, APauseOrCancelWhileAPictureIsMadeDropsItsRequest) {
    const auto jpeg = image::encode_jpeg(pictures::blocks(96, 64, 3, 8), 85).value();
    // Declared before the workers and so destroyed after them, which keeps the service there for
    // as long as a worker may have a request open.
    HeldImages images(nlohmann::json{{"data", {{{"b64_json", base64::encode(jpeg)}}}}}.dump());
    auto settings = db.load_ai_settings().value();
    settings.providers[0].base_url = images.base();
    ASSERT_TRUE(db.save_ai_settings(settings).ok());

    const auto ended = [&](const jobs::model::Job& job, jobs::model::JobStatus wanted) {
        return until([&] { return db.require_job(job.id).value().status == wanted; });
    };
    const jobs::worker::RetryPolicy policy{std::chrono::milliseconds(1), 0, std::chrono::milliseconds(1)};
    jobs::model::Job paused;
    // Each round has its own worker, which ends with the round, so the next job is laid out while
    // none is running.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "pause");
        const int before = images.dropped();
        auto job = link_job_before_pictures();  // its folder laid out before a worker can take it up
        jobs::worker::Worker worker(queue, runner, policy);
        // Waits until the request is really open; pressing earlier could stop the job before it
        // asked, and nothing would be dropped.
        ASSERT_TRUE(until([&] { return images.holding() == 1; }))
            << "no picture was asked for: the job is " << as_str(db.require_job(job.id).value().status) << " "
            << db.require_job(job.id).value().error.value_or("");
        ASSERT_TRUE((cancel ? queue->cancel(job.id) : queue->pause(job.id)).ok());
        EXPECT_TRUE(ended(job, cancel ? jobs::model::JobStatus::cancelled : jobs::model::JobStatus::paused))
            << as_str(db.require_job(job.id).value().status);
        EXPECT_TRUE(until([&] { return images.dropped() == before + 1; })) << "the picture's request was not dropped";
        const fs::path d = queue->project_dir(job.id);
        // Without the marker the stage counts as not done, so the resumed job runs it again.
        EXPECT_FALSE(fs::exists(jobs::worker::marker(d, Stage::illustrate)));
        EXPECT_FALSE(fs::exists(d / "frames" / "ai1.jpg"));
        if (!cancel) paused = job;
    }
    // One request for each of the two stopped jobs: neither the pause nor the cancel led to a
    // second try or to the next picture.
    const int asked = images.asked();
    EXPECT_EQ(asked, 2) << "a stopped picture was asked for again";

    // Let go before the new worker starts, so the resumed job's two requests are answered without
    // a wait.
    images.let_go();
    jobs::worker::Worker worker(queue, runner, policy);
    ASSERT_TRUE(queue->resume(paused.id).ok());
    const fs::path d = queue->project_dir(paused.id);
    EXPECT_TRUE(until([&] { return fs::exists(jobs::worker::marker(d, Stage::illustrate)); }))
        << as_str(db.require_job(paused.id).value().status) << ": "
        << db.require_job(paused.id).value().error.value_or("");
    EXPECT_TRUE(fs::exists(d / "frames" / "ai1.jpg"));
    EXPECT_TRUE(fs::exists(d / "frames" / "ai2.jpg"));
}
