/*
 * Checks how the administration host and port are read from the environment, and how connect_admin
 * fails before any network traffic: hosts the WebSocket URL cannot carry, and TLS material without
 * a private key.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "pelvaro/admin/connection.hpp"

namespace pelvaro::admin {
namespace {

TEST(AdminEndpoint, HostAndPortFromTheEnvironment) {
    struct Case {
        const char* host;  // nullptr: unset
        const char* port;
        std::string expected_host;
        std::uint16_t expected_port;
    };
    // An unset variable gives localhost and port 8444. An empty host is kept as empty. A port
    // falls back to 8444 unless it is plain digits, optionally after a single "+", within 65535:
    // "70000", "-1", "++80" and "80 " all fall back.
    const Case cases[] = {
        {nullptr, nullptr, "localhost", 8444},
        {"", "9000", "", 9000},
        {"10.0.0.5", "abc", "10.0.0.5", 8444},
        {"h", "70000", "h", 8444},
        {"h", "", "h", 8444},
        {"h", "-1", "h", 8444},
        {"h", "+8445", "h", 8445},
        {"h", "+", "h", 8444},
        {"h", "++80", "h", 8444},
        {"h", "65535", "h", 65535},
        {"h", "80 ", "h", 8444},
    };
    for (const auto& c : cases) {
        c.host ? setenv("PELVARO_ADMIN_HOST", c.host, 1) : unsetenv("PELVARO_ADMIN_HOST");
        c.port ? setenv("PELVARO_ADMIN_PORT", c.port, 1) : unsetenv("PELVARO_ADMIN_PORT");
        EXPECT_EQ(admin_host_from_env(), c.expected_host);
        EXPECT_EQ(admin_port_from_env(), c.expected_port) << (c.port ? c.port : "(unset)");
    }
    // Unset at the end, so later tests see the defaults.
    unsetenv("PELVARO_ADMIN_HOST");
    unsetenv("PELVARO_ADMIN_PORT");
}

TEST(AdminEndpoint, AttemptsThatFailBeforeTheNetwork) {
    AdminContext plain;
    EXPECT_EQ(admin_url(plain), "ws://localhost:8444/ws/services");

    struct Case {
        std::string host;
        bool tls;
        std::string expected;
    };
    // Only the certificate text is filled in, so building the TLS context stops at the missing
    // key.
    TlsMaterial no_key{"", "", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
    const Case cases[] = {
        {"::1", false, "network error: WS request build: invalid URL ws://::1:8444/ws/services"},
        {"", false, "network error: WS request build: invalid URL ws://:8444/ws/services"},
        {"127.0.0.1", true, "crypto error: no private key found in PEM"},
    };
    for (const auto& c : cases) {
        AdminContext ctx;
        ctx.host = c.host;
        if (c.tls) ctx.tls = no_key;
        auto r = connect_admin(ctx);
        ASSERT_FALSE(r.ok()) << c.host;
        EXPECT_EQ(r.error().display(), c.expected);
    }
}

}  // namespace
}  // namespace pelvaro::admin
