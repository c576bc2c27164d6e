/*
 * Reads minisign keys and signatures and checks a message against them with libsodium. Both public
 * functions start with read_both(), which parses the two texts and compares their key ids.
 * check_key() ends there, needing no message, while verify() goes on to check the signature over
 * the message and then the one over the trusted comment. Failures come back as texts, and the
 * first one ends the work.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "util/base64.hpp"

namespace clipwren::shell::minisign {
namespace {

constexpr std::size_t kKeyNum = 8;

struct PublicKey {
    std::array<unsigned char, kKeyNum> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyNum> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

// Splits into views of text, which must outlive them. A carriage return before the newline is
// dropped, and so are empty lines at the end, but not those in between: "a\r\n\nb\n\n" gives "a",
// "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

Result<PublicKey, std::string> read_key(std::string_view text) {
    auto ls = lines(text);
    // The comment line is optional for a key, so the bare base64 line is accepted too. After this
    // exactly one line must be left.
    if (!ls.empty() && ls.front().starts_with("untrusted comment:")) ls.erase(ls.begin());
    auto bytes = ls.size() == 1 ? base64::decode(ls.front()) : std::nullopt;
    // The decoded key is 2 algorithm bytes, 8 of key id and 32 of key, 42 in all. The size is
    // tested first so that the indexing and the copies below stay in range.
    if (!bytes || bytes->size() != 2 + kKeyNum + crypto_sign_PUBLICKEYBYTES || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return err(std::string("the update key of this build is not a minisign public key"));
    }
    PublicKey k;
    std::memcpy(k.id.data(), bytes->data() + 2, kKeyNum);
    std::memcpy(k.key.data(), bytes->data() + 2 + kKeyNum, k.key.size());
    return k;
}

Result<Signature, std::string> read_signature(std::string_view text) {
    const std::string unreadable = "the update's signature cannot be read";
    auto ls = lines(text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    // Exactly four lines are needed: untrusted comment, signature, trusted comment, global
    // signature. The trusted prefix includes its trailing space, which matters because the text
    // after it is signed byte for byte.
    if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(kTrusted)) {
        return err(unreadable);
    }
    auto sig = base64::decode(ls[1]);
    auto global = base64::decode(ls[3]);
    // The signature line decodes to 2 + 8 + 64 = 74 bytes, the global one to 64 with no header.
    if (!sig || sig->size() != 2 + kKeyNum + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
        return err(unreadable);
    }
    Signature s;
    if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return err(unreadable);
    // "ED" means the signature covers a hash of the message, "Ed" the message itself.
    s.prehashed = (*sig)[1] == 'D';
    std::memcpy(s.key_id.data(), sig->data() + 2, kKeyNum);
    std::memcpy(s.sig.data(), sig->data() + 2 + kKeyNum, s.sig.size());
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    std::memcpy(s.global.data(), global->data(), s.global.size());
    return s;
}

Result<std::pair<PublicKey, Signature>, std::string> read_both(std::string_view public_key, std::string_view signature) {
    // sodium_init() returns 1 when already initialised, so repeated calls pass and only negative
    // values are failures.
    if (sodium_init() < 0) return err(std::string("the signature library could not start"));
    auto key = read_key(public_key);
    if (!key.ok()) return err(std::move(key).error());
    auto sig = read_signature(signature);
    if (!sig.ok()) return err(std::move(sig).error());
    // The id only tells which key was used and proves nothing by itself; it gives a clearer error
    // than a failed verification would.
    if (sig.value().key_id != key.value().id) return err(std::string("the update is signed with another key"));
    return std::pair{key.value(), std::move(sig).value()};
}

}  // namespace

Result<void, std::string> check_key(std::string_view public_key, std::string_view signature) {
    auto both = read_both(public_key, signature);
    if (!both.ok()) return err(std::move(both).error());
    return ok_v;
}

Result<void, std::string> verify(std::string_view public_key, std::string_view signature, std::string_view message) {
    auto both = read_both(public_key, signature);
    if (!both.ok()) return err(std::move(both).error());
    const auto& [key, sig] = both.value();
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* signed_bytes = data;
    std::size_t signed_size = message.size();
    if (sig.prehashed) {
        // The digest is unkeyed BLAKE2b at its full 64 bytes. It has to match the signer's length,
        // as a shorter output is a different hash and not a prefix.
        crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
        signed_bytes = digest.data();
        signed_size = digest.size();
    }
    if (crypto_sign_verify_detached(sig.sig.data(), signed_bytes, signed_size, key.key.data()) != 0) {
        return err(std::string("the update's signature does not match the downloaded file"));
    }
    // The trusted comment is signed together with the signature.
    std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
    // The signed bytes are the 64 raw signature bytes followed directly by the comment without its
    // prefix, which ties the comment to this signature.
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0) {
        return err(std::string("the update's trusted comment does not match its signature"));
    }
    return ok_v;
}

}  // namespace clipwren::shell::minisign
