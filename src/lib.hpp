#pragma once
// Program entry, start-up order, the shared application state and exit.
#include <filesystem>
#include <functional>
#include <memory>

#include "error.hpp"

namespace clipwren {
namespace jobs::queue { class JobQueue; }
namespace ai::router { class Router; }
namespace ai::keys { class KeyStore; }
namespace sidecar::server { class Servers; }
namespace models::manager { class Manager; }
namespace jobs::events { class Emitter; }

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

// Setup steps 3 to 14 for a resolved data folder: opens the database, builds
// every long-lived service in start-up order, starts the background tasks and
// returns the state to place. Shared by the window and the test host.
AppResult<std::shared_ptr<const AppState>> setup_services(const std::filesystem::path& data_dir,
                                                          std::shared_ptr<jobs::events::Emitter> events);

// What the exit handler ends: the programs of a running stage and the local
// model servers (waiting for those to stop).
void stop_services(const AppState& state);

// The whole program; returns the process exit status.
int run();

}  // namespace clipwren
