/*
 * Builds random version-4 UUIDs as hex text from libsodium's random bytes, optionally hyphenated.
 */
#include "util/ids.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace clipwren::ids {

std::string uuid_v4_simple() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // Puts the version, 4, in the high nibble (0xFF becomes 0x4F) and the variant bits, 10, in
    // byte 8 (0xFF becomes 0xBF).
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

std::string uuid_v4() {
    std::string id = uuid_v4_simple();
    // Goes from back to front, so an insertion leaves the smaller offsets valid.
    for (std::size_t at : {20u, 16u, 12u, 8u}) id.insert(at, 1, '-');
    return id;
}

}  // namespace clipwren::ids
