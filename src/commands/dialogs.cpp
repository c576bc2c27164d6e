/*
 * Holds the process-wide dialog provider behind a mutex, with a fallback that declines each
 * request. Callers of current() share ownership, so a dialog in progress keeps its provider alive
 * when install() replaces it.
 */
#include "commands/dialogs.hpp"

#include <mutex>

namespace clipwren::commands::dialogs {
namespace {

using Answer = std::optional<std::filesystem::path>;

class NoDialogs : public Dialogs {
public:
    Answer open_file(const OpenFile&) override { return std::nullopt; }
    Answer save_file(const SaveFile&) override { return std::nullopt; }
    Answer pick_folder(const PickFolder&) override { return std::nullopt; }
};

std::mutex g_mu;
std::shared_ptr<Dialogs> g_installed;

}  // namespace

std::shared_ptr<Dialogs> current() {
    static const auto none = std::make_shared<NoDialogs>();
    std::lock_guard lk(g_mu);
    return g_installed ? g_installed : none;
}

// Installing null brings the fallback back.
void install(std::shared_ptr<Dialogs> dialogs) {
    std::lock_guard lk(g_mu);
    g_installed = std::move(dialogs);
}

}  // namespace clipwren::commands::dialogs
