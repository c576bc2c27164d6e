#pragma once
// Where the tests find the build's programs and the checkout's files.
#include <filesystem>

namespace clipwren::testing {

std::filesystem::path fakes_dir();        // the stand-in programs built from tests/fakes
std::filesystem::path fixtures_dir();     // tests/fixtures
std::filesystem::path source_dir();       // the checkout
std::filesystem::path clipwren_binary();  // the program as `make run` starts it
std::filesystem::path test_models_dir();  // small random models in the servers' formats

}  // namespace clipwren::testing
