/*
 * Builds the fixed table of downloadable models and answers lookups on it, by exact id or by role
 * and available memory. The table is made once, on first use, and handed out as a view, so rows
 * found in it can be held by pointer while the program runs. The lookups ending in _in take
 * another table instead, and its owner must keep it alive for as long as a returned row is in use.
 * A failed lookup gives null rather than an error.
 */
#include "models/catalog.hpp"

namespace clipwren::models::catalog {

namespace {

// Download addresses as the model hosts publish them; each serves the named
// file with exactly the listed size.
constexpr std::string_view kWhisperRepo = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

// Joins the parts without escaping, so both names must already be valid in a URL path.
std::string at(std::string_view repo, std::string_view file) {
    return "https://huggingface.co/" + std::string(repo) + "/resolve/main/" + std::string(file);
}

// The two numbers after the files are the least memory in GB and the quality, in that order: "16,
// 4" is 16 GB and quality 4. Byte counts must be exact, since a file counts as installed only when
// its length is equal. Row order matters too, because it settles ties.
std::vector<CatalogModel> make_catalog() {
    using R = ModelRole;
    auto whisper = [](std::string file, std::uint64_t size) {
        return CatalogFile{file, std::string(kWhisperRepo) + file, size};
    };
    auto gguf = [](std::string_view repo, std::string file, std::uint64_t size) {
        return CatalogFile{file, at(repo, file), size};
    };
    return {
        {"whisper-base", "Whisper Base", "Fast and light. Fine for clear speech in English.",
         {whisper("ggml-base.bin", 147951465)}, 2, 2, R::speech},
        {"whisper-small", "Whisper Small", "More accurate, especially for accents and other languages.",
         {whisper("ggml-small.bin", 487601967)}, 4, 3, R::speech},
        {"whisper-large-v3-turbo", "Whisper Large v3 Turbo",
         "Best accuracy for its size, in many languages. Recommended.",
         {whisper("ggml-large-v3-turbo-q5_0.bin", 574041195)}, 6, 5, R::speech},
        {"qwen2.5-3b-instruct", "Qwen 2.5 3B",
         "Small and quick, for computers with little memory. Drafts need more editing.",
         {gguf("bartowski/Qwen2.5-3B-Instruct-GGUF", "Qwen2.5-3B-Instruct-Q4_K_M.gguf", 1929903264)}, 6, 1,
         R::writing},
        {"llama-3.1-8b-instruct", "Llama 3.1 8B",
         "A well-known all-rounder. Good English, average at following long instructions.",
         {gguf("bartowski/Meta-Llama-3.1-8B-Instruct-GGUF", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", 4920739232)},
         8, 2, R::writing},
        {"qwen2.5-7b-instruct", "Qwen 2.5 7B",
         "Follows detailed writing instructions well and handles many languages.",
         {gguf("bartowski/Qwen2.5-7B-Instruct-GGUF", "Qwen2.5-7B-Instruct-Q4_K_M.gguf", 4683074240)}, 8, 3,
         R::writing},
        {"qwen2.5-14b-instruct", "Qwen 2.5 14B",
         "The best free writer that fits a 16 GB computer. Noticeably closer to ChatGPT quality.",
         {gguf("bartowski/Qwen2.5-14B-Instruct-GGUF", "Qwen2.5-14B-Instruct-Q4_K_M.gguf", 8988110976)}, 16, 4,
         R::writing},
        {"qwen2.5-32b-instruct", "Qwen 2.5 32B",
         "Best local quality. Needs a powerful computer (32 GB memory or more) and is slower.",
         {gguf("bartowski/Qwen2.5-32B-Instruct-GGUF", "Qwen2.5-32B-Instruct-Q4_K_M.gguf", 19851336576)}, 32, 5,
         R::writing},
        {"gemma-3-4b-it", "Gemma 3 4B (vision)",
         "Small and fast. Describes screenshots well enough to pick the right images.",
         {gguf("ggml-org/gemma-3-4b-it-GGUF", "gemma-3-4b-it-Q4_K_M.gguf", 2489757856),
          gguf("ggml-org/gemma-3-4b-it-GGUF", "mmproj-model-f16.gguf", 851251104)},
         8, 3, R::vision},
        {"qwen2.5-vl-7b-instruct", "Qwen 2.5 VL 7B (vision)",
         "Reads on-screen text and interfaces much better. Recommended for screen recordings.",
         {gguf("ggml-org/Qwen2.5-VL-7B-Instruct-GGUF", "Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf", 4683072032),
          gguf("ggml-org/Qwen2.5-VL-7B-Instruct-GGUF", "mmproj-Qwen2.5-VL-7B-Instruct-Q8_0.gguf", 853119712)},
         12, 4, R::vision},
    };
}

}  // namespace

// The enum value is the index, so kRoleNames must list its names in the order of the enumerators.
std::string_view wire_name(ModelRole r) { return kRoleNames[static_cast<std::size_t>(r)]; }

std::string_view log_name(ModelRole r) {
    switch (r) {
        case ModelRole::speech: return "Speech";
        case ModelRole::writing: return "Writing";
        case ModelRole::vision: return "Vision";
    }
    // Reached only by a value outside the enumerators.
    return "Speech";
}

// The match is exact and case-sensitive: "vision" is found at index 2 and becomes
// ModelRole::vision, while "Vision" gives none.
std::optional<ModelRole> role_from_wire(std::string_view wire) {
    for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
        if (kRoleNames[i] == wire) return static_cast<ModelRole>(i);
    }
    return std::nullopt;
}

// Counts a projector as well: 2489757856 + 851251104 makes 3341008960 bytes for a two-file model.
std::uint64_t CatalogModel::total_bytes() const {
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += f.size_bytes;
    return sum;
}

Catalog builtin() {
    // A local static is initialised once even when several threads make the first call together.
    static const std::vector<CatalogModel> rows = make_catalog();
    return rows;
}

const CatalogModel* get_in(Catalog catalog, std::string_view id) {
    for (const auto& m : catalog) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

const CatalogModel* get(std::string_view id) { return get_in(builtin(), id); }

// With 8 GB and the writing role, the rows with needs and qualities (6, 1), (8, 2) and (8, 3)
// qualify and the last one wins. With 4 GB no writing row qualifies and the result is null.
const CatalogModel* recommended_in(Catalog catalog, ModelRole role, std::uint64_t ram_gb) {
    const CatalogModel* best = nullptr;
    for (const auto& m : catalog) {
        if (m.role != role || m.min_ram_gb > ram_gb) continue;
        // The "<=" is what lets a later row replace an equal one; "<" would keep the earlier row.
        if (best == nullptr || m.quality > best->quality ||
            (m.quality == best->quality && m.min_ram_gb <= best->min_ram_gb)) {
            best = &m;
        }
    }
    return best;
}

const CatalogModel* recommended(ModelRole role, std::uint64_t ram_gb) {
    return recommended_in(builtin(), role, ram_gb);
}

// substr shortens its count to the text's length, so a name under six characters simply compares
// unequal.
bool is_projector(std::string_view file_name) { return file_name.substr(0, 6) == "mmproj"; }

}  // namespace clipwren::models::catalog
