// The probe and download stages with real ffprobe, real yt-dlp against a
// loopback server, and the stand-in yt-dlp for what only a platform answers.
#include <glib.h>
#include <sys/stat.h>

#include "commands/dialogs.hpp"
#include "commands/mod.hpp"
#include "lib.hpp"
#include "shell/drops.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

#include "pipeline/ingest/probe.hpp"
#include "stage_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/inert.hpp"

using namespace clipwren::testing::stage_names;
using clipwren::testing::inert;
using clipwren::pipeline::ingest::probe::SourceInfo;

namespace {

class Ingest : public StageTest {
protected:
    // An unreadable source.json is recorded as a failure and an empty SourceInfo is returned, so
    // the caller's own checks still run and may fail as a consequence.
    SourceInfo source(const model::Job& job) {
        auto info = SourceInfo::read_json(media::read_file(dir(job) / "source.json"));
        EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error());
        return info.ok() ? info.value() : SourceInfo{};
    }
    // The folder is mounted before the server starts, so the first request can already find its
    // files.
    std::string serve(const fs::path& folder) {
        EXPECT_TRUE(server.server().set_mount_point("/media", folder.string()));
        server.start();
        return server.url("/media");
    }
    clipwren::testing::LoopbackServer server;
};

// The file dialog as the person answers it.
class ChosenFile : public clipwren::commands::dialogs::Dialogs {
public:
    explicit ChosenFile(fs::path p) : path(std::move(p)) {}
    // The request is ignored and the fixed path is returned, so whatever filter or title the
    // command asks for has no influence; the other two dialogs answer with nothing.
    std::optional<fs::path> open_file(const clipwren::commands::dialogs::OpenFile&) override { return path; }
    std::optional<fs::path> save_file(const clipwren::commands::dialogs::SaveFile&) override { return {}; }
    std::optional<fs::path> pick_folder(const clipwren::commands::dialogs::PickFolder&) override { return {}; }
    fs::path path;
};

// GLib percent-encodes the bytes that a URI cannot hold, which turns a name that is not UTF-8 into
// plain ASCII. The path must be absolute, since GLib returns null for a relative one. The returned
// string belongs to the caller and is released with g_free after the copy.
std::string file_uri(const fs::path& p) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out(uri);
    g_free(uri);
    return out;
}

// Two names with the same inode number on one filesystem are the same file, which is how the tests
// tell a hard link from a copy. stat follows symbolic links, so the number is that of the target.
ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

// The generated clip has no title tag, so the title comes from the file name with just its last
// extension removed: "My talk.final.mp4" gives "My talk.final".
TEST_F(Ingest, ProbeReadsALocalFileWithFfprobe) {
    auto video = media::video(tmp / "My talk.final.mp4", 2, true);
    auto job = add_job(video.string(), options(true));
    auto r = run(job, model::Stage::probe);
    ASSERT_TRUE(r.ok()) << error_text(r);
    SourceInfo s = source(job);
    EXPECT_EQ(s.title, "My talk.final");
    // The tolerance is needed because encoded audio frames do not end exactly at two seconds.
    EXPECT_NEAR(static_cast<double>(s.duration_ms), 2000, 100);
    EXPECT_NE(media::read_file(dir(job) / "source.json").find("\"uploader\": null"), std::string::npos);
    // The probe stores its result twice, in source.json and on the job row, and the two must
    // agree.
    auto row = db.require_job(job.id).value();
    EXPECT_EQ(row.title, "My talk.final");
    EXPECT_EQ(row.duration_ms, s.duration_ms);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find(R"("message":"My talk.final")"), std::string::npos);
}

// Two different refusals: the first file is a valid container that holds nothing but sound, the
// second cannot be parsed at all. Both are fatal.
TEST_F(Ingest, ProbeRefusesFilesThatAreNoVideo) {
    auto sound = tmp / "sound.mp4";
    media::run_tool("/usr/bin/ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac",
                                        sound.string()});
    auto job = add_job(sound.string(), options(true));
    EXPECT_EQ(run(job, model::Stage::probe).error(), StageError::fatal("this file has no video track"));

    auto junk = tmp / "junk.mp4";
    media::write_file(junk, "not a video at all");
    auto bad = add_job(junk.string(), options(true));
    auto r = run(bad, model::Stage::probe);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StageError::Kind::fatal);
    // The rest of the message comes after this fixed start and may vary, so just the start is
    // compared.
    EXPECT_EQ(r.error().message.rfind("could not read this file as a video: ", 0), 0u) << r.error().message;
    EXPECT_FALSE(fs::exists(dir(bad) / "source.json"));
}

