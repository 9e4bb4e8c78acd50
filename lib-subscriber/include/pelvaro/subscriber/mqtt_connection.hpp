// A lane's broker connection: connect (TLS when the broker speaks it, else plain TCP), the MQTT
// handshake (CONNECT as 5.0 with a 3.1.1 fallback, host STATE birth, SUBSCRIBE, SUBACK), the
// non-blocking stream the mqtt thread then reads and writes, rebirth commands and the rate-limited
// oversize warnings. Everything here runs on one lane's mqtt thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/result.hpp"
#include "pelvaro/subscriber/broker_limits.hpp"
#include "pelvaro/subscriber/mqtt_config.hpp"

struct ssl_st;

namespace pelvaro::subscriber {

// An operating-system or I/O error: errno (0 for errors of our own) and its text.
struct IoError {
    int code = 0;
    std::string message;

    static IoError from_errno(int e);
    static IoError other(std::string message) { return IoError{0, std::move(message)}; }
    // Nothing to read (or no room to write) on a non-blocking socket. ETIMEDOUT is not: it is the kernel
    // giving the connection up.
    bool would_block() const noexcept;
};

class MqttError {
  public:
    // In this order.
    enum class Kind { Tls, Io, ConnectionRefused, SubscribeFailed, Protocol, Disconnected };

    static MqttError tls(std::string detail) { return {Kind::Tls, std::move(detail), 0}; }
    static MqttError io(IoError e) { return {Kind::Io, std::move(e.message), 0}; }
    // `why`: the reason code's name and the broker's Reason String, when known.
    static MqttError connection_refused(std::uint8_t code, std::string why = {}) {
        return {Kind::ConnectionRefused, std::move(why), code};
    }
    static MqttError subscribe_failed() { return {Kind::SubscribeFailed, {}, 0}; }
    static MqttError protocol(std::string text) { return {Kind::Protocol, std::move(text), 0}; }
    // The broker's DISCONNECT: its reason code and Reason String (may be empty).
    static MqttError disconnected(std::uint8_t reason, std::string reason_string) {
        return {Kind::Disconnected, std::move(reason_string), reason};
    }

    Kind kind() const noexcept { return kind_; }
    std::uint8_t code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    // "TLS error: {}", "IO error: {}", "Connection refused with code: {}" (then the reason's name and the
    // broker's Reason String in brackets when known), "Subscribe failed", "Protocol error: {}",
    // "Broker sent DISCONNECT (reason=0x8E Session taken over): {reason string}".
    std::string display() const;

  private:
    MqttError(Kind k, std::string d, std::uint8_t c) : kind_(k), detail_(std::move(d)), code_(c) {}
    Kind kind_;
    std::string detail_;
    std::uint8_t code_;
};

// One open broker connection, plain or TLS. Dropping it frees the TLS state without a closure alert
// and closes the socket.
class MqttStream {
  public:
    MqttStream() = default;
    MqttStream(int fd, ssl_st* tls) noexcept : fd_(fd), tls_(tls) {}
    MqttStream(MqttStream&& o) noexcept;
    MqttStream& operator=(MqttStream&& o) noexcept;
    MqttStream(const MqttStream&) = delete;
    MqttStream& operator=(const MqttStream&) = delete;
    ~MqttStream();

    bool is_open() const noexcept { return fd_ >= 0; }
    bool is_tls() const noexcept { return tls_ != nullptr; }
    int fd() const noexcept { return fd_; }
    ssl_st* tls() const noexcept { return tls_; }
    void close() noexcept;

