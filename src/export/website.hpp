#pragma once
// What the local exports and both publishing paths share: the pictures of an
// editor document read from the job's project folder, and UTC time texts.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/image_type.hpp"

namespace clipwren::exports::website {

// One picture of the document.
struct ImageFile {
    // The last component of the node's `src` ("image.jpg" when it has none),
    // with the extension its bytes call for (a PNG is never named .jpg) and
    // made unique among the document's pictures ("x-2.jpg").
    std::string name;
    std::string bytes;
    std::string alt;
    std::string caption;
    std::int64_t timestamp_ms = 0;
    // The node's `src` as written in the document.
    std::string src;
    image_type::Kind kind = image_type::Kind::other;
};

// The top-level pictures of the document, in document order, each `src` once.
// Only files inside the job's frames folder are read; anything else (absolute,
// "..", a link out of the folder, a missing file) is left out silently.
std::vector<ImageFile> collect_images(const nlohmann::json& doc, const std::filesystem::path& project_dir);

// The file a picture's `src` names, when it lies inside the project's
// frames folder (checked on the resolved path); none otherwise.
std::optional<std::filesystem::path> frame_file(const std::filesystem::path& project_dir, std::string_view src);
// That file's bytes; none when it is not allowed or cannot be read.
std::optional<std::string> read_frame(const std::filesystem::path& project_dir, std::string_view src);

// The last path component of `src`, or `src` itself when it has none.
std::string file_name_of(std::string_view src);

// "1970-01-01T00:00:00Z" for 0; times before 1970 count back.
std::string iso_utc(std::int64_t seconds);

}  // namespace clipwren::exports::website
