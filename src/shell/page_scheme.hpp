#pragma once
// The page scheme: serves the built-in user-interface files, unknown paths
// falling back to "/index.html", with the content-security policy on every
// response.
#include <cstddef>
#include <string>
#include <string_view>

#include "shell/embedded.hpp"
#include "util/result.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace clipwren::shell::context {
struct AppContext;
}

namespace clipwren::shell::page_scheme {

using Lookup = const EmbeddedFile* (*)(std::string_view path);

struct Response {
    int status = 200;
    std::string mime;
    std::string body;
};

// What the scheme answers for `path` (the address's path, leading "/").
// With no built-in files at all, a small notice page stands in.
Response respond(std::string_view path, Lookup lookup);

// Decompresses one gzip or zlib stream.
Result<std::string, std::string> inflate(const unsigned char* data, std::size_t size);

// Registers the scheme on the web context. `ctx` must outlive the context.
void install(WebKitWebContext* web, const context::AppContext* ctx);

}  // namespace clipwren::shell::page_scheme
