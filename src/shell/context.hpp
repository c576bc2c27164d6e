#pragma once
// The fixed application context: the window, the two URI schemes, the
// content-security policy, the asset scope and the update endpoint. Nothing
// here is read at run time.
#include <string>
#include <string_view>

#include "shell/embedded.hpp"
#include "util/result.hpp"

namespace clipwren::shell::context {

// The page is served from clipwren://app/, screenshots from clipwren-asset://localhost/<path>.
inline constexpr std::string_view kPageScheme = "clipwren";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kAssetScheme = "clipwren-asset";
inline constexpr std::string_view kAssetHost = "localhost";

struct WindowConfig {
    std::string label;
    std::string title;
    std::string start_page;  // relative to the page scheme's root
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct AppContext {
    std::string product_name;
    std::string version;
    WindowConfig window;
    std::string csp;
    // Below the data folder; "**" is every file at any depth.
    std::string asset_scope;
    // Placeholders {{target}}, {{arch}} and {{current_version}}.
    std::string update_endpoint;
    // The user-interface files built into the program.
    const EmbeddedFile* (*embedded)(std::string_view path) = nullptr;
};

// The policy sent with every page response.
std::string content_security_policy();

// "clipwren://app/index.html" for the configured start page.
std::string start_url(const WindowConfig& window);

// Builds the context; fails only on an inconsistent build.
Result<AppContext, std::string> build();

struct ContextError {
    enum class Kind { no_thread, failed };
    Kind kind;
    std::string text;
};

// build() on a thread of its own with an 8 MiB stack, joined before this returns.
Result<AppContext, ContextError> build_on_large_stack();

}  // namespace clipwren::shell::context
