#include "util/text.hpp"

namespace clipwren::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at p (0 when it is invalid), or the
// number of bytes of its longest valid prefix through `prefix`.
std::size_t valid_sequence(const unsigned char* p, std::size_t n, std::size_t& prefix) {
    unsigned char b = p[0];
    prefix = 0;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    prefix = 1;
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= n) return 0;
        unsigned char c = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) return 0;
        prefix = i + 1;
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    std::size_t i = 0, copied = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t prefix = 0;
        std::size_t len = valid_sequence(p + i, n - i, prefix);
        if (len > 0) {
            i += len;
            continue;
        }
        if (out.empty()) out.reserve(n + 8);
        out.append(bytes.data() + copied, i - copied);
        out.append(kReplacement);
        i += prefix == 0 ? 1 : prefix;
        copied = i;
    }
    if (copied == 0) return std::string(bytes);
    out.append(bytes.data() + copied, n - copied);
    return out;
}

}  // namespace clipwren::text
