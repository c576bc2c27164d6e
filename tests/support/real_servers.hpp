#pragma once
// The real whisper-server and llama-server as the build places them beside the
// program, and the small random models the build writes for them.
#include <filesystem>
#include <string>
#include <system_error>

#include "support/paths.hpp"

namespace clipwren::testing {

// The folder the build lays the external programs out in: the program's own.
inline std::filesystem::path program_dir() { return clipwren_binary().parent_path(); }
inline std::filesystem::path real_program(const std::string& name) { return program_dir() / name; }

// A llama-architecture GGUF with a real vocabulary and random weights.
inline std::filesystem::path tiny_llama_model() { return test_models_dir() / "tiny-llama.gguf"; }
// A multilingual whisper.cpp model with random weights.
inline std::filesystem::path tiny_whisper_model() { return test_models_dir() / "ggml-tiny-random.bin"; }

// Puts a model where the program looks for it in a data folder: the speech
// model under models/whisper, a language model under models/llm.
inline std::filesystem::path install_model(const std::filesystem::path& data_dir, const std::filesystem::path& model,
                                           const std::string& as) {
    const auto folder = data_dir / "models" / (model.extension() == ".gguf" ? "llm" : "whisper");
    std::filesystem::create_directories(folder);
    const auto target = folder / as;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::filesystem::create_symlink(model, target);
    return target;
}

}  // namespace clipwren::testing
