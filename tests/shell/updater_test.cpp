// The update check and install against a loopback update server of our own
// that serves a manifest and a file signed with a minisign key of the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "shell/minisign.hpp"
#include "shell/updater.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {
namespace {

namespace updater = shell::updater;
using nlohmann::json;

// Reads the file as raw bytes. A file that is not there reads as an empty string, so comparing
// with the expected content also catches a missing file.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a server with two routes, one for the manifest and one for the program file, and
// a temporary folder holding an installed program. A test sets what the server will say, runs the
// updater against it, then looks at the folder.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Whatever follows /api/updates/ is captured into asked, which shows how the updater
        // filled in the placeholders of its endpoint.
        server.server().Get(R"(/api/updates/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            asked = req.matches[1].str();
            res.status = manifest_status;
            if (manifest_status == 200) res.set_content(manifest, "application/json");
        });
        server.server().Get("/download/clipwren", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(mu);
            res.status = file_status;
            if (file_status == 200) res.set_content(file, "application/octet-stream");
        });
        // The routes are in place before the server listens. make() and offer() build their
        // addresses from the running server, so they are called after this.
        server.start();
        target = dir / "clipwren";
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the mode is set. An install is later expected to keep that mode.
        std::ofstream(target) << "the old program";
        ::chmod(target.c_str(), 0755);
    }

    updater::Updater make(std::string key) {
        updater::Settings s;
        // The path of the endpoint begins with a slash too. The two must be joined into one, or
        // the manifest route would not match.
        s.server = server.base() + "/";
        s.public_key = std::move(key);
        s.current_version = "0.9.13";
        s.arch = "x86_64";
        s.install_path = target;
        s.timeout = std::chrono::milliseconds(20'000);
        return updater::Updater(s);
    }

    // Offers `version`; the file served is `served`, signed as `signed_bytes` says.
    void offer(const std::string& version, const std::string& served, const std::string& signature) {
        // The handlers run on the server's threads and take the same lock, so a request meets
        // either the old offer or the new one.
        std::lock_guard lk(mu);
        manifest = json{{"version", version}, {"notes", "Faster exports.\nFewer crashes."}, {"pub_date", "2026-12-01T10:00:00Z"},
                        {"url", server.url("/download/clipwren")}, {"signature", signature}}
                       .dump();
        file = served;
    }

    // Checks, then installs what the check found; the install's result.
    Result<void, std::string> check_and_install(updater::Updater& u, std::vector<updater::DownloadEvent>* events = nullptr) {
        auto found = u.check();
        // ASSERT returns without a value, which a function with a result cannot do. The failure is
        // noted here, and the next line returns an error of its own.
        EXPECT_TRUE(found.ok()) << found.error();
        if (!found.ok() || !found.value()) return err(std::string("nothing found"));
        return u.download_and_install(*found.value(), [&](const updater::DownloadEvent& e) {
            // A caller that passes no list still gets the install; its progress events are
            // dropped.
            if (events) events->push_back(e);
        });
    }

    // A refused or failed install must leave the old program in place and also clear away the new
    // file it would have put beside it.
    void expect_unchanged() {
        EXPECT_EQ(read(target), "the old program");
        EXPECT_FALSE(std::filesystem::exists(dir / "clipwren.update"));
    }

    LoopbackServer server;
    TempDir dir;
    std::filesystem::path target;
    Signer signer;
    std::mutex mu;
    int manifest_status = 200;
    int file_status = 200;
    std::string manifest, file, asked;
};

