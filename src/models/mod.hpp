#pragma once
// Scans of the models folder for model files placed there by hand.
#include <filesystem>
#include <optional>
#include <utility>

namespace clipwren::models {

// A model file and, for a vision model, its projector.
struct ModelPaths {
    std::filesystem::path model;
    std::optional<std::filesystem::path> projector;
    bool operator==(const ModelPaths&) const = default;
};

// The speech model file in models/whisper: a ".bin" file, larger named
// sizes first ("large-v3" before "large-v3-turbo", then medium, small, base, tiny).
std::optional<std::filesystem::path> find_whisper_in(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_whisper_model(const std::filesystem::path& data_dir);

// A GGUF model lying directly in models/llm, with the first "mmproj" file
// beside it as its projector.
std::optional<ModelPaths> find_vision_in(const std::filesystem::path& folder);
std::optional<ModelPaths> find_vision_model_opts(const std::filesystem::path& data_dir);

}  // namespace clipwren::models
