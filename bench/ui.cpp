// Runs the page's benchmark (bench/ui.mjs) in node against the test host.
#include <cstdlib>
#include <string>

#include "support/paths.hpp"

int main() {
    const auto source = clipwren::testing::source_dir();
    const auto host = clipwren::testing::fakes_dir() / "clipwren_test_host";
    const std::string cmd = "CLIPWREN_TEST_HOST='" + host.string() + "' node '" + (source / "bench" / "ui.mjs").string() + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
