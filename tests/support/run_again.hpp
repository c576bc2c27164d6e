#pragma once
// A test that runs itself again in a child process (another loader, no key
// ring, a session bus of its own) names itself with --gtest_filter. The child
// must run that one test whatever shard of the program the parent runs in, so
// it is told it is the whole program.
#include <string>
#include <utility>
#include <vector>

namespace clipwren::testing {

// For a spawn's environment.
inline std::vector<std::pair<std::string, std::string>> run_again_env() {
    return {{"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}};
}

// For a shell command line: "NAME=VALUE NAME=VALUE ".
inline std::string run_again_words() {
    std::string words;
    for (const auto& [name, value] : run_again_env()) words += name + "=" + value + " ";
    return words;
}

}  // namespace clipwren::testing