TEST_F(UpdaterTest, FindsANewerVersionAndPutsTheSignedFileInPlace) {
    const std::string program(300'000, 'x');
    offer("0.10.0", program, signer.sign(program));
    auto u = make(signer.public_key());
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << found.error();
    // There are two levels here: ok says that the check worked, and the value inside says whether
    // something newer was found.
    ASSERT_TRUE(found.value().has_value());
    EXPECT_EQ(asked, "linux/x86_64/0.9.13");
    EXPECT_EQ(found.value()->version, "0.10.0");
    EXPECT_EQ(found.value()->notes, "Faster exports.\nFewer crashes.");
    EXPECT_EQ(found.value()->date, "2026-12-01T10:00:00Z");

    std::vector<updater::DownloadEvent> events;
    auto done = u.download_and_install(*found.value(), [&](const updater::DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read(target), program);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask leaves just the permission bits. The new file has to be executable like the one it
    // replaced.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(dir / "clipwren.update"));
    // One started event, at least one piece and one finished event make three. The number of
    // pieces depends on how the data arrives, so only the least is fixed.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, updater::DownloadEvent::Kind::started);
    EXPECT_EQ(events.front().content_length, program.size());
    EXPECT_EQ(events.back().kind, updater::DownloadEvent::Kind::finished);
    std::uint64_t received = 0;
    // The first and last events are summed too. The total must come to 300,000 exactly, so they
    // may not count any byte a second time.
    for (const auto& e : events) received += e.chunk_length;
    EXPECT_EQ(received, program.size());
}

TEST_F(UpdaterTest, ASignatureOfTheWholeFileServesToo) {
    // The false asks the signer for its other form. Minisign can sign a hash of the file or the
    // file itself, and an update may come with either.
    offer("1.0.0", "new program", signer.sign("new program", false));
    auto u = make(signer.public_key());
    auto done = check_and_install(u);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read(target), "new program");
}

TEST_F(UpdaterTest, NothingNewerIsNoUpdate) {
    auto u = make(signer.public_key());
    // The build is 0.9.13. The second version is older because 2 is less than 13 as a number,
    // though it sorts later as text. The third is equal once the v is dropped and the extra zero
    // is ignored.
    for (const char* version : {"0.9.13", "0.9.2", "v0.9.13.0"}) {
        offer(version, "x", signer.sign("x"));
        auto found = u.check();
        ASSERT_TRUE(found.ok()) << found.error();
        EXPECT_FALSE(found.value().has_value()) << version;
    }
    // An answer of 204 has no manifest at all and still counts as a successful check.
    manifest_status = 204;
    auto found = u.check();
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_FALSE(found.value().has_value());
    expect_unchanged();
}

TEST_F(UpdaterTest, RefusesAFileItsSignatureDoesNotMatchAndChangesNothing) {
    struct Case {
        const char* name;
        std::string signature;
        const char* reason;
    };
    std::string good = signer.sign("the real program");
    // The trusted comment is covered by the second signature.
    std::string comment_changed = good;
    // Both texts are 13 characters long, so the layout of the signature stays as it was and only
    // the words of the comment differ.
    comment_changed.replace(comment_changed.find("file:clipwren"), 13, "file:evil!!!!");
    const std::vector<Case> cases{
        {"another file's signature", signer.sign("another program"), "does not match the downloaded file"},
        {"a changed trusted comment", comment_changed, "trusted comment does not match"},
    };
    auto u = make(signer.public_key());
    for (const auto& c : cases) {
        offer("2.0.0", "the real program", c.signature);
        // Follows offer(), which would otherwise put the real program back. This signature then
        // fits neither the file served nor the one first offered.
        if (std::string(c.name) == "another file's signature") file = "a tampered program";
        auto done = check_and_install(u);
        ASSERT_FALSE(done.ok()) << c.name;
        // The reason is looked for inside the message, and the next two checks fix the sentence
        // around it that tells the user nothing was changed.
        EXPECT_NE(done.error().find(c.reason), std::string::npos) << c.name << ": " << done.error();
        EXPECT_TRUE(done.error().starts_with("The update was not installed: ")) << done.error();
        EXPECT_TRUE(done.error().ends_with("Nothing was changed.")) << done.error();
        expect_unchanged();
    }
}

TEST_F(UpdaterTest, DoesNotOfferWhatAnotherKeySignedOrNoSignatureCovers) {
    Signer stranger;
    const std::vector<std::pair<std::string, std::string>> cases{
        {stranger.sign("x"), "Clipwren 3.0.0 is not offered: the update is signed with another key."},
        {"not a signature", "Clipwren 3.0.0 is not offered: the update's signature cannot be read."},
    };
    auto u = make(signer.public_key());
    // Both signatures are turned down by check() itself, so the user is not offered an update that
    // could not be installed.
    for (const auto& [signature, message] : cases) {
        offer("3.0.0", "x", signature);
        auto found = u.check();
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error(), message);
    }
    // A build whose key is unreadable installs nothing.
    offer("3.0.0", "x", signer.sign("x"));
    // The manifest and its signature are good here, so the empty key is the one thing left to
    // refuse.
    auto keyless = make("");
    auto found = keyless.check();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "Clipwren 3.0.0 is not offered: the update key of this build is not a minisign public key.");
    expect_unchanged();
}