  private:
    int fd_ = -1;
    ssl_st* tls_ = nullptr;
};

struct MqttHandshake {
    bool mqtt5 = true;  // false after the 3.1.1 fallback
    // Bytes already read after the CONNACK, less the SUBACK: the packets that came before the SUBACK
    // (retained and queued messages among them) and whatever followed it, for the receive loop to take
    // like any other.
    std::vector<std::uint8_t> leftover;
    // What the broker announced in its CONNACK (defaults for 3.1.1).
    BrokerLimits limits;
    // What it said there (empty when nothing): its Reason String and Assigned Client Identifier, as sent.
    std::string reason_string;
    std::string assigned_client_id;
};

// The largest CONNACK, and the most bytes before the SUBACK, the handshake reads; past them the attempt
// fails with a protocol error.
inline constexpr std::size_t kMinHandshakePacketLimit = 266'240;
inline constexpr std::size_t kEarlyBytesLimit = 16u << 20;

// A stop is seen within this long by every wait of the connect and the handshake.
inline constexpr int kStopPollMs = 100;

// TCP's own liveness on the broker socket, so that a dead peer is noticed even where MQTT cannot ask (a
// connection with keepalive 0, or one with unacknowledged bytes in flight).
inline constexpr int kTcpKeepIdleS = 30;
inline constexpr int kTcpKeepIntervalS = 10;
inline constexpr int kTcpKeepCount = 3;
inline constexpr unsigned kTcpUserTimeoutMs = 60'000;

// Opens a non-blocking stream. TLS is tried first and kept when the handshake succeeds (trust: the
// system CA store, server name checked): at each resolved address in turn until one takes the TCP
// connection (a refused, unreachable or timed-out connect says nothing about TLS). Plain TCP follows
// only at that address, only when its peer showed that it does not speak TLS (closed or reset before
// any TLS record, no answer within 5 s, a reply that is not a TLS record), and only for a broker that
// has never completed a TLS handshake in this process: neither under this host text and port nor at an
// address and port the name now resolves to, whatever name led there (such addresses are asked first).
// A completed handshake remembers every address the name resolved to. Once the broker has spoken TLS,
// any failed TLS attempt is a Tls error; a certificate, name or alert failure always is. When no
// address takes the connection, the last connect error. Each connect waits at most 5 s. The socket has
// TCP keepalive and a user time-out. Every wait ends within kStopPollMs of `stop` being set, with an
// error the caller need not report.
Result<MqttStream, MqttError> connect_broker(const MqttConnectConfig& config,
                                             const std::atomic<bool>* stop = nullptr);

// CONNECT (5.0, then 3.1.1 over a new connection when the broker refuses the version; again at once over
// a new connection without what the broker refused when it refuses the will's retain or QoS), host STATE
// birth, SUBSCRIBE, SUBACK. The stream stays non-blocking; on an error the caller abandons it. Every
// read waits at most 10 s and ends within kStopPollMs of `stop` being set.
Result<MqttHandshake, MqttError> mqtt_handshake(MqttStream& stream, const MqttConnectConfig& config,
                                                const std::atomic<bool>* stop = nullptr);

// The most of a text from the broker (a Reason String, an Assigned Client Identifier) that a line shows.
inline constexpr std::size_t kBrokerTextShown = 200;
// A text the broker sent, as a line or an error shows it: escaped (controls, malformed UTF-8), at most
// kBrokerTextShown bytes of it, and "… (60000 bytes)" with its whole length when it was longer.
std::string shown_broker_text(std::string_view text);
std::string shown_broker_text(std::span<const std::uint8_t> text);

// Test support: `host` resolves to these numeric addresses, in this order, in place of the system
// resolver (an empty list gives it back to the resolver).
void set_resolved_addresses_for_tests(const std::string& host, std::vector<std::string> numeric_addresses);

// Whether an error ended a connect or handshake because of its stop flag.
bool is_stopped(const MqttError& e) noexcept;

// Whether the handshake's CONNECT and SUBSCRIBE of these settings fit their packet buffers: nothing,
// or the error the handshake would end with. Sends nothing.
Result<void, MqttError> check_handshake_packets(const MqttConnectConfig& config);

// Writes every byte, retrying only interrupted calls; a write of 0 bytes is "failed to write whole
// buffer"; would-block is returned like any other error.
Result<void, IoError> stream_write_all(MqttStream& stream, std::span<const std::uint8_t> bytes);
// Bytes read (0 when the peer closed) or the error (would_block() when nothing is there).
Result<std::size_t, IoError> stream_read(MqttStream& stream, std::span<std::uint8_t> buf);
// Whether bytes have arrived that nobody has read yet (in the socket, or decrypted and waiting in the TLS
// layer). Reads nothing.
bool stream_has_unread(const MqttStream& stream) noexcept;
// TLS: pushes out pending records. Plain: nothing.
Result<void, IoError> stream_flush(MqttStream& stream);

// One Sparkplug B rebirth command (QoS 0, not retained) on "spBv1.0/{group}/NCMD/{node}".
// "rebirth scratch buffer too small" when `scratch` cannot hold payload + topic + 16 bytes; nothing is
// sent either when the packet is larger than the broker takes (`limits`).
Result<void, IoError> publish_rebirth_request(MqttStream& stream, bool mqtt5, std::span<std::uint8_t> scratch,
                                              std::string_view group_id, std::string_view edge_node_id,
                                              const BrokerLimits& limits = {});

// Owned by the mqtt thread, fresh for every connection.
struct TruncationStats {
    std::uint64_t topic_truncations = 0;
    std::uint64_t payload_skips = 0;
    std::uint64_t last_warning = 0;  // counter ticks of the last line written
};

// At most one line per counter-second for both kinds together:
// "[{kind}] topic={} actual_bytes={} max_bytes={} (totals: topic_truncations={}, payload_skips={})".
void warn_oversize(TruncationStats& stats, std::string_view kind, std::span<const std::uint8_t> topic,
                   std::uint64_t actual, std::uint64_t max);

}  // namespace pelvaro::subscriber
