#pragma once
// Puts a catalog model's files on disk without the real bytes: sparse files
// of the exact catalog size, or of any size asked for.
#include <filesystem>
#include <fstream>

#include "models/manager.hpp"

namespace clipwren::testing {

inline void sized_file(const std::filesystem::path& p, std::uint64_t size) {
    std::filesystem::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(p, size);
}

// Every file of the model at its final path; `short_by` bytes off the last one.
inline void install_model(const std::filesystem::path& data_dir, const models::catalog::CatalogModel& m,
                          std::uint64_t short_by = 0) {
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        const auto& f = m.files[i];
        sized_file(models::manager::file_path(data_dir, m, f.file),
                   f.size_bytes - (i + 1 == m.files.size() ? short_by : 0));
    }
}

}  // namespace clipwren::testing
