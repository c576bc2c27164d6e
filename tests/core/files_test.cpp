// File writes replace a file as a whole: a writer killed mid-write, or one that
// runs out of room, leaves the old file (or the whole new one), never a part.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/files.hpp"

namespace fs = std::filesystem;
namespace files = clipwren::files;

namespace {

// A fresh folder, removed with what it holds (the shared helper's namespace
// would hide GoogleTest's from the sources compiled in one unit with this one).
class Folder {
public:
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "clipwren-files-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the writer `pid` has begun: a file of the folder other than the
// old one (named, or still without a name) is open in it and holds bytes,
// or the folder differs from the old file alone.
bool write_begun(const fs::path& folder, const fs::path& target, std::uintmax_t old_size, pid_t pid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string to = fs::read_symlink(e.path(), link_ec).string();
        if (link_ec || !to.starts_with(folder.string() + "/") || to == target.string()) continue;
        std::error_code size_ec;
        if (fs::file_size(e.path(), size_ec) > 0 && !size_ec) return true;
    }
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.path() != target) return true;
    }
    auto size = fs::file_size(target, ec);
    return ec || size != old_size;
}

}  // namespace

// A user's PDF being replaced and a job's article file being rewritten: the
// writer is killed with SIGKILL while the new bytes are going out, and no
// temporary file stays in the folder.
TEST(Files, AWriterKilledMidWriteLeavesTheOldFileOrTheNewOneWhole) {
    for (const char* name : {"article.pdf", "article.json"}) {
        SCOPED_TRACE(name);
        Folder dir;
        const fs::path target = dir / name;
        const std::string old_bytes = std::string("{\"old\": true}") + std::string(100000, ' ');
        ASSERT_TRUE(files::write_bytes(target, old_bytes).ok());
        const std::string new_bytes(128u << 20, 'n');
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto r = files::write_bytes(target, new_bytes);
            ::_exit(r.ok() ? 0 : 1);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!write_begun(dir.path(), target, old_bytes.size(), pid) && std::chrono::steady_clock::now() < until) {
        }
        ::usleep(2000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        auto now = files::read_bytes(target);
        ASSERT_TRUE(now.ok());
        EXPECT_TRUE(*now == old_bytes || *now == new_bytes) << "a torn file of " << now->size() << " bytes";
        // Nothing is left beside it for the user to find, or to remove by hand.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
        // The test is only worth its name when the kill came in the middle.
        EXPECT_TRUE(WIFSIGNALED(status)) << "the writer finished before it was killed";
    }
}

// A full disk (the file size limit of the process stands in for it): the write
// fails with the system's text, the old file stays and no temporary is left.
TEST(Files, AWriteThatRunsOutOfRoomKeepsTheOldFile) {
    Folder dir;
    const fs::path target = dir / "outline.json";
    ASSERT_TRUE(files::write_bytes(target, "[\"old\"]").ok());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1u << 20, 1u << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto r = files::write_bytes(target, std::string(4u << 20, 'x'));
        ::_exit(r.ok() ? 1 : r.error().find("File too large") != std::string::npos ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(files::read_bytes(target).value_or(""), "[\"old\"]");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"outline.json"});
}

