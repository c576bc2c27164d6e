#pragma once
// The file dialogs commands ask: open a file, save a file, pick a folder. A
// command thread calls them and waits; the shell installs the native ones.
// Closing a dialog without choosing gives no path.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clipwren::commands::dialogs {

struct Filter {
    std::string name;                   // "Videos"
    std::vector<std::string> patterns;  // "*.mp4", "*.mov"
};

struct OpenFile {
    std::string title;
    std::vector<Filter> filters;
};

struct SaveFile {
    std::string title;
    std::string suggested_name;
    std::vector<Filter> filters;
};

struct PickFolder {
    std::string title;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::filesystem::path> open_file(const OpenFile& options) = 0;
    virtual std::optional<std::filesystem::path> save_file(const SaveFile& options) = 0;
    virtual std::optional<std::filesystem::path> pick_folder(const PickFolder& options) = 0;
};

// The dialogs commands use: the installed ones, or, when none are installed
// (tests, the test host), ones that always answer as if cancelled.
std::shared_ptr<Dialogs> current();
void install(std::shared_ptr<Dialogs> dialogs);

}  // namespace clipwren::commands::dialogs
