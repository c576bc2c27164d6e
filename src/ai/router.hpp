#pragma once
// The single entry point of every language and vision model call: picks the
// provider for the call's role, applies the privacy rules of the job's AI
// mode, and retries rate limits, server errors and network failures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ai/types.hpp"
#include "db/mod.hpp"
#include "jobs/model.hpp"

namespace clipwren::sidecar::server { class Servers; }
namespace clipwren::ai::keys { class KeyStore; }
namespace clipwren::ai::config { struct ProviderConfig; }

namespace clipwren::ai::router {

using types::LlmProvider;
using types::ProviderResult;

enum class Role { DescribeFrames, Segment, Outline, Write };

// "describe_frames", "segment", "outline", "write".
std::string_view role_name(Role role);

struct RetryPolicy {
    std::chrono::milliseconds delay{2000};
    std::uint32_t max_retries = 2;
};

// How the router waits before a retry (tests record instead of sleeping).
using Sleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::string_view kNoProvider =
    "No cloud AI provider is set up. Add one in AI Model, or choose “Free, on your computer”.";

// Who answers a call: the provider's id and its model (`text_model`).
struct Answerer {
    std::string provider;
    std::string model;
    // The server behind the provider: one moved to another under the same name is another writer.
    std::string address;

    bool operator==(const Answerer&) const = default;
};

class Router {
public:
    // Cannot fail and makes no network request.
    static std::shared_ptr<Router> create(db::Db db, std::shared_ptr<keys::KeyStore> keys,
                                          std::shared_ptr<sidecar::server::Servers> servers,
                                          std::filesystem::path data_dir);

    Router(db::Db db, std::shared_ptr<keys::KeyStore> keys, std::shared_ptr<LlmProvider> local);

    ProviderResult<types::Completion> complete(const jobs::model::Routing& routing, Role role,
                                               jobs::model::AiMode mode, types::CompletionRequest request,
                                               const types::OnFragment& on_fragment);

    // The client of a route: "local", "cloud" or a provider id.
    ProviderResult<std::shared_ptr<LlmProvider>> resolve(std::string_view route);
    // Who would answer a call of the role now; the route's error when it
    // names no working provider.
    ProviderResult<Answerer> answerer(const jobs::model::Routing& routing, Role role);
    // The cached client of a configuration, built again when the
    // configuration or its key changed.
    ProviderResult<std::shared_ptr<LlmProvider>> provider_for_config(const config::ProviderConfig& config);

    const std::shared_ptr<keys::KeyStore>& keys() const { return keys_; }
    const db::Db& db() const { return db_; }
    const std::shared_ptr<LlmProvider>& local() const { return local_; }

    void set_retry(RetryPolicy retry) { retry_ = retry; }
    void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }

private:
    RetryPolicy retry_;
    Sleep sleep_;
    db::Db db_;
    std::shared_ptr<keys::KeyStore> keys_;
    std::shared_ptr<LlmProvider> local_;
    std::mutex cache_mu_;
    std::map<std::string, std::pair<std::string, std::shared_ptr<LlmProvider>>> cache_;
};

inline constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";

// A new client for the configuration; touches no cache.
ProviderResult<std::shared_ptr<LlmProvider>> build_provider(const config::ProviderConfig& config,
                                                            const std::optional<std::string>& key);

// The request as it may be sent under the AI mode, or a Privacy refusal.
ProviderResult<types::CompletionRequest> apply_privacy_guard(types::CompletionRequest request, bool is_cloud,
                                                             jobs::model::AiMode mode, Role role);

}  // namespace clipwren::ai::router
