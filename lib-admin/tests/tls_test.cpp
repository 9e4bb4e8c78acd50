#include <gtest/gtest.h>

#include <cstdlib>

#include "pelvaro/admin/admin.hpp"
#include "temp_dir.hpp"
#include "tls.hpp"

namespace pelvaro::admin {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A CA, a client certificate it signed (EC key in PKCS #8, also as SEC1), an RSA key in PKCS #1
// belonging to nothing.
class TlsFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string d = dir_->path().string();
        const std::string script =
            "cd '" + d + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
            "-out ca.crt -subj /CN=test-ca -days 2 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout pelvaro.key "
            "-out c.csr -subj /CN=pelvaro && "
            "openssl x509 -req -in c.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out pelvaro.crt -days 2 && "
            "openssl ec -in pelvaro.key -out sec1.key && "
            "openssl genrsa -traditional -out rsa1.key 2048";
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const char* name) { return read_file(dir_->path() / name); }
    static TempDir* dir_;
};
TempDir* TlsFiles::dir_ = nullptr;

std::string outcome(const TlsMaterial& m) {
    auto r = detail::build_tls_context(m);
    return r.ok() ? "ok" : r.error().display();
}

TEST_F(TlsFiles, ClientConfigurationFromPemTexts) {
    const std::string ca = file("ca.crt"), cert = file("pelvaro.crt"), key = file("pelvaro.key");
    const std::string junk_section = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    struct Case {
        TlsMaterial m;
        std::string expected_prefix;
    };
    TlsMaterial unreadable;
    unreadable.load_error = "cannot read /x/pelvaro.key";
    const Case cases[] = {
        {{ca, cert, key}, "ok"},
        {{ca, cert, file("sec1.key")}, "ok"},
        {{"text before\n" + ca + file("ca.key"), cert + ca, "# note\n" + key}, "ok"},
        {{"", cert, key}, "ok"},  // no trust roots: fails later, in the handshake
        {{ca, cert, cert}, "crypto error: no private key found in PEM"},
        {{ca, cert, file("rsa1.key")}, "crypto error: TLS config error: "},
        {{ca, "", key}, "crypto error: TLS config error: "},
        {{bad_base64, cert, key}, "crypto error: CA cert parse error: "},
        {{junk_section, cert, key}, "crypto error: CA cert add error: "},
        {{ca, bad_base64, key}, "crypto error: client cert parse error: "},
        {{ca, cert, "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n"},
         "crypto error: private key parse error: "},
        {unreadable, "crypto error: cannot read /x/pelvaro.key"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.m);
        EXPECT_EQ(got.rfind(c.expected_prefix, 0), 0u) << got << " / expected " << c.expected_prefix;
    }
}

TEST_F(TlsFiles, CertificateSetIsReadTogetherOrNotAtAll) {
    struct Case {
        std::vector<const char*> present;  // of ca.crt, pelvaro.crt, pelvaro.key
        const char* expected;              // "plain", "set" or "broken"
    };
    const Case cases[] = {
        {{}, "plain"},
        {{"ca.crt"}, "plain"},
        {{"ca.crt", "pelvaro.crt", "pelvaro.key"}, "set"},
        {{"ca.crt", "pelvaro.crt"}, "broken"},
        {{"ca.crt", "pelvaro.key"}, "broken"},
        {{"pelvaro.crt", "pelvaro.key"}, "broken"},
    };
    for (const auto& c : cases) {
        TempDir certs;
        for (const char* name : c.present) write_file(certs.path() / name, file(name));
        const auto m = load_tls_material("pelvaro", certs.path());
        const std::string got = !m ? "plain" : m->load_error ? "broken" : "set";
        EXPECT_EQ(got, c.expected) << c.present.size();
        if (m && !m->load_error) {
            EXPECT_EQ(m->ca_pem, file("ca.crt"));
            EXPECT_EQ(m->cert_pem, file("pelvaro.crt"));
            EXPECT_EQ(m->key_pem, file("pelvaro.key"));
        }
    }
    TempDir certs;
    write_file(certs.path() / "ca.crt", file("ca.crt"));
    write_file(certs.path() / "pelvaro.crt", file("pelvaro.crt"));
    write_file(certs.path() / "pelvaro.key", "\xFF\xFE not text");
    const auto m = load_tls_material("pelvaro", certs.path());
    ASSERT_TRUE(m && m->load_error);
    EXPECT_EQ(outcome(*m).rfind("crypto error: ", 0), 0u);
}

}  // namespace
}  // namespace pelvaro::admin
