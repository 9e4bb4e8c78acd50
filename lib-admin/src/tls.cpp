/*
 * Builds the client TLS context for the admin link from PEM text held in memory. for_each_section
 * walks each of the three PEM inputs: CA certificates go into the trust store, client certificates
 * are collected in order as the chain with the leaf first, and the first private-key section is
 * decoded. The context is then limited to TLS 1.2 through 1.3, given the chain and key, checked
 * that the key matches the leaf, and set to verify the server before boost::asio takes over the
 * handle.
 */
#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace pelvaro::admin::detail {

namespace {

using conf::AdminError;

// Reports the oldest queued OpenSSL error and clears the rest, so stale entries never show up in a
// later message; the fallback is used when the queue is empty or the code has no reason text.
std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : std::string(fallback);
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One PEM section; the decoded bytes are wiped when released (they may hold a key).
struct Section {
    std::string name;
    unsigned char* data = nullptr;
    long len = 0;
    Section() = default;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    // OPENSSL_clear_free zeroes the decoded bytes before freeing them, and copying is deleted so
    // they are freed only once.
    ~Section() {
        if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    }
};

enum class Next { Continue, Stop };

// Calls f for every PEM section in order until it returns Stop. Text outside sections is skipped.
// A malformed section gives its error text.
template <class F>
std::optional<std::string> for_each_section(std::string_view pem, F f) {
    // Clearing first lets the check below see only this read's error.
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return openssl_error("out of memory");
    while (true) {
        Section s;
        char* name = nullptr;
        char* header = nullptr;
        if (PEM_read_bio(bio.get(), &name, &header, &s.data, &s.len) == 0) {
            const unsigned long code = ERR_peek_last_error();
            // Running out of sections shows up as a missing start line and ends the walk without
            // error, so a text with no PEM at all gives no error; any other failure counts as
            // malformed PEM.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return std::nullopt;  // no further section
            }
            return openssl_error("malformed PEM");
        }
        s.name = name;
        OPENSSL_free(name);
        OPENSSL_free(header);
        if (f(s) == Next::Stop) return std::nullopt;
    }
}

X509Ptr decode_cert(const Section& s) {
    // d2i advances the pointer it is given, so a copy is passed and s.data stays the buffer to
    // free.
    const unsigned char* p = s.data;
    return X509Ptr(d2i_X509(nullptr, &p, s.len));
}

PkeyPtr decode_key(const Section& s) {
    const unsigned char* p = s.data;
    // "PRIVATE KEY" holds PKCS#8; the other two names hold a bare key whose type is taken from the
    // name, RSA or else EC.
    if (s.name == "PRIVATE KEY") {
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, s.len);
        if (info == nullptr) return nullptr;
        PkeyPtr key(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
        return key;
    }
    const int type = s.name == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
    return PkeyPtr(d2i_PrivateKey(type, nullptr, &p, s.len));
}

bool is_key_section(const std::string& name) {
    return name == "RSA PRIVATE KEY" || name == "PRIVATE KEY" || name == "EC PRIVATE KEY";
}

}  // namespace

Result<std::unique_ptr<boost::asio::ssl::context>, AdminError> build_tls_context(const TlsMaterial& m) {
    if (m.load_error) return err(AdminError::crypto(*m.load_error));
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return err(AdminError::crypto("TLS config error: " + openssl_error("cannot create context")));

    // Trust roots: only the CA file's certificates (a fresh context's store is empty).
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    std::optional<std::string> add_error;
    if (auto e = for_each_section(m.ca_pem, [&](const Section& s) {
            if (s.name != "CERTIFICATE") return Next::Continue;
            X509Ptr cert = decode_cert(s);
            if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
                add_error = openssl_error("invalid certificate");
                return Next::Stop;
            }
            return Next::Continue;
        })) {
        return err(AdminError::crypto("CA cert parse error: " + *e));
    }
    if (add_error) return err(AdminError::crypto("CA cert add error: " + *add_error));

    std::vector<X509Ptr> chain;
    std::optional<std::string> cert_error;
    if (auto e = for_each_section(m.cert_pem, [&](const Section& s) {
            if (s.name != "CERTIFICATE") return Next::Continue;
            X509Ptr cert = decode_cert(s);
            if (!cert) {
                cert_error = openssl_error("invalid certificate");
                return Next::Stop;
            }
            chain.push_back(std::move(cert));
            return Next::Continue;
        })) {
        return err(AdminError::crypto("client cert parse error: " + *e));
    }
    if (cert_error) return err(AdminError::crypto("client cert parse error: " + *cert_error));

    PkeyPtr key;
    bool key_found = false;
    if (auto e = for_each_section(m.key_pem, [&](const Section& s) {
            // Only the first key section counts: the walk stops there even if decoding failed,
            // which leaves key_found set and key empty for the error below.
            if (!is_key_section(s.name)) return Next::Continue;
            key_found = true;
            key = decode_key(s);
            return Next::Stop;
        })) {
        return err(AdminError::crypto("private key parse error: " + *e));
    }
    if (!key_found) return err(AdminError::crypto("no private key found in PEM"));
    if (!key) return err(AdminError::crypto("TLS config error: " + openssl_error("invalid private key")));
    if (chain.empty()) return err(AdminError::crypto("TLS config error: no client certificate"));

    SSL_CTX* c = ctx.get();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(c, chain[0].get()) != 1) {
        return err(AdminError::crypto("TLS config error: " + openssl_error("certificate refused")));
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // add1 takes its own reference, so each certificate is still freed along with the chain
        // vector.
        if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1) {
            return err(AdminError::crypto("TLS config error: " + openssl_error("chain certificate refused")));
        }
    }
    if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
        return err(AdminError::crypto("TLS config error: " + openssl_error("key does not match certificate")));
    }
    // With no callback, a server certificate that does not verify against the CA store fails the
    // handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // The asio context takes ownership of the released handle.
    return std::make_unique<boost::asio::ssl::context>(ctx.release());
}

}  // namespace pelvaro::admin::detail
