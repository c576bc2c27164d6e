/*
 * Looks up the route of a role, resolves it to a client, passes the request through the privacy
 * guard and sends what is left, waiting and repeating when the failure may be temporary. Clients
 * other than the local one are built from the stored settings and key, then cached by provider id.
 * A signature of configuration and key decides whether a cached client still fits. Settings and
 * key are read again whenever such a route is resolved, so a change applies from the next call,
 * while a call already retrying keeps its client. The mutex guards only the cache map.
 */
#include "ai/router.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <thread>

#include "ai/anthropic.hpp"
#include "ai/config.hpp"
#include "ai/gemini.hpp"
#include "ai/keys.hpp"
#include "ai/local.hpp"
#include "ai/openai.hpp"
#include "util/http.hpp"
#include "util/links.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace clipwren::ai::router {

using config::ProviderConfig;
using config::ProviderKind;
using jobs::model::AiMode;
using types::ProviderError;

namespace {

using text::lower_ascii;

// A keyed hash of the key, so a changed key renews the client while the
// cache never holds the key itself in its signature.
std::string key_fingerprint(const std::string& key) {
    // Made once per process, so fingerprints can be compared within one run but not across runs.
    // sodium_init has to succeed before the random bytes are drawn.
    static const std::array<unsigned char, crypto_generichash_KEYBYTES> salt = [] {
        std::array<unsigned char, crypto_generichash_KEYBYTES> s{};
        if (sodium_init() < 0) std::abort();
        randombytes_buf(s.data(), s.size());
        return s;
    }();
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       salt.data(), salt.size());
    // 32 hash bytes give 64 hex digits, and the last place holds the terminating zero that the
    // string conversion stops at.
    std::array<char, 65> hex{};
    sodium_bin2hex(hex.data(), hex.size(), out.data(), out.size());
    return std::string(hex.data());
}

std::string format_delay(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    std::string frac = std::to_string(ms % 1000);
    // The remainder is padded to three digits before its trailing zeros go, or 1050 ms would read
    // as 1.5s: 50 becomes "050", then "05", giving "1.05s".
    frac.insert(0, 3 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return std::to_string(ms / 1000) + "." + frac + "s";
}

// The longest step of a retry wait before a stop request is looked at again.
constexpr std::chrono::milliseconds kWaitStep{200};

// Any other kind of error, a privacy refusal for example, goes back to the caller at once.
bool retryable(ProviderError::Kind k) {
    return k == ProviderError::Kind::RateLimited || k == ProviderError::Kind::Server ||
           k == ProviderError::Kind::Network;
}

}  // namespace

std::string_view role_name(Role role) {
    switch (role) {
        case Role::DescribeFrames: return "describe_frames";
        case Role::Segment: return "segment";
        case Role::Outline: return "outline";
        case Role::Write: return "write";
    }
    // Reached only by a value outside the enumerators.
    return "write";
}

std::shared_ptr<Router> Router::create(db::Db db, std::shared_ptr<keys::KeyStore> keys,
                                       std::shared_ptr<sidecar::server::Servers> servers,
                                       std::filesystem::path data_dir) {
    auto inner = std::make_shared<openai::OpenAiCompat>("local", "http://127.0.0.1", std::nullopt, "local", false,
                                                        true, false);
    auto local = std::make_shared<local::LocalLlama>(std::move(data_dir), std::move(inner), std::move(servers));
    return std::make_shared<Router>(std::move(db), std::move(keys), std::move(local));
}

Router::Router(db::Db db, std::shared_ptr<keys::KeyStore> keys, std::shared_ptr<LlmProvider> local)
    : sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      db_(std::move(db)),
      keys_(std::move(keys)),
      local_(std::move(local)) {}

namespace {

// The role's route in the map; "local" when the map has none.
std::string route_of(const jobs::model::Routing& routing, Role role) {
    auto it = routing.find(std::string(role_name(role)));
    return it == routing.end() ? std::string("local") : it->second;
}

}  // namespace

// Uses the same resolve step as complete, so it reports the same setup errors and may build and
// cache a client, but it sends no completion request.
ProviderResult<Answerer> Router::answerer(const jobs::model::Routing& routing, Role role) {
    CW_TRY_ASSIGN(auto provider, resolve(route_of(routing, role)));
    return Answerer{provider->id(), provider->text_model(), provider->address()};
}

