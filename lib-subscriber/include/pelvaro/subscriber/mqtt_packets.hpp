// The MQTT client's packet layer: builders of the packets the client sends (CONNECT, SUBSCRIBE, QoS 0
// PUBLISH while setting up a connection; the acknowledgements and pings of the receive loop), the fixed
// payloads it publishes as the Sparkplug host, and the readers of what the broker sends. MQTT 5.0 and
// 3.1.1 (level 4) differ here only in the level byte and the empty property sections of 5.0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pelvaro::subscriber {

// Host STATE topic, will and birth.
inline constexpr std::string_view kStateTopic = "spBv1.0/STATE/korvo";
inline constexpr std::string_view kWillPayload = R"({"online":false,"timestamp":0})";
// CONNECT, SUBSCRIBE and the STATE birth are built in buffers of this size.
inline constexpr std::size_t kPacketBufferSize = 1024;

struct WillSettings {
    std::string_view topic;
    std::span<const std::uint8_t> payload;
    std::uint8_t qos = 0;  // low 2 bits used
    bool retain = false;
};

// The will every CONNECT carries: the STATE topic, the offline payload, QoS 1, retained.
WillSettings host_will() noexcept;

// Each builder writes one packet at the start of `buf` and returns its length, or nothing when the
// packet does not fit (nothing is then written past the buffer; the caller fails the attempt).
std::optional<std::size_t> build_connect(std::span<std::uint8_t> buf, std::string_view client_id,
                                         std::optional<std::string_view> username,
                                         std::optional<std::string_view> password, std::uint16_t keepalive_s,
                                         std::uint8_t protocol_level, const WillSettings& will);
// Packet id 1, subscription options = qos & 3.
std::optional<std::size_t> build_subscribe(std::span<std::uint8_t> buf, std::string_view filter,
                                           std::uint8_t qos, bool mqtt5);
// QoS 0, never DUP.
std::optional<std::size_t> build_publish(std::span<std::uint8_t> buf, std::string_view topic,
                                         std::span<const std::uint8_t> payload, bool retain, bool mqtt5);

// PUBACK (QoS 1 received), PUBREC (QoS 2 received) and PUBCOMP (QoS 2 released) carry the packet id
// alone: 5.0 lets the reason code Success without properties be left out, so both versions send the
// same four bytes. Built inline: the receive loop sends one per QoS 1 or 2 message.
using AckPacket = std::array<std::uint8_t, 4>;
namespace detail {
constexpr AckPacket ack_packet(std::uint8_t first, std::uint16_t id) noexcept {
    return {first, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}
}  // namespace detail
constexpr AckPacket build_puback(std::uint16_t id) noexcept {
    return detail::ack_packet(0x40, id);
}
constexpr AckPacket build_pubrec(std::uint16_t id) noexcept {
    return detail::ack_packet(0x50, id);
}
constexpr AckPacket build_pubcomp(std::uint16_t id) noexcept {
    return detail::ack_packet(0x70, id);
}
constexpr std::array<std::uint8_t, 2> build_pingreq() noexcept {
    return {0xC0, 0x00};
}
// A DISCONNECT: 5.0 carries the reason code (its property length may be left out); 3.1.1 has none.
struct DisconnectPacket {
    std::array<std::uint8_t, 3> bytes{};
    std::size_t len = 0;
    std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), len}; }
};
constexpr DisconnectPacket build_disconnect(std::uint8_t reason, bool mqtt5) noexcept {
    if (mqtt5) return {{0xE0, 0x01, reason}, 3};
    return {{0xE0, 0x00, 0x00}, 2};
}

// MQTT 5.0 reason codes the client sends in its DISCONNECT.
inline constexpr std::uint8_t kReasonMalformedPacket = 0x81;
inline constexpr std::uint8_t kReasonProtocolError = 0x82;
inline constexpr std::uint8_t kReasonTopicAliasInvalid = 0x94;

struct RemainingLength {
    std::uint64_t value = 0;
    std::size_t bytes = 0;  // how many bytes the encoding took (1 to 5)
};

// Variable byte integer of up to five bytes (one more than MQTT allows); nothing when the bytes run
// out first or the fifth byte has its continuation bit set.
std::optional<RemainingLength> read_remaining_length(std::span<const std::uint8_t> bytes) noexcept;

