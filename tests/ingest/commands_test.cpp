// The ingestion commands through the real command table.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dialogs.hpp"
#include "commands/mod.hpp"
#include "discover/desktop.hpp"
#include "lib.hpp"
#include "media.hpp"
#include "support/fake_programs.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using clipwren::AppState;
using clipwren::commands::Reply;
using nlohmann::json;
namespace media = clipwren::testing::media;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with an empty data folder and
// its own state. Programs placed in the data folder's bin are the ones the commands run, which is
// how a test swaps in a fake or the real yt-dlp.
class IngestCommands : public ::testing::Test {
protected:
    void SetUp() override { state_.data_dir = dir_.path(); }

    // Arguments go in as JSON text and the reply body comes back as text, so a test covers the
    // reading of arguments and the writing of the answer too.
    Reply call(const std::string& name, const json& args) {
        return clipwren::commands::dispatch_sync(registry_, &state_, name, args.dump());
    }
    // The AppError wire object of a failed call.
    json failure(const std::string& name, const json& args) {
        Reply r = call(name, args);
        // This has to be an EXPECT: an ASSERT returns without a value and does not compile in a
        // function that returns json. After a wrong kind the parse below still runs, and it throws
        // if the body is not JSON.
        EXPECT_EQ(r.kind, Reply::Kind::app_error) << r.body;
        return json::parse(r.body);
    }
    // The script lies beside the program in a file, so a test can call this again to change the
    // answers for its next call.
    void fake_ytdlp(const json& script) {
        clipwren::testing::install_fake(dir_ / "bin", "yt-dlp", "fake_ytdlp");
        media::write_file(dir_ / "bin" / "script.json", script.dump());
    }

    // Declared first and so destroyed last: the folder is still there while the registry and the
    // state are torn down.
    clipwren::testing::TempDir dir_;
    AppState state_;
    clipwren::commands::Registry registry_ = clipwren::commands::build_registry();
};

// The video is dumped to a string because the fake prints stdout as it stands; the result is JSON
// text inside a JSON script.
json probe_reply(const json& video) { return {{"probe", {{"stdout", video.dump()}}}}; }

}  // namespace

