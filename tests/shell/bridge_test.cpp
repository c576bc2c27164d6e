/*
 * Checks what passes between the page and the host: which addresses count as the app's own, where
 * navigation sends the rest, and how replies, events and dropped files reach the page as data.
 * Most tests call the C++ functions directly. Two write the generated page script and a harness to
 * a temp folder, run them in node, and judge the single JSON line the harness prints. Those two
 * need node and a shell, and fail without node.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "shell/bridge.hpp"
#include "shell/drops.hpp"
#include "shell/navigation.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren::shell;

TEST(Bridge, OnlyOwnPagesMayCallCommands) {
    const std::pair<const char*, bool> cases[] = {
        {"clipwren://app/index.html", true},
        {"clipwren://app/", true},
        {"clipwren://app", true},
        {"clipwren://app/history?id=1", true},
        {"clipwren://application/index.html", false},
        {"clipwren://app.evil.example/index.html", false},
        {"clipwren-asset://localhost/tmp/x.html", false},
        {"https://app/index.html", false},
        {"http://127.0.0.1:8080/", false},
        {"file:///tmp/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (auto [uri, own] : cases) EXPECT_EQ(bridge::is_own_page(uri), own) << uri;
}

TEST(Navigation, OnlyOwnPagesAreShownAndWebLinksGoToTheBrowser) {
    using navigation::Decision;
    const std::pair<const char*, Decision> cases[] = {
        {"clipwren://app/index.html", Decision::show},
        {"clipwren://app/history?id=1#top", Decision::show},
        {"https://example.com/article?a=1", Decision::open_in_browser},
        {"http://127.0.0.1:8080/", Decision::open_in_browser},
        {"HTTPS://Example.com/", Decision::open_in_browser},
        {"https://", Decision::refuse},
        {"clipwren://application/index.html", Decision::refuse},
        {"clipwren-asset://localhost/data/projects/a/f.png", Decision::refuse},
        // A file dropped on the window would replace the page with it.
        {"file:///home/me/video.mp4", Decision::refuse},
        {"about:blank", Decision::refuse},
        {"data:text/html,<p>x</p>", Decision::refuse},
        {"javascript:alert(1)", Decision::refuse},
        {"mailto:me@example.com", Decision::refuse},
        {"ftp://example.com/a", Decision::refuse},
        {"not an address", Decision::refuse},
        {"", Decision::refuse},
    };
    for (auto [uri, want] : cases) EXPECT_EQ(navigation::decide(uri), want) << uri;
}

TEST(Bridge, RepliesThatAreNotTextStillGoOutAsErrors) {
    using clipwren::commands::Reply;
    // Valid UTF-8, even beyond ASCII, must pass through unchanged.
    const Reply fine = Reply::success(nlohmann::json{{"a", "é"}});
    EXPECT_EQ(bridge::sendable(fine).body, fine.body);

    // The body is a lone 0xFF byte between quotes, which is not valid UTF-8. A result cannot be
    // repaired without changing its data, so the success becomes an "internal" error.
    const Reply broken_ok{Reply::Kind::ok, "\"\xff\""};
    const Reply sent = bridge::sendable(broken_ok);
    EXPECT_EQ(sent.kind, Reply::Kind::app_error);
    EXPECT_EQ(nlohmann::json::parse(sent.body)["kind"], "internal");

    // The literal is split after \xff because a hex escape takes every hex digit that follows and
    // would swallow the "b". `sizeof raw - 1` drops only the final terminator and keeps the NUL in
    // the middle. That NUL and the bad byte each come out as one U+FFFD, and the reply stays a
    // refusal.
    const char raw[] = "command a\xff" "b\0c not found";
    const Reply refusal = bridge::sendable(Reply::refusal(std::string(raw, sizeof raw - 1)));
    EXPECT_EQ(refusal.kind, Reply::Kind::refused);
    EXPECT_EQ(refusal.body, "command a\uFFFDb\uFFFDc not found");

    // An error whose message holds raw bytes is still an error object the page can read.
    const Reply failure = Reply::failure(clipwren::AppError::internal("cannot read /v/\xff.mp4"));
    EXPECT_EQ(nlohmann::json::parse(bridge::sendable(failure).body)["message"], "cannot read /v/\uFFFD.mp4");
}

TEST(Bridge, EventScriptCarriesTheNameAndPayloadAsTextOnly) {
    std::string payload = R"({"job_id":"1","heading":"a\"); alert(1); (\"</script>\u2028"})";
    std::string script = bridge::emit_script("article-section-written", payload);
    // The `&&` makes the call depend on the own-document condition, so the script emits nothing
    // where that condition is false.
    const std::string head = std::string(bridge::kOwnDocument) + " && window.__clipwren.__emit(";
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    ASSERT_EQ(script.rfind(head, 0), 0u);
    ASSERT_EQ(script.substr(script.size() - 2), ");");
    // The arguments form a JSON array of two strings: nothing of the payload is code.
    auto args = nlohmann::json::parse("[" + script.substr(head.size(), script.size() - head.size() - 2) + "]");
    // With the head and the closing ");" cut away, only the arguments are left. That they parse as
    // JSON strings shows no part of the payload stands outside a literal.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "article-section-written");
    EXPECT_EQ(args[1], payload);
}

namespace {

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers must judge by the output. The command goes
// through the shell, which splits unquoted paths at spaces.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Drives the page script in node with a message port that answers like the web view does:
// a result is JSON text, a failure rejects with an Error whose message is the reply text.
constexpr const char* kHarness = R"JS(
const fs = require('fs');
const sent = [];
const answers = {
  get_job: (m) => Promise.resolve(JSON.stringify({ id: JSON.parse(m.args).id })),
  missing: () => Promise.reject(new Error('{"kind":"not_found","message":"job 9"}')),
  bad_args: () => Promise.reject(new Error('invalid args `id` for command `get_job`: invalid type: integer, expected a string')),
  app_info: () => Promise.resolve('{"name":"Clipwren"}'),
};
globalThis.window = globalThis;
window.webkit = { messageHandlers: { clipwren: { postMessage: (m) => { sent.push(m); return (answers[m.name] || (() => Promise.resolve('null')))(m); } } } };
eval(fs.readFileSync(process.argv[2], 'utf8'));
const b = window.__clipwren;
const out = {};
(async () => {
  out.result = await b.invoke('get_job', { id: '7' });
  out.appError = await b.invoke('missing', {}).catch((e) => e);
  out.refusal = await b.invoke('bad_args', { id: 5 }).catch((e) => e);
  await b.invoke('app_info');
  out.sent = sent;
  const got = [];
  const off = b.listen('job-progress', (p) => got.push(p));
  b.__emit('job-progress', '{"job_id":"1","progress":0.5}');
  b.__emit('job-status-changed', '{"job_id":"1"}');
  off();
  b.__emit('job-progress', '{"job_id":"1","progress":0.75}');
  out.events = got;
  out.asset = b.assetUrl('/data/projects/job 1/frames/f#1.jpg');
  try { window.__clipwren = null; } catch (e) {}
  out.kept = window.__clipwren === b;
  console.log(JSON.stringify(out));
})();
)JS";

}  // namespace

TEST(Bridge, PageScriptContract) {
    // `command -v` prints the program's path, or nothing when it is missing, so empty output means
    // there is no node.
    if (run_command("command -v node").empty()) GTEST_FAIL() << "node is not installed (scripts/install-deps says how to get it)";
    clipwren::testing::TempDir dir;
    // Each temporary stream closes at its semicolon, so both files are complete before node opens
    // them.
    std::ofstream(dir / "bridge.js") << bridge::page_script("t0ken");
    std::ofstream(dir / "harness.js") << kHarness;
    // The harness reads the page script from process.argv[2], the first argument after its own
    // path.
    std::string out = run_command("node " + (dir / "harness.js").string() + " " + (dir / "bridge.js").string());
    // With exceptions turned off, bad output gives a discarded value, and the next line can show
    // the raw text.
    auto r = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << out;

    EXPECT_EQ(r["result"], nlohmann::json::parse(R"({"id":"7"})"));
    // A rejection whose message is a JSON object reaches the caller as that object, while a
    // message that is not JSON, as in the next check, stays a plain string.
    EXPECT_EQ(r["appError"], nlohmann::json::parse(R"({"kind":"not_found","message":"job 9"})"));
    EXPECT_EQ(r["refusal"], "invalid args `id` for command `get_job`: invalid type: integer, expected a string");
    // The arguments travel as JSON text inside the message, next to the token that was given to
    // page_script.
    EXPECT_EQ(r["sent"][0], nlohmann::json::parse(R"({"name":"get_job","args":"{\"id\":\"7\"}","token":"t0ken"})"));
    // Index 3 is the fourth call, app_info, which the harness makes without arguments; the script
    // still sends an empty object.
    EXPECT_EQ(r["sent"][3]["args"], "{}");
    // Three events were emitted, but one had another name and the 0.75 one came after `off()`, so
    // only the first is heard.
    EXPECT_EQ(r["events"], nlohmann::json::parse(R"([{"job_id":"1","progress":0.5}])"));
    // Each path segment is encoded on its own: the slashes stay, while the space and "#" become
    // "%20" and "%23".
    EXPECT_EQ(r["asset"], "clipwren-asset://localhost/data/projects/job%201/frames/f%231.jpg");
    // The harness tried to set window.__clipwren to null; the same object must still be there.
    EXPECT_EQ(r["kept"], true);
}

TEST(Drops, OnlyLocalFilesBecomePaths) {
    // Entries that are not file addresses are left out and the rest keep their order. Escapes are
    // decoded as bytes, so "%C3%A9" becomes the two-byte "é", and the case of the name is kept.
    EXPECT_EQ(drops::local_paths({"file:///home/me/My%20Video.MKV", "https://example.com/a.mp4", "not a uri",
                                  "file:///tmp/b%C3%A9.mp4"}),
              (std::vector<std::string>{"/home/me/My Video.MKV", "/tmp/bé.mp4"}));
    EXPECT_TRUE(drops::local_paths({}).empty());
}

// The drop scripts run against the real page script: a hostile file name
// arrives as data, and a listener that stopped hears nothing more.
TEST(Drops, DropEventsReachThePageListenersAsData) {
    if (run_command("command -v node").empty()) GTEST_FAIL() << "node is not installed (scripts/install-deps says how to get it)";
    clipwren::testing::TempDir dir;
    std::ofstream(dir / "bridge.js") << bridge::page_script("t0ken");
    // Unlike the raw payload in the event test, this ordinary literal holds the real U+2028
    // character.
    const std::string hostile = "/tmp/a\"); globalThis.hacked = 1; (\"</script>\u2028.mp4";
    // The scripts run from top to bottom. The stop call stands before "leave", so the listener
    // must receive exactly two of the three events.
    std::ofstream(dir / "drops.js") << drops::drop_script("over") << "\n"
                                    << drops::drop_script("drop", {"/v/one.pdf", hostile}) << "\n"
                                    << "globalThis.stop();\n"
                                    << drops::drop_script("leave") << "\n";
    std::ofstream(dir / "harness.js") << R"JS(
const fs = require('fs');
globalThis.window = globalThis;
window.location = { protocol: 'clipwren:', host: 'app' };
window.webkit = { messageHandlers: { clipwren: { postMessage: () => Promise.resolve('null') } } };
eval(fs.readFileSync(process.argv[2], 'utf8'));
const got = [];
globalThis.stop = window.__clipwren.onDragDrop((e) => got.push(e));
eval(fs.readFileSync(process.argv[3], 'utf8'));
console.log(JSON.stringify({ got, hacked: globalThis.hacked === 1 }));
)JS";
    std::string out = run_command("node " + (dir / "harness.js").string() + " " + (dir / "bridge.js").string() + " " +
                                  (dir / "drops.js").string());
    auto r = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << out;
    // The flag would be set only if the file name had broken out of its string and run as code.
    EXPECT_EQ(r["hacked"], false);
    ASSERT_EQ(r["got"].size(), 2u) << out;
    // The whole object is compared, so an "over" event must not carry a list of paths.
    EXPECT_EQ(r["got"][0], nlohmann::json::parse(R"({"type":"over"})"));
    EXPECT_EQ(r["got"][1]["type"], "drop");
    EXPECT_EQ(r["got"][1]["paths"], (nlohmann::json{"/v/one.pdf", hostile}));
}
