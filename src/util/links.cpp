#include "util/links.hpp"

#include "util/text.hpp"

namespace clipwren::links {

namespace {

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = text::hex_value(s[i + 1]), lo = text::hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Where the authority of an address begins and ends; none without "://".
std::optional<std::pair<std::size_t, std::size_t>> authority(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::size_t begin = scheme + 3;
    const std::size_t end = address.find_first_of("/?#", begin);
    return std::make_pair(begin, end == std::string_view::npos ? address.size() : end);
}

}  // namespace

bool kept_link(std::string_view href) {
    const auto colon = href.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme = text::lower_ascii(href.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::optional<AddressLogin> split_login(std::string_view address) {
    const auto at = authority(address);
    if (!at) return std::nullopt;
    const auto [begin, end] = *at;
    const std::string_view auth = address.substr(begin, end - begin);
    const auto sign = auth.rfind('@');
    if (sign == std::string_view::npos) return std::nullopt;
    const std::string_view login = auth.substr(0, sign);
    const auto colon = login.find(':');
    AddressLogin out;
    out.address = std::string(address.substr(0, begin)) + std::string(address.substr(begin + sign + 1));
    out.login = std::string(auth.substr(0, sign + 1));
    out.user = percent_decoded(login.substr(0, colon));
    if (colon != std::string_view::npos) out.password = percent_decoded(login.substr(colon + 1));
    return out;
}

bool host_has_space_or_control(std::string_view address) {
    const auto at = authority(address);
    if (!at) return false;
    const std::string_view host = address.substr(at->first, at->second - at->first);
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == ' ') return true;
        if (host[i] != '%' || i + 2 >= host.size()) continue;
        const int hi = text::hex_value(host[i + 1]), lo = text::hex_value(host[i + 2]);
        if (hi < 0 || lo < 0) continue;
        const int c = hi * 16 + lo;
        if (c < 0x20 || c == 0x7F || c == ' ') return true;
    }
    return false;
}

}  // namespace clipwren::links
