#pragma once
// Self-update: asks the update server whether a newer version exists, then
// downloads it, checks its minisign signature with the build's key and only
// then puts it in place of the program's file. The server's address and the
// key are settings of the build; a build without a server never finds one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::shell::updater {

// The path asked of the update server.
inline constexpr std::string_view kEndpoint = "/api/updates/{{target}}/{{arch}}/{{current_version}}";

struct Settings {
    // "https://updates.example.com"; empty: no update server.
    std::string server;
    // The minisign public key every update file must be signed with.
    std::string public_key;
    std::string current_version;
    std::string target = "linux";
    std::string arch;
    // The file an update replaces.
    std::filesystem::path install_path;
    std::chrono::milliseconds timeout{60'000};
};

// The build's server and key, this program's version and architecture, and
// the running program's own file.
Settings build_settings();

// What the server's manifest offers.
struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;
    // The whole text of the file's .minisig signature.
    std::string signature;
};

struct DownloadEvent {
    enum class Kind { started, progress, finished };
    Kind kind = Kind::started;
    std::optional<std::uint64_t> content_length;  // started
    std::uint64_t chunk_length = 0;               // progress
};

// Whether `candidate` is a later version than `current` ("1.10.0" after
// "1.9.2"); none when either is not dotted numbers.
std::optional<bool> is_newer(std::string_view candidate, std::string_view current);

// The answer of a build made without an update server; the page shows it as it stands.
inline constexpr std::string_view kNoUpdateServer = "This build of Clipwren does not check for updates.";

class Updater {
public:
    explicit Updater(Settings settings) : settings_(std::move(settings)) {}

    const std::string& endpoint() const { return endpoint_; }
    const Settings& settings() const { return settings_; }
    // The endpoint with its placeholders filled in, on the configured server.
    std::string check_url() const;

    // Nothing when the server has nothing newer (or there is no server).
    // Blocks on the network: never call it on the main thread.
    Result<std::optional<Update>, std::string> check() const;

    // Downloads the update, checks its signature and replaces the program's
    // file; on any failure the file is left as it was.
    Result<void, std::string> download_and_install(const Update& update,
                                                   const std::function<void(const DownloadEvent&)>& on_event) const;

private:
    Settings settings_;
    std::string endpoint_{kEndpoint};
};

}  // namespace clipwren::shell::updater
