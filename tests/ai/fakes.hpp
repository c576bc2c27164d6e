/*
 * Gives tests a key store and a model client whose answers they set beforehand. `MemoryKeys` is
 * steered through its public fields and has no lock. `ScriptedProvider` is filled by `push`, uses
 * up one result per `complete`, and keeps the requests for the test to read. Its script, requests
 * and model name share one mutex, so a job thread can call it while the test looks on.
 */
#pragma once
// In-memory stand-ins for the key store and for a provider client.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ai/keys.hpp"
#include "ai/types.hpp"

namespace clipwren::testing {

// A key store in memory that can be told to fail.
class MemoryKeys : public ai::keys::KeyStore {
public:
    std::map<std::string, std::string> keys;
    // While a flag is set, its call returns an error and leaves the stored keys as they are.
    bool fail_get = false;
    bool fail_remove = false;
    // Counts failed and empty reads too, so a test can tell how often the store was asked.
    int gets = 0;

    // Even a stored key is reported as unknown, so a caller has to use `get` to find out.
    ai::keys::Presence cheap_has(std::string_view) override { return ai::keys::Presence::unknown; }
    ai::keys::KeyResult<std::optional<std::string>> get(std::string_view id) override {
        ++gets;
        if (fail_get) return err(std::string("could not read the API key: the store is locked"));
        auto it = keys.find(std::string(id));
        // A missing key is a success without a value, not an error.
        if (it == keys.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    ai::keys::KeyResult<void> set(std::string_view id, std::string_view secret) override {
        keys[std::string(id)] = std::string(secret);
        return ok_v;
    }
    ai::keys::KeyResult<void> remove(std::string_view id) override {
        if (fail_remove) return err(std::string("could not remove the API key: the store is locked"));
        // Removing an id that isn't there succeeds as well.
        keys.erase(std::string(id));
        return ok_v;
    }
};

// A provider client that answers each call with the next scripted result.
class ScriptedProvider : public ai::types::LlmProvider {
public:
    explicit ScriptedProvider(std::string id = "local", bool cloud = false) : id_(std::move(id)), cloud_(cloud) {}

    void push(ai::types::ProviderResult<ai::types::Completion> r) {
        std::lock_guard lk(mu_);
        script_.push_back(std::move(r));
    }
    std::vector<ai::types::CompletionRequest> requests() {
        // Returns a copy, which later calls can't change.
        std::lock_guard lk(mu_);
        return requests_;
    }

    std::string id() const override { return id_; }
    bool is_cloud() const override { return cloud_; }
    ai::types::Capabilities capabilities() const override { return {}; }
    ai::types::ProviderResult<ai::types::Completion> complete(ai::types::CompletionRequest request,
                                                              const ai::types::OnFragment& on_fragment) override {
        // The lock is held through the `on_fragment` call below. A callback that calls `push`,
        // `requests` or `text_model` on this object would block on it.
        std::lock_guard lk(mu_);
        // Recorded before the script is looked at, so calls that find it empty are kept as well.
        requests_.push_back(request);
        if (script_.empty()) return ai::types::ProviderError::other("nothing scripted");
        auto r = std::move(script_.front());
        script_.pop_front();
        // A successful answer arrives as one fragment with the whole text; a scripted error sends
        // none.
        if (r.ok() && on_fragment) on_fragment(r.value().text);
        return r;
    }
    ai::types::ProviderResult<std::vector<std::string>> list_models() override {
        return std::vector<std::string>{"scripted"};
    }
    std::string text_model() const override {
        std::lock_guard lk(mu_);
        return model_;
    }
    // The model the client says answers from now on.
    void set_model(std::string model) {
        std::lock_guard lk(mu_);
        model_ = std::move(model);
    }

private:
    std::string id_;
    bool cloud_;
    // Mutable so that the const `text_model` can lock it.
    mutable std::mutex mu_;
    std::string model_ = "scripted.gguf";
    std::deque<ai::types::ProviderResult<ai::types::Completion>> script_;
    std::vector<ai::types::CompletionRequest> requests_;
};

inline ai::types::Completion done(std::string text) {
    ai::types::Completion c;
    c.text = std::move(text);
    c.finish_reason = "stop";
    return c;
}

}  // namespace clipwren::testing
