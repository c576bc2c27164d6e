#pragma once
// The real whisper-server and llama-server as the build places them beside the
// program, and the small random models the build writes for them.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

// Keeps this test and the servers it starts to two processors: the speech
// stage sizes whisper-server's threads from the processors it may use, and
// llama-server reads its thread count from the environment. Many threads
// that wait for one another crawl on a machine busy with other tests.
inline void use_two_processors() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    if (cpus.size() <= 2) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    // Tests running side by side spread over the machine.
    const std::size_t first = static_cast<std::size_t>(::getpid()) % cpus.size();
    CPU_SET(cpus[first], &two);
    CPU_SET(cpus[(first + 1) % cpus.size()], &two);
    ::sched_setaffinity(0, sizeof two, &two);
    ::setenv("LLAMA_ARG_THREADS", "2", 1);
}

}  // namespace clipwren::testing