// A direct file link has no page behind it, so the title is taken from the name in the address,
// and no subtitles are found.
TEST_F(Ingest, ProbeOfALinkWithTheRealDownloader) {
    fs::create_directories(tmp / "served");
    media::video(tmp / "served" / "clip.mp4", 2, true);
    std::string base = serve(tmp / "served");
    real_ytdlp();
    auto job = add_job(base + "/clip.mp4", options(false));
    auto r = run(job, model::Stage::probe);
    ASSERT_TRUE(r.ok()) << error_text(r);
    SourceInfo s = source(job);
    EXPECT_EQ(s.title, "clip");
    EXPECT_FALSE(s.is_live);
    EXPECT_TRUE(s.subtitle_langs.empty());
}

TEST_F(Ingest, ProbeOfALinkAsThePlatformAnswers) {
    struct Case {
        json probe;
        // Empty for the two rows that have no fixed error: unreadable output and success. Both
        // carry a stdout key, which the branch below relies on, because operator[] on a const json
        // object must not be given a missing key.
        std::optional<StageError> want;
    };
    const Case cases[] = {
        {{{"stdout", json({{"title", "Live"}, {"is_live", true}}).dump()}},
         StageError::fatal("live streams can't be processed until they have ended")},
        {{{"stderr", "ERROR: [vimeo] 1: Private video. Log in to see it\n"}, {"exit", 1}},
         StageError::fatal("This video is private or needs you to be signed in, so Clipwren can't access it.")},
        {{{"stderr", "ERROR: HTTP Error 429: Too Many Requests\n"}, {"exit", 1}},
         StageError::transient("The site is rate-limiting requests. Retrying shortly.")},
        {{{"stdout", "<html>"}}, std::nullopt},
        {{{"stdout", json({{"title", "Ok"}, {"duration", 12.5}, {"subtitles", {{"en", {1}}}}}).dump()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The answer is replaced and a new job is made for each row, so no row sees the outcome of
        // the one before.
        fake_ytdlp({{"probe", c.probe}});
        auto job = add_job("https://vimeo.com/123456", options(false));
        auto r = run(job, model::Stage::probe);
        if (c.want) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.want);
        } else if (c.probe["stdout"] == "<html>") {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message.rfind("unexpected yt-dlp output: ", 0), 0u);
        } else {
            ASSERT_TRUE(r.ok()) << error_text(r);
            EXPECT_EQ(source(job).subtitle_langs, std::vector<std::string>{"en"});
            // yt-dlp gives seconds, the job keeps milliseconds: 12.5 becomes 12500.
            EXPECT_EQ(db.require_job(job.id).value().duration_ms, 12500);
        }
    }
    // Every run put the link after the separator.
    for (const auto& call : ytdlp_calls()) {
        // The size is asserted first because size() - 2 is unsigned and would wrap around for a
        // shorter list.
        ASSERT_GE(call.size(), 2u);
        EXPECT_EQ(call[call.size() - 2], "--");
    }
}

// With options(false) the download stage still succeeds, but leaves empty lists for scenes and
// frames in place of a video.
TEST_F(Ingest, DownloadOfSomeoneElsesVideoFetchesNothing) {
    fake_ytdlp(json::object());
    auto job = add_job("https://www.youtube.com/watch?v=x", options(false));
    // A leftover from an earlier run has to be overwritten, not kept, so the file starts with
    // content that differs from the expected empty list.
    media::write_file(dir(job) / "scenes.json", "[1,2]");
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(media::read_file(dir(job) / "scenes.json"), "[]");
    EXPECT_EQ(media::read_file(dir(job) / "frames.json"), "[]");
    EXPECT_FALSE(fs::exists(dir(job) / "video.mp4"));
    EXPECT_FALSE(fs::exists(data() / "bin" / "calls.log"));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("nothing is downloaded: the text comes from the captions"), std::string::npos);
}

