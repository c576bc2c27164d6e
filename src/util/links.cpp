#include "util/links.hpp"

#include <algorithm>
#include <cctype>

#include "util/text.hpp"
#include "util/unicode.hpp"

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

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pieces of an address after its "://": where that begins, where a
// login ends (just past its "@", or the beginning when there is none) and
// where the host and port end (the first "/", "?" or "#" after them).
struct Authority {
    std::size_t begin = 0;
    std::size_t login_end = 0;
    std::size_t end = 0;
};

std::optional<Authority> authority(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    Authority a;
    a.begin = a.login_end = scheme + 3;
    const std::size_t plain_end = std::min(address.find_first_of("/?#", a.begin), address.size());
    const std::string_view plain = address.substr(a.begin, plain_end - a.begin);
    if (const auto sign = plain.rfind('@'); sign != std::string_view::npos) {
        a.login_end = a.begin + sign + 1;
    } else if (!plain.starts_with('[') && plain.find(':') != std::string_view::npos) {
        // "user:pass/word@host": a login is all before the last "@" of the
        // authority, whatever the password holds (digits, "/", "?" or "#"
        // included), so that it is never read as a port and a path. The
        // authority then ends at the first "/", "?" or "#" after the first
        // "@" that follows. A bracketed IPv6 host starts no login.
        if (const auto sign = address.find('@', plain_end); sign != std::string_view::npos) {
            const std::size_t host_end = std::min(address.find_first_of("/?#", sign), address.size());
            a.login_end = address.rfind('@', host_end) + 1;
        }
    }
    a.end = std::min(address.find_first_of("/?#", a.login_end), address.size());
    return a;
}

// A port: 1 to 65535, digits only.
bool valid_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || !all_digits(digits)) return false;
    const int n = std::stoi(std::string(digits));
    return n >= 1 && n <= 65535;
}

// Code points that no plain host holds: controls, format and bidi
// characters, every kind of space and line separator, and the ASCII
// characters that a URL never allows in a host.
bool foreign_to_host(char32_t c) {
    if (c < 0x80) {
        return c <= 0x20 || c == 0x7F || std::string_view("\"<>\\^`{|}%@").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return c == 0xFFFD || unicode::is_invisible_or_space(c);
}

}  // namespace

bool plain_host(std::string_view address) {
    const auto at = authority(address);
    if (!at) return false;
    std::string_view host = address.substr(at->login_end, at->end - at->login_end);
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view port = host.substr(close + 1);
        if (!port.empty() && (port.front() != ':' || !valid_port(port.substr(1)))) return false;
        host = host.substr(1, close - 1);  // an IPv6 address: hex digits, dots and colons
        return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
            return text::hex_value(c) >= 0 || c == ':' || c == '.';
        });
    }
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!valid_port(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    // Escapes are read as what they stand for, then every code point is checked.
    const std::string decoded = percent_decoded(host);
    for (std::size_t i = 0; i < decoded.size();) {
        if (foreign_to_host(unicode::next(decoded, i))) return false;
    }
    return true;
}

bool foreign_character(std::string_view address) {
    for (std::size_t i = 0; i < address.size();) {
        const char32_t c = unicode::next(address, i);
        if (c < 0x20 || c == 0x7F || c == 0xFFFD || (c >= 0x80 && unicode::is_invisible_or_space(c))) return true;
    }
    return false;
}

std::string lower_scheme(std::string_view address) {
    std::string out(address);
    const auto scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    const bool letters = std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(scheme), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!letters) return out;
    for (std::size_t i = 0; i < scheme; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

bool has_query_or_fragment(std::string_view address) {
    const auto at = authority(address);
    const std::size_t from = at ? at->end : 0;
    return address.find_first_of("?#", from) != std::string_view::npos;
}

bool kept_link(std::string_view href) {
    const auto colon = href.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme = text::lower_ascii(href.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::optional<AddressLogin> split_login(std::string_view address) {
    const auto at = authority(address);
    if (!at || at->login_end == at->begin) return std::nullopt;
    const std::string_view login = address.substr(at->begin, at->login_end - 1 - at->begin);
    const auto colon = login.find(':');
    AddressLogin out;
    out.address = std::string(address.substr(0, at->begin)) + std::string(address.substr(at->login_end));
    out.login = std::string(address.substr(at->begin, at->login_end - at->begin));
    out.user = percent_decoded(login.substr(0, colon));
    if (colon != std::string_view::npos) out.password = percent_decoded(login.substr(colon + 1));
    return out;
}

}  // namespace clipwren::links
