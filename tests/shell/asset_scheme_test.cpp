/*
 * Checks how an address requested by the page turns into a file under the projects folder or into
 * a reason for refusal, and how a file's extension picks its MIME type. The fixture builds a real
 * tree with files and symbolic links for each test, and the tests hand its projects folder and an
 * address to the resolver. Results depend on what is on disk, so a new case usually needs its file
 * or link created in the fixture first.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/asset_scheme.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using clipwren::shell::asset_scheme::mime_for;
using clipwren::shell::asset_scheme::Refusal;
using clipwren::shell::asset_scheme::resolve;

namespace {

void write(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(p) << text;
}

class AssetScope : public ::testing::Test {
protected:
    void SetUp() override {
        write(projects / "job1" / "frames" / "f00001000.jpg");
        write(projects / "job 2" / "f#1.png");
        write(projects / "job1" / "frames_original" / "f00001000.jpg");
        // This link lies in a served folder but leads to frames_original, which is refused. Its
        // case shows that the place a link leads to decides, even within the projects folder.
        fs::create_symlink(projects / "job1" / "frames_original" / "f00001000.jpg", projects / "job1" / "frames" / "orig.jpg");
        write(dir / "secrets.json", "{}");
        // "projects2" begins with the same letters as "projects", so a bare comparison of text
        // prefixes would let it through.
        write(dir / "projects2" / "other.jpg");
        fs::create_symlink(dir / "secrets.json", projects / "job1" / "leak.jpg");
        // Leads from inside a job to the folder above projects, so "/job1/up/secrets.json" reaches
        // the secrets file without any "..".
        fs::create_symlink(dir.path(), projects / "job1" / "up");
        fs::create_symlink(projects / "job1" / "frames" / "f00001000.jpg", projects / "job1" / "inside.jpg");
    }

    // `rest` is appended as it stands, so it must start with a slash and already be
    // percent-encoded.
    std::string addr(const std::string& rest) const { return projects.string() + rest; }

    clipwren::testing::TempDir dir;
    // Must stay below `dir`: members are initialised in the order they are declared, and this one
    // uses it.
    fs::path projects = dir / "projects";
};

}  // namespace

TEST_F(AssetScope, ServesFilesInsideTheProjectsFolder) {
    struct Case {
        std::string address;
        fs::path file;
    } cases[] = {
        {addr("/job1/frames/f00001000.jpg"), projects / "job1/frames/f00001000.jpg"},
        // The page encodes every segment; "%20" and "%23" come back as the file's own characters.
        {addr("/job%202/f%231.png"), projects / "job 2/f#1.png"},
        // A link that stays inside is followed.
        {addr("/job1/inside.jpg"), projects / "job1/frames/f00001000.jpg"},
        {addr("/job1/frames/../frames/f00001000.jpg"), projects / "job1/frames/f00001000.jpg"},
    };
    for (const auto& c : cases) {
        auto r = resolve(projects, c.address);
        ASSERT_TRUE(r.ok()) << c.address;
        // The resolver returns the path with links resolved, so the expected path is made
        // canonical too; otherwise a temp folder reached through a link would fail the comparison.
        EXPECT_EQ(r.value(), fs::canonical(c.file)) << c.address;
    }
}

// Escapes count after decoding: "/job1%2F..%2F..%2Fsecrets.json" climbs from job1 past projects to
// the secrets file. Within the scope, a missing file and a folder both give not_found, while an
// encoded NUL or a relative path is a bad address.
TEST_F(AssetScope, RefusesEverythingElse) {
    struct Case {
        std::string address;
        Refusal why;
    } cases[] = {
        {(dir / "secrets.json").string(), Refusal::outside_scope},
        {addr("/../secrets.json"), Refusal::outside_scope},
        {addr("/job1/%2E%2E/%2E%2E/secrets.json"), Refusal::outside_scope},
        {addr("/job1%2F..%2F..%2Fsecrets.json"), Refusal::outside_scope},
        {addr("/job1/leak.jpg"), Refusal::outside_scope},
        {addr("/job1/up/secrets.json"), Refusal::outside_scope},
        {(dir / "projects2/other.jpg").string(), Refusal::outside_scope},
        {projects.string(), Refusal::outside_scope},
        {addr("/job1/frames_original/f00001000.jpg"), Refusal::outside_scope},
        {addr("/job1/frames/orig.jpg"), Refusal::outside_scope},
        {addr("/job1/missing.jpg"), Refusal::not_found},
        {addr("/job1/frames"), Refusal::not_found},
        {addr("/job1/frames/f00001000.jpg%00.png"), Refusal::bad_address},
        {"job1/frames/f00001000.jpg", Refusal::bad_address},
    };
    for (const auto& c : cases) {
        auto r = resolve(projects, c.address);
        ASSERT_FALSE(r.ok()) << c.address << " gave " << r.value();
        EXPECT_EQ(r.error(), c.why) << c.address;
    }
}

TEST_F(AssetScope, NothingIsServedBeforeTheProjectsFolderExists) {
    // The address lies under the given root, so the missing root is reported as not_found and not
    // as outside_scope.
    auto r = resolve(dir / "not-yet", (dir / "not-yet" / "a.jpg").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Refusal::not_found);
}

TEST(AssetMime, ByExtension) {
    // The extension is matched without regard to case, and a name without one falls back to plain
    // bytes.
    EXPECT_EQ(mime_for("a/f.JPG"), "image/jpeg");
    EXPECT_EQ(mime_for("a/f.png"), "image/png");
    EXPECT_EQ(mime_for("a/f"), "application/octet-stream");
}
