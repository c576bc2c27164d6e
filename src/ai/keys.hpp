#pragma once
// The secret store: API keys and publishing secrets.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"

namespace clipwren::ai::keys {

class KeyStore {
public:
    virtual ~KeyStore() = default;
};

// The desktop credential store.
class OsKeyStore : public KeyStore {};

// secrets.json in the data folder; reads nothing until asked.
class FileKeys : public KeyStore {
public:
    explicit FileKeys(std::filesystem::path path) : path_(std::move(path)) {}

private:
    std::filesystem::path path_;
};

class FallbackKeys : public KeyStore {
public:
    FallbackKeys(std::shared_ptr<OsKeyStore> first, std::shared_ptr<FileKeys> second)
        : first_(std::move(first)), second_(std::move(second)) {}

private:
    std::shared_ptr<OsKeyStore> first_;
    std::shared_ptr<FileKeys> second_;
};

class CachedKeys : public KeyStore {
public:
    explicit CachedKeys(std::shared_ptr<FallbackKeys> inner) : inner_(std::move(inner)) {}

private:
    std::shared_ptr<FallbackKeys> inner_;
};

}  // namespace clipwren::ai::keys
