#pragma once
// Text from a provider or a site as it may be shown to the user: the
// secrets in use and anything that looks like a key, token or login removed.
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::secrets {

// The text with every `known` secret (the key or password in use; blanks
// around it ignored, shorter than 4 characters skipped), bearer and Basic
// credentials, the values of key, token and password fields (x-api-key:,
// api_key=, "password":), JWTs, words that look like keys and the login and
// path of addresses replaced by "[hidden]" or cut. Everything else stays.
std::string scrub(std::string_view text, const std::vector<std::string>& known = {});

}  // namespace clipwren::secrets
