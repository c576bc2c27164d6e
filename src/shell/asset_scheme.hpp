#pragma once
// The file-asset scheme: serves files below the data folder's `projects`
// folder and nothing else; the untouched screenshots in `frames_original`
// are outside it. Addresses are
// clipwren-asset://localhost/<absolute path, each segment percent-encoded>.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace clipwren::shell::asset_scheme {

enum class Refusal { not_found, outside_scope, bad_address };

// The file that `address_path` (the address's path, still percent-encoded)
// names, when it is a regular file inside `root` once every link and ".." is
// resolved.
Result<std::filesystem::path, Refusal> resolve(const std::filesystem::path& root, std::string_view address_path);

// The content type the scheme sends for a file.
std::string_view mime_for(const std::filesystem::path& file);

// The folder the scheme serves; unset (everything refused) until start-up
// knows the data folder.
class Scope {
public:
    void set_root(std::filesystem::path root);
    std::optional<std::filesystem::path> root() const;

private:
    mutable std::mutex mu_;
    std::optional<std::filesystem::path> root_;
};

// Registers the scheme on the web context. `scope` must outlive the context.
void install(WebKitWebContext* web, const Scope* scope);

}  // namespace clipwren::shell::asset_scheme
