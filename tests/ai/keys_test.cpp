#include "ai/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "support/run_again.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren::ai::keys;
using clipwren::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A credential store that works, has no entry, or fails, on demand.
class FakeOs : public OsKeyStore {
public:
    enum class Mode { working, failing, absent };
    Mode mode = Mode::working;
    std::map<std::string, std::string> entries;
    int gets = 0;

    KeyResult<std::optional<std::string>> get(std::string_view id) override {
        ++gets;
        if (mode == Mode::absent) return clipwren::err(std::string(kNoStore) + "no session bus");
        if (mode == Mode::failing) return clipwren::err(std::string("could not read the API key: bus is down"));
        auto it = entries.find(std::string(id));
        if (it == entries.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    KeyResult<void> set(std::string_view id, std::string_view secret) override {
        if (mode == Mode::absent) return clipwren::err(std::string(kNoStore) + "no session bus");
        if (mode == Mode::failing) return clipwren::err(std::string("could not save the API key: bus is down"));
        entries[std::string(id)] = std::string(secret);
        return clipwren::ok_v;
    }
    KeyResult<void> remove(std::string_view id) override {
        if (mode == Mode::absent) return clipwren::err(std::string(kNoStore) + "no session bus");
        if (mode == Mode::failing) return clipwren::err(std::string("could not remove the API key: bus is down"));
        entries.erase(std::string(id));
        return clipwren::ok_v;
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

struct Chain {
    explicit Chain(const TempDir& dir)
        : os(std::make_shared<FakeOs>()),
          file(std::make_shared<FileKeys>(dir / "data" / "secrets.json", dir / "config" / "secrets.key")),
          store(std::make_shared<CachedKeys>(std::make_shared<FallbackKeys>(os, file))) {}
    std::shared_ptr<FakeOs> os;
    std::shared_ptr<FileKeys> file;
    std::shared_ptr<CachedKeys> store;
};

}  // namespace

TEST(KeyMask, ByCharacters) {
    EXPECT_EQ(mask(""), "••••");
    EXPECT_EQ(mask("12345678"), "••••");
    EXPECT_EQ(mask("123456789"), "••••6789");
    EXPECT_EQ(mask("sk-abcdéfgh€"), "••••fgh€");
    EXPECT_EQ(mask("ééééééééé"), "••••éééé");
}

TEST(FileKeys, SealedAtRestWithAnOwnerOnlyKeyFile) {
    TempDir dir;
    FileKeys keys(dir / "secrets.json", dir / "cfg" / "secrets.key");
    ASSERT_TRUE(keys.set("openai", "sk-very-secret-value").ok());
    ASSERT_TRUE(keys.set("wp-1", "app pass").ok());
    EXPECT_EQ(keys.get("openai").value(), "sk-very-secret-value");
    EXPECT_EQ(keys.read().size(), 2u);

    const std::string raw = slurp(dir / "secrets.json");
    EXPECT_EQ(raw.find("sk-very-secret-value"), std::string::npos);
    EXPECT_EQ(raw.find("openai"), std::string::npos);
    EXPECT_EQ(mode_of(dir / "secrets.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "cfg" / "secrets.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "cfg"), 0700u);
    EXPECT_FALSE(fs::exists(dir / "secrets.json.tmp"));

    // Another key cannot open it, and a tampered file reads as empty.
    FileKeys other(dir / "secrets.json", dir / "other.key");
    ASSERT_TRUE(FileKeys(dir / "x.json", dir / "other.key").write({}).ok());
    EXPECT_TRUE(other.read().empty());
    std::string tampered = raw;
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    std::ofstream(dir / "secrets.json", std::ios::trunc) << tampered;
    EXPECT_TRUE(keys.read().empty());
}

// A file whose key file is gone or different, or that is damaged, cannot be
// read: reading says so, and a change moves it aside byte for byte (never
// deleted) and starts again, so that a new key can be saved.
TEST(FileKeys, AnUnreadableFileIsKeptAsideAndANewKeyCanBeSaved) {
    for (const char* key_file : {"missing.key", "secrets.key.other", "damaged"}) {
        SCOPED_TRACE(key_file);
        TempDir dir;
        ASSERT_TRUE(FileKeys(dir / "secrets.json", dir / "secrets.key").set("openai", "sk-kept-123456").ok());
        if (std::string(key_file) == "secrets.key.other") {
            ASSERT_TRUE(FileKeys(dir / "y.json", dir / key_file).write({}).ok());
        }
        if (std::string(key_file) == "damaged") std::ofstream(dir / "secrets.json", std::ios::trunc) << "{\"openai\": ";
        const std::string before = slurp(dir / "secrets.json");
        FileKeys keys(dir / "secrets.json", dir / (std::string(key_file) == "damaged" ? "secrets.key" : key_file));
        auto read = keys.get("openai");
        ASSERT_FALSE(read.ok());
        EXPECT_TRUE(read.error().starts_with("The saved keys in " + (dir / "secrets.json").string() + " cannot be read"))
            << read.error();
        ASSERT_TRUE(keys.set("openai", "sk-new-654321").ok());
        EXPECT_EQ(keys.get("openai").value(), "sk-new-654321");
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().starts_with("secrets.json.unreadable-")) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(slurp(aside[0]), before);
    }
}

TEST(FileKeys, PlainFileIsReadAndSealedAtTheNextWrite) {
    TempDir dir;
    std::ofstream(dir / "secrets.json") << "{\"openai\": \"sk-plain-1234\", \"wp-9\": \"pw\"}\r\n";
    FileKeys keys(dir / "secrets.json", dir / "secrets.key");
    EXPECT_EQ(keys.get("openai").value(), "sk-plain-1234");
    ASSERT_TRUE(keys.remove("wp-9").ok());
    EXPECT_EQ(slurp(dir / "secrets.json").find("sk-plain-1234"), std::string::npos);
    EXPECT_EQ(keys.read(), (FileKeys::Map{{"openai", "sk-plain-1234"}}));
}

TEST(FileKeys, UnreadableContentReadsEmpty) {
    TempDir dir;
    for (const char* text : {"not json", "[1,2]", "{\"a\": 1}", "{\"a\": \"b\"} x", ""}) {
        std::ofstream(dir / "secrets.json", std::ios::trunc) << text;
        FileKeys keys(dir / "secrets.json", dir / "secrets.key");
        EXPECT_TRUE(keys.read().empty()) << text;
    }
    FileKeys keys(dir / "secrets.json", dir / "secrets.key");
    ASSERT_TRUE(keys.set("a", "b").ok());
    EXPECT_EQ(keys.read(), (FileKeys::Map{{"a", "b"}}));
}

TEST(FileKeys, WriteFailureNamesTheCause) {
    TempDir dir;
    std::ofstream(dir / "blocker") << "a file where a folder should be";
    FileKeys keys(dir / "blocker" / "secrets.json", dir / "secrets.key");
    auto r = keys.set("a", "b");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("could not save the API key: ", 0), 0u) << r.error();
}

TEST(KeyChain, WorkingCredentialStoreKeepsTheFileEmpty) {
    TempDir dir;
    Chain c(dir);
    ASSERT_TRUE(c.store->set("openai", "sk-1").ok());
    EXPECT_EQ(c.store->get("openai").value(), "sk-1");
    EXPECT_EQ(c.os->gets, 0);  // served from the cache
    EXPECT_EQ(c.store->cheap_has("openai"), Presence::unknown);

    // After a restart the credential store answers.
    auto restarted = std::make_shared<CachedKeys>(std::make_shared<FallbackKeys>(c.os, c.file));
    EXPECT_EQ(restarted->get("openai").value(), "sk-1");
    EXPECT_EQ(c.os->gets, 1);
    EXPECT_TRUE(c.file->read().empty());
}

TEST(KeyChain, FailingCredentialStoreFallsBackToTheFile) {
    TempDir dir;
    Chain c(dir);
    c.os->mode = FakeOs::Mode::failing;
    ASSERT_TRUE(c.store->set("anthropic", "sk-ant").ok());
    EXPECT_EQ(mode_of(dir / "data" / "secrets.json"), 0600u);
    auto fresh = std::make_shared<CachedKeys>(std::make_shared<FallbackKeys>(c.os, c.file));
    EXPECT_EQ(fresh->get("anthropic").value(), "sk-ant");

    // A store error with nothing in the file is reported, not taken as no key.
    auto missing = fresh->get("gemini");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "could not read the API key: bus is down");