// The signature text comes from the update server: every mangled form of it
// is refused with a reason (and, in the sanitizer build, without a report).
TEST(UpdateSignature, MangledTextsAreRefused) {
    Signer signer;
    const std::string good = signer.sign("file");
    // Shows that the untouched signature passes. Without this, a verifier that refused everything
    // would pass the rest of the test.
    ASSERT_TRUE(shell::minisign::verify(signer.public_key(), good, "file").ok());
    std::vector<std::string> lines;
    // Relies on the text ending in a newline: after the last line, at equals the size and the loop
    // stops.
    for (std::size_t at = 0; at < good.size();) {
        auto nl = good.find('\n', at);
        lines.push_back(good.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    auto joined = [](std::vector<std::string> ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    };
    std::vector<std::string> mangled{"", "\n", "\n\n\n\n", "\r\n\r\n\r\n\r\n", "untrusted comment:\n\ntrusted comment: \n\n"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto ls = lines;
        ls[i] = "";
        mangled.push_back(joined(ls));  // one empty line
        ls = lines;
        // Ten characters are too few even for the fixed words that open the comment lines, so each
        // of the four lines is damaged by the cut.
        ls[i] = ls[i].substr(0, 10);
        mangled.push_back(joined(ls));  // one line cut short
        ls = lines;
        ls.erase(ls.begin() + static_cast<long>(i));
        mangled.push_back(joined(ls));  // one line missing
    }
    // Each bad text once replaces a base64 line and once is added to its end, which gives 28 forms
    // from 7 texts and 2 lines.
    for (std::size_t i : {1u, 3u}) {
        // The last entry is a string holding one zero byte. Written as a plain literal, it would
        // come out empty.
        for (const std::string& bad : std::vector<std::string>{"====", "*", "A", "AB=C", "QQ", "\xff\xfe", std::string(1, '\0')}) {
            auto ls = lines;
            ls[i] = bad;
            mangled.push_back(joined(ls));
            ls = lines;
            ls[i] += bad;
            mangled.push_back(joined(ls));
        }
    }
    mangled.push_back(good.substr(0, good.size() / 2));
    for (const auto& text : mangled) {
        auto checked = shell::minisign::verify(signer.public_key(), text, "file");
        EXPECT_FALSE(checked.ok()) << text;
        if (!checked.ok()) {
            EXPECT_FALSE(checked.error().empty());
        }
        // check_key is not given the file, so a mangled signature has to be refused from its text
        // alone, before anything is downloaded.
        EXPECT_FALSE(shell::minisign::check_key(signer.public_key(), text).ok()) << text;
    }
    // The key text is mangled the same ways.
    for (const std::string key : {"", "\n", "untrusted comment: k\n\n", "untrusted comment: k\n====\n", "\nx\n"}) {
        EXPECT_FALSE(shell::minisign::verify(key, good, "file").ok()) << key;
    }
}

TEST_F(UpdaterTest, SaysWhatWentWrongWithTheServer) {
    auto u = make(signer.public_key());
    manifest_status = 500;
    EXPECT_EQ(u.check().error(), "The update server answered 500 Internal Server Error.");
    manifest_status = 200;
    manifest = "<html>";
    EXPECT_EQ(u.check().error(), "The update server sent an answer that is not readable.");
    // All three fields are present, but a file address is treated as if the address were missing.
    manifest = R"({"version":"4.0.0","url":"file:///etc/passwd","signature":"s"})";
    EXPECT_EQ(u.check().error(), "The update server's answer lacks the version, address or signature of the update.");
    offer("four", "x", signer.sign("x"));
    EXPECT_EQ(u.check().error(), "The update server offered an unreadable version: four");

    offer("4.0.0", "x", signer.sign("x"));
    // The manifest is still served with 200, so the check succeeds and the failure comes from the
    // download alone.
    file_status = 404;
    auto done = check_and_install(u);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "The update could not be downloaded: the server answered 404 Not Found.");
    expect_unchanged();

    // From here nothing listens at the address, so the error comes from the connection and not
    // from an answer.
    server.stop();
    auto gone = u.check();
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().starts_with("Could not connect to the update server")) << gone.error();
}

TEST(UpdaterVersions, ComparesDottedNumbers) {
    struct Case {
        const char* candidate;
        const char* current;
        // No value means that the candidate cannot be read as a version, which differs from false,
        // a readable one that is not newer.
        std::optional<bool> newer;
    };
    // Parts compare as numbers, so 10 is above 9, and missing parts count as zero, so 1.0 equals
    // 1.0.0. A suffix, an empty text or an empty part makes the version unreadable.
    const Case cases[] = {
        {"1.10.0", "1.9.2", true}, {"1.9.2", "1.10.0", false}, {"1.0", "1.0.0", false}, {"1.0.1", "1.0", true},
        {"v2.0.0", "1.0.0", true}, {"1.0.0-beta", "0.9.0", std::nullopt}, {"", "1.0.0", std::nullopt},
        {"1..2", "1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::is_newer(c.candidate, c.current), c.newer) << c.candidate;
}

}  // namespace
}  // namespace clipwren::testing
