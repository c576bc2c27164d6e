#pragma once
// The built-in list of local models the program can download and run.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::models::catalog {

enum class ModelRole { speech, writing, vision };

inline constexpr std::array<std::string_view, 3> kRoleNames = {"speech", "writing", "vision"};

// "speech", "writing", "vision".
std::string_view wire_name(ModelRole r);
// "Speech", "Writing", "Vision": the form used in log lines.
std::string_view log_name(ModelRole r);
std::optional<ModelRole> role_from_wire(std::string_view wire);

struct CatalogFile {
    std::string file;
    std::string url;
    std::uint64_t size_bytes = 0;
};

struct CatalogModel {
    std::string id;
    std::string name;
    std::string description;
    // The model file first; a vision model's projector second.
    std::vector<CatalogFile> files;
    std::uint64_t min_ram_gb = 0;
    std::uint8_t quality = 0;
    ModelRole role = ModelRole::speech;

    std::uint64_t total_bytes() const;
};

using Catalog = std::span<const CatalogModel>;

// The ten built-in models in their fixed order.
Catalog builtin();

// The row with exactly this id.
const CatalogModel* get(std::string_view id);
const CatalogModel* get_in(Catalog catalog, std::string_view id);

// The best model of the role for a computer with `ram_gb` GB of memory:
// highest quality, then the smaller memory need, then the later row.
const CatalogModel* recommended(ModelRole role, std::uint64_t ram_gb);
const CatalogModel* recommended_in(Catalog catalog, ModelRole role, std::uint64_t ram_gb);

// A file whose name begins with "mmproj" is a projector.
bool is_projector(std::string_view file_name);

}  // namespace clipwren::models::catalog
