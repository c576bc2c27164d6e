#pragma once
// The reference engines, run as Debian's own Python programs: jinja2 for the
// templates, jsonschema for the validator.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

// Runs tests/llm/{script} on `input` and returns what it wrote.
inline nlohmann::json run_oracle(const std::string& script, const nlohmann::json& input) {
    TempDir dir;
    auto in = dir / "in.json";
    auto out = dir / "out.json";
    std::ofstream(in) << input.dump();
    std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests" / "llm" / script).string() + "' '" +
                      in.string() + "' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the oracle failed: " + cmd);
    std::ifstream f(out);
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(f), {}));
}

}  // namespace clipwren::testing
