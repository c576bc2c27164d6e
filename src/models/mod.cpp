/*
 * Picks model files out of a folder by file name alone, without opening them. Both searches list a
 * single folder level, filter it by extension and return nothing when no model is left. The speech
 * search then ranks the names, while the vision search walks the sorted paths once to pair a model
 * with a projector. Nothing is cached, so a call sees the folder as it is then.
 */
#include "models/mod.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "util/text.hpp"
#include "models/catalog.hpp"
#include "proc/mod.hpp"

namespace clipwren::models {

namespace fs = std::filesystem;

namespace {

// The entries of a folder with exactly this extension; none when it cannot be listed.
std::vector<fs::path> with_extension(const fs::path& folder, const std::string& ext) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway keeps the entries gathered so far.
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() == ext) out.push_back(p);
    }
    return out;
}

// The file name as text; a name that is not valid UTF-8 counts as empty.
std::string utf8_name(const fs::path& p) {
    std::string name = p.filename().string();
    return text::lossy_utf8(name) == name ? name : std::string();
}

int whisper_rank(const fs::path& p) {
    const std::string name = utf8_name(p);
    auto has = [&](const char* word) { return name.find(word) != std::string::npos; };
    // Tested before "large-v3", which is a substring of this name and would give a turbo file rank
    // 0.
    if (has("large-v3-turbo")) return 1;
    if (has("large-v3")) return 0;
    if (has("medium")) return 2;
    if (has("small")) return 3;
    if (has("base")) return 4;
    if (has("tiny")) return 5;
    // Unrecognised and non-UTF-8 names rank last but can still be chosen.
    return 6;
}

}  // namespace

std::optional<fs::path> find_whisper_in(const fs::path& folder) {
    auto found = with_extension(folder, ".bin");
    // Files of equal rank stay in listing order, which is unspecified.
    std::stable_sort(found.begin(), found.end(),
                     [](const fs::path& a, const fs::path& b) { return whisper_rank(a) < whisper_rank(b); });
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::optional<fs::path> find_whisper_model(const fs::path& data_dir) {
    return find_whisper_in(data_dir / "models" / "whisper");
}

std::optional<ModelPaths> find_vision_in(const fs::path& folder) {
    auto found = with_extension(folder, ".gguf");
    // Sorting makes the picks repeatable: a.gguf wins over b.gguf however the folder lists them.
    std::sort(found.begin(), found.end());
    ModelPaths out;
    bool have_model = false;
    for (const auto& p : found) {
        const std::string name = utf8_name(p);
        // A name that is not valid UTF-8 counts as a model, never as a projector.
        const bool projector = !name.empty() && catalog::is_projector(name);
        if (!projector && !have_model) {
            out.model = p;
            have_model = true;
        }
        if (projector && !out.projector) out.projector = p;
    }
    // A projector alone is no result.
    if (!have_model) return std::nullopt;
    return out;
}

std::optional<ModelPaths> find_vision_model_opts(const fs::path& data_dir) {
    return find_vision_in(data_dir / "models" / "llm");
}

}  // namespace clipwren::models
