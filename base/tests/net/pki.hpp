/*
 * Builds throwaway X.509 certificates in memory with OpenSSL. make_cert fills in and signs one
 * certificate, with add_extension supplying its extensions, and der_of and pem_of turn a finished
 * one into bytes. Pki chains these calls in its member initializers, which run in declaration
 * order, so a key or issuer must be declared above the certificate that uses it.
 */
#pragma once

// Certificates made for a test: a root, a server certificate it signed, and their
// encodings, with OpenSSL directly.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>

namespace oru::net::test_pki {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// Returns void because ASSERT_NE needs it; a failed assertion leaves only this function and
// make_cert carries on.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
inline Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
    Cert cert(X509_new(), &X509_free);
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    static std::atomic<long> serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // When self-signed, the issuer name is copied from this certificate's own subject, so the
    // subject must be filled in first.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // `san` also picks the kind: with one, a server certificate; null makes a CA that may sign
    // others.
    if (san) {
        add_extension(cert.get(), signer, NID_subject_alt_name, san);
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // The signature covers every field set above, so signing comes last.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

inline std::string der_of(X509* cert) {
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
    // copy.
    const int n = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
}

inline std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it is copied out before the BIO goes.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A root, a server certificate it signed for "localhost" and 127.0.0.1 and one it
// signed for another name only; a second root that signed nothing.
struct Pki {
    Key root_key = new_key();
    Cert root = make_cert(root_key.get(), "test root", nullptr, nullptr, nullptr);
    Key other_key = new_key();
    Cert other = make_cert(other_key.get(), "other root", nullptr, nullptr, nullptr);
    Key leaf_key = new_key();
    Cert leaf = make_cert(leaf_key.get(), "localhost", root.get(), root_key.get(), "DNS:localhost,IP:127.0.0.1");
    Cert elsewhere = make_cert(leaf_key.get(), "elsewhere", root.get(), root_key.get(), "DNS:elsewhere.example");
};

}  // namespace oru::net::test_pki
