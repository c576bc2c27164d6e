#include "export/website.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>
#include <system_error>

#include "util/files.hpp"

namespace clipwren::exports::website {

namespace fs = std::filesystem;

namespace {

std::string attr_text(const nlohmann::json& attrs, const char* key) {
    auto it = attrs.find(key);
    return it != attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The name with the extension its bytes call for: a PNG named .jpg/.jpeg
// becomes .png, a JPEG named .png becomes .jpg; other names stay.
std::string name_for_kind(std::string name, image_type::Kind kind) {
    auto swap = [&](std::size_t cut, std::string_view ext) { return name.substr(0, name.size() - cut) + std::string(ext); };
    if (kind == image_type::Kind::png) {
        if (ends_with_ci(name, ".jpg")) return swap(4, ".png");
        if (ends_with_ci(name, ".jpeg")) return swap(5, ".png");
    } else if (kind == image_type::Kind::jpeg) {
        if (ends_with_ci(name, ".png")) return swap(4, ".jpg");
    }
    return name;
}

// "x.jpg", then "x-2.jpg", "x-3.jpg" while the name is taken.
std::string unique_name(const std::string& name, std::set<std::string>& taken) {
    if (taken.insert(name).second) return name;
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    for (int n = 2;; ++n) {
        std::string candidate = stem + "-" + std::to_string(n) + ext;
        if (taken.insert(candidate).second) return candidate;
    }
}

}  // namespace

std::string file_name_of(std::string_view src) {
    auto name = fs::path(std::string(src)).filename().string();
    return name.empty() ? std::string(src) : name;
}

std::optional<fs::path> frame_file(const fs::path& project_dir, std::string_view src) {
    if (src.empty() || src.find("..") != std::string_view::npos || src.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path rel(std::string{src});
    if (rel.is_absolute() || !src.starts_with("frames/")) return std::nullopt;
    std::error_code ec;
    fs::path root = fs::canonical(project_dir / "frames", ec);
    if (ec) return std::nullopt;
    fs::path file = fs::canonical(project_dir / rel, ec);
    if (ec) return std::nullopt;
    // The resolved file must still lie below the frames folder (no link out).
    auto r = root.native() + "/";
    if (!file.native().starts_with(r)) return std::nullopt;
    return file;
}

std::optional<std::string> read_frame(const fs::path& project_dir, std::string_view src) {
    auto file = frame_file(project_dir, src);
    if (!file) return std::nullopt;
    auto bytes = files::read_bytes(*file);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::vector<ImageFile> collect_images(const nlohmann::json& doc, const fs::path& project_dir) {
    std::vector<ImageFile> out;
    if (!doc.is_object()) return out;
    auto content = doc.find("content");
    if (content == doc.end() || !content->is_array()) return out;
    std::set<std::string> seen;
    std::set<std::string> names;
    for (const auto& node : *content) {
        if (!node.is_object()) continue;
        auto type = node.find("type");
        if (type == node.end() || !type->is_string() || type->get<std::string>() != "videoFrame") continue;
        auto attrs_it = node.find("attrs");
        static const nlohmann::json no_attrs = nlohmann::json::object();
        const nlohmann::json& attrs = attrs_it != node.end() && attrs_it->is_object() ? *attrs_it : no_attrs;
        auto src_it = attrs.find("src");
        if (src_it == attrs.end() || !src_it->is_string()) continue;
        std::string src = src_it->get<std::string>();
        if (!seen.insert(src).second) continue;
        auto bytes = read_frame(project_dir, src);
        if (!bytes) continue;
        ImageFile img;
        img.kind = image_type::sniff(*bytes);
        std::string name = fs::path(src).filename().string();
        if (name.empty()) name = "image.jpg";
        img.name = unique_name(name_for_kind(std::move(name), img.kind), names);
        img.bytes = std::move(*bytes);
        img.alt = attr_text(attrs, "alt");
        img.caption = attr_text(attrs, "caption");
        auto ts = attrs.find("timestampMs");
        if (ts != attrs.end() && ts->is_number_integer()) {
            if (ts->is_number_unsigned()) {
                auto u = ts->get<std::uint64_t>();
                img.timestamp_ms = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
            } else {
                img.timestamp_ms = ts->get<std::int64_t>();
            }
        }
        img.src = std::move(src);
        out.push_back(std::move(img));
    }
    return out;
}

std::string iso_utc(std::int64_t seconds) {
    // Floor division, so that times before 1970 count back.
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from the day count (eras of 400 years, 146097 days).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
    return buf;
}

}  // namespace clipwren::exports::website
