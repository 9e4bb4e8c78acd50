/*
 * Runs the MQTT handshake on a lane's stream and hands back what the receive loop needs. It sends
 * a level-5 CONNECT with the host will and reads the CONNACK. On a will refusal or a 5.0 rejection
 * it reconnects through connect_broker, either with a lesser will or at level 4. Once accepted, it
 * derives BrokerLimits from the CONNACK, publishes the STATE birth, sends SUBSCRIBE and waits for
 * the SUBACK. Every read goes through handshake_read, which polls against a deadline and the stop
 * flag. Bytes left over after the CONNACK carry into the SUBACK wait, and every packet other than
 * the SUBACK is returned as leftover.
 */
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mqtt_publish.hpp"
#include "mqtt_wait.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/subscriber/broker_limits.hpp"
#include "pelvaro/subscriber/mqtt_connection.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "pelvaro/utf8/escape.hpp"

// The MQTT handshake of a lane's connection: CONNECT (with its version and will fallbacks), CONNACK, the
// host STATE birth, SUBSCRIBE and SUBACK.
namespace pelvaro::subscriber {
namespace {

using detail::Clock;
using detail::publish_state_birth;
using detail::set_nonblocking;
using detail::wait_for;

// Bounds a single handshake_read call, not a whole CONNACK: read_connack may call it several
// times, and each call starts its own 10 s window.
constexpr auto kHandshakeReceiveTimeout = std::chrono::seconds(10);
// Covers the whole SUBACK wait but is only checked between reads, so a read already under way can
// still use its own 10 s past it.
constexpr auto kSubackDeadline = std::chrono::seconds(10);

// Two uppercase hex digits, e.g. 0x97 gives "97"; three bytes hold the two digits and the
// terminator.
std::string hex2(std::uint8_t v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
}

// The flush follows the write so the packet is sent before its reply is awaited; either failure
// becomes an io error.
Result<void, MqttError> write_and_flush(MqttStream& stream, std::span<const std::uint8_t> bytes) {
    if (auto w = stream_write_all(stream, bytes); !w) return err(MqttError::io(std::move(w).error()));
    if (auto f = stream_flush(stream); !f) return err(MqttError::io(std::move(f).error()));
    return {};
}

// One read of the handshake: waits up to 10 s for bytes (then the would-block error a receive time-out
// gives), watching the stop flag.
Result<std::size_t, MqttError> handshake_read(MqttStream& stream, std::span<std::uint8_t> buf,
                                              const std::atomic<bool>* stop) {
    // Set once per call, so repeated waits after would-block share the same 10 s.
    const auto deadline = Clock::now() + kHandshakeReceiveTimeout;
    for (;;) {
        auto r = stream_read(stream, buf);
        if (r) return *r;
        // Only would-block leads to a wait; any other read error ends the handshake at once.
        if (!r.error().would_block()) return err(MqttError::io(std::move(r).error()));
        auto ready = wait_for(stream.fd(), POLLIN, deadline, stop);
        if (!ready) return err(MqttError::io(std::move(ready).error()));
        // A false from wait_for becomes EAGAIN, so callers see a poll time-out in the same form as
        // a socket receive time-out.
        if (!*ready) return err(MqttError::io(IoError::from_errno(EAGAIN)));
    }
}

// Appends what one handshake read brings to `buf`, reading at most up to `limit` bytes in all.
Result<std::size_t, MqttError> handshake_read_into(MqttStream& stream, std::vector<std::uint8_t>& buf,
                                                   std::size_t limit, const std::atomic<bool>* stop) {
    // Callers stop before buf reaches limit, so limit - fill stays positive; each call grows by at
    // most 64 KiB, e.g. fill 100 with limit 4096 grows to 4096.
    const std::size_t fill = buf.size();
    buf.resize(fill + std::min<std::size_t>(limit - fill, 64 * 1024));
    auto r = handshake_read(stream, std::span<std::uint8_t>(buf.data() + fill, buf.size() - fill), stop);
    // Shrinks back to what was actually read; on an error nothing is appended.
    buf.resize(fill + (r ? *r : 0));
    return r;
}

// Uses the configured receive buffer size but never goes below kMinHandshakePacketLimit, so a
// small buffer setting cannot block the handshake's own packets.
std::size_t handshake_packet_limit(const MqttConnectConfig& config) {
    return std::max(config.receive_buffer_size, kMinHandshakePacketLimit);
}

// The handshake's CONNECT and SUBSCRIBE in `buf`, or the error the handshake ends with.
Result<std::size_t, MqttError> connect_packet(std::span<std::uint8_t> buf, const MqttConnectConfig& config,
                                              std::uint8_t level, const WillSettings& will) {
    // The string_views borrow from config, which must outlive build_connect.
    std::optional<std::string_view> user, pass;
    if (config.username) user = *config.username;
    if (config.password) pass = *config.password;
    // build_connect gives no value when the packet does not fit buf; that is reported as a
    // protocol error naming the fields that can grow.
    const auto n = build_connect(buf, config.client_id, user, pass, config.keepalive_s, level, will);
    if (!n) {
        return err(MqttError::protocol("CONNECT does not fit in " + std::to_string(buf.size()) +
                                       " bytes (client id, user name or password too long)"));
    }
    return *n;
}

Result<std::size_t, MqttError> subscribe_packet(std::span<std::uint8_t> buf, const MqttConnectConfig& config,
                                                bool mqtt5) {
    const auto n = build_subscribe(buf, config.topic, config.qos, mqtt5);
    if (!n) {
        return err(MqttError::protocol("SUBSCRIBE does not fit in " + std::to_string(buf.size()) +
                                       " bytes (topic filter too long)"));
    }
    return *n;
}

Result<void, MqttError> send_connect(MqttStream& stream, const MqttConnectConfig& config, std::uint8_t level,
                                     const WillSettings& will) {
    // Uses the same buffer size as check_handshake_packets, which tries the larger 5.0 form with
    // the full will.
    std::uint8_t buf[kPacketBufferSize];
    const auto n = connect_packet(buf, config, level, will);
    if (!n) return err(std::move(n).error());
    return write_and_flush(stream, {buf, *n});
}

// Error texts that differ between the 5.0 attempt and the 3.1.1 fallback; the fallback sets
// with_reason to false, so its DISCONNECT message carries no reason code.
struct ConnackTexts {
    const char* closed;
    const char* disconnect;  // prefix; the 5.0 form adds the reason
    bool with_reason;
    const char* unexpected;
};

struct Connack {
    packet::ConnAck packet;
    std::vector<std::uint8_t> after;  // bytes read past it
};

// Reads until the buffer holds a whole first packet, however long (up to `limit`); the CONNACK, or the
// error.
Result<Connack, MqttError> read_connack(MqttStream& stream, bool mqtt5, const ConnackTexts& texts,
                                        std::size_t limit, const std::atomic<bool>* stop) {
    std::vector<std::uint8_t> buf;
    for (;;) {
        // Checked before each read, so handshake_read_into is never called with fill at or past
        // limit.
        if (buf.size() >= limit) {
            return err(MqttError::protocol("CONNACK larger than " + std::to_string(limit) + " bytes"));
        }
        auto r = handshake_read_into(stream, buf, limit, stop);
        if (!r) return err(std::move(r).error());
        // A read of zero bytes means the broker closed the connection.
        if (*r == 0) return err(MqttError::protocol(texts.closed));
        const std::span<const std::uint8_t> got(buf);
        // A DISCONNECT is looked for before parsing, so a broker that hangs up gives its reason
        // instead of "unexpected".
        if (const auto d = probe_disconnect(got, mqtt5)) {
            std::string text = texts.disconnect;
            if (texts.with_reason) {
                text += " (reason=0x" + hex2(d->reason) + " " +
                        std::string(disconnect_reason_name(d->reason)) + ")";
            }
            return err(MqttError::protocol(std::move(text)));
        }
        const ParsedPacket p = parse_packet(got, mqtt5);
        if (std::holds_alternative<packet::Incomplete>(p)) {
            // Peeks at the remaining length after the type byte to fail early: a remaining length
            // of 300 in 2 bytes means 1+2+300 = 303 bytes in all, which fails against a 256-byte
            // limit. If the length bytes have not all arrived yet, reading simply continues.
            const auto rl = read_remaining_length(got.subspan(1));
            if (rl && 1 + rl->bytes + rl->value > limit) {
                return err(MqttError::protocol("CONNACK of " + std::to_string(1 + rl->bytes + rl->value) +
                                               " bytes exceeds the " + std::to_string(limit) +
                                               "-byte limit"));
            }
            continue;
        }
        if (const auto* c = std::get_if<packet::ConnAck>(&p)) {
            Connack out{*c, {}};
            // Bytes past the CONNACK may already begin later packets; they are kept for the SUBACK
            // wait.
            out.after.assign(buf.begin() + static_cast<std::ptrdiff_t>(c->size), buf.end());
            return out;
        }
        // Any other outcome that is neither Incomplete nor a CONNACK, Invalid included, ends with
        // texts.unexpected.
        return err(MqttError::protocol(texts.unexpected));
    }
}

// The will as a line names it: the whole of what the next CONNECT carries, not only what the last
// refusal took away.
std::string will_text(const WillSettings& will) {
    // qos & 3 keeps the two low bits, e.g. a will with retain false and qos 1 reads "not retained
    // at QoS 1".
    return std::string(will.retain ? "retained" : "not retained") + " at QoS " + std::to_string(will.qos & 3);
}

// The refusal of a CONNACK with `code` != 0: its name and the broker's Reason String where known.
MqttError refused(const packet::ConnAck& ack, bool mqtt5) {
    // Indexed by the 3.1.1 return code; 0 means accepted and so has no text, and codes past 5
    // leave why empty.
    static constexpr std::string_view kV311[] = {"",
                                                 "unacceptable protocol version",
                                                 "identifier rejected",
                                                 "server unavailable",
                                                 "bad user name or password",
                                                 "not authorized"};
    std::string why;
    if (!mqtt5) {
        if (ack.code < std::size(kV311)) why = kV311[ack.code];
    } else if (disconnect_reason_name(ack.code) != "Unknown") {
        why = disconnect_reason_name(ack.code);
    }
    if (!ack.reason_string.empty()) {
        if (!why.empty()) why += ": ";
        // The broker's text goes through shown_broker_text and follows the code's name, e.g. "not
        // authorized: <broker text>".
        why += shown_broker_text(ack.reason_string);
    }
    return MqttError::connection_refused(ack.code, std::move(why));
}

}  // namespace

Result<MqttHandshake, MqttError> mqtt_handshake(MqttStream& stream, const MqttConnectConfig& config,
                                                const std::atomic<bool>* stop) {
    // Non-blocking mode is needed because handshake_read treats would-block as the signal to poll
    // with a deadline and the stop flag.
    if (auto r = set_nonblocking(stream.fd(), true); !r) return err(MqttError::io(std::move(r).error()));
    WillSettings will = host_will();
    if (auto r = send_connect(stream, config, 5, will); !r) return err(std::move(r).error());

    const std::size_t limit = handshake_packet_limit(config);
    const ConnackTexts texts5{"Connection closed waiting for CONNACK",
                              "Broker sent DISCONNECT waiting for CONNACK", true,
                              "Expected CONNACK, got something else"};
    // Stays true unless the 3.1.1 fallback below is accepted.
    bool mqtt5 = true;
    auto connack = read_connack(stream, true, texts5, limit, stop);
    if (!connack) return err(std::move(connack).error());
    // A broker that cannot keep the will as sent (no retained messages, a lower Maximum QoS) refuses the
    // connection for it: connect again at once without what it refused. Each refusal takes one thing away,
    // so this ends after two.
    while (refuses_will(connack->packet.code)) {
        const std::uint8_t code = connack->packet.code;
        const WillSettings lesser = will_without(will, code);
        // When will_without changes nothing, the loop stops, and the refusal code is handled by
        // the checks below.
        if (lesser.retain == will.retain && lesser.qos == will.qos) break;
        will = lesser;
        // Logged only the first time a given reason code is seen for this config, as
        // first_time_for decides.
        if (first_time_for(config, "will-" + hex2(code))) {
            const std::string_view name = disconnect_reason_name(code);
            log::linef("[MQTT] Broker %s:%u refused the will (reason=0x%s %.*s): connecting with a will %s",
                       utf8::escape_control(config.host).c_str(), static_cast<unsigned>(config.port),
                       hex2(code).c_str(), static_cast<int>(name.size()), name.data(),
                       will_text(will).c_str());
        }
        // Each retry opens a new connection and replaces the caller's stream, so the caller ends
        // up holding the last connection made.
        auto fresh = connect_broker(config, stop);
        if (!fresh) return err(std::move(fresh).error());
        stream = std::move(*fresh);
        if (auto r = send_connect(stream, config, 5, will); !r) return err(std::move(r).error());
        connack = read_connack(stream, true, texts5, limit, stop);
        if (!connack) return err(std::move(connack).error());
    }
    // 0x01 is the 3.1.1 "unacceptable protocol version" code and 0x84 the 5.0 Unsupported Protocol
    // Version; either one means 5.0 was rejected, so the handshake retries at level 4 on a new
    // connection, keeping the will as already reduced.
    if (connack->packet.code == 0x01 || connack->packet.code == 0x84) {
        auto fresh = connect_broker(config, stop);
        if (!fresh) return err(std::move(fresh).error());
        stream = std::move(*fresh);
        if (auto r = send_connect(stream, config, 4, will); !r) return err(std::move(r).error());
        connack = read_connack(stream, false,
                               {"Connection closed waiting for CONNACK (3.1.1 fallback)",
                                "Broker sent DISCONNECT waiting for CONNACK (3.1.1 fallback)", false,
                                "Expected CONNACK on 3.1.1 fallback"},
                               limit, stop);
        if (!connack) return err(std::move(connack).error());
        // A refusal on the fallback is named from the 3.1.1 table.
        if (connack->packet.code != 0) return err(refused(connack->packet, false));
        log::linef("[MQTT] Broker %s:%u does not support 5.0 — using 3.1.1",
                   utf8::escape_control(config.host).c_str(), static_cast<unsigned>(config.port));
        mqtt5 = false;
    } else if (connack->packet.code != 0) {
        return err(refused(connack->packet, true));
    }
    MqttHandshake hs;
    hs.mqtt5 = mqtt5;
    // For 3.1.1 from_connack is passed mqtt5 false, since that CONNACK carries no properties.
    hs.limits = BrokerLimits::from_connack(connack->packet, mqtt5, config.keepalive_s);
    hs.reason_string = std::move(connack->packet.reason_string);
    hs.assigned_client_id = std::move(connack->packet.assigned_client_id);
    tell_limits(config, hs.limits);
    // The birth goes out before SUBSCRIBE and is sized against the limits just learned.
    if (auto r = publish_state_birth(stream, config, hs.limits, mqtt5); !r) return err(std::move(r).error());

    {
        std::uint8_t buf[kPacketBufferSize];
        const auto n = subscribe_packet(buf, config, mqtt5);
        if (!n) return err(std::move(n).error());
        // The SUBSCRIBE is checked against the broker's Maximum Packet Size before it is sent, so
        // an oversized filter fails here with both sizes given.
        if (!hs.limits.fits(*n)) {
            return err(MqttError::protocol("SUBSCRIBE of " + std::to_string(*n) +
                                           " bytes exceeds the broker's Maximum Packet Size of " +
                                           std::to_string(hs.limits.maximum_packet_size)));
        }
        if (auto r = write_and_flush(stream, {buf, *n}); !r) return err(std::move(r).error());
    }

    // Wait for the SUBACK. Every packet before it is kept whole for the receive loop (a broker may send
    // matching messages first); only the SUBACK itself is taken out.
    const auto deadline = Clock::now() + kSubackDeadline;
    std::vector<std::uint8_t> buf = std::move(connack->after);
    // Packets before pos were walked past but stay in buf, because they are handed on as leftover.
    std::size_t pos = 0;  // start of the first packet not yet walked; the bytes before it stay as they are
    for (;;) {
        for (;;) {
            const std::span<const std::uint8_t> rest(buf.data() + pos, buf.size() - pos);
            // A DISCONNECT at pos ends the wait; only the 5.0 form has a reason to show.
            if (const auto d = probe_disconnect(rest, mqtt5)) {
                if (!mqtt5) return err(MqttError::protocol("Broker sent DISCONNECT waiting for SUBACK"));
                return err(MqttError::protocol("Broker sent DISCONNECT waiting for SUBACK (reason=0x" +
                                               hex2(d->reason) + " " +
                                               std::string(disconnect_reason_name(d->reason)) + ")"));
            }
            const ParsedPacket p = parse_packet(rest, mqtt5);
            if (const auto* inv = std::get_if<packet::Invalid>(&p)) {
                return err(MqttError::protocol("Error during SUBACK wait: " + inv->message));
            }
            // A partial packet at pos ends the inner walk, so more bytes can be read.
            if (std::holds_alternative<packet::Incomplete>(p)) break;
            if (const auto* sa = std::get_if<packet::SubAck>(&p)) {
                // Granted QoS codes are 0 to 2; anything above, e.g. 0x80, means the subscription
                // failed.
                if (sa->code > 2) return err(MqttError::subscribe_failed());
                // Only the SUBACK's own bytes are cut out, so early packets before it and any
                // bytes after it keep their order for the receive loop.
                buf.erase(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                          buf.begin() + static_cast<std::ptrdiff_t>(pos + sa->size));
                hs.leftover = std::move(buf);
                return hs;
            }
            std::visit(
                [&](const auto& v) {
                    // Any other whole packet is stepped over by its size and left in buf.
                    if constexpr (requires { v.size; }) pos += v.size;
                },
                p);
        }
        // The cap counts every byte held, the kept early packets included.
        if (buf.size() >= kEarlyBytesLimit) {
            return err(MqttError::protocol("More than " + std::to_string(kEarlyBytesLimit) +
                                           " bytes before the SUBACK"));
        }
        if (Clock::now() > deadline) return err(MqttError::protocol("Timeout waiting for SUBACK"));
        // limit here is kEarlyBytesLimit, the same cap checked just above.
        auto r = handshake_read_into(stream, buf, kEarlyBytesLimit, stop);
        if (!r) return err(std::move(r).error());
        if (*r == 0) return err(MqttError::protocol("Connection closed waiting for SUBACK"));
    }
}

// Builds the 5.0 CONNECT with the full host will and the 5.0 SUBSCRIBE into a scratch buffer,
// without any connection, so size errors show up before connecting.
Result<void, MqttError> check_handshake_packets(const MqttConnectConfig& config) {
    std::uint8_t buf[kPacketBufferSize];
    // The MQTT 5.0 forms are the larger ones (their property sections).
    if (auto n = connect_packet(buf, config, 5, host_will()); !n) return err(std::move(n).error());
    if (auto n = subscribe_packet(buf, config, true); !n) return err(std::move(n).error());
    return {};
}

}  // namespace pelvaro::subscriber
