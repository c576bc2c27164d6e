#pragma once
// The single entry point of every language and vision model call.
#include <filesystem>
#include <memory>

#include "db/mod.hpp"

namespace clipwren::sidecar::server { class Servers; }
namespace clipwren::ai::keys { class KeyStore; }

namespace clipwren::ai::router {

class Router {
public:
    // Cannot fail and makes no network request.
    static std::shared_ptr<Router> create(db::Db db, std::shared_ptr<keys::KeyStore> keys,
                                          std::shared_ptr<sidecar::server::Servers> servers,
                                          std::filesystem::path data_dir);

    Router(db::Db db, std::shared_ptr<keys::KeyStore> keys, std::shared_ptr<sidecar::server::Servers> servers,
           std::filesystem::path data_dir)
        : db_(std::move(db)), keys_(std::move(keys)), servers_(std::move(servers)), data_dir_(std::move(data_dir)) {}

private:
    db::Db db_;
    std::shared_ptr<keys::KeyStore> keys_;
    std::shared_ptr<sidecar::server::Servers> servers_;
    std::filesystem::path data_dir_;
};

}  // namespace clipwren::ai::router
