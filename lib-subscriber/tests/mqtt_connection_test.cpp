/*
 * Runs the subscriber's broker connection against peers inside the test process: scripted
 * FakeBroker sockets, a silent listener, and real Mosquitto brokers with a throwaway PKI. The
 * connection tests call connect_broker to get a stream, which tries TLS first and goes plain only
 * where the peer answered as a plain broker. They then call mqtt_handshake on that stream, and
 * config_for supplies the shared settings. Stderr is captured around these calls so the tests can
 * check which lines are told, that each is told once, and that kPassword never appears. The last
 * tests call BrokerSays, EndLines and warn_oversize directly with chosen clock values to check
 * cutting, escaping, grouping and rate limiting.
 */
#include "pelvaro/subscriber/mqtt_connection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelvaro/subscriber/connection_end.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "support/mqtt_peers.hpp"

namespace pelvaro::subscriber {
namespace {

using mqtt_test::Bytes;
using mqtt_test::FakeBroker;
using mqtt_test::read_packet;
using mqtt_test::write_all;

// Searched for in every captured log and error text; a hit means the password reached the output.
constexpr const char* kPassword = "s3cret-pass";

// Settings every test starts from: loopback host, the given port, a user and password, and QoS 1
// on a wildcard topic. Tests change single fields such as keepalive, host or password on the copy
// they get.
MqttConnectConfig config_for(std::uint16_t port) {
    MqttConnectConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.client_id = "pelvaro-test";
    c.topic = "plant/#";
    c.username = "operator";
    c.password = kPassword;
    c.qos = 1;
    return c;
}

// Accepting answers reused by many scripts; the 3.1.1 fallback cases write their own shorter forms
// instead.
const Bytes kConnackOk{0x20, 0x03, 0x00, 0x00, 0x00};
const Bytes kSubackOk{0x90, 0x04, 0x00, 0x01, 0x00, 0x01};

// A successful 5.0 CONNACK of `total` bytes carrying `props` and user properties.
Bytes connack_of(std::size_t total, const Bytes& props = {}) {
    // padded_packet fills the packet out to `total` bytes. The EXPECT checks the helper itself, so
    // a case such as 65 really sends 65 bytes.
    Bytes c = mqtt_test::padded_packet(0x20, {0x00, 0x00}, props, total);
    EXPECT_EQ(c.size(), total);
    return c;
}

// Reads CONNECT, STATE birth and SUBSCRIBE as a well-behaved broker would, answering CONNECT with `connack`.
struct Seen {
    std::vector<Bytes> packets;
};

// One scripted broker run. `error` is the exact display text of a failed handshake, and `leftover`
// is the bytes the handshake must hand on after the SUBACK. `connections` is how many TCP
// connections the broker must see: 2 when the client falls back to 3.1.1 on a new connection.
struct HandshakeCase {
    const char* name;
    FakeBroker::Script script;
    std::string error;  // empty: success expected
    bool mqtt5 = true;
    Bytes leftover = {};
    int connections = 1;
};

TEST(MqttConnectionTest, HandshakeAgainstScriptedBroker) {
    const Bytes retained1 =
        mqtt_test::publish_packet("plant/a", mqtt_test::text_bytes("r1"), 0, 0, true, true);
    const Bytes retained2 =
        mqtt_test::publish_packet("plant/b", mqtt_test::text_bytes("r2"), 1, 9, true, true);
    const Bytes after = mqtt_test::publish_packet("plant/c", mqtt_test::text_bytes("live"));
    // Builds the usual script: answer CONNECT with `connack`, read the STATE birth and the
    // SUBSCRIBE, then send `before_suback`, `suback` and `trailing` in a single write. The client
    // receives them together and must split them itself.
    auto standard = [](Bytes connack, Bytes before_suback, Bytes suback, Bytes trailing = {}) {
        return [=](int fd, int) {
            if (!read_packet(fd)) return;
            write_all(fd, connack);
            if (!read_packet(fd) || !read_packet(fd)) return;  // STATE birth, SUBSCRIBE
            Bytes out = before_suback;
            out.insert(out.end(), suback.begin(), suback.end());
            out.insert(out.end(), trailing.begin(), trailing.end());
            write_all(fd, out);
            // Keeps the socket open for up to 2 s so the client can read everything before the
            // broker side closes.
            read_packet(fd, 2000);
        };
    };
    Bytes both = retained1;
    both.insert(both.end(), retained2.begin(), retained2.end());
    // Each case gets a new broker. `standard` covers brokers that follow the normal order; the
    // hand-written scripts cover the 3.1.1 fallback and early closes.
    const HandshakeCase cases[] = {
        {"success: messages before the SUBACK kept for the receive loop with the rest, SUBACK taken out",
         standard(kConnackOk, both, kSubackOk, after), "", true,
         [&] {
             // Expected leftover: everything the broker wrote except the SUBACK, in wire order.
             // That is both retained messages followed by the live one.
             Bytes b = both;
             b.insert(b.end(), after.begin(), after.end());
             return b;
         }()},
        {"CONNACK of 64 bytes", standard(connack_of(64), {}, kSubackOk, after), "", true, after},
        {"CONNACK of 65 bytes", standard(connack_of(65), {}, kSubackOk, after), "", true, after},
        {"CONNACK of 120 bytes", standard(connack_of(120), {}, kSubackOk, after), "", true, after},
        {"CONNACK of 1,000 bytes", standard(connack_of(1000), {}, kSubackOk, after), "", true, after},
        {"CONNACK larger than the limit (refused on its length alone)",
         standard(connack_of(300'000), {}, kSubackOk),
         "Protocol error: CONNACK of 300000 bytes exceeds the 266240-byte limit"},
        {"SUBACK with a long reason string",
         standard(kConnackOk, {},
                  mqtt_test::padded_packet(0x90, {0x00, 0x01},
                                           [] {
                                               Bytes r{0x1F, 0x01, 0x2C};  // reason string of 300 bytes
                                               r.insert(r.end(), 300, 'r');
                                               return r;
                                           }(),
                                           0, {0x01}),
                  after),
         "", true, after},
        {"a 10 kB QoS 1 PUBLISH before the SUBACK",
         standard(kConnackOk, mqtt_test::publish_packet("plant/big", Bytes(10'000, 'b'), 1, 3), kSubackOk),
         "", true, mqtt_test::publish_packet("plant/big", Bytes(10'000, 'b'), 1, 3)},
        {"3.1.1 only broker (0x01) -> fallback on a new connection",
         [](int fd, int index) {
             // `index` counts connections to this broker from 0. The first connection is refused
             // with the 3.1.1-only answer, and only the second completes the handshake.
             auto c = read_packet(fd);
             if (!c) return;
             if (index == 0) {
                 write_all(fd, Bytes{0x20, 0x02, 0x00, 0x01});
                 return;
             }
             if ((*c)[8] != 4) return;  // protocol level of the second CONNECT
             write_all(fd, Bytes{0x20, 0x02, 0x00, 0x00});
             read_packet(fd);
             read_packet(fd);
             // The 3.1.1 connection gets its own SUBACK form, not kSubackOk.
             write_all(fd, Bytes{0x90, 0x03, 0x00, 0x01, 0x01});
             read_packet(fd, 2000);
         },
         "",
         false,
         {},
         2},
        {"0x84 also falls back",
         [](int fd, int index) {
             if (!read_packet(fd)) return;
             // 0x84 on the first connection must also lead to a new connection on 3.1.1, like 0x01
             // above.
             write_all(fd, index == 0 ? Bytes{0x20, 0x03, 0x00, 0x84, 0x00} : Bytes{0x20, 0x02, 0x00, 0x00});
             if (index == 0) return;
             read_packet(fd);
             read_packet(fd);
             write_all(fd, Bytes{0x90, 0x03, 0x00, 0x01, 0x00});
             read_packet(fd, 2000);
         },
         "",
         false,
         {},
         2},
        {"fallback refused too",
         [](int fd, int index) {
             if (!read_packet(fd)) return;
             // The error reports the second connection's refusal, code 5 with its text, not the
             // first connection's code.
             write_all(fd, index == 0 ? Bytes{0x20, 0x02, 0x00, 0x01} : Bytes{0x20, 0x02, 0x00, 0x05});
         },
         "Connection refused with code: 5 (not authorized)",
         true,
         {},
         2},
        {"fallback closed",
         [](int fd, int index) {
             if (!read_packet(fd)) return;
             // Only the first connection is answered. On the second, the CONNECT is read and the
             // socket closed, and the error must name the fallback.
             if (index == 0) write_all(fd, Bytes{0x20, 0x02, 0x00, 0x01});
         },
         "Protocol error: Connection closed waiting for CONNACK (3.1.1 fallback)",
         true,
         {},
         2},
        {"refused 0x05", standard({0x20, 0x03, 0x00, 0x05, 0x00}, {}, {}), "Connection refused with code: 5"},
        {"refused 0x87", standard({0x20, 0x03, 0x00, 0x87, 0x00}, {}, {}),
         "Connection refused with code: 135 (Not authorized)"},
        {"refused 0x87 with a reason string",
         standard({0x20, 0x0A, 0x00, 0x87, 0x07, 0x1F, 0x00, 0x04, 'n', 'o', 'p', 'e'}, {}, {}),
         "Connection refused with code: 135 (Not authorized: nope)"},
        {"DISCONNECT before CONNACK", standard({0xE0, 0x01, 0x87}, {}, {}),
         "Protocol error: Broker sent DISCONNECT waiting for CONNACK (reason=0x87 Not authorized)"},
        {"DISCONNECT without reason before CONNACK", standard({0xE0, 0x00}, {}, {}),
         "Protocol error: Broker sent DISCONNECT waiting for CONNACK (reason=0x00 Normal disconnection)"},
        {"closed before CONNACK", [](int fd, int) { read_packet(fd); },
         "Protocol error: Connection closed waiting for CONNACK"},
        {"something else than CONNACK", standard({0xD0, 0x00}, {}, {}),
         "Protocol error: Expected CONNACK, got something else"},
        {"DISCONNECT before SUBACK", standard(kConnackOk, {}, {0xE0, 0x01, 0x8F}),
         "Protocol error: Broker sent DISCONNECT waiting for SUBACK (reason=0x8F Topic Filter invalid)"},
        {"SUBACK 0x80", standard(kConnackOk, {}, {0x90, 0x04, 0x00, 0x01, 0x00, 0x80}), "Subscribe failed"},
        {"malformed packet before SUBACK", standard(kConnackOk, {0x30, 0x03, 0x00, 0x05, 'a'}, {}),
         "Protocol error: Error during SUBACK wait: Topic length mismatch: claimed=5 available=1 "
         "first_bytes=[00, 05, "
         "61]"},
        {"closed before SUBACK",
         [](int fd, int) {
             // Answers the CONNECT and reads the STATE birth and SUBSCRIBE, then closes without a
             // SUBACK.
             read_packet(fd);
             write_all(fd, kConnackOk);
             read_packet(fd);
             read_packet(fd);
         },
         "Protocol error: Connection closed waiting for SUBACK"},
    };
    // Each case has its own broker, so its connection count starts at zero. Stderr covers connect
    // and handshake together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(c.script);
        const MqttConnectConfig config = config_for(broker.port());
        testing::internal::CaptureStderr();
        auto stream = connect_broker(config);
        ASSERT_TRUE(stream.ok()) << stream.error().display();
        // The FakeBroker speaks no TLS, so connect_broker must have ended with a plain stream.
        EXPECT_FALSE(stream->is_tls());
        auto hs = mqtt_handshake(*stream, config);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            ASSERT_TRUE(hs.ok()) << hs.error().display();
            EXPECT_EQ(hs->mqtt5, c.mqtt5);
            EXPECT_EQ(hs->leftover, c.leftover);
            // The "does not support 5.0" notice appears exactly when the handshake ended on 3.1.1.
            EXPECT_EQ(log.find("does not support 5.0") != std::string::npos, !c.mqtt5) << log;
            // Every successful handshake publishes the STATE birth and logs it, on 5.0 and on the
            // 3.1.1 fallback alike.
            EXPECT_NE(
                log.find(
                    "[MQTT] Published STATE/ONLINE on 'spBv1.0/STATE/korvo' (v3.0.0 JSON, retained QoS 0)"),
                std::string::npos);
        } else {
            ASSERT_FALSE(hs.ok());
            EXPECT_EQ(hs.error().display(), c.error);
        }
        // Checked for failures too, since refusal texts and protocol errors go to the same output.
        EXPECT_EQ(log.find(kPassword), std::string::npos);
        stream->close();
        // Checked after closing the stream; the fallback cases expect two connections.
        EXPECT_EQ(broker.connections(), c.connections);
    }
}

// The broker records the CONNECT and the two packets after it, so the client's bytes can be
// compared with the packet builders' own output.
TEST(MqttConnectionTest, WhatTheBrokerReceives) {
    std::mutex mu;
    std::vector<Bytes> got;
    FakeBroker broker([&](int fd, int) {
        auto c = read_packet(fd);
        if (!c) return;
        {
            std::lock_guard l(mu);
            got.push_back(*c);
        }
        write_all(fd, kConnackOk);
        // Only the CONNECT and the next two packets, the STATE birth and the SUBSCRIBE, are
        // recorded. Anything after the SUBACK, such as the rebirth request, reaches the unrecorded
        // read below, so `got` never holds more than three.
        for (int i = 0; i < 2; ++i) {
            if (auto p = read_packet(fd)) {
                std::lock_guard l(mu);
                got.push_back(*p);
            }
        }
        write_all(fd, kSubackOk);
        read_packet(fd, 2000);
    });
    MqttConnectConfig config = config_for(broker.port());
    // A value other than the default, so the CONNECT comparison proves the configured keepalive
    // reaches the packet.
    config.keepalive_s = 7;
    auto stream = connect_broker(config);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(mqtt_handshake(*stream, config).ok());
    std::uint8_t scratch[1024];
    // With a 1,024-byte scratch buffer the rebirth request goes out. The same call with only 40
    // bytes must fail with the scratch-size message.
    ASSERT_TRUE(publish_rebirth_request(*stream, true, scratch, "G1", "E1").ok());
    EXPECT_EQ(publish_rebirth_request(*stream, true, std::span<std::uint8_t>(scratch, 40), "G1", "E1")
                  .error()
                  .message,
              "rebirth scratch buffer too small");
    stream->close();
    // The broker thread records on its own schedule, so wait for all three packets before reading
    // `got` under the lock.
    mqtt_test::wait_until([&] {
        std::lock_guard l(mu);
        return got.size() >= 3;
    });
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 3u);
    std::uint8_t expected[1024];
    // Protocol level 5 and host_will() are what the client is expected to use. The CONNECT on the
    // wire must equal this build byte for byte.
    const auto n = build_connect(expected, "pelvaro-test", "operator", kPassword, 7, 5, host_will());
    EXPECT_EQ(got[0], Bytes(expected, expected + *n));
    EXPECT_EQ(got[1][0], 0x31);  // retained QoS 0 STATE birth
    // The SUBSCRIBE must equal the builder's output for the config's topic and QoS 1.
    const auto sub = build_subscribe(expected, "plant/#", 1, true);
    EXPECT_EQ(got[2], Bytes(expected, expected + *sub));
}

TEST(MqttConnectionTest, ConnectErrorsNeverShowThePassword) {
    // Nothing listens on this port, so the TCP connect is refused outright and the error is a
    // plain IO error.
    MqttConnectConfig config = config_for(mqtt_test::free_port());  // nothing listens there
    auto refused = connect_broker(config);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "IO error: Connection refused");

    // This broker reads the CONNECT, never answers, and closes after at most 1 s, so the handshake
    // fails as a protocol error.
    FakeBroker broker([](int fd, int) { read_packet(fd, 1000); });
    config = config_for(broker.port());
    // A password long enough that any echo of the CONNECT or its fields into the error would show
    // kPassword at its end.
    config.password = std::string(1000, 'x') + kPassword;
    auto stream = connect_broker(config);
    ASSERT_TRUE(stream.ok());
    auto hs = mqtt_handshake(*stream, config);
    ASSERT_FALSE(hs.ok());
    EXPECT_EQ(hs.error().kind(), MqttError::Kind::Protocol);
    EXPECT_EQ(hs.error().display().find(kPassword), std::string::npos);

    // The reserved .invalid domain never resolves, which brings out the resolver's error text.
    config.host = "no-such-host.invalid";
    auto unresolved = connect_broker(config);
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error().display(), "IO error: could not resolve to any addresses");
}

// The broker's Maximum Packet Size and Retain Available shape what the handshake sends: the STATE birth
// loses its retain flag or is left out, a SUBSCRIBE that is too large fails the attempt, and a rebirth
// command that is too large is not sent. Each broker's limit is told once per process.
TEST(MqttConnectionTest, BrokerLimitsShapeWhatIsSent) {
    // In every case the CONNACK has 80 bytes with `props` inside it. For `state`, the assertions
    // compare only the first byte of the STATE birth.
    const struct {
        const char* name;
        Bytes props;
        std::uint32_t max_packet;
        bool retain;
        std::string error;           // of the handshake; empty: success
        std::optional<Bytes> state;  // first byte and length of the STATE birth the broker gets, if any
        std::string line;            // told once
    } cases[] = {
        {"no limits", {}, 0, true, "", Bytes{0x31}, ""},
        {"Retain Available 0",
         {0x25, 0x00},
         0,
         false,
         "",
         Bytes{0x30},
         "does not keep retained messages (Retain Available 0): STATE/ONLINE is published without retain"},
        {"Maximum Packet Size 20",
         {0x27, 0x00, 0x00, 0x00, 20},
         20,
         true,
         "",
         std::nullopt,
         "takes packets of at most 20 bytes: STATE/ONLINE (65 bytes) is not published"},
        {"Maximum Packet Size 20 and Retain Available 0",
         {0x27, 0x00, 0x00, 0x00, 20, 0x25, 0x00},
         20,
         false,
         "",
         std::nullopt,
         "takes packets of at most 20 bytes"},
        {"Maximum Packet Size below the SUBSCRIBE",
         {0x27, 0x00, 0x00, 0x00, 14},
         14,
         true,
         "Protocol error: SUBSCRIBE of 15 bytes exceeds the broker's Maximum Packet Size of 14",
         std::nullopt,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<Bytes> got;  // what follows the CONNECT
        // Answers every CONNECT with the case's CONNACK, then records up to three more packets,
        // waiting 1 s for each. A SUBSCRIBE (type 8 in the high nibble of the first byte) is
        // answered with kSubackOk.
        FakeBroker broker([&](int fd, int) {
            if (!read_packet(fd)) return;
            write_all(fd, connack_of(80, c.props));
            for (int i = 0; i < 3; ++i) {
                auto p = read_packet(fd, 1000);
                if (!p) break;
                std::lock_guard l(mu);
                got.push_back(*p);
                if (((*p)[0] >> 4) == 8) write_all(fd, kSubackOk);
            }
        });
        MqttConnectConfig config = config_for(broker.port());
        config.topic = "plant/#";
        std::string log;
        // Two handshakes against the same broker. The log gathered over both must hold each limit
        // notice once, so the notice is not told again on reconnect.
        for (int attempt = 0; attempt < 2; ++attempt) {
            testing::internal::CaptureStderr();
            auto stream = connect_broker(config);
            ASSERT_TRUE(stream.ok());
            auto hs = mqtt_handshake(*stream, config);
            log += testing::internal::GetCapturedStderr();
            if (!c.error.empty()) {
                ASSERT_FALSE(hs.ok());
                EXPECT_EQ(hs.error().display(), c.error);
                break;
            }
            ASSERT_TRUE(hs.ok()) << hs.error().display();
            // limits reports 0 when the CONNACK carried no Maximum Packet Size, and
            // retain_available is true unless Retain Available 0 was sent.
            EXPECT_EQ(hs->limits.maximum_packet_size, c.max_packet);
            EXPECT_EQ(hs->limits.retain_available, c.retain);
            // Every case that reaches this point with a nonzero limit has 20. Passing hs->limits
            // makes the rebirth request fail instead of going over that limit.
            if (c.max_packet != 0) {
                std::uint8_t scratch[1024];
                const auto r = publish_rebirth_request(*stream, true, scratch, "G1", "E1", hs->limits);
                ASSERT_FALSE(r.ok());
                EXPECT_NE(r.error().message.find("bytes exceeds the broker's Maximum Packet Size of 20"),
                          std::string::npos)
                    << r.error().message;
            }
            stream->close();
            // Wait until the latest recorded packet is a SUBSCRIBE; the STATE birth, when one is
            // sent, comes before it.
            mqtt_test::wait_until([&] {
                std::lock_guard l(mu);
                return !got.empty() && (got.back()[0] >> 4) == 8;
            });
            std::lock_guard l(mu);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back()[0], 0x82) << "the SUBSCRIBE comes last";
            if (c.state) {
                // A STATE birth was expected, so exactly it and the SUBSCRIBE arrived. Its first
                // byte tells retained (0x31) from not retained (0x30), as the table gives.
                ASSERT_EQ(got.size(), 2u);
                EXPECT_EQ(got[0][0], (*c.state)[0]);
            } else {
                EXPECT_EQ(got.size(), 1u) << "no STATE birth";
            }
            for (const auto& p : got) {
                // With a limit in force, nothing the client sent after the CONNECT may be larger
                // than it.
                if (c.max_packet != 0) {
                    EXPECT_LE(p.size(), c.max_packet);
                }
            }
            got.clear();
        }
        if (!c.line.empty()) {
            std::size_t n = 0;
            // Counts every occurrence by restarting the search one position past each hit.
            for (auto p = log.find(c.line); p != std::string::npos; p = log.find(c.line, p + 1)) ++n;
            EXPECT_EQ(n, 1u) << log;
        }
        // "retained QoS 0" is logged only when the handshake succeeded, the broker keeps retained
        // messages, and a STATE birth was sent.
        EXPECT_EQ(log.find("retained QoS 0") != std::string::npos, c.error.empty() && c.retain && c.state)
            << log;
    }
}

// A stop is seen by every wait of the connect and the handshake within moments, whatever the broker does.
// Waits until the peer closes, at most `ms`.
void wait_closed(int fd, int ms) {
    // poll returns when the socket turns readable, which an orderly close by the peer also causes,
    // or after `ms`. The result is ignored, so callers use this only as a bounded wait.
    pollfd pf{fd, POLLIN, 0};
    ::poll(&pf, 1, ms);
}

// Each case brings the client into one particular wait. A second thread then raises `stop`, and
// the test measures how soon connect_broker or mqtt_handshake returns.
TEST(MqttConnectionTest, StopEndsEveryWait) {
    // A listening socket whose connections only the stopper thread accepts, so the client's TLS
    // hello is never answered.
    const int silent = mqtt_test::listen_loopback();  // nobody ever answers what arrives there
    ASSERT_GE(silent, 0);
    // Set by the broker once the client waits for its answer.
    std::atomic<bool> waiting{false};
    const struct {
        const char* name;
        FakeBroker::Script script;  // empty: the silent listener, TLS hello unanswered
    } cases[] = {
        {"TLS hello unanswered", nullptr},
        {"no CONNACK",
         [&](int fd, int) {
             if (!read_packet(fd)) return;
             // Set only after the CONNECT has arrived, so the stop comes while the client waits
             // for the CONNACK.
             waiting = true;
             wait_closed(fd, 30'000);
         }},
        {"CONNACK trickled a byte every 9 s",
         [&](int fd, int) {
             if (!read_packet(fd)) return;
             // Each byte follows the last by 9 s, under the 10 s a read would otherwise wait. The
             // CONNACK keeps arriving, and only the stop can end the wait quickly.
             for (std::uint8_t b : connack_of(200)) {
                 pollfd pf{fd, POLLIN, 0};
                 if (!write_all(fd, Bytes{b})) return;
                 waiting = true;
                 // Any result but 0 within 9 s means the client closed, so the trickle ends.
                 if (::poll(&pf, 1, 9000) != 0) return;  // closed
             }
         }},
        {"no SUBACK",
         [&](int fd, int) {
             if (!read_packet(fd)) return;
             write_all(fd, kConnackOk);
             if (!read_packet(fd) || !read_packet(fd)) return;
             // Set after the STATE birth and the SUBSCRIBE have arrived, so the client is waiting
             // for the SUBACK.
             waiting = true;
             wait_closed(fd, 30'000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waiting = false;
        std::optional<FakeBroker> broker;
        // The TLS case has no broker; the client connects to the silent listener's port instead.
        if (c.script) broker.emplace(c.script);
        const MqttConnectConfig config = config_for(broker ? broker->port() : mqtt_test::local_port(silent));
        std::atomic<bool> stop{false};
        std::chrono::steady_clock::time_point stopped_at;
        std::thread stopper([&] {
            // Into the wait: the TLS hello has arrived at the silent listener, or the broker has what the
            // client now waits to have answered.
            int hello_fd = -1;
            // With the silent listener, the stopper accepts the connection and peeks at the first
            // byte. 0x16, the TLS handshake record type, shows the client's hello has arrived.
            if (!broker) {
                pollfd pf{silent, POLLIN, 0};
                if (::poll(&pf, 1, 30'000) > 0) hello_fd = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
                std::uint8_t first = 0;
                pollfd cf{hello_fd, POLLIN, 0};
                waiting = hello_fd >= 0 && ::poll(&cf, 1, 30'000) > 0 &&
                          ::recv(hello_fd, &first, 1, MSG_PEEK) == 1 && first == 0x16;
            }
            // The stop is raised only once the client is inside the wait. stopped_at is taken
            // first, so the measured time belongs to the client alone.
            const bool reached = mqtt_test::wait_until([&] { return waiting.load(); });
            stopped_at = std::chrono::steady_clock::now();
            stop = true;
            // The accepted socket stays open until the client gives up and closes, so the client
            // sees a silent peer, not a closed one.
            if (hello_fd >= 0) {
                wait_closed(hello_fd, 30'000);
                ::close(hello_fd);
            }
            EXPECT_TRUE(reached) << "the client never came to the wait";
        });
        testing::internal::CaptureStderr();
        // `stop` is passed by address, and any wait must notice it being set.
        auto stream = connect_broker(config, &stop);
        std::optional<MqttError> error;
        if (!stream) {
            error = stream.error();
        } else {
            auto hs = mqtt_handshake(*stream, config, &stop);
            if (!hs) error = hs.error();
        }
        const auto returned = std::chrono::steady_clock::now();
        testing::internal::GetCapturedStderr();
        stopper.join();
        ASSERT_TRUE(error.has_value());
        // The returned error must be of the stop kind, not a time-out or a protocol error.
        EXPECT_TRUE(is_stopped(*error)) << error->display();
        // Every wait would otherwise last 5 s (TLS) or 10 s (a read); 3 s is room for a loaded machine.
        EXPECT_LT(returned - stopped_at, std::chrono::seconds(3));
        if (broker) {
            // In the FakeBroker cases, connect_broker must have tried TLS there once before going
            // plain.
            EXPECT_EQ(broker->tls_hellos(), 1);
        }
    }
    ::close(silent);
}

TEST(MqttConnectionTest, BrokerSocketHasTcpKeepaliveAndUserTimeout) {
    FakeBroker broker([](int fd, int) { read_packet(fd, 2000); });
    // Checked with MQTT keepalive 0 and 30 alike; the socket options do not depend on it.
    for (const std::uint16_t keepalive : {std::uint16_t{0}, std::uint16_t{30}}) {
        MqttConnectConfig config = config_for(broker.port());
        config.keepalive_s = keepalive;
        auto stream = connect_broker(config);
        ASSERT_TRUE(stream.ok());
        int on = 0;
        unsigned user_timeout = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(stream->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
        // getsockopt treats len as in-out, so it is reset to the size of the next option.
        len = sizeof user_timeout;
        ASSERT_EQ(getsockopt(stream->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len), 0);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(user_timeout, kTcpUserTimeoutMs);
    }
}

class ScopedEnv {
  public:
    // Saves any existing value before overwriting it. name_ keeps only the pointer, so `name` must
    // outlive the object; the tests pass string literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Restores the saved value, or removes the variable when it had none before.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MqttConnectionTest, TlsDetectionAgainstMosquitto) {
    // Two separate test PKIs. The server certificate was not signed by `other`'s CA, which drives
    // the unknown-CA case.
    auto pki = mqtt_test::TestPki::make("pki");
    auto other = mqtt_test::TestPki::make("pki-other");
    ASSERT_TRUE(pki && other);
    // Removes both PKI directories when the test ends, including when an assertion returns early.
    struct RemoveDirs {
        std::vector<std::filesystem::path> dirs;
        ~RemoveDirs() {
            std::error_code ec;
            for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
        }
    } cleanup{{pki->dir, other->dir}};
    mqtt_test::Mosquitto tls_broker(mqtt_test::Mosquitto::Tls{pki->ca, pki->server_cert, pki->server_key});
    mqtt_test::Mosquitto plain_broker;
    ASSERT_TRUE(tls_broker.running() && plain_broker.running());

    const struct {
        const char* name;
        std::uint16_t port;
        std::string trusted_ca;
        std::string error;  // empty: connected
        bool tls;
    } cases[] = {
        {"TLS listener, CA trusted", tls_broker.port(), pki->ca, "", true},
        {"TLS listener, unknown CA: error, no plain attempt", tls_broker.port(), other->ca,
         "TLS error: certificate verify failed: self-signed certificate in certificate chain", false},
        {"plain listener", plain_broker.port(), pki->ca, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The CA each case should trust is put into SSL_CERT_FILE for the connect.
        ScopedEnv env("SSL_CERT_FILE", c.trusted_ca);
        const MqttConnectConfig config = config_for(c.port);
        testing::internal::CaptureStderr();
        auto stream = connect_broker(config);
        std::optional<Result<MqttHandshake, MqttError>> hs;
        if (stream.ok()) hs.emplace(mqtt_handshake(*stream, config));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find(kPassword), std::string::npos);
        if (!c.error.empty()) {
            // A failed verification must end as a TLS error from connect_broker itself; the case
            // name rules out a plain attempt after it.
            ASSERT_FALSE(stream.ok());
            EXPECT_EQ(stream.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(stream.ok()) << stream.error().display();
        EXPECT_EQ(stream->is_tls(), c.tls);
        // The auto-detection line is written only when the stream really is TLS.
        EXPECT_EQ(
            log.find("[MQTT] TLS auto-detected for 127.0.0.1:" + std::to_string(c.port)) != std::string::npos,
            c.tls);
        ASSERT_TRUE(hs->ok()) << hs->error().display();
        // Both listeners must complete the handshake on 5.0.
        EXPECT_TRUE((*hs)->mqtt5);
    }
}

// The connect flags of a CONNECT packet.
std::uint8_t connect_flags(const Bytes& connect) {
    // The remaining length starts at byte 1 and takes rl->bytes bytes. The protocol name (2-byte
    // length plus four letters) and the protocol level follow, 7 bytes in all, before the flags.
    // With a one-byte length the flags are at index 9, right after the level at index 8.
    const auto rl = read_remaining_length(std::span<const std::uint8_t>(connect).subspan(1));
    return connect.at(1 + rl->bytes + 7);
}

// A broker that cannot keep the will as sent refuses the CONNECT for it (0x9A no retain, 0x9B QoS too
// high); the lane connects again at once without what was refused, says so once, and a broker that takes
// the will gets the same CONNECT as ever.
TEST(MqttConnectionTest, WillRefusedForRetainOrQosIsSentAgainWithout) {
    // Masks on the CONNECT flags byte: will retain, will QoS 1, and both will QoS bits.
    constexpr std::uint8_t kRetain = 0x20, kQos1 = 0x08, kQosBits = 0x18;
    const struct {
        const char* name;
        std::vector<std::uint8_t> refusals;   // CONNACK codes of the first connections
        std::vector<std::uint8_t> will_bits;  // retain and QoS bits of each CONNECT
        std::string line;                     // "" : none
    } cases[] = {
        {"takes the will", {}, {kRetain | kQos1}, ""},
        {"no retain",
         {0x9A},
         {kRetain | kQos1, kQos1},
         "refused the will (reason=0x9A Retain not supported): "
         "connecting with a will not retained at QoS 1\n"},
        {"QoS 0 only",
         {0x9B},
         {kRetain | kQos1, kRetain},
         "refused the will (reason=0x9B QoS not supported): "
         "connecting with a will retained at QoS 0\n"},
        // Each line names the will the next CONNECT carries, not only what this refusal took away.
        {"neither",
         {0x9A, 0x9B},
         {kRetain | kQos1, kQos1, 0},
         "refused the will (reason=0x9A Retain not supported): connecting with a will not retained at QoS 1\n"
         "[MQTT] Broker 127.0.0.1:{port} refused the will (reason=0x9B QoS not supported): connecting with a "
         "will not retained at QoS 0\n"},
        {"neither, QoS first",
         {0x9B, 0x9A},
         {kRetain | kQos1, kRetain, 0},
         "refused the will (reason=0x9B QoS not supported): connecting with a will retained at QoS 0\n"
         "[MQTT] Broker 127.0.0.1:{port} refused the will (reason=0x9A Retain not supported): connecting "
         "with "
         "a will not retained at QoS 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<Bytes> connects;
        // Records each CONNECT and refuses connection `index` with refusals[index] while any
        // refusals remain. After that it accepts, and answers every SUBSCRIBE until 2 s pass with
        // no packet.
        FakeBroker broker([&](int fd, int index) {
            auto connect = read_packet(fd);
            if (!connect) return;
            {
                std::lock_guard l(mu);
                connects.push_back(*connect);
            }
            if (static_cast<std::size_t>(index) < c.refusals.size()) {
                write_all(fd, Bytes{0x20, 0x03, 0x00, c.refusals[static_cast<std::size_t>(index)], 0x00});
                return;
            }
            write_all(fd, kConnackOk);
            while (auto p = read_packet(fd, 2000)) {
                if (((*p)[0] >> 4) == 8) write_all(fd, kSubackOk);
            }
        });
        MqttConnectConfig config = config_for(broker.port());
        testing::internal::CaptureStderr();
        // A single connect_broker and mqtt_handshake call must absorb every refusal and open the
        // new connections itself.
        auto stream = connect_broker(config);
        ASSERT_TRUE(stream.ok());
        auto hs = mqtt_handshake(*stream, config);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(hs.ok()) << hs.error().display();
        stream->close();
        std::lock_guard l(mu);
        ASSERT_EQ(connects.size(), c.will_bits.size());
        for (std::size_t i = 0; i < connects.size(); ++i) {
            // Connection i's retain and QoS bits must match the table. Each refusal removes only
            // what it named, and what an earlier refusal removed stays removed.
            EXPECT_EQ(connect_flags(connects[i]) & (kRetain | kQosBits), c.will_bits[i]) << i;
        }
        if (c.refusals.empty()) {
            // With no refusal, the CONNECT must be byte-identical to a fresh build from the
            // config's fields, so handling refusals leaves the usual packet unchanged.
            std::uint8_t today[kPacketBufferSize];
            const auto n = build_connect(today, config.client_id, *config.username, *config.password,
                                         config.keepalive_s, 5, host_will());
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(connects[0], Bytes(today, today + *n));
        }
        EXPECT_EQ(log.find("refused the will") != std::string::npos, !c.line.empty()) << log;
        if (!c.line.empty()) {
            std::string line = c.line;
            // "{port}" is six characters; the broker's port replaces it in the two-line cases.
            if (const auto at = line.find("{port}"); at != std::string::npos)
                line.replace(at, 6, std::to_string(broker.port()));
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
    }
}

// A successful 5.0 CONNACK with exactly these properties.
Bytes connack_with(const Bytes& props) {
    // Two zero bytes for the acknowledge flags and the reason code, then the property length and
    // the properties. The fixed header comes last, carrying the body's length; put_len writes the
    // variable-length encoding.
    Bytes body{0x00, 0x00};
    mqtt_test::put_len(body, props.size());
    body.insert(body.end(), props.begin(), props.end());
    Bytes pkt{0x20};
    mqtt_test::put_len(pkt, body.size());
    pkt.insert(pkt.end(), body.begin(), body.end());
    return pkt;
}

// A 5.0 string property.
Bytes string_property(std::uint8_t id, const std::string& text) {
    // The identifier, then the text length as two bytes with the high byte first, then the text. A
    // 60,000-byte text gives 0xEA 0x60; the length must stay below 65,536.
    Bytes p{id, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

// A broker that answers connection `index` with `connacks[index]` (the last one after that) and completes
// the handshake.
FakeBroker::Script answering(std::vector<Bytes> connacks) {
    // `connacks` must hold at least one packet. Indices past its end reuse the last one: with two
    // packets, connections 1, 2 and 3 all get the second.
    return [connacks = std::move(connacks)](int fd, int index) {
        if (!read_packet(fd)) return;
        write_all(fd, connacks[std::min<std::size_t>(static_cast<std::size_t>(index), connacks.size() - 1)]);
        while (auto p = read_packet(fd, 2000)) {
            if (((*p)[0] >> 4) == 8) write_all(fd, kSubackOk);
        }
    };
}

// The broker's Server Keep Alive is told when it first differs from the lane's own and then at every
// change from one connection to the next, to 0 (no pings, no dead-link check) and to none included.
TEST(MqttConnectionTest, ServerKeepAliveChangesAreTold) {
    using Announced = std::optional<std::uint16_t>;
    const struct {
        const char* name;
        std::uint16_t own;
        std::vector<Announced> announced;  // per connection
        std::vector<std::string> lines;  // per connection, after "[MQTT] Broker 127.0.0.1:{port} "; "": none
    } cases[] = {
        {"10, 0, none, 1",
         60,
         {10, 0, std::nullopt, 1},
         {"sets the keepalive to 10 s (Server Keep Alive; the lane asked for 60 s): pings and the dead-link "
          "check follow it",
          "changed its Server Keep Alive from 10 s to 0 s: no keepalive: the dead-link check is off for this "
          "connection",
          "changed its Server Keep Alive from 0 s to none: the lane's own keepalive of 60 s applies",
          "changed its Server Keep Alive from none to 1 s: pings and the dead-link check follow it"}},
        {"0 from the start, then unchanged",
         60,
         {0, 0},
         {"sets the keepalive to 0 s (Server Keep Alive; the lane asked for 60 s): no keepalive: the "
          "dead-link "
          "check is off for this connection",
          ""}},
        {"none, then the lane's own, then none again with keepalive 0",
         0,
         {std::nullopt, 0, std::nullopt},
         {"",
          "changed its Server Keep Alive from none to 0 s: no keepalive: the dead-link check is off for "
          "this connection",
          "changed its Server Keep Alive from 0 s to none: no keepalive: the dead-link check is off for this "
          "connection"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> connacks;
        // An announced value becomes a Server Keep Alive property, high byte first; none sends
        // kConnackOk unchanged.
        for (const auto& a : c.announced) {
            connacks.push_back(
                a ? connack_with({0x13, static_cast<std::uint8_t>(*a >> 8), static_cast<std::uint8_t>(*a)})
                  : kConnackOk);
        }
        FakeBroker broker(answering(connacks));
        MqttConnectConfig config = config_for(broker.port());
        config.keepalive_s = c.own;
        // The same broker serves every connection, so what was told about it earlier decides
        // whether the next line counts as a change.
        const std::string prefix = "[MQTT] Broker 127.0.0.1:" + std::to_string(broker.port()) + " ";
        for (std::size_t i = 0; i < c.announced.size(); ++i) {
            SCOPED_TRACE(i);
            testing::internal::CaptureStderr();
            auto stream = connect_broker(config);
            ASSERT_TRUE(stream.ok());
            auto hs = mqtt_handshake(*stream, config);
            const std::string log = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(hs.ok()) << hs.error().display();
            // The handshake reports the broker's value when one is announced and the configured
            // keepalive otherwise. In the first case that gives 10, 0, 60, 1.
            EXPECT_EQ(hs->limits.keepalive_s, c.announced[i].value_or(c.own));
            // Any "Keep Alive" mention counts as told, so an unchanged connection, such as the
            // second one of the second case, must print nothing.
            const bool told = log.find("Keep Alive") != std::string::npos;
            EXPECT_EQ(told, !c.lines[i].empty()) << log;
            if (!c.lines[i].empty()) {
                EXPECT_NE(log.find(prefix + c.lines[i] + "\n"), std::string::npos) << log;
            }
        }
    }
}

// What a broker says in its CONNACK reaches a line cut and escaped, at most once per window on a lane
// and then with the count of those held back, however long it is and however often the broker closes and
// says it again; a refusal's Reason String is cut the same way.
TEST(MqttConnectionTest, WhatTheBrokerSaysIsCutAndRateLimited) {
    std::string huge(60'000, 'x');
    huge[10] = '\x1b';
    huge[20] = '\n';
    // Connection 0 gets a success CONNACK carrying the huge text as its Reason String, plus a
    // client id with control characters before the same text. Every later connection gets the
    // refusal built below.
    FakeBroker broker(answering({connack_with([&] {
                                     Bytes p = string_property(0x1F, huge);
                                     const Bytes id = string_property(0x12, "id-\x1b]0;title\x07" + huge);
                                     p.insert(p.end(), id.begin(), id.end());
                                     return p;
                                 }()),
                                 [&] {
                                     Bytes refusal{0x20};
                                     Bytes body{0x00, 0x87};
                                     const Bytes reason = string_property(0x1F, huge);
                                     mqtt_test::put_len(body, reason.size());
                                     body.insert(body.end(), reason.begin(), reason.end());
                                     mqtt_test::put_len(refusal, body.size());
                                     refusal.insert(refusal.end(), body.begin(), body.end());
                                     return refusal;
                                 }()}));
    const MqttConnectConfig config = config_for(broker.port());
    auto stream = connect_broker(config);
    ASSERT_TRUE(stream.ok());
    auto hs = mqtt_handshake(*stream, config);
    ASSERT_TRUE(hs.ok()) << hs.error().display();
    // The handshake keeps the Reason String whole; cutting and escaping happen only when
    // BrokerSays turns it into lines.
    EXPECT_EQ(hs->reason_string, huge);

    const std::string at = "[MQTT] Broker 127.0.0.1:" + std::to_string(broker.port());
    const std::string cut = "… (60000 bytes)";
    // A 30 s window. The same object is then fed the texts of later connections at chosen times.
    BrokerSays says(std::chrono::seconds(30));
    const auto t0 = BrokerSays::Clock::now();
    const auto lines = says.lines(config, hs->reason_string, hs->assigned_client_id, t0);
    ASSERT_EQ(lines.size(), 2u);
    // Ten x's, the escape shown as six characters, nine x's, the newline as five, then x's up to
    // kBrokerTextShown. The shown budget counts the escaped form, and the cut mark gives the full
    // 60,000 bytes.
    EXPECT_EQ(lines[0], at + " says: " + huge.substr(0, 10) + "\\u{1b}" + huge.substr(11, 9) + "\\u{a}" +
                            std::string(kBrokerTextShown - 10 - 6 - 9 - 5, 'x') + cut);
    EXPECT_TRUE(lines[1].starts_with(at + " assigned the client id 'id-\\u{1b}]0;title\\u{7}xx")) << lines[1];
    // The raw id is its 13-character prefix plus the 60,000-byte text, so the cut mark reads 60013
    // bytes.
    EXPECT_TRUE(lines[1].ends_with("… (" + std::to_string(13 + huge.size()) + " bytes)'")) << lines[1];
    for (const auto& l : lines) EXPECT_LE(l.size(), 300u);
    // The broker closes and says it again (other words, too) at every connection.
    for (int s = 1; s < 30; ++s) {
        EXPECT_TRUE(
            says.lines(config, "other " + std::to_string(s), "", t0 + std::chrono::seconds(s)).empty());
    }
    // At 31 s the window has passed, so "again" is written, carrying the count of what came in the
    // window.
    const auto later = says.lines(config, "again", "", t0 + std::chrono::seconds(31));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], at + " says: again (30 times in the last 31 s)");

    // The second connection gets the refusal. Its Reason String is cut and escaped inside the
    // error display in the same way.
    auto refused_stream = connect_broker(config);
    ASSERT_TRUE(refused_stream.ok());
    auto refused = mqtt_handshake(*refused_stream, config);
    ASSERT_FALSE(refused.ok());
    const std::string display = refused.error().display();
    EXPECT_TRUE(display.starts_with("Connection refused with code: 135 (Not authorized: xxxxxxxxxx\\u{1b}"))
        << display;
    EXPECT_TRUE(display.ends_with(cut + ")")) << display;
    EXPECT_LE(display.size(), 300u);
}

// Once a broker has completed TLS, a later TLS attempt that is reset is a failed connect: no plain
// connection follows (it would carry the password in the clear), whether the lane names the broker as
// before or by another name that leads to the same address and port.
TEST(MqttConnectionTest, NoPlainTextAfterTls) {
    auto pki = mqtt_test::TestPki::make("pki-strip");
    ASSERT_TRUE(pki);
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{pki->dir};
    ScopedEnv env("SSL_CERT_FILE", pki->ca);
    // The second connect names the broker as before, or as localhost, which must still count as
    // the broker that spoke TLS.
    for (const std::string later_host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(later_host);
        mqtt_test::Mosquitto tls_broker(
            mqtt_test::Mosquitto::Tls{pki->ca, pki->server_cert, pki->server_key});
        ASSERT_TRUE(tls_broker.running());
        MqttConnectConfig config = config_for(tls_broker.port());
        testing::internal::CaptureStderr();
        {
            auto first = connect_broker(config);
            ASSERT_TRUE(first.ok()) << first.error().display();
            EXPECT_TRUE(first->is_tls());
        }
        // The Mosquitto broker is stopped so the resetting listener can take the same port.
        tls_broker.stop();
        // The same address now resets every TLS hello and counts whatever else arrives.
        const int listener = mqtt_test::listen_loopback(tls_broker.port());
        ASSERT_GE(listener, 0);
        std::atomic<int> hellos{0}, plain{0};
        std::atomic<bool> done{false};
        // Accepts in a loop, polling every 50 ms so `done` is seen. It peeks at each connection's
        // first byte to count TLS hellos (0x16) apart from anything else.
        std::thread peer([&] {
            while (!done) {
                pollfd pf{listener, POLLIN, 0};
                if (::poll(&pf, 1, 50) <= 0) continue;
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::uint8_t first = 0;
                pollfd cf{fd, POLLIN, 0};
                if (::poll(&cf, 1, 30'000) > 0 && ::recv(fd, &first, 1, MSG_PEEK) == 1) {
                    ++(first == 0x16 ? hellos : plain);
                }
                // Linger on with a zero time makes close send a reset instead of an orderly
                // shutdown.
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
            }
        });
        config.host = later_host;
        auto second = connect_broker(config);
        // connect_broker has returned, so no more connections are expected; the peer thread stops
        // after its next poll.
        done = true;
        peer.join();
        ::close(listener);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(second.ok());
        // The reset TLS attempt ends as a TLS error naming the earlier TLS. Exactly one hello was
        // seen and no plain connection was made.
        EXPECT_EQ(second.error().kind(), MqttError::Kind::Tls);
        EXPECT_NE(second.error().display().find("spoke TLS before"), std::string::npos)
            << second.error().display();
        EXPECT_EQ(hellos.load(), 1);
        EXPECT_EQ(plain.load(), 0);
        EXPECT_EQ(log.find(kPassword), std::string::npos);
    }
}

// A broker name that resolves to two addresses, the IPv6 loopback first, with the same port on both.
constexpr const char* kTwoAddressHost = "broker.test";
// The order matters: ::1 is tried first.
const std::string kTwoAddresses[2] = {"::1", "127.0.0.1"};

class ResolvedAs {
  public:
    // Makes the subscriber resolve `host` to `addresses`; the destructor clears the override with
    // an empty list.
    ResolvedAs(std::string host, std::vector<std::string> addresses) : host_(std::move(host)) {
        set_resolved_addresses_for_tests(host_, std::move(addresses));
    }
    ~ResolvedAs() { set_resolved_addresses_for_tests(host_, {}); }

  private:
    std::string host_;
};

// The numeric address of the stream's peer.
std::string peer_address(const MqttStream& s) {
    // Returns the numeric peer address formatted by family, or an empty string when getpeername
    // fails.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
    if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(a).sin_addr, text, sizeof text);
    }
    return text;
}

// A plain broker that takes the handshake and keeps the connection until the client closes it.
void plain_broker(int fd, int) {
    // Sends the SUBACK only if both following packets arrived, then keeps the connection until the
    // client closes it or 30 s pass.
    if (!read_packet(fd)) return;
    write_all(fd, kConnackOk);
    if (read_packet(fd) && read_packet(fd)) write_all(fd, kSubackOk);
    wait_closed(fd, 30'000);
}

// Takes one connection, reads its first bytes and closes it after it has stopped listening: a peer that
// showed it speaks no TLS and is gone by the time a plain connect could follow.
class GoneAfterFirstConnection {
  public:
    // The listener is bound before the thread starts; bound_ records whether listen_on succeeded.
    GoneAfterFirstConnection(const std::string& ip, std::uint16_t port)
        : listener_(mqtt_test::listen_on(ip, port)), bound_(listener_ >= 0) {
        // Accepts one connection and closes the listener at once, so any later connect to this
        // address and port is refused. It then counts a hello if the first byte is 0x16 and
        // closes.
        thread_ = std::thread([this] {
            pollfd pf{listener_, POLLIN, 0};
            if (::poll(&pf, 1, 30'000) <= 0) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(std::exchange(listener_, -1));
            std::uint8_t first = 0;
            pollfd cf{fd, POLLIN, 0};
            if (::poll(&cf, 1, 30'000) > 0 && ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16)
                ++hellos_;
            ::close(fd);
        });
    }
    // Joins first, so the thread is done with listener_. The listener is still open only if no
    // connection came within 30 s.
    ~GoneAfterFirstConnection() {
        thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool listening() const { return bound_; }
    int hellos() const { return hellos_.load(); }

  private:
    int listener_;  // the peer thread's once started
    const bool bound_;
    std::atomic<int> hellos_{0};
    std::thread thread_;
};

// Test CA and a server certificate for the two-address name.
struct TwoAddressPki {
    // The certificate names broker.test, so TLS by that name verifies at either address.
    std::optional<mqtt_test::TestPki> pki =
        mqtt_test::TestPki::make("pki-two", std::string("DNS:") + kTwoAddressHost);
    ~TwoAddressPki() {
        std::error_code ec;
        if (pki) std::filesystem::remove_all(pki->dir, ec);
    }
    // Valid only while pki holds a value.
    mqtt_test::Mosquitto::Tls tls() const { return {pki->ca, pki->server_cert, pki->server_key}; }
};

// TLS is asked at each address of the name until one takes the TCP connection; a refused address says
// nothing about TLS. Plain TCP follows only at an address whose peer answered the TLS hello as a plain
// broker, so the user name and password never go out in the clear to a port that was not asked.
TEST(MqttConnectionTest, TlsIsAskedAtEachAddressUntilOneTakesTheConnection) {
    TwoAddressPki pki;
    ASSERT_TRUE(pki.pki);
    ScopedEnv env("SSL_CERT_FILE", pki.pki->ca);
    ResolvedAs name(kTwoAddressHost, {kTwoAddresses[0], kTwoAddresses[1]});
    // What listens at each address: nothing, Mosquitto with TLS, a plain FakeBroker, or a
    // GoneAfterFirstConnection.
    enum class Peer { Nothing, Tls, Plain, GoneAfterHello };
    const struct {
        const char* name;
        Peer peer[2];
        int landed;  // the address the stream reaches; -1: an error
        bool tls;
        std::string error;
        int hellos[2];  // TLS hellos the plain peers saw
        int plain[2];   // plain connections they took
    } cases[] = {
        {"first refuses, TLS broker on the second", {Peer::Nothing, Peer::Tls}, 1, true, "", {0, 0}, {0, 0}},
        {"first refuses, plain broker on the second",
         {Peer::Nothing, Peer::Plain},
         1,
         false,
         "",
         {0, 1},
         {0, 1}},
        {"first is a plain broker: plain there, second never asked",
         {Peer::Plain, Peer::Tls},
         0,
         false,
         "",
         {1, 0},
         {1, 0}},
        {"first is a TLS broker", {Peer::Tls, Peer::Plain}, 0, true, "", {0, 0}, {0, 0}},
        {"first answered as a plain peer and is gone: no plain connect to the second, never asked",
         {Peer::GoneAfterHello, Peer::Plain},
         -1,
         false,
         "IO error: Connection refused",
         {1, 0},
         {0, 0}},
        {"both refuse",
         {Peer::Nothing, Peer::Nothing},
         -1,
         false,
         "IO error: Connection refused",
         {0, 0},
         {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh port for each case, shared by both addresses.
        const std::uint16_t port = mqtt_test::free_port();
        ASSERT_NE(port, 0);
        std::optional<mqtt_test::Mosquitto> tls_broker;
        std::optional<FakeBroker> plain[2];
        std::optional<GoneAfterFirstConnection> gone[2];
        for (int i = 0; i < 2; ++i) {
            switch (c.peer[i]) {
                case Peer::Nothing:
                    break;
                case Peer::Tls:
                    // At most one address in a case hosts the TLS broker, so one optional is
                    // enough.
                    tls_broker.emplace(pki.tls(), kTwoAddresses[i], port);
                    ASSERT_TRUE(tls_broker->running()) << tls_broker->log();
                    break;
                case Peer::Plain:
                    plain[i].emplace(plain_broker, kTwoAddresses[i], port);
                    break;
                case Peer::GoneAfterHello:
                    gone[i].emplace(kTwoAddresses[i], port);
                    ASSERT_TRUE(gone[i]->listening());
                    break;
            }
        }
        const MqttConnectConfig config = [&] {
            MqttConnectConfig k = config_for(port);
            k.host = kTwoAddressHost;
            return k;
        }();
        testing::internal::CaptureStderr();
        // Asked by name, connect_broker walks the two resolved addresses in order.
        auto stream = connect_broker(config);
        std::optional<Result<MqttHandshake, MqttError>> hs;
        if (stream.ok()) hs.emplace(mqtt_handshake(*stream, config));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find(kPassword), std::string::npos);
        // The auto-detection line uses the name as configured, not the address reached.
        EXPECT_EQ(log.find("TLS auto-detected for broker.test:" + std::to_string(port)) != std::string::npos,
                  c.tls);
        // In the gone case the first peer answered the hello as a plain peer and then vanished.
        // The client must not make a plain connect to the second address, which was never asked
        // TLS.
        if (c.landed < 0) {
            EXPECT_FALSE(stream.ok()) << "connected to " << peer_address(*stream);
            if (!stream.ok()) {
                EXPECT_EQ(stream.error().display(), c.error);
            }
        } else if (!stream.ok()) {
            ADD_FAILURE() << stream.error().display();
        } else {
            EXPECT_EQ(stream->is_tls(), c.tls);
            EXPECT_EQ(peer_address(*stream), kTwoAddresses[c.landed]);
            EXPECT_TRUE(hs->ok()) << hs->error().display();
            stream->close();
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(kTwoAddresses[i]);
            // Plain FakeBrokers and gone peers both count hellos; an address with nothing or with
            // Mosquitto counts 0.
            const int hellos = plain[i] ? plain[i]->tls_hellos() : gone[i] ? gone[i]->hellos() : 0;
            EXPECT_EQ(hellos, c.hellos[i]);
            EXPECT_EQ(plain[i] ? plain[i]->connections() : 0, c.plain[i]);
        }
    }
}

// A TLS handshake by a name remembers every address the name resolved to: a later connect to any of them,
// by that name or another (an address written out), never falls back to plain TCP when the broker there
// now answers as a plain one.
TEST(MqttConnectionTest, TlsByANameCoversEveryAddressOfIt) {
    TwoAddressPki pki;
    ASSERT_TRUE(pki.pki);
    ScopedEnv env("SSL_CERT_FILE", pki.pki->ca);
    ResolvedAs name(kTwoAddressHost, {kTwoAddresses[0], kTwoAddresses[1]});
    // The TLS broker is placed on each address in turn.
    for (const int tls_at : {0, 1}) {
        SCOPED_TRACE("TLS broker on " + kTwoAddresses[tls_at]);
        const std::uint16_t port = mqtt_test::free_port();
        ASSERT_NE(port, 0);
        MqttConnectConfig config = config_for(port);
        config.host = kTwoAddressHost;
        testing::internal::CaptureStderr();
        {
            mqtt_test::Mosquitto tls_broker(pki.tls(), kTwoAddresses[tls_at], port);
            ASSERT_TRUE(tls_broker.running()) << tls_broker.log();
            auto first = connect_broker(config);
            ASSERT_TRUE(first.ok()) << first.error().display();
            EXPECT_TRUE(first->is_tls());
            EXPECT_EQ(peer_address(*first), kTwoAddresses[tls_at]);
        }
        // Plain brokers on both addresses now.
        FakeBroker plain[2] = {{plain_broker, kTwoAddresses[0], port},
                               {plain_broker, kTwoAddresses[1], port}};
        // By each literal address and then by the name; all three must refuse plain TCP.
        for (const std::string& later : {kTwoAddresses[0], kTwoAddresses[1], std::string(kTwoAddressHost)}) {
            SCOPED_TRACE("later by " + later);
            config.host = later;
            auto again = connect_broker(config);
            // A success here means a connection was made where none may be.
            if (again.ok()) {
                ADD_FAILURE() << "connected to " << peer_address(*again)
                              << (again->is_tls() ? " in TLS" : " in plain");
                continue;
            }
            EXPECT_EQ(again.error().kind(), MqttError::Kind::Tls);
            EXPECT_NE(again.error().display().find("spoke TLS before"), std::string::npos)
                << again.error().display();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find(kPassword), std::string::npos);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(kTwoAddresses[i]);
            EXPECT_EQ(plain[i].connections(), 0) << "a plain connection";
        }
        // The name asks the first address.
        EXPECT_EQ(plain[0].tls_hellos(), 2);
        EXPECT_EQ(plain[1].tls_hellos(), 1);
    }
}

// Every end of a connection has its line, with the lane and the broker; the kernel giving a connection up
// (time-out, reset) is a failure, not an empty socket; a cause that repeats is written once per window
// with its count.
TEST(MqttConnectionTest, EveryEndHasItsLine) {
    // The lane, broker name, address and port that head every line.
    const LaneBroker who{"3", "plant-broker", "10.0.0.7", 8883};
    const std::string prefix = "Arena MQTT worker error: lane 3, broker 'plant-broker' at 10.0.0.7:8883: ";
    const struct {
        const char* name;
        ConnectionEnd end;
        std::string cause;
    } cases[] = {
        {"ETIMEDOUT", end_by_error(MqttError::io(IoError::from_errno(ETIMEDOUT))),
         "IO error: Connection timed out"},
        {"ECONNRESET", end_by_error(MqttError::io(IoError::from_errno(ECONNRESET))),
         "IO error: Connection reset by peer"},
        {"closed", end_closed_by_broker(), "connection closed by the broker"},
        {"take-over", end_by_error(MqttError::disconnected(0x8E, "another client")),
         "Broker sent DISCONNECT (reason=0x8E Session taken over): another client"},
        {"refusal", end_by_error(MqttError::connection_refused(0x87, "Not authorized")),
         "Connection refused with code: 135 (Not authorized)"},
    };
    // Kernel time-outs and resets are not would-block, so they end the connection as failures,
    // while EAGAIN stays a would-block.
    for (const int e : {ETIMEDOUT, ECONNRESET}) EXPECT_FALSE(IoError::from_errno(e).would_block()) << e;
    EXPECT_TRUE(IoError::from_errno(EAGAIN).would_block());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh 30 s window for each case.
        EndLines lines(std::chrono::seconds(30));
        const auto t0 = EndLines::Clock::now();
        EXPECT_EQ(lines.line(who, c.end, t0), prefix + c.cause);
        // Inside the window the same cause yields an empty string, meaning nothing is written.
        EXPECT_EQ(lines.line(who, c.end, t0 + std::chrono::seconds(1)), "");
        EXPECT_EQ(lines.line(who, c.end, t0 + std::chrono::seconds(2)), "");
        // A different cause at 3 s is written at once, because causes are limited separately.
        EXPECT_EQ(lines.line(who, end_by_error(MqttError::protocol("other")), t0 + std::chrono::seconds(3)),
                  prefix + "Protocol error: other");
        // At 31 s the window has passed, and the cause is written again with a count of 3.
        EXPECT_EQ(lines.line(who, c.end, t0 + std::chrono::seconds(31)),
                  prefix + c.cause + " (3 times in the last 31 s)");
    }
}

// Ends are grouped by their kind and code, never by the broker's free text: a DISCONNECT or a refusal
// whose Reason String changes every time, a dead link that waited a little longer, a malformed packet with
// other first bytes, each is one cause; another code is another cause.
TEST(MqttConnectionTest, EndsAreGroupedByCauseAndCodeNotByText) {
    const LaneBroker who{"0", "local", "127.0.0.1", 1883};
    // shown_broker_text turns a 60,000-letter text into shown broker text, so each letter gives a
    // different reason.
    const auto reason = [](char letter) { return shown_broker_text(std::string(60'000, letter)); };
    const struct {
        const char* name;
        std::function<MqttError(char)> end;  // the end with this letter in its text
    } cases[] = {
        {"DISCONNECT reason strings", [&](char l) { return MqttError::disconnected(0x8E, reason(l)); }},
        {"refusal reason strings",
         [&](char l) { return MqttError::connection_refused(0x87, "Not authorized: " + reason(l)); }},
        {"dead link",
         [](char l) {
             // 'a' has code 97, so it gives "15.7 s" and 'b' gives "15.8 s". The wait differs but
             // the cause does not.
             return MqttError::io(IoError::other("nothing received for 15." +
                                                 std::string(1, static_cast<char>('0' + l % 10)) + " s"));
         }},
        {"malformed packet",
         [](char l) {
             return MqttError::protocol(topic_length_mismatch_text(
                 9, 1, std::vector<std::uint8_t>{0x00, 0x09, static_cast<std::uint8_t>(l)}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndLines lines(std::chrono::seconds(30));
        const auto t0 = EndLines::Clock::now();
        std::size_t written = 0;
        // 26 ends, one per second from 0 to 25 s, all inside the 30 s window, so only the first is
        // written.
        for (char l = 'a'; l <= 'z'; ++l) {
            const std::string line =
                lines.line(who, end_by_error(c.end(l)), t0 + std::chrono::seconds(l - 'a'));
            if (line.empty()) continue;
            ++written;
            // Even with the broker's long text inside, a written line stays within 400 bytes.
            EXPECT_LE(line.size(), 400u) << line;
        }
        EXPECT_EQ(written, 1u);
        // Code 0x8B at t0 is another cause, so it is written even though the window is still open.
        EXPECT_NE(lines.line(who, end_by_error(MqttError::disconnected(0x8B, reason('a'))), t0), "");
    }
}

TEST(MqttConnectionTest, OversizeWarningsAreRateLimited) {
    // The counters are set by hand. warn_oversize reports them as totals and uses last_warning to
    // allow one line per second.
    TruncationStats stats;
    const std::string long_topic(150, 't');
    const auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    testing::internal::CaptureStderr();
    stats.payload_skips = 1;
    // The 150-character topic is shown cut to 100 characters.
    warn_oversize(stats, "PAYLOAD SKIPPED", bytes(long_topic), 300000, 262144);
    stats.topic_truncations = 1;
    warn_oversize(stats, "TOPIC TRUNCATED", bytes(long_topic), 600, 512);  // within the second: nothing
    // Clearing last_warning lets the next warning through at once.
    stats.last_warning = 0;
    // A lone 0xC3 lead byte makes the topic invalid UTF-8, so a placeholder is shown instead of
    // its bytes.
    warn_oversize(stats, "TOPIC TRUNCATED", bytes(std::string("a\xC3")), 600, 512);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[PAYLOAD SKIPPED] topic=" + std::string(100, 't') +
                  " actual_bytes=300000 max_bytes=262144 (totals: topic_truncations=0, payload_skips=1)\n"
                  "[TOPIC TRUNCATED] topic=<invalid utf8> actual_bytes=600 max_bytes=512 (totals: "
                  "topic_truncations=1, payload_skips=1)\n");
}

}  // namespace
}  // namespace pelvaro::subscriber
