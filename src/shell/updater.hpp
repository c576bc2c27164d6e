#pragma once
// Self-update. The program has no update server yet: a check never finds an update.
#include <optional>
#include <string>
#include <string_view>

namespace clipwren::shell::updater {

// The path asked of the update server.
inline constexpr std::string_view kEndpoint = "/api/updates/{{target}}/{{arch}}/{{current_version}}";

struct Update {
    std::string version;
    std::string notes;
    std::string date;
};

class Updater {
public:
    // `endpoint` carries the placeholders {{target}}, {{arch}} and {{current_version}}.
    explicit Updater(std::string endpoint) : endpoint_(std::move(endpoint)) {}

    const std::string& endpoint() const { return endpoint_; }
    // Asks nothing of any server yet: always nothing.
    std::optional<Update> check() const;

private:
    std::string endpoint_;
};

}  // namespace clipwren::shell::updater
