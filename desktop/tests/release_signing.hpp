#pragma once
// Signs releases as a release machine does: a key pair, the public-key file a build
// carries and the signature file of a download, in the texts an update server hands
// out.

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace oru::test {

inline std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A signing key as a release machine holds it. Keys made without an id get one of
// their own each, so that two keys are told apart by id as well as by their bytes.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id;
    static inline int counter = 0;

    SigningKey() : SigningKey(std::string("\x11\x22\x33\x44\x55\x66\x77", 7) + char(0x80 + counter++)) {}
    explicit SigningKey(std::string key_id) : id(std::move(key_id)) {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    // The base64 text of the public-key file: what a build carries.
    std::string public_text() const {
        const std::string blob = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return to_base64("untrusted comment: minisign public key\n" + to_base64(blob) + "\n");
    }
    // The signature file's text over `bytes` (not yet in base64, as it travels).
    std::string signature_file(std::string_view bytes, const std::string& trusted,
                               const std::string& untrusted = "signature") const {
        unsigned char hash[64];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
        const std::string sig_bytes(reinterpret_cast<const char*>(sig), 64);
        const std::string global_input = sig_bytes + trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), sk);
        return "untrusted comment: " + untrusted + "\n" + to_base64("ED" + id + sig_bytes) +
               "\ntrusted comment: " + trusted + "\n" +
               to_base64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
    }
    // The base64 text of a signature file over `bytes`: what a release description holds.
    std::string sign(std::string_view bytes, const std::string& trusted,
                     const std::string& untrusted = "signature") const {
        return to_base64(signature_file(bytes, trusted, untrusted));
    }
};

}  // namespace oru::test
