#include "ai/router.hpp"

namespace clipwren::ai::router {

std::shared_ptr<Router> Router::create(db::Db db, std::shared_ptr<keys::KeyStore> keys,
                                       std::shared_ptr<sidecar::server::Servers> servers,
                                       std::filesystem::path data_dir) {
    return std::make_shared<Router>(std::move(db), std::move(keys), std::move(servers), std::move(data_dir));
}

}  // namespace clipwren::ai::router