// The body is compared as one string, so the order of the keys and the explicit null are checked
// as well. A length of 61.5 seconds becomes 61500 ms. Neither live_chat nor automatic captions
// count as human subtitles.
TEST_F(IngestCommands, ProbeUrlAnswersFromTheDownloader) {
    fake_ytdlp(probe_reply({{"title", "Bread"},
                            {"duration", 61.5},
                            {"subtitles", {{"live_chat", json::array({1})}}},
                            {"automatic_captions", {{"en", json::array({1})}}}}));
    Reply r = call("probe_url", {{"url", "  https://www.youtube.com/watch?v=abc \n"}});
    ASSERT_EQ(r.kind, Reply::Kind::ok) << r.body;
    EXPECT_EQ(r.body, R"({"title":"Bread","duration_ms":61500,"uploader":null,"platform":"youtube","has_human_subtitles":false})");
    // The trimmed link went to the downloader after the separator.
    auto calls = media::read_file(dir_ / "bin" / "calls.log");
    // The closing bracket in the searched text shows that the link was the last argument, with
    // nothing after it.
    EXPECT_NE(calls.find(R"("-J","--","https://www.youtube.com/watch?v=abc"])"), std::string::npos) << calls;

    // Without a duration the answer is 0 rather than null, and a host that is no known platform is
    // reported as "direct". One "de" track is enough for human subtitles.
    fake_ytdlp(probe_reply({{"title", "T"}, {"uploader", "Anna"}, {"subtitles", {{"de", json::array({1})}}}}));
    r = call("probe_url", {{"url", "https://example.org/v"}});
    EXPECT_EQ(r.body, R"({"title":"T","duration_ms":0,"uploader":"Anna","platform":"direct","has_human_subtitles":true})");
}

// Each case ends in invalid_input, whether the link itself is refused or the downloader's answer
// is turned into a sentence for the user. A null message marks a case where only the start of the
// text is fixed.
TEST_F(IngestCommands, ProbeUrlRefusals) {
    struct Case {
        json script;
        const char* url;
        const char* kind;
        const char* message;
    };
    const Case cases[] = {
        {json::object(), "HTTPS://youtu.be/x", "invalid_input", "Enter a link that starts with http:// or https://."},
        {json::object(), " \n ", "invalid_input", "Enter a link that starts with http:// or https://."},
        {json::object(), "--exec=touch", "invalid_input", "Enter a link that starts with http:// or https://."},
        {probe_reply({{"is_live", true}}), "https://youtu.be/x", "invalid_input",
         "This is a live stream. Try again once it has ended."},
        {{{"probe", {{"stderr", "ERROR: Unsupported URL: http://a/\n"}, {"exit", 1}}}}, "http://a/", "invalid_input",
         "This link isn't a video page Clipwren can read. Try the direct video URL."},
        {{{"probe", {{"stderr", "ERROR: [youtube] x: Private video\n"}, {"exit", 1}}}}, "https://youtu.be/x",
         "invalid_input", "This video is private or needs you to be signed in, so Clipwren can't access it."},
        {{{"probe", {{"stdout", "not json"}}}}, "https://youtu.be/x", "invalid_input", nullptr},
    };
    for (const auto& c : cases) {
        fake_ytdlp(c.script);
        json e = failure("probe_url", {{"url", c.url}});
        EXPECT_EQ(e["kind"], c.kind) << c.url;
        if (c.message != nullptr) {
            EXPECT_EQ(e["message"], c.message);
        } else {
            // With 0 as its second argument rfind can match only at the very start, so this is a
            // starts-with check. The rest of the message is left open.
            EXPECT_EQ(e["message"].get<std::string>().rfind("unexpected yt-dlp output: ", 0), 0u) << e;
        }
    }
}

TEST_F(IngestCommands, ProbeUrlWithoutTheDownloaderIsInternal) {
    // Both places have to be empty for the program to be missing: the data folder's bin and the
    // folder of installed programs. Removing a bin that was never made is no error.
    fs::remove_all(dir_ / "bin");
    clipwren::sidecar::override_program_dir(dir_ / "nowhere");
    json e = failure("probe_url", {{"url", "https://youtu.be/x"}});
    // The override is not part of the fixture and would reach later tests, so it is lifted before
    // the checks. The failure is internal, not invalid_input, because the link was fine.
    clipwren::sidecar::override_program_dir(std::nullopt);
    EXPECT_EQ(e["kind"], "internal");
    EXPECT_EQ(e["message"], "yt-dlp is missing from this installation. Reinstall Clipwren to repair it.");
}

// Needs yt-dlp at /usr/bin, linked into the bin folder where the fake otherwise sits. The clip is
// served from this test's own folder over loopback, so no outside site is asked. The expected
// title is the file's name without its ending.
TEST_F(IngestCommands, ProbeUrlWithTheRealDownloaderOnALoopbackVideo) {
    media::video(dir_ / "clip.mp4", 2, true);
    clipwren::testing::LoopbackServer server;
    ASSERT_TRUE(server.server().set_mount_point("/media", dir_.path().string()));
    server.start();
    fs::create_directories(dir_ / "bin");
    fs::create_symlink("/usr/bin/yt-dlp", dir_ / "bin" / "yt-dlp");
    Reply r = call("probe_url", {{"url", server.url("/media/clip.mp4")}});
    ASSERT_EQ(r.kind, Reply::Kind::ok) << r.body;
    json j = json::parse(r.body);
    EXPECT_EQ(j["title"], "clip");
    EXPECT_EQ(j["platform"], "direct");
    EXPECT_EQ(j["has_human_subtitles"], false);
}

// Two sorts of failure are told apart. A query the command turns down comes back as an app_error
// with a sentence to show; a platform or site name that is not in the list is refused while the
// arguments are read.
TEST_F(IngestCommands, SearchAndOwnPageRefusals) {
    json e = failure("open_video_search", {{"platform", "vimeo"}, {"query", " \n "}});
    EXPECT_EQ(e, json({{"kind", "invalid_input"}, {"message", "Type what you want to find a video about."}}));
    e = failure("open_video_search", {{"platform", "vimeo"}, {"query", std::string(201, 'q')}});
    EXPECT_EQ(e["message"], "That search is too long.");
    Reply unknown = call("open_video_search", {{"platform", "myspace"}, {"query", "x"}});
    EXPECT_EQ(unknown.kind, Reply::Kind::refused);
    EXPECT_NE(unknown.body.find("unknown variant `myspace`"), std::string::npos) << unknown.body;
    // TikTok can be searched but has no page of one's own videos here, so the same name that suits
    // one command is refused by the other.
    EXPECT_EQ(call("open_own_video_page", {{"site", "tiktok"}}).kind, Reply::Kind::refused);
}

namespace {

// Stands in for the desktop's clipboard. An empty text means the clipboard holds no text, and fail
// makes reading and writing both end in an error. What is written lands in the same field, where
// the test reads it back.
class ScriptedClipboard : public clipwren::discover::Clipboard {
public:
    clipwren::Result<std::optional<std::string>, std::string> read_text() override {
        if (fail) return clipwren::err(std::string("no display"));
        return text;
    }
    clipwren::Result<void, std::string> write_text(const std::string& t) override {
        if (fail) return clipwren::err(std::string("no display"));
        text = t;
        return clipwren::ok_v;
    }
    std::optional<std::string> text;
    bool fail = false;
};

// An empty answer stands for a dialog the user closed. The options of the latest open_file call
// are kept in asked, so a test can check what the dialog would have shown.
class ScriptedDialogs : public clipwren::commands::dialogs::Dialogs {
public:
    std::optional<fs::path> open_file(const clipwren::commands::dialogs::OpenFile& o) override {
        asked = o;
        return answer;
    }
    std::optional<fs::path> save_file(const clipwren::commands::dialogs::SaveFile&) override { return {}; }
    std::optional<fs::path> pick_folder(const clipwren::commands::dialogs::PickFolder&) override { return {}; }
    std::optional<fs::path> answer;
    clipwren::commands::dialogs::OpenFile asked;
};

}  // namespace

// The installed clipboard outlives the fixture, so the last line takes it out again. The test
// keeps its own pointer and changes the text or the failure between calls.
TEST_F(IngestCommands, ClipboardLinkAndCopy) {
    auto clip = std::make_shared<ScriptedClipboard>();
    clipwren::discover::install_clipboard(clip);
    clip->text = "\n https://youtu.be/abc \t";
    EXPECT_EQ(call("read_clipboard_video_link", json::object()).body, R"("https://youtu.be/abc")");
    // The link is 20 bytes, so with trimming first it would be found; null shows that the cut
    // comes first and breaks the link.
    clip->text = std::string(1990, ' ') + "https://youtu.be/abc";  // 2,010 bytes: cut before trimming
    EXPECT_EQ(call("read_clipboard_video_link", json::object()).body, "null");
    clip->text = "see https://youtu.be/abc";
    EXPECT_EQ(call("read_clipboard_video_link", json::object()).body, "null");
    clip->text.reset();
    EXPECT_EQ(call("read_clipboard_video_link", json::object()).body, "null");
    // A clipboard that cannot be read is answered like one without a link. The copy below does
    // report its failure, since the user asked for it.
    clip->fail = true;
    EXPECT_EQ(call("read_clipboard_video_link", json::object()).body, "null");

    json e = failure("copy_to_clipboard", {{"text", "hi"}});
    EXPECT_EQ(e, json({{"kind", "internal"}, {"message", "could not copy: no display"}}));
    clip->fail = false;
    EXPECT_EQ(call("copy_to_clipboard", {{"text", "hi"}}).body, "null");
    EXPECT_EQ(clip->text, "hi");
    // One byte over the limit. The view without its first byte is exactly 50,000,000 bytes and
    // passes, and it needs no second copy of the text.
    std::string big(50'000'001, 'x');
    EXPECT_FALSE(clipwren::discover::copy_too_large(std::string_view(big).substr(1)));
    EXPECT_TRUE(clipwren::discover::copy_too_large(big));
    clipwren::discover::install_clipboard(nullptr);
}

TEST_F(IngestCommands, PickVideoFile) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    clipwren::commands::dialogs::install(dialogs);
    // No answer has been set yet, so this is the closed dialog: the command replies null and not
    // an error.
    EXPECT_EQ(call("pick_video_file", json::object()).body, "null");
    ASSERT_EQ(dialogs->asked.filters.size(), 1u);
    EXPECT_EQ(dialogs->asked.filters[0].name, "Video");
    EXPECT_EQ(dialogs->asked.filters[0].patterns,
              (std::vector<std::string>{"*.mp4", "*.mov", "*.m4v", "*.mkv", "*.webm", "*.avi", "*.mpg", "*.mpeg",
                                        "*.wmv", "*.flv"}));
    // The byte FF cannot occur in UTF-8, so this path could not be put in a JSON string as it is.
    // The escape ends at the dot, which is not a hex digit.
    dialogs->answer = fs::path("/home/me/talk\xFF.mp4");
    // A name that is not UTF-8 comes as its file:// address, every byte kept; a UTF-8 one as its path.
    EXPECT_EQ(call("pick_video_file", json::object()).body, "\"file:///home/me/talk%FF.mp4\"");
    dialogs->answer = fs::path("/home/me/caf\u00e9 talk.mp4");
    EXPECT_EQ(call("pick_video_file", json::object()).body, "\"/home/me/caf\u00e9 talk.mp4\"");
    // Dialogs are installed for the whole process, like the clipboard, and are taken out so that
    // later tests do not meet this one's answers.
    clipwren::commands::dialogs::install(nullptr);
}
