#pragma once
// The golden files of the writing tests.
#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.hpp"

namespace clipwren::testing {

inline std::string writing_fixture(const char* name) {
    std::ifstream in(fixtures_dir() / "writing" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace clipwren::testing
