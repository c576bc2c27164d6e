/*
 * Registers a small shell script as the default handler for web links and reads back the addresses
 * it was started with. The constructor writes the script and the desktop files that point to it.
 * The script and the readers share only the record file, which the first launch creates, so no
 * addresses are returned until then.
 */
#include "support/browser.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace clipwren::testing {

StandInBrowser::StandInBrowser(const fs::path& data_home, const fs::path& config_home)
    : record_(data_home / "stand-in-browser.log") {
    fs::create_directories(data_home / "applications");
    fs::create_directories(config_home);
    const fs::path program = data_home / "stand-in-browser";
    // Leaving this statement closes the file, so the script is complete before it is made
    // executable. Each launch appends its first argument as one line.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    ::chmod(program.c_str(), 0755);
    std::ofstream(data_home / "applications" / "clipwren-stand-in-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n"
        << "Exec=" << program.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config_home / "mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=clipwren-stand-in-browser.desktop\n"
        << "x-scheme-handler/https=clipwren-stand-in-browser.desktop\n";
}

std::vector<std::string> StandInBrowser::addresses() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void StandInBrowser::clear() const {
    std::error_code ec;
    fs::remove(record_, ec);
}

const StandInBrowser& process_browser() {
    static TempDir* home = new TempDir();  // left in place until the process ends
    // Both variables are set before the browser is built, once per process; only the clearing
    // below repeats.
    static StandInBrowser* browser = [] {
        ::setenv("XDG_DATA_HOME", (*home / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*home / "config").c_str(), 1);
        return new StandInBrowser(*home / "share", *home / "config");
    }();
    browser->clear();
    return *browser;
}

}  // namespace clipwren::testing
