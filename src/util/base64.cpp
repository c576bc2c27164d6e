#include "util/base64.hpp"

#include <sodium.h>

#include <cstring>

namespace clipwren::base64 {

std::string encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::vector<unsigned char>> decode(std::string_view text) {
    // libsodium takes no null buffer, which an empty vector or text may be.
    if (text.empty()) return std::vector<unsigned char>{};
    // libsodium skips a NUL as if it were one of the ignored blanks.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<unsigned char> out(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

}  // namespace clipwren::base64
