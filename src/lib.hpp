#pragma once
// Program entry, start-up order, the shared application state and exit.
#include <filesystem>
#include <memory>

namespace clipwren {
namespace jobs::queue { class JobQueue; }
namespace ai::router { class Router; }
namespace ai::keys { class KeyStore; }
namespace sidecar::server { class Servers; }
namespace models::manager { class Manager; }

// Placed once by the setup hook, read-only afterwards; every command gets it.
struct AppState {
    std::shared_ptr<jobs::queue::JobQueue> queue;
    std::shared_ptr<ai::router::Router> router;
    std::shared_ptr<sidecar::server::Servers> servers;
    std::shared_ptr<models::manager::Manager> models;
    std::filesystem::path data_dir;
};

// The secret store chain: a cache over the credential store with the
// secrets.json file behind it. Touches neither while it builds.
std::shared_ptr<ai::keys::KeyStore> key_store(const std::filesystem::path& data_dir);

// The whole program; returns the process exit status.
int run();

}  // namespace clipwren