ProviderResult<types::Completion> Router::complete(const jobs::model::Routing& routing, Role role, AiMode mode,
                                                   types::CompletionRequest request,
                                                   const types::OnFragment& on_fragment) {
    CW_TRY_ASSIGN(auto provider, resolve(route_of(routing, role)));
    const bool cloud = provider->is_cloud();
    // The guard runs once, before the first attempt: a refused request never reaches the provider,
    // and each retry sends the same guarded request.
    CW_TRY_ASSIGN(auto guarded, apply_privacy_guard(std::move(request), cloud, mode, role));
    // attempt counts retries, not calls, so the default max_retries of 2 allows three calls in
    // all.
    for (std::uint32_t attempt = 0;;) {
        if (guarded.stop_requested()) return types::stopped();
        auto r = provider->complete(guarded, on_fragment);
        if (r.ok()) return r;
        // A stopped call is neither retried nor sent elsewhere.
        if (guarded.stop_requested()) return types::stopped();
        const auto& e = r.error();
        if (!retryable(e.kind()) || attempt >= retry_.max_retries) return r;
        ++attempt;
        // The wait grows linearly: with the default delay it is 2 s before the first retry and 4 s
        // before the second.
        std::chrono::milliseconds delay = retry_.delay * attempt;
        // The wait named by a rate-limited server replaces the computed one, even when shorter,
        // but is capped at a minute: 90 s becomes 60 s.
        if (e.kind() == ProviderError::Kind::RateLimited && e.retry_after()) {
            delay = std::min(*e.retry_after(), std::chrono::milliseconds(60'000));
        }
        log::warn("ai::router", "{} failed ({}); retry {} in {}", provider->id(), e.display(), attempt,
                  format_delay(delay));
        if (!guarded.cancelled) {
            sleep_(delay);
            continue;
        }
        // The wait is cut in short steps so that a stop ends it soon.
        for (auto left = delay; left.count() > 0 && !guarded.stop_requested(); left -= kWaitStep) {
            sleep_(std::min(left, kWaitStep));
        }
    }
}

ProviderResult<std::shared_ptr<LlmProvider>> Router::resolve(std::string_view route) {
    // Answered before the database is read, so the local route works even when the settings cannot
    // be loaded. The words "local" and "cloud" win over a provider id of the same spelling.
    if (route == "local") return local_;
    auto settings = db_.load_ai_settings();
    if (!settings.ok()) return ProviderError::other(settings.error().text());
    // Points into settings, which therefore has to stay alive until provider_for_config returns.
    const ProviderConfig* chosen = nullptr;
    if (route == "cloud") {
        chosen = settings.value().default_cloud();
    } else {
        for (const auto& p : settings.value().providers) {
            if (p.id == route) {
                chosen = &p;
                break;
            }
        }
    }
    if (chosen == nullptr) return ProviderError::other(std::string(kNoProvider));
    return provider_for_config(*chosen);
}

ProviderResult<std::shared_ptr<LlmProvider>> Router::provider_for_config(const ProviderConfig& config) {
    auto key = keys_->get(config.id);
    if (!key.ok()) {
        // A server that needs no key still works while the key store fails.
        if (config.kind != ProviderKind::OpenAiCompatible || config.requires_key) {
            return ProviderError::other(key.error());
        }
        log::warn("ai::router", "could not read the key of {}: {}", config.id, key.error());
        key = std::optional<std::string>();
    }
    const std::optional<std::string>& k = key.value();
    // Without a key the part after the bar is empty. A client built while the key could not be
    // read is thus replaced once the key can be read, because the signature then differs.
    std::string signature = config.text_form() + "|" + (k ? key_fingerprint(*k) : std::string());
    {
        // The lock is released before the client is built, so two threads may build one for the
        // same id; the later one stays in the cache and both callers keep a working pointer.
        std::lock_guard lk(cache_mu_);
        auto it = cache_.find(config.id);
        if (it != cache_.end() && it->second.first == signature) return it->second.second;
    }
    CW_TRY_ASSIGN(auto client, build_provider(config, k));
    std::lock_guard lk(cache_mu_);
    // One entry per id: a replaced client lives on for as long as a running call holds it. A
    // failed build returns earlier and leaves the old entry, whose signature no longer matches.
    cache_[config.id] = {std::move(signature), client};
    return client;
}

ProviderResult<std::shared_ptr<LlmProvider>> build_provider(const ProviderConfig& given,
                                                            const std::optional<std::string>& key) {
    // A login in the address is never sent, and the checks below judge the
    // host the requests go to.
    ProviderConfig config = given;
    if (config.base_url) {
        if (auto l = links::split_login(*config.base_url)) config.base_url = std::move(l->address);
    }
    const bool compatible = config.kind == ProviderKind::OpenAiCompatible;
    if (compatible && (!config.base_url || text::trim_ascii(*config.base_url).empty())) {
        return ProviderError::other("Enter the server address for " + config.name + ".");
    }
    // requires_key counts only for compatible servers; the other kinds need a key whatever it
    // says. An empty key is treated as none.
    const bool key_required = !compatible || config.requires_key;
    const bool has_key = key && !key->empty();
    if (key_required && !has_key) {
        return ProviderError::other("Add an API key for " + config.name + " in AI Model.");
    }
    if (!config.model || text::trim_ascii(*config.model).empty()) {
        return ProviderError::other("Choose a model for " + config.name + " in AI Model.");
    }
    // A key never travels unprotected to another computer.
    std::optional<std::string> send_key = has_key ? key : std::nullopt;
    if (config.base_url && ::clipwren::http::is_plain_http_remote(*config.base_url)) {
        if (key_required) {
            return ProviderError::other("The server address for " + config.name +
                                        " must start with https:// to send its API key.");
        }
        // Here the key is optional, so the server is still used, just without it.
        send_key.reset();
    }
    const std::string& model = *config.model;
    switch (config.kind) {
        case ProviderKind::OpenAi:
            return std::shared_ptr<LlmProvider>(std::make_shared<openai::OpenAiCompat>(
                config.id, config.base_url.value_or(std::string(kOpenAiBase)), send_key, model, true, config.vision,
                true));
        // send_key holds a value in this case and the next: both kinds require a key, a missing
        // one has returned above, and the plain http branch returns for them instead of clearing
        // it.
        case ProviderKind::Anthropic:
            return std::shared_ptr<LlmProvider>(
                std::make_shared<anthropic::Anthropic>(config.id, config.base_url, *send_key, model));
        case ProviderKind::Gemini:
            return std::shared_ptr<LlmProvider>(
                std::make_shared<gemini::Gemini>(config.id, config.base_url, *send_key, model));
        case ProviderKind::OpenAiCompatible:
            // Whether a compatible server counts as cloud depends on its address alone: only a
            // loopback address is local, so a server elsewhere on the home network falls under the
            // privacy guard too.
            return std::shared_ptr<LlmProvider>(std::make_shared<openai::OpenAiCompat>(
                config.id, *config.base_url, send_key, model, !::clipwren::http::is_loopback_url(*config.base_url), config.vision,
                false));
    }
    return ProviderError::other("unknown provider kind");
}

ProviderResult<types::CompletionRequest> apply_privacy_guard(types::CompletionRequest request, bool is_cloud,
                                                             AiMode mode, Role role) {
    if (!is_cloud || mode == AiMode::cloud) return request;
    // Refuses text as well as images, since in this mode nothing may go to a cloud client.
    if (mode == AiMode::local) {
        return ProviderError::privacy(
            "“Free, on your computer” never sends anything to a cloud AI provider. Choose “Mixed” or “ChatGPT or another cloud model”, "
            "or route this step to the local model.");
    }
    if (!request.has_image()) return request;
    // Describing frames without the frames would be pointless, so this role is refused, while
    // other roles go on with their text.
    if (role == Role::DescribeFrames) {
        return ProviderError::privacy(
            "“Mixed” never sends video frames to a cloud provider, so frames must be described by the local "
            "model.");
    }
    for (auto& m : request.messages) {
        std::erase_if(m.parts, [](const types::Part& p) { return std::holds_alternative<types::ImagePart>(p); });
    }
    // A message of text and image keeps its text; one that held only images is now empty and is
    // removed rather than sent without parts.
    std::erase_if(request.messages, [](const types::Message& m) { return m.parts.empty(); });
    return request;
}

}  // namespace clipwren::ai::router