// The job's video.mp4 and the person's file share one inode, so nothing is copied, but writing
// into one would change the other. A rerun therefore has to drop the old name and link again
// rather than open video.mp4 for writing.
TEST_F(Ingest, DownloadImportsAnOwnFileAsAHardLinkAndNeverWritesThroughIt) {
    auto mine = media::video(tmp / "mine.mp4", 1, true);
    const std::string original = media::read_file(mine);
    auto job = add_job(mine.string(), options(true));
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(inode(dir(job) / "video.mp4"), inode(mine));
    // A rerun replaces the link; the person's file keeps its content.
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(inode(dir(job) / "video.mp4"), inode(mine));
    EXPECT_EQ(media::read_file(mine), original);

    // The job's own link from the earlier runs still holds the data at this point, yet the stage
    // goes back to the source path and must fail because that name is gone.
    fs::remove(mine);
    auto r = run(job, model::Stage::download);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StageError::Kind::fatal);
    EXPECT_EQ(r.error().message.rfind("could not copy the video file: ", 0), 0u) << r.error().message;
}

// A file reached through a symbolic link (relative, in another folder) is
// linked to its target: the project's copy works wherever the link pointed from.
TEST_F(Ingest, DownloadImportsTheTargetOfASymbolicLink) {
    fs::create_directories(tmp / "videos");
    fs::create_directories(tmp / "links");
    auto mine = media::video(tmp / "videos" / "mine.mp4", 1, true);
    // The link text is relative to the links folder. A hard link to the symbolic link itself would
    // carry the same text into the job folder, where ../videos leads somewhere else.
    fs::create_symlink("../videos/mine.mp4", tmp / "links" / "clip.mp4");
    auto job = add_job((tmp / "links" / "clip.mp4").string(), options(true));
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    const fs::path out = dir(job) / "video.mp4";
    // symlink_status looks at the name itself. The inode check below follows links, so it would
    // also pass for a symbolic link that happens to resolve.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out)));
    EXPECT_EQ(inode(out), inode(mine));
    EXPECT_EQ(media::read_file(out), media::read_file(mine));
}

TEST_F(Ingest, DownloadOfAnOwnLinkWithTheRealDownloader) {
    fs::create_directories(tmp / "served");
    media::video(tmp / "served" / "talk.mp4", 2, true);
    std::string base = serve(tmp / "served");
    real_ytdlp();
    auto o = options(true);
    // Even with ai_images on, frames.json is expected to hold an empty list after this stage.
    o.ai_images = true;
    auto job = add_job(base + "/talk.mp4", o);
    // The probe runs first because the download stage later corrects the duration in the
    // source.json that it wrote.
    ASSERT_TRUE(run(job, model::Stage::probe).ok());
    EXPECT_EQ(source(job).duration_ms, 0);  // a direct link tells no duration
    // The probe's reports are dropped so that the ones read below belong to the download.
    events->clear();
    // Leftovers of an interrupted download are never taken for the result.
    media::write_file(dir(job) / "video.download.mp4", "partial");
    // The old content differs from the served file, so the byte comparison fails if the stage
    // keeps it.
    media::write_file(dir(job) / "video.mp4", "old");
    auto r = run(job, model::Stage::download);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(media::read_file(dir(job) / "video.mp4"), media::read_file(tmp / "served" / "talk.mp4"));
    EXPECT_EQ(media::read_file(dir(job) / "frames.json"), "[]");
    // The check goes by prefix instead of one exact name, so it also catches partial files with
    // other endings.
    for (const auto& e : fs::directory_iterator(dir(job))) {
        EXPECT_FALSE(e.path().filename().string().starts_with("video.download")) << e.path();
    }
    // The expected number is formatted by the json library as well, which avoids a mismatch in how
    // the digits are printed.
    EXPECT_NE(reports().back().find("\"progress\":" + json(2.0 / 14).dump()), std::string::npos) << reports().back();
    // The downloaded file's own duration now stands in source.json and on the job.
    EXPECT_NEAR(static_cast<double>(source(job).duration_ms), 2000, 100);
    EXPECT_EQ(db.require_job(job.id).value().duration_ms, source(job).duration_ms);
}