    // Credential store without an entry: the file is still asked.
    c.os->mode = FakeOs::Mode::working;
    EXPECT_EQ(std::make_shared<CachedKeys>(std::make_shared<FallbackKeys>(c.os, c.file))->get("anthropic").value(),
              "sk-ant");

    // A later successful set removes the file copy.
    ASSERT_TRUE(c.store->set("anthropic", "sk-ant-2").ok());
    EXPECT_TRUE(c.file->read().empty());
}

TEST(KeyChain, AbsenceIsNotCached) {
    TempDir dir;
    Chain c(dir);
    EXPECT_FALSE(c.store->get("none").value());
    EXPECT_FALSE(c.store->get("none").value());
    EXPECT_EQ(c.os->gets, 2);
}

TEST(KeyChain, Delete) {
    TempDir dir;
    Chain c(dir);
    ASSERT_TRUE(c.store->remove("nowhere").ok());
    EXPECT_TRUE(fs::exists(dir / "data" / "secrets.json"));
    EXPECT_TRUE(c.file->read().empty());

    c.os->mode = FakeOs::Mode::failing;
    ASSERT_TRUE(c.store->set("x", "secret-x").ok());  // lands in the file
    auto r = c.store->remove("x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "could not remove the API key: bus is down");
    EXPECT_TRUE(c.file->read().empty());
    EXPECT_FALSE(c.store->get("x").ok());  // asked again, not served from memory

    c.os->mode = FakeOs::Mode::working;
    ASSERT_TRUE(c.store->remove("x").ok());
    EXPECT_FALSE(c.store->get("x").value());
}

// No credential store on this desktop: the file alone holds the secrets, a
// secret that is not there is simply not there, and removing removes.
TEST(KeyChain, WithoutACredentialStoreTheFileIsTheStore) {
    TempDir dir;
    Chain c(dir);
    c.os->mode = FakeOs::Mode::absent;
    EXPECT_EQ(c.store->get("wp-none").value(), std::nullopt);
    ASSERT_TRUE(c.store->set("wp-a", "pw-a").ok());
    EXPECT_EQ(c.store->get("wp-a").value(), "pw-a");
    ASSERT_TRUE(c.store->remove("wp-a").ok());
    EXPECT_EQ(c.store->get("wp-a").value(), std::nullopt);
    EXPECT_TRUE(c.store->remove("wp-a").ok());
    EXPECT_TRUE(c.file->read().empty());
}

// The real desktop credential store, in a private D-Bus session with its own
// unlocked keyring.
TEST(SecretService, RoundTrip) {
    if (std::getenv("CLIPWREN_IN_KEYRING_SESSION") != nullptr) {
        OsKeyStore os;
        auto opened = entry("probe");
        ASSERT_TRUE(opened.ok()) << "the private keyring did not open: " << opened.error();
        ASSERT_TRUE(os.set("clipwren-test", "s3cret-value").ok());
        EXPECT_EQ(os.get("clipwren-test").value(), "s3cret-value");
        ASSERT_TRUE(os.set("clipwren-test", "second").ok());
        EXPECT_EQ(os.get("clipwren-test").value(), "second");
        ASSERT_TRUE(os.remove("clipwren-test").ok());
        EXPECT_FALSE(os.get("clipwren-test").value());
        EXPECT_TRUE(os.remove("clipwren-test").ok());
        return;
    }
    if (std::system("command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1") !=
        0) {
        GTEST_FAIL() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/install-deps installs them)";
    }
    TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::string cmd = "cd " + home.path().string() + " && HOME=" + home.path().string() +
                      " XDG_DATA_HOME=" + (home / "data").string() + " XDG_RUNTIME_DIR=" + (home / "run").string() +
                      " CLIPWREN_IN_KEYRING_SESSION=1 " + clipwren::testing::run_again_words() +
                      "timeout 60 dbus-run-session -- sh -c "
                      "'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                      "exec \"$0\" --gtest_filter=SecretService.RoundTrip' " +
                      fs::read_symlink("/proc/self/exe").string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}
