/*
 * Compares the SHA-384 digests of the first six migrations with fixed hex strings, once for the
 * list built into the program and once for the script files in the source tree. Both have to
 * match, so an edit to either copy of a pinned script shows up.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/migrations.hpp"
#include "support/paths.hpp"
#include "util/files.hpp"

using namespace clipwren;

namespace {

// Two lower-case digits per byte, high half first: 0x4b gives "4b", and a 48-byte digest gives 96
// characters. The loop variable is unsigned because a negative char would shift to a negative
// index.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// A released migration never changes: databases out there recorded these
// digests and refuse to open when a script differs from its record.
TEST(MigrationDigests, ReleasedScriptsArePinned) {
    struct Pinned {
        std::int64_t version;
        const char* file;
        const char* sha384;
    };
    const Pinned pinned[] = {
        {1, "0001_init.sql",
         "49c0cf9dd070097a0282aa9901767c9e3047cc5864f99543f37a6ae2f9607fa1812d6dbcda0969bd2802b9670ac35267"},
        {2, "0002_article_prompt_version.sql",
         "91f3e18fe8faf99d22d712c258be12e8b4d1bba09b04b0eccb4484be5477710942bab25eb7f0f610282bf8889dab6026"},
        {3, "0003_frames_per_job_key.sql",
         "d63de5f1f0b98c43c4dba5e69ef285f74804747653d3865d1685766eb284c91035fba0db91e7e458a3a8f02e4dc1568b"},
        {4, "0004_export_target_config.sql",
         "4b55281083fe9306b5f828b274842069a4ac299d1f309459745d811d5a69769dea6949e18af6cb33908f00b6e52a0413"},
        {5, "0005_scheduled_posts.sql",
         "9ec7c038712baf0255d539d34a545e674e945b18b15bdde0eb118584befe554dd777c9848b41c862d9b8b510ac417b08"},
        {6, "0006_jobs_by_created.sql",
         "f22046afdf041627e6d2656ec323dd2589a087ab3111e0757d983901dc2d56b8ccd194f6a6cddfb264f78a64e758e056"},
    };
    const auto list = db::migrations::resolved();
    // The list may be longer than the pinned table, but a shorter one has to stop here because the
    // loop indexes it by the table's size.
    ASSERT_GE(list.size(), std::size(pinned));
    for (std::size_t i = 0; i < std::size(pinned); ++i) {
        EXPECT_EQ(list[i].version, pinned[i].version);
        EXPECT_EQ(hex(list[i].checksum), pinned[i].sha384) << "migration " << pinned[i].version << " was edited";
        // The check above covers the embedded checksum; this one hashes the file itself.
        auto file = files::read_bytes(clipwren::testing::source_dir() / "migrations" / pinned[i].file);
        ASSERT_TRUE(file.ok()) << pinned[i].file;
        EXPECT_EQ(hex(db::migrations::sha384(*file)), pinned[i].sha384) << pinned[i].file << " changed on disk";
    }
}