TEST_F(Ingest, DownloadReportsProgressAndChecksTheResult) {
    auto job = add_job("https://vimeo.com/99999", options(true));
    // The first line is ordinary downloader output and must not be reported as progress. The first
    // PROGRESS line gives 256 of 1024, the 0.25 expected below; a finished download counts as a
    // full 1, so the total moves from 1.25 / 14 to 2 / 14.
    fake_ytdlp({{"download", {{"lines", {"[download] starting", "PROGRESS 256 1024 NA", "PROGRESS 1024 1024 NA",
                                         "PROGRESS 300 1000 NA"}},
                              {"bytes", "a video"}}}});
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(media::read_file(dir(job) / "video.mp4"), "a video");
    auto seen = reports();
    // This has to stop the test on failure, because seen[0] is read next.
    ASSERT_GE(seen.size(), 3u);
    // The first progress line is reported while the download runs.
    EXPECT_NE(seen[0].find("\"progress\":" + json((1 + 0.25) / 14).dump()), std::string::npos) << seen[0];
    auto args = ytdlp_calls().back();
    // Best video up to 720 lines high joined with the best audio, or else the best single file
    // within that height. The index is fixed, so adding an argument before this one means changing
    // the number here.
    EXPECT_EQ(args[9], "bv*[height<=?720]+ba/b[height<=?720]");
    EXPECT_EQ(args.back(), "https://vimeo.com/99999");

    // Success without a file: transient, and the earlier video is not taken for it.
    fake_ytdlp({{"download", {{"lines", json::array()}}}});
    EXPECT_EQ(run(job, model::Stage::download).error(),
              StageError::transient("the download finished but no video file was produced"));
    // A failed run leaves nothing behind.
    fake_ytdlp({{"download", {{"bytes", "half"}, {"stderr", "ERROR: Video unavailable\n"}, {"exit", 1}}}});
    EXPECT_EQ(run(job, model::Stage::download).error(), StageError::fatal("This video is unavailable or has been removed."));
    EXPECT_FALSE(fs::exists(dir(job) / "video.mp4"));
    EXPECT_FALSE(fs::exists(dir(job) / "video.download.mp4"));
}

TEST_F(Ingest, DownloadIsInterruptedByAPause) {
    auto job = add_job("https://vimeo.com/99999", options(true));
    fake_ytdlp({{"download", {{"lines", {"PROGRESS 1 10 NA"}}, {"hang", true}}}});
    EXPECT_EQ(run(job, model::Stage::download, 1).error(), StageError::interrupted());
    EXPECT_FALSE(fs::exists(dir(job) / "video.mp4"));
}

TEST_F(Ingest, AFileWhoseNameIsNotUtf8ImportsFromThePickerAndFromADrop) {
    // A camera's or a stick's name in Latin-1: the byte E9 alone is no UTF-8.
    const fs::path folder = tmp / "stick";
    fs::create_directories(folder);
    // A hex escape in C++ takes as many hex digits as follow it; the space after E9 ends it here,
    // while a letter from a to f would be swallowed.
    const fs::path video = media::video(folder / "caf\xE9 talk.mp4", 2, true);
    ASSERT_TRUE(fs::exists(video));

    // The picker's command.
    clipwren::commands::dialogs::install(std::make_shared<ChosenFile>(video));
    clipwren::AppState state;
    state.data_dir = data();
    const auto registry = clipwren::commands::build_registry();
    const auto picked = clipwren::commands::dispatch_sync(registry, &state, "pick_video_file", "{}");
    // The replacement is removed before the next assertion, because a failing ASSERT leaves the
    // test at once and would keep it installed for later tests.
    clipwren::commands::dialogs::install(nullptr);
    ASSERT_EQ(picked.kind, clipwren::commands::Reply::Kind::ok) << picked.body;
    // The reply is JSON and JSON text must be UTF-8, so the raw byte cannot travel in it. The
    // address can, with the byte written as %E9.
    const std::string from_picker = nlohmann::json::parse(picked.body).get<std::string>();
    EXPECT_EQ(from_picker, file_uri(video));

    // A drop on the window: the bridge's event carries the same address.
    const auto dropped = clipwren::shell::drops::local_paths({file_uri(video)});
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(clipwren::shell::drops::drop_script("drop", dropped).find(file_uri(video)), std::string::npos);

    // Either address must decode to the exact bytes of the file name. The path keeps the raw byte,
    // so the file can be opened, while the title gets U+FFFD in its place, so it can be stored and
    // shown as text.
    for (const std::string& given : {from_picker, dropped[0]}) {
        auto job = add_job(given, options(true));
        ASSERT_FALSE(job.id.empty()) << given;
        EXPECT_EQ(job.source_url, video.native());
        auto probed = run(job, model::Stage::probe);
        ASSERT_TRUE(probed.ok()) << error_text(probed);
        auto downloaded = run(job, model::Stage::download);
        ASSERT_TRUE(downloaded.ok()) << error_text(downloaded);
        EXPECT_EQ(db.require_job(job.id).value().title, "caf\uFFFD talk");
        EXPECT_EQ(source(job).title, "caf\uFFFD talk");
        // The shared inode proves that the undecodable name was resolved to the right file and
        // linked.
        EXPECT_EQ(inode(dir(job) / "video.mp4"), inode(video));
    }
    // The parser throws on invalid UTF-8, so reading the list at all shows that the raw byte did
    // not get into it. Importing one file twice makes two jobs.
    const auto listed = nlohmann::json::parse(db.list_jobs_text().value());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["title"], "caf\uFFFD talk");

    // A path that cannot be read says so, in the person's words.
    for (const std::string& gone : {(folder / "gone\xE9.mp4").string(), file_uri(folder / "gone\xE9.mp4"),
                                    folder.string()}) {
        // Three kinds of input are refused: the plain path of a missing file, the same path as an
        // address, and an existing folder, which is no file.
        auto refused = queue->create(model::NewJob{gone, options(true)});
        ASSERT_FALSE(refused.ok()) << gone;
        const std::string m = refused.error().message();
        EXPECT_TRUE(m.starts_with("This file cannot be read: ")) << m;
        // A path must not fall through to the advice about links. That advice is kept for text
        // that is neither a path nor a link, as the last check shows with "a word".
        EXPECT_EQ(m.find("enter an http"), std::string::npos) << m;
        // The message may quote the name, so the byte E9 must have been replaced in it too.
        EXPECT_TRUE(clipwren::text::valid_utf8(m)) << m;
    }
    EXPECT_NE(queue->create(model::NewJob{"a word", options(true)}).error().message().find("enter an http"),
              std::string::npos);
}

