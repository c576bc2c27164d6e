#pragma once
// A stand-in for the user's web browser, made the desktop's default the way a
// desktop records it: a desktop entry in the data home's `applications` and
// the default handlers of http and https in the config home's mimeapps.list.
// It writes each address it is started with to a record, one a line.
#include <filesystem>
#include <string>
#include <vector>

namespace clipwren::testing {

class StandInBrowser {
public:
    // `data_home` and `config_home` are what XDG_DATA_HOME and XDG_CONFIG_HOME
    // name for the program under test.
    StandInBrowser(const std::filesystem::path& data_home, const std::filesystem::path& config_home);

    // The addresses the browser was started with, in order.
    std::vector<std::string> addresses() const;
    // Forgets them.
    void clear() const;

private:
    std::filesystem::path record_;
};

// One for this whole process, in a folder of its own that XDG_DATA_HOME and
// XDG_CONFIG_HOME name from the first call on (the desktop library reads them
// once per process), its record cleared. For window tests in this process:
// no web link they open can reach a real browser.
const StandInBrowser& process_browser();

}  // namespace clipwren::testing