// Parsed views point into the bytes handed to parse_packet.
namespace packet {
struct Publish {
    std::uint8_t qos = 0;  // bits 1-2 of the first byte (3 is malformed; the receiver decides)
    std::span<const std::uint8_t> topic;
    std::optional<std::uint16_t> packet_id;    // present when qos != 0
    std::optional<std::uint16_t> topic_alias;  // 5.0: the Topic Alias property, when present
    std::span<const std::uint8_t> payload;
    std::size_t size = 0;
};
struct ConnAck {
    std::uint8_t code = 0;
    std::size_t size = 0;
    // 5.0 properties the client must follow or show; absent or unreadable properties leave the defaults.
    std::uint32_t maximum_packet_size = 0;  // 0: no limit announced
    bool retain_available = true;
    std::optional<std::uint16_t> server_keepalive;  // the keepalive the client must use instead of its own
    std::uint8_t maximum_qos = 2;
    std::uint16_t receive_maximum = 65'535;  // QoS 1 and 2 publishes of the client unacknowledged at once
    std::uint16_t topic_alias_maximum = 0;
    std::string reason_string;
    std::string assigned_client_id;
};
struct SubAck {
    std::uint8_t code = 0;  // first return / reason code; 0x80 when it lies beyond the packet
    std::size_t size = 0;
};
struct PingResp {
    std::size_t size = 0;
};
struct Other {
    std::uint8_t type = 0;  // high nibble of the first byte
    std::size_t size = 0;
};
struct Incomplete {};
struct Invalid {
    std::string message;
};
}  // namespace packet

using ParsedPacket = std::variant<packet::Publish, packet::ConnAck, packet::SubAck, packet::PingResp,
                                  packet::Other, packet::Incomplete, packet::Invalid>;

// The packet at the start of `bytes`. Never fails: short input is Incomplete, malformed Invalid.
ParsedPacket parse_packet(std::span<const std::uint8_t> bytes, bool mqtt5);

// The text of an Invalid PUBLISH whose topic length runs past its packet.
std::string topic_length_mismatch_text(std::uint64_t claimed, std::uint64_t available,
                                       std::span<const std::uint8_t> first_bytes);

// The packet id of the whole PUBREL at the start of `bytes`; nothing for another packet, a PUBREL not
// yet whole or one too short to hold an id. A 5.0 reason code and properties after the id are ignored.
std::optional<std::uint16_t> read_pubrel(std::span<const std::uint8_t> bytes) noexcept;

// What the head of a packet too large to be held whole tells, read before the rest arrives.
namespace packet {
struct PublishHead {
    std::uint8_t qos = 0;  // bits 1-2 of the first byte
    std::span<const std::uint8_t> topic;
    std::optional<std::uint16_t> packet_id;  // present when qos != 0
    // The remaining length less topic, packet id and, for 5.0 when their length has arrived, the
    // properties; 0 if they claim more than the packet holds.
    std::uint64_t payload_len = 0;
};
}  // namespace packet
// A PUBLISH's head once its bytes up to the packet id are in, Other for another packet, Incomplete
// while the fixed header or those bytes have not all arrived.
using PacketHead = std::variant<packet::PublishHead, packet::Other, packet::Incomplete>;
PacketHead read_packet_head(std::span<const std::uint8_t> bytes, bool mqtt5) noexcept;

struct Disconnect {
    std::uint8_t reason = 0;
    std::size_t size = 0;
    std::span<const std::uint8_t> reason_string;  // 5.0: the Reason String property, empty when absent
};
// When `bytes` begin with a whole DISCONNECT: its reason (0x00 without a reason byte or for 3.1.1).
std::optional<Disconnect> probe_disconnect(std::span<const std::uint8_t> bytes, bool mqtt5) noexcept;

// The name of an MQTT 5.0 reason code as CONNACK and DISCONNECT use it: "Normal disconnection",
// "Malformed Packet", "Session taken over", ... "Unknown".
std::string_view disconnect_reason_name(std::uint8_t reason) noexcept;

// {"online":true,"timestamp":<now_ms>} cut to its first 64 bytes.
std::string state_birth_payload(std::uint64_t now_ms);

// The Sparkplug B rebirth command payload (NCMD "Node Control/Rebirth" = true) at `now_ms`.
struct RebirthPayload {
    std::uint8_t bytes[48];  // at most 41 used (a 10-byte timestamp varint)
    std::size_t len = 0;
    std::span<const std::uint8_t> view() const noexcept { return {bytes, len}; }
};
RebirthPayload rebirth_payload(std::uint64_t now_ms) noexcept;

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t wall_clock_ms() noexcept;

}  // namespace pelvaro::subscriber
