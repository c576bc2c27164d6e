#pragma once
// The secret store: API keys and publishing secrets. A cache in memory in
// front of the desktop credential store, with an encrypted file in the data
// folder behind it for when the credential store fails.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.hpp"

namespace clipwren::ai::keys {

enum class Presence { yes, no, unknown };

// Errors are plain messages.
using KeyError = std::string;
template <class T>
using KeyResult = Result<T, KeyError>;

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // Answers at once, without reaching any store.
    virtual Presence cheap_has(std::string_view id) = 0;
    // None when no secret is stored.
    virtual KeyResult<std::optional<std::string>> get(std::string_view id) = 0;
    virtual KeyResult<void> set(std::string_view id, std::string_view secret) = 0;
    // Removing an id that has no secret succeeds.
    virtual KeyResult<void> remove(std::string_view id) = 0;
};

// The desktop credential store (Secret Service): service "Clipwren",
// account "provider:{id}". Holds no state.
class OsKeyStore : public KeyStore {
public:
    Presence cheap_has(std::string_view) override { return Presence::unknown; }
    KeyResult<std::optional<std::string>> get(std::string_view id) override;
    KeyResult<void> set(std::string_view id, std::string_view secret) override;
    KeyResult<void> remove(std::string_view id) override;
};

// The credential-store entry of a key id.
struct Entry {
    std::string service;
    std::string account;
};
KeyResult<Entry> entry(std::string_view id);

// The start of entry()'s error when there is no credential store at all (no
// key ring on this desktop): then the file alone holds the secrets.
inline constexpr std::string_view kNoStore = "could not open the system credential store: ";
bool store_unavailable(const KeyError& e);

// secrets.json in the data folder; reads nothing until asked. The secrets
// are sealed with a random key kept in a separate owner-only file; a file
// in the older plain form is still read and is sealed at its next write.
class FileKeys : public KeyStore {
public:
    using Map = std::map<std::string, std::string>;

    // The key file lives in the user's configuration folder.
    explicit FileKeys(std::filesystem::path path);
    FileKeys(std::filesystem::path path, std::filesystem::path key_path);

    Presence cheap_has(std::string_view) override { return Presence::unknown; }
    KeyResult<std::optional<std::string>> get(std::string_view id) override;
    KeyResult<void> set(std::string_view id, std::string_view secret) override;
    KeyResult<void> remove(std::string_view id) override;

    // What the file holds; empty when it is missing or cannot be read.
    Map read();
    // Replaces the file with the map.
    KeyResult<void> write(const Map& map);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& key_path() const { return key_path_; }

    // $XDG_CONFIG_HOME/clipwren/secrets.key, else ~/.config/clipwren/secrets.key.
    static std::filesystem::path default_key_path();

private:
    Map read_locked();
    // None when the file cannot be read: sealed with another key, or damaged.
    std::optional<Map> open_locked();
    std::string unreadable_text() const;
    KeyResult<Map> read_for_change_locked();
    KeyResult<void> write_locked(const Map& map);

    std::filesystem::path path_;
    std::filesystem::path key_path_;
    std::mutex mu_;
};

class FallbackKeys : public KeyStore {
public:
    FallbackKeys(std::shared_ptr<OsKeyStore> first, std::shared_ptr<FileKeys> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    Presence cheap_has(std::string_view) override { return Presence::unknown; }
    // The credential store first, then the file. A credential-store error
    // with nothing in the file is reported, not taken as "no key", unless
    // there is no credential store at all.
    KeyResult<std::optional<std::string>> get(std::string_view id) override;
    // The credential store, else the file.
    KeyResult<void> set(std::string_view id, std::string_view secret) override;
    // Both; the credential store's error wins (none when there is no store).
    KeyResult<void> remove(std::string_view id) override;

private:
    std::shared_ptr<OsKeyStore> first_;
    std::shared_ptr<FileKeys> second_;
};

class CachedKeys : public KeyStore {
public:
    explicit CachedKeys(std::shared_ptr<FallbackKeys> inner) : inner_(std::move(inner)) {}

    Presence cheap_has(std::string_view) override { return Presence::unknown; }
    KeyResult<std::optional<std::string>> get(std::string_view id) override;
    KeyResult<void> set(std::string_view id, std::string_view secret) override;
    KeyResult<void> remove(std::string_view id) override;

private:
    std::shared_ptr<FallbackKeys> inner_;
    std::mutex mu_;
    std::unordered_map<std::string, std::string> cache_;
};

// "••••" and, for secrets of 9 characters or more, their last 4 characters.
std::string mask(std::string_view secret);

}  // namespace clipwren::ai::keys