// What a replaced file keeps: its permissions, the link it was reached by; a
// file dropped without its commit changes nothing; a folder or a missing
// folder is refused with the system's text.
TEST(Files, ReplacingKeepsModeAndLinksAndADroppedWriteChangesNothing) {
    Folder dir;
    const fs::path target = dir / "notes.md";
    ASSERT_TRUE(files::write_bytes(target, "one").ok());
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(files::write_bytes(target, "two").ok());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(files::read_bytes(target).value_or(""), "two");

    fs::create_symlink(target, dir / "link.md");
    ASSERT_TRUE(files::write_bytes(dir / "link.md", "three").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(files::read_bytes(target).value_or(""), "three");

    {
        auto partial = files::ReplacingFile::open(target);
        ASSERT_TRUE(partial.ok());
        ASSERT_TRUE(partial->write("half of a").ok());
    }
    EXPECT_EQ(files::read_bytes(target).value_or(""), "three");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.md", "notes.md"}));

    auto streamed = files::ReplacingFile::open(dir / "new.txt");
    ASSERT_TRUE(streamed.ok());
    ASSERT_TRUE(streamed->write("a").ok());
    ASSERT_TRUE(streamed->write("b").ok());
    ASSERT_TRUE(streamed->commit().ok());
    EXPECT_EQ(files::read_bytes(dir / "new.txt").value_or(""), "ab");

    auto folder = files::write_bytes(dir.path(), "x");
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();
    auto missing = files::write_bytes(dir / "none" / "x", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST(Files, AnExactModeIsSetOverTheOldOneAndANewFileNeverReplacesAnother) {
    Folder dir;
    const fs::path secret = dir / "secret";
    ASSERT_TRUE(files::write_bytes(secret, "old").ok());
    ::chmod(secret.c_str(), 0644);
    ASSERT_TRUE(files::write_bytes(secret, "new", 0600, files::Perms::exactly).ok());
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto first = files::ReplacingFile::open(dir / "key", 0600, files::Perms::exactly);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->write("first").ok());
    auto second = files::ReplacingFile::open(dir / "key", 0600, files::Perms::exactly);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second->write("second").ok());
    auto placed = first->commit_new();
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_TRUE(placed.value());
    auto refused = second->commit_new();
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_FALSE(refused.value()) << "the key made first stays";
    EXPECT_EQ(files::read_bytes(dir / "key").value_or(""), "first");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"key", "secret"}));
}

// A new file gets 0666 less the user's umask, as any program's new file
// does; a replaced file keeps its own mode whatever the umask; an exact mode
// (an owner-only secret, an executable) is set as asked.
TEST(Files, ANewFileFollowsTheUmaskAndAReplacedOneKeepsItsMode) {
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    for (const Case& c : {Case{077, 0600}, Case{022, 0644}, Case{027, 0640}, Case{0, 0666}}) {
        SCOPED_TRACE(c.umask);
        Folder dir;
        const mode_t old = ::umask(c.umask);
        const fs::path fresh = dir / "article.md";
        auto written = files::write_bytes(fresh, "new");
        auto streamed = files::ReplacingFile::open(dir / "article.pdf");
        ASSERT_TRUE(streamed.ok());
        ASSERT_TRUE(streamed->write("pdf").ok());
        auto committed = streamed->commit();
        const fs::path kept = dir / "kept.jpg";
        ::umask(0);
        ASSERT_TRUE(files::write_bytes(kept, "one").ok());
        ::chmod(kept.c_str(), 0604);
        ::umask(c.umask);
        auto replaced = files::write_bytes(kept, "two");
        auto exact = files::write_bytes(dir / "tool", "#!/bin/sh\n", 0755, files::Perms::exactly);
        ::umask(old);
        ASSERT_TRUE(written.ok() && committed.ok() && replaced.ok() && exact.ok());
        auto mode = [](const fs::path& p) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode(fresh), c.expected);
        EXPECT_EQ(mode(dir / "article.pdf"), c.expected);
        EXPECT_EQ(mode(kept), 0604u);
        EXPECT_EQ(mode(dir / "tool"), 0755u);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"article.md", "article.pdf", "kept.jpg", "tool"}));
    }
}

// A file kept under its own name across runs (a download to go on from) takes
// its final name whole, over an older file; a move that cannot happen leaves
// it where it was.
TEST(Files, AFileWrittenInPlaceMovesUnderItsFinalName) {
    Folder dir;
    const std::string bytes(70000, 'm');
    ASSERT_TRUE(files::write_bytes(dir / "model.gguf.part", bytes).ok());
    ASSERT_TRUE(files::write_bytes(dir / "model.gguf", "old").ok());
    ASSERT_TRUE(files::move_into_place(dir / "model.gguf.part", dir / "model.gguf").ok());
    EXPECT_EQ(files::read_bytes(dir / "model.gguf").value_or(""), bytes);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"model.gguf"}));

    auto missing = files::move_into_place(dir / "gone.part", dir / "gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory: " + (dir / "gone.part").string());

    ASSERT_TRUE(files::write_bytes(dir / "next.part", "next").ok());
    auto nowhere = files::move_into_place(dir / "next.part", dir / "no-folder" / "next");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error(), "No such file or directory: " + (dir / "no-folder" / "next").string());
    EXPECT_EQ(files::read_bytes(dir / "next.part").value_or(""), "next");
}
