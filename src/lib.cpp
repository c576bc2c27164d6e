#include "lib.hpp"

#include "ai/keys.hpp"
#include "util/log.hpp"

namespace clipwren {

std::shared_ptr<ai::keys::KeyStore> key_store(const std::filesystem::path& data_dir) {
    auto os = std::make_shared<ai::keys::OsKeyStore>();
    auto file = std::make_shared<ai::keys::FileKeys>(data_dir / "secrets.json");
    auto fallback = std::make_shared<ai::keys::FallbackKeys>(os, file);
    return std::make_shared<ai::keys::CachedKeys>(fallback);
}

int run() {
    log::init();
    log::info("", "Clipwren {}", CLIPWREN_VERSION);
    return 0;
}

}  // namespace clipwren
