#pragma once
// Publishing destinations: the rows of export_targets.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace clipwren::db {

// A place articles can be published to. The password lives in the OS credential store, never here.
struct ExportTarget {
    std::string id;
    std::string kind;      // "wordpress" or "website"
    std::string name;
    std::string base_url;  // website targets: the url of their settings
    std::string username;  // website targets: the auth_header of their settings
    // Settings of a custom website target (JSON); `None` for WordPress.
    std::optional<std::string> config_json;

    bool operator==(const ExportTarget&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ExportTarget& t);

}  // namespace clipwren::db
