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

// A site address with a login ("https://user:pass@host/..."): the address
// without it, and the user and password decoded from their %XX escapes.
struct AddressLogin {
    std::string address;
    std::string login;  // as written, with its "@"
    std::string user;
    std::string password;
};
// None when the address holds no login before its host.
std::optional<AddressLogin> split_login(std::string_view address);

// Whether the host part of an address (after "://", up to the first "/",
// "?" or "#") holds a space or a %XX escape of a control character.
bool host_has_space_or_control(std::string_view address);

}  // namespace clipwren::links
