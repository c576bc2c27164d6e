/*
 * Makes a random key id and Ed25519 key pair for each signer, then writes the public key and
 * detached signatures as minisign text. Both texts carry the same id, which lets a verifier match
 * a signature to its key. Signing runs in two steps: the message or its hash is signed first, then
 * that signature together with the trusted comment.
 */
#pragma once
// A minisign key pair of the test's own, and signatures as the minisign tool
// writes them, for the loopback update servers of the tests.
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/base64.hpp"

namespace clipwren::testing {

inline std::string bytes_of(const unsigned char* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

struct Signer {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

    Signer() {
        // sodium_init() returns 1 when the library is already initialised, so only a negative
        // result is a failure and several signers can live in one process.
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        randombytes_buf(id.data(), id.size());
        crypto_sign_keypair(pk.data(), sk.data());
    }
    std::string public_key() const {
        return "untrusted comment: minisign public key\n" +
               base64::encode("Ed" + bytes_of(id.data(), id.size()) + bytes_of(pk.data(), pk.size())) + "\n";
    }
    std::string sign(std::string_view message, bool prehashed = true, std::string trusted = "timestamp:1 file:clipwren") const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        const auto* data = reinterpret_cast<const unsigned char*>(message.data());
        // The "ED" or "Ed" tag below must follow this same flag, since it tells a verifier whether
        // to hash the message first.
        if (prehashed) {
            crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, data, message.size(), sk.data());
        }
        // Only the comment's text is signed, without its label: the default gives 64 + 25 = 89
        // bytes.
        std::string global_msg = bytes_of(sig.data(), sig.size()) + trusted;
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk.data());
        return "untrusted comment: signature from minisign secret key\n" +
               base64::encode(std::string(prehashed ? "ED" : "Ed") + bytes_of(id.data(), id.size()) +
                              bytes_of(sig.data(), sig.size())) +
               "\ntrusted comment: " + trusted + "\n" + base64::encode(bytes_of(global.data(), global.size())) + "\n";
    }
};

}  // namespace clipwren::testing