TEST_F(Ingest, AVideosTitleIsShownBoundedAndInert) {
    const auto plain = media::video(tmp / "plain.mp4", 2, false);
    // Mixes direction overrides and isolates, a terminal escape, a bell and several kinds of line
    // break, then adds 5000 letters to exceed the length bound. In the expected start the control
    // characters are gone, the run of line breaks has become one space, and the visible remains
    // such as [2J and the markup stay as plain text.
    const std::string hostile = "\u202eDETCENNOCSID\u202c \x1b[2J\x07\r\n\xC2\x85\u2028\u2066<b>Talk</b>" +
                                std::string(5000, 'T');
    const fs::path titled = tmp / "invoice\u202e4pm.exe\u202c.mp4";
    // Copying the streams avoids a second encoding; just the title tag changes. The result is
    // asserted because the probe below needs the file.
    ASSERT_TRUE(media::run_tool("/usr/bin/ffmpeg", {"-y", "-loglevel", "error", "-i", plain.string(), "-c", "copy",
                                                    "-metadata", "title=" + hostile, titled.string()}));
    const fs::path untitled = tmp / "invoice\u202e4pm.exe\u202c - copy.mp4";
    // This copy has no title tag, so its hostile file name becomes the title. The first file has a
    // hostile name as well, but there the tag wins.
    fs::copy_file(plain, untitled);
    struct Case {
        fs::path file;
        std::string starts;
    };
    for (const Case& c : {Case{titled, "DETCENNOCSID [2J <b>Talk</b>TTT"}, Case{untitled, "invoice4pm.exe - copy"}}) {
        auto job = add_job(c.file.string(), options(true));
        auto probed = run(job, model::Stage::probe);
        ASSERT_TRUE(probed.ok()) << error_text(probed);
        // The braced list copies both strings, so they outlive the temporary job row and
        // SourceInfo they are taken from. Both stored titles must have been cleaned, not just the
        // one on the job.
        for (const std::string& t : {*db.require_job(job.id).value().title, source(job).title}) {
            EXPECT_TRUE(t.starts_with(c.starts)) << t;
            // The bound counts characters, not bytes, so a title in another script may take more
            // than 200 bytes.
            EXPECT_LE(clipwren::unicode::char_count(t), 200u);
            EXPECT_TRUE(inert(t)) << t;
        }
    }
}
