#pragma once
// The user-interface files built into the program. The definition of
// find_embedded is generated at build time from app/dist (cmake/embed.cmake);
// with no built UI the generated table is empty and the page scheme answers
// with its own small notice page.
#include <cstddef>
#include <string_view>

namespace clipwren::shell {

struct EmbeddedFile {
    std::string_view path;      // absolute inside the bundle: "/index.html", "/assets/app-1a2b.js"
    std::string_view mime;      // "text/html", "text/javascript", ...
    const unsigned char* data;  // the file compressed as one gzip (or zlib) stream
    std::size_t size;           // length of `data` in bytes
};

// The file at `path` (leading "/", no query or fragment), or nullptr.
const EmbeddedFile* find_embedded(std::string_view path);

}  // namespace clipwren::shell
