#pragma once
// What an address in an article or a stored site address may be: the one
// rule for which link targets are kept, and the login a site address holds.
#include <optional>
#include <string>
#include <string_view>

namespace clipwren::links {

// Whether a link target is kept as a link (by saving, every export and
// publishing): http, https and mailto addresses, the scheme in any letter
// case. Any other target leaves its text unlinked.
bool kept_link(std::string_view href);

// One rule for every address the user gives for a site or an AI provider.
//
// A site address with a login ("https://user:pass@host/..."): the address
// without it, and the user and password decoded from their %XX escapes.
// The login is all before the last "@" of the authority, whatever it holds:
// a password of digits, or with "/", "?" or "#" in it, is no port or path.
struct AddressLogin {
    std::string address;
    std::string login;  // as written, with its "@"
    std::string user;
    std::string password;
};
// None when the address holds no login before its host.
std::optional<AddressLogin> split_login(std::string_view address);

// Whether the address after "://" (and any login) names a plain host: not
// empty, an optional port of 1 to 65535, and no control, format, bidi, space or
// line separator character nor any character a host never holds, raw or as
// %XX escapes.
bool plain_host(std::string_view address);

// Whether any part of the address holds a control, format (bidi among
// them), space or line separator character other than the ASCII space.
bool foreign_character(std::string_view address);

// The address with its scheme in small letters ("Https://" reads as "https://").
std::string lower_scheme(std::string_view address);

// Whether a "?" or "#" follows the host: refused where the address is a
// base that paths are added to.
bool has_query_or_fragment(std::string_view address);

}  // namespace clipwren::links
