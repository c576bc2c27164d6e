/*
 * Checks the built-in model table, the lookup by id, the choice of a model for a role and an
 * amount of memory, and the role names. Most tests read the built-in rows, so editing the catalog
 * means editing the figures here. The tie rules are tested on rows made up on the spot, through
 * recommended_in, and do not depend on the catalog.
 */
#include "models/catalog.hpp"

#include <gtest/gtest.h>

using namespace clipwren::models::catalog;

namespace {

TEST(Catalog, HoldsTenModelsWithTwelveHttpsFilesNamedByTheirAddress) {
    auto rows = builtin();
    ASSERT_EQ(rows.size(), 10u);
    std::size_t files = 0;
    for (const auto& m : rows) {
        ASSERT_FALSE(m.files.empty()) << m.id;
        EXPECT_FALSE(is_projector(m.files.front().file)) << "the model file comes first: " << m.id;
        // A vision model needs a projector file beside the model file. Ten rows with twelve files
        // in total therefore means that two of the rows are vision models.
        EXPECT_EQ(m.files.size(), m.role == ModelRole::vision ? 2u : 1u) << m.id;
        for (const auto& f : m.files) {
            ++files;
            EXPECT_EQ(f.url.rfind("https://", 0), 0u) << f.url;
            EXPECT_EQ(f.url.substr(f.url.size() - f.file.size()), f.file) << f.url;
        }
    }
    EXPECT_EQ(files, 12u);
    EXPECT_EQ(get("gemma-3-4b-it")->total_bytes(), 3341008960u);
    EXPECT_EQ(get("qwen2.5-vl-7b-instruct")->total_bytes(), 5536191744u);
    EXPECT_EQ(get("gemma-3-4b-it")->files[1].file, "mmproj-model-f16.gguf");
}

TEST(Catalog, GetMatchesTheIdExactly) {
    ASSERT_NE(get("whisper-base"), nullptr);
    // Compares addresses, not contents: get must point into the same lasting storage that
    // builtin() exposes, not at a copy.
    EXPECT_EQ(get("whisper-base"), &builtin()[0]);
    for (const char* other : {"Whisper-Base", "whisper-base ", "", "whisper"}) EXPECT_EQ(get(other), nullptr) << other;
}

TEST(Catalog, RecommendationByMemory) {
    struct Row {
        std::uint64_t from, to;
        const char* speech;
        const char* writing;
        const char* vision;
    };
    // Both ends of a range are included and the ranges leave no gap from 0 to 512. A null name
    // means that nothing is recommended: at 7 there is no vision model, at 8 there is one.
    const std::vector<Row> table = {
        {0, 1, nullptr, nullptr, nullptr},
        {2, 3, "whisper-base", nullptr, nullptr},
        {4, 5, "whisper-small", nullptr, nullptr},
        {6, 7, "whisper-large-v3-turbo", "qwen2.5-3b-instruct", nullptr},
        {8, 11, "whisper-large-v3-turbo", "qwen2.5-7b-instruct", "gemma-3-4b-it"},
        {12, 15, "whisper-large-v3-turbo", "qwen2.5-7b-instruct", "qwen2.5-vl-7b-instruct"},
        {16, 31, "whisper-large-v3-turbo", "qwen2.5-14b-instruct", "qwen2.5-vl-7b-instruct"},
        {32, 512, "whisper-large-v3-turbo", "qwen2.5-32b-instruct", "qwen2.5-vl-7b-instruct"},
    };
    auto id = [](const CatalogModel* m) { return m ? m->id : std::string("none"); };
    for (const auto& row : table) {
        for (std::uint64_t ram = row.from; ram <= row.to; ++ram) {
            EXPECT_EQ(id(recommended(ModelRole::speech, ram)), row.speech ? row.speech : "none") << ram;
            EXPECT_EQ(id(recommended(ModelRole::writing, ram)), row.writing ? row.writing : "none") << ram;
            EXPECT_EQ(id(recommended(ModelRole::vision, ram)), row.vision ? row.vision : "none") << ram;
            for (ModelRole role : {ModelRole::speech, ModelRole::writing, ModelRole::vision}) {
                // Holds whatever the table says: a pick must fit the memory and have the role
                // asked for.
                if (const auto* m = recommended(role, ram)) {
                    EXPECT_LE(m->min_ram_gb, ram);
                    EXPECT_EQ(m->role, role);
                }
            }
        }
    }
}

TEST(Catalog, TiesGoToTheSmallerMemoryNeedThenTheLaterRow) {
    std::vector<CatalogModel> rows = {
        {"a", "A", "", {{"a.gguf", "https://x/a.gguf", 1}}, 8, 3, ModelRole::writing},
        {"b", "B", "", {{"b.gguf", "https://x/b.gguf", 1}}, 6, 3, ModelRole::writing},
        {"c", "C", "", {{"c.gguf", "https://x/c.gguf", 1}}, 6, 3, ModelRole::writing},
    };
    // All three rows fit into 16 and share the 3. Row a drops out because it needs 8 against 6,
    // and c beats b by coming later.
    EXPECT_EQ(recommended_in(rows, ModelRole::writing, 16)->id, "c");
    EXPECT_EQ(recommended_in(rows, ModelRole::vision, 16), nullptr);
}

TEST(Catalog, RoleNames) {
    EXPECT_EQ(wire_name(ModelRole::vision), "vision");
    EXPECT_EQ(log_name(ModelRole::writing), "Writing");
    EXPECT_EQ(role_from_wire("speech"), ModelRole::speech);
    EXPECT_EQ(role_from_wire("Speech"), std::nullopt);
}

}  // namespace
