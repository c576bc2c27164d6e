#pragma once
// Checks minisign signatures (Ed25519, the file signed whole or as its
// BLAKE2b-512 digest) against one public key.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::shell::minisign {

// `public_key` is the key's Base64 line, optionally after its "untrusted
// comment:" line; `signature` is the whole text of a .minisig file. Fails
// with the reason when the key or signature cannot be read, names another
// key, or does not match `message` and the trusted comment.
Result<void, std::string> verify(std::string_view public_key, std::string_view signature, std::string_view message);

// Only whether the signature text reads and names this key; the file is checked by verify().
Result<void, std::string> check_key(std::string_view public_key, std::string_view signature);

}  // namespace clipwren::shell::minisign
