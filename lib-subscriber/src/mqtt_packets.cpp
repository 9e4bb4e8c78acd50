/*
 * Encodes and decodes the MQTT 3.1.1 and 5.0 packets a subscriber lane needs, along with the
 * Sparkplug STATE and rebirth payloads it publishes. The builders write through Writer into a
 * caller's fixed buffer. Each returns the packet length, or nothing once any field fails to fit or
 * to encode. The readers first locate the fixed header with whole_packet or read_remaining_length,
 * then cut the body into typed results. MQTT 5.0 property blocks go through walk_properties, which
 * hands each recognised property's bytes to a callback. No state is kept between calls.
 */
#include "pelvaro/subscriber/mqtt_packets.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace pelvaro::subscriber {
namespace {

// Appends into a fixed buffer; once anything does not fit, every later put is refused and the
// builder reports no packet.
class Writer {
  public:
    // Writing starts at offset 0. The span is not owned, so the caller's buffer must outlive every
    // put.
    explicit Writer(std::span<std::uint8_t> buf) : buf_(buf) {}

    void byte(std::uint8_t b) {
        // A refused byte also sets the failure flag, so a later, smaller put cannot leave a hole
        // inside the packet.
        if (!room(1)) return;
        buf_[pos_++] = b;
    }
    void u16(std::uint16_t v) {
        // Two-byte integers go out big-endian, as MQTT requires: 0x1234 is written as 0x12 then
        // 0x34.
        byte(static_cast<std::uint8_t>(v >> 8));
        byte(static_cast<std::uint8_t>(v & 0xFF));
    }
    void bytes(std::span<const std::uint8_t> b) {
        if (!room(b.size())) return;
        // memcpy is skipped for an empty span, whose data() may be null.
        if (!b.empty()) std::memcpy(buf_.data() + pos_, b.data(), b.size());
        pos_ += b.size();
    }
    // A 2-byte length and the bytes; more than 65,535 bytes cannot be encoded.
    void field(std::span<const std::uint8_t> b) {
        if (b.size() > 0xFFFF) {
            failed_ = true;
            return;
        }
        u16(static_cast<std::uint16_t>(b.size()));
        bytes(b);
    }
    void field(std::string_view s) { field(as_bytes(s)); }
    // MQTT allows at most four bytes (268,435,455).
    void remaining_length(std::uint64_t v) {
        if (v > 268'435'455) {
            failed_ = true;
            return;
        }
        // Writes seven bits per byte, lowest group first, with the top bit set while more groups
        // follow. For example, 321 becomes 0xC1 then 0x02. Because the loop is do-while, zero
        // still writes one 0x00 byte.
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            if (v != 0) b |= 0x80;
            byte(b);
        } while (v != 0);
    }

    // The number of bytes written, returned only when every put fitted and encoded.
    std::optional<std::size_t> done() const {
        if (failed_) return std::nullopt;
        return pos_;
    }

    // Views the characters as bytes without copying, so the view must not outlive the string it
    // came from.
    static std::span<const std::uint8_t> as_bytes(std::string_view s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

  private:
    bool room(std::size_t n) {
        // failed_ is tested first so that one refusal stays sticky. The subtraction cannot wrap,
        // because pos_ only advances after room() has passed.
        if (failed_ || buf_.size() - pos_ < n) {
            failed_ = true;
            return false;
        }
        return true;
    }
    std::span<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Sizes of a fixed header as read. remaining is the decoded length, and header_len is the type
// byte plus the length bytes.
struct Header {
    std::uint64_t remaining = 0;
    std::size_t header_len = 0;  // first byte + length bytes
    std::uint64_t total() const { return header_len + remaining; }
};

// The fixed header when the whole packet is present.
std::optional<Header> whole_packet(std::span<const std::uint8_t> bytes) {
    // A type byte and at least one length byte are needed before the length can be read.
    if (bytes.size() < 2) return std::nullopt;
    const auto rl = read_remaining_length(bytes.subspan(1));
    if (!rl) return std::nullopt;
    const Header h{rl->value, 1 + rl->bytes};
    // Example: 0x30, 0x05 gives header_len 2 and remaining 5, so 7 bytes must be present before a
    // Header is returned.
    if (bytes.size() < h.total()) return std::nullopt;
    return h;
}

// The caller ensures that both bytes exist. No bounds are checked here.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Calls `f(id, value bytes)` for each MQTT 5.0 property of a block, in order; stops quietly at an
// identifier it does not know or a property that runs past the block (the caller keeps what it found).
template <class F>
void walk_properties(std::span<const std::uint8_t> block, F&& f) {
    std::size_t pos = 0;
    while (pos < block.size()) {
        const std::uint8_t id = block[pos++];
        const std::size_t left = block.size() - pos;
        std::size_t len = 0;
        // Each identifier's value width follows its MQTT 5.0 type: a one-byte, two-byte or
        // four-byte integer, a variable byte integer, a length-prefixed string or binary, or a
        // string pair.
        switch (id) {
            case 0x01:
            case 0x17:
            case 0x19:
            case 0x24:
            case 0x25:
            case 0x28:
            case 0x29:
            case 0x2A:
                len = 1;
                break;
            case 0x13:
            case 0x21:
            case 0x22:
            case 0x23:
                len = 2;
                break;
            case 0x02:
            case 0x11:
            case 0x18:
            case 0x27:
                len = 4;
                break;
            case 0x0B: {
                // Only the integer's own byte count is needed to step over it, so its value is
                // ignored.
                const auto v = read_remaining_length(block.subspan(pos));
                if (!v) return;
                len = v->bytes;
                break;
            }
            case 0x03:
            case 0x08:
            case 0x09:
            case 0x12:
            case 0x15:
            case 0x16:
            case 0x1A:
            case 0x1C:
            case 0x1F:
                if (left < 2) return;
                // len includes the 2-byte prefix, so the callback sees the prefix and the data
                // together; utf8_property strips the prefix off.
                len = 2 + std::size_t{be16(block.data() + pos)};
                break;
            case 0x26: {  // a name and a value
                if (left < 2) return;
                // name spans the first prefixed string. The value's prefix is then range-checked
                // before it is read.
                const std::size_t name = 2 + std::size_t{be16(block.data() + pos)};
                if (left < name + 2) return;
                len = name + 2 + std::size_t{be16(block.data() + pos + name)};
                break;
            }
            default:
                return;
        }
        // A property that claims more than the block holds ends the walk before f sees it, so each
        // v handed over has exactly len bytes.
        if (len > left) return;
        f(id, block.subspan(pos, len));
        pos += len;
    }
}

// The text of a 2-byte-length string property (its length prefix included in `v`).
std::string utf8_property(std::span<const std::uint8_t> v) {
    // A value shorter than its own prefix gives empty text.
    if (v.size() < 2) return {};
    return std::string(reinterpret_cast<const char*>(v.data() + 2), v.size() - 2);
}

}  // namespace

WillSettings host_will() noexcept {
    // The will uses the state topic with kWillPayload, QoS 1 and the retain flag. The payload view
    // refers to kWillPayload's characters.
    return WillSettings{kStateTopic, Writer::as_bytes(kWillPayload), 1, true};
}

std::optional<std::size_t> build_connect(std::span<std::uint8_t> buf, std::string_view client_id,
                                         std::optional<std::string_view> username,
                                         std::optional<std::string_view> password, std::uint16_t keepalive_s,
                                         std::uint8_t protocol_level, const WillSettings& will) {
    const bool mqtt5 = protocol_level == 5;
    // The 10 covers the protocol name field (2 + 4 bytes), the level, the flags and the
    // keep-alive. Then come the client id, will topic and will payload, each with a 2-byte prefix.
    // A will is always sent.
    std::uint64_t remaining = 10 + 2 + client_id.size() + 2 + will.topic.size() + 2 + will.payload.size();
    if (username) remaining += 2 + username->size();
    if (password) remaining += 2 + password->size();
    // Two empty property lengths: one for CONNECT itself and one for the will.
    if (mqtt5) remaining += 2;

    // Clean start (0x02) and the will flag (0x04) are always set. Will QoS sits in bits 3–4, so
    // QoS 1 adds 0x08.
    std::uint8_t flags = 0x02 | 0x04 | static_cast<std::uint8_t>((will.qos & 0x03) << 3);
    if (will.retain) flags |= 0x20;
    if (password) flags |= 0x40;
    if (username) flags |= 0x80;

    Writer w(buf);
    // A remaining length over the MQTT limit, or any field over 65,535 bytes, makes done() return
    // nothing.
    w.byte(0x10);
    w.remaining_length(remaining);
    w.field(std::string_view("MQTT"));
    w.byte(protocol_level);
    w.byte(flags);
    w.u16(keepalive_s);
    if (mqtt5) w.byte(0x00);
    w.field(client_id);
    // The empty will property block comes before the will topic, where MQTT 5.0 places it.
    if (mqtt5) w.byte(0x00);
    w.field(will.topic);
    w.field(will.payload);
    if (username) w.field(*username);
    if (password) w.field(*password);
    return w.done();
}

std::optional<std::size_t> build_subscribe(std::span<std::uint8_t> buf, std::string_view filter,
                                           std::uint8_t qos, bool mqtt5) {
    Writer w(buf);
    // SUBSCRIBE with the reserved flag bits 0010 that MQTT requires in the first byte.
    w.byte(0x82);
    // Packet id 2 + filter prefix 2 + filter + options byte 1 + property length in 5.0. A 5-byte
    // filter under MQTT 5.0 gives 11.
    w.remaining_length(2 + 2 + filter.size() + 1 + (mqtt5 ? 1 : 0));
    // The packet identifier is fixed at 1.
    w.u16(1);
    if (mqtt5) w.byte(0x00);
    w.field(filter);
    // The options byte carries only the requested QoS, masked to two bits.
    w.byte(qos & 0x03);
    return w.done();
}

std::optional<std::size_t> build_publish(std::span<std::uint8_t> buf, std::string_view topic,
                                         std::span<const std::uint8_t> payload, bool retain, bool mqtt5) {
    Writer w(buf);
    // QoS 0 PUBLISH, so no packet identifier is written. The retain bit is added when asked.
    w.byte(retain ? 0x31 : 0x30);
    // The payload has no length prefix; its size follows from the remaining length.
    w.remaining_length(2 + topic.size() + payload.size() + (mqtt5 ? 1 : 0));
    w.field(topic);
    if (mqtt5) w.byte(0x00);
    w.bytes(payload);
    return w.done();
}

std::optional<RemainingLength> read_remaining_length(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t value = 0;
    // Example: {0xC1, 0x02} gives 65 + (2 << 7) = 321, using 2 bytes. The result is nullopt when
    // the input stops before a byte with the top bit clear, or when five bytes all carry it.
    for (std::size_t i = 0; i < 5; ++i) {
        if (i >= bytes.size()) return std::nullopt;
        value |= std::uint64_t{bytes[i] & 0x7Fu} << (7 * i);
        if ((bytes[i] & 0x80) == 0) return RemainingLength{value, i + 1};
    }
    return std::nullopt;
}

std::string topic_length_mismatch_text(std::uint64_t claimed, std::uint64_t available,
                                       std::span<const std::uint8_t> first_bytes) {
    std::string s = "Topic length mismatch: claimed=" + std::to_string(claimed) +
                    " available=" + std::to_string(available) + " first_bytes=[";
    for (std::size_t i = 0; i < first_bytes.size(); ++i) {
        char hex[3];
        // Two hex digits plus the terminator fill hex[3] exactly. Each byte shows as, for example,
        // "0a".
        std::snprintf(hex, sizeof hex, "%02x", first_bytes[i]);
        if (i != 0) s += ", ";
        s += hex;
    }
    s += ']';
    return s;
}

// Returns Incomplete until a whole packet is present in bytes. After that, every result carries
// the packet's total size so the caller can step past it.
ParsedPacket parse_packet(std::span<const std::uint8_t> bytes, bool mqtt5) {
    const auto h = whole_packet(bytes);
    if (!h) return packet::Incomplete{};
    const std::uint64_t r = h->remaining;
    const std::size_t size = h->total();
    const std::uint8_t* body = bytes.data() + h->header_len;
    // The packet type is the top nibble of the first byte.
    const std::uint8_t type = bytes[0] >> 4;

    switch (type) {
        case 0x2: {
            if (r < 2) return packet::Invalid{"CONNACK too short"};
            // body[1] is the return or reason code. The acknowledge flags in body[0] are not kept.
            packet::ConnAck c{body[1], size};
            if (mqtt5 && r > 2) {
                const auto pl = read_remaining_length({body + 2, r - 2});
                // Properties are read only when their declared length fits what is left. Otherwise
                // the ConnAck keeps its defaults and is still returned.
                if (pl && pl->value <= r - 2 - pl->bytes) {
                    walk_properties({body + 2 + pl->bytes, pl->value}, [&](std::uint8_t id, auto v) {
                        switch (id) {
                            case 0x12:
                                c.assigned_client_id = utf8_property(v);
                                break;
                            case 0x13:
                                c.server_keepalive = be16(v.data());
                                break;
                            case 0x1F:
                                c.reason_string = utf8_property(v);
                                break;
                            case 0x21:
                                // 0 is a protocol error; the default stands.
                                if (be16(v.data()) != 0) c.receive_maximum = be16(v.data());
                                break;
                            case 0x22:
                                c.topic_alias_maximum = be16(v.data());
                                break;
                            case 0x24:
                                // Values above 2 are capped at 2.
                                c.maximum_qos = std::min<std::uint8_t>(v[0], 2);
                                break;
                            case 0x25:
                                c.retain_available = v[0] != 0;
                                break;
                            case 0x27:
                                c.maximum_packet_size = be32(v.data());
                                break;
                            default:
                                break;
                        }
                    });
                }
            }
            return c;
        }
        case 0x3: {
            if (r < 2) return packet::Invalid{"PUBLISH too short"};
            // t is widened to 64 bits so that t + 2 and t + 4 cannot wrap.
            const std::uint64_t t = be16(body);
            if (r < t + 2) {
                return packet::Invalid{
                    topic_length_mismatch_text(t, r - 2, {body, std::min<std::size_t>(r, 16)})};
            }
            packet::Publish p;
            // QoS is bits 1–2 of the first byte; 0x32 gives QoS 1.
            p.qos = static_cast<std::uint8_t>((bytes[0] & 0x06) >> 1);
            p.topic = {body + 2, t};
            std::uint64_t pos = 2 + t;
            if (p.qos != 0) {
                // A QoS 1 or 2 PUBLISH needs two more bytes for its packet identifier.
                if (r < t + 4) return packet::Invalid{"Missing packet ID"};
                p.packet_id = be16(body + pos);
                pos += 2;
            }
            if (mqtt5) {
                const auto pl = read_remaining_length({body + pos, r - pos});
                // Unlike in CONNACK, a bad property block makes the whole PUBLISH invalid, because
                // the payload's start depends on it.
                if (!pl || pl->value > r - pos - pl->bytes)
                    return packet::Invalid{"PUBLISH properties truncated"};
                if (pl->value != 0) {
                    walk_properties({body + pos + pl->bytes, pl->value}, [&](std::uint8_t id, auto v) {
                        // Only the topic alias is taken from the properties.
                        if (id == 0x23) p.topic_alias = be16(v.data());
                    });
                }
                pos += pl->bytes + pl->value;
            }
            // The payload is whatever follows the header fields, and it may be empty.
            p.payload = {body + pos, r - pos};
            p.size = size;
            return p;
        }
        case 0x9: {
            if (r < 3) return packet::Invalid{"SUBACK too short"};
            std::uint64_t pos = 2;
            if (mqtt5) {
                const auto pl = read_remaining_length({body + 2, r - 2});
                if (pl && pl->value <= r - 2 - pl->bytes) pos = 2 + pl->bytes + pl->value;
            }
            // 0x80 is reported when the properties use up the rest of the body and no code byte
            // remains.
            const std::uint8_t code = pos < r ? body[pos] : 0x80;
            return packet::SubAck{code, size};
        }
        case 0xD:
            return packet::PingResp{size};
        default:
            // Other packet types are reported only by type and size, so the caller can skip them.
            return packet::Other{type, size};
    }
}

std::optional<std::uint16_t> read_pubrel(std::span<const std::uint8_t> bytes) noexcept {
    // Type 6 is PUBREL; its body starts with the packet identifier that is returned.
    if (bytes.empty() || (bytes[0] >> 4) != 0x6) return std::nullopt;
    const auto h = whole_packet(bytes);
    if (!h || h->remaining < 2) return std::nullopt;
    return be16(bytes.data() + h->header_len);
}

// Unlike parse_packet, this judges a PUBLISH from its front bytes alone, before its payload has
// arrived.
PacketHead read_packet_head(std::span<const std::uint8_t> bytes, bool mqtt5) noexcept {
    if (bytes.size() < 2) return packet::Incomplete{};
    const auto rl = read_remaining_length(bytes.subspan(1));
    if (!rl) return packet::Incomplete{};
    const std::size_t header = 1 + rl->bytes;
    const std::uint8_t type = bytes[0] >> 4;
    // Other packet types are returned with their total size as soon as the length is readable,
    // even if the body is still missing.
    if (type != 0x3) return packet::Other{type, header + rl->value};

    packet::PublishHead p;
    p.qos = static_cast<std::uint8_t>((bytes[0] & 0x06) >> 1);
    const std::size_t id_len = p.qos != 0 ? 2 : 0;
    if (bytes.size() < header + 2) return packet::Incomplete{};
    const std::size_t t = be16(bytes.data() + header);
    // Example: header 2, topic 5, QoS 1 gives need = 2 + 2 + 5 + 2 = 11 bytes.
    const std::size_t need = header + 2 + t + id_len;
    if (bytes.size() < need) return packet::Incomplete{};
    p.topic = bytes.subspan(header + 2, t);
    if (p.qos != 0) p.packet_id = be16(bytes.data() + header + 2 + t);
    // The min keeps payload_len at zero, instead of wrapping, when the topic claims more than the
    // remaining length.
    p.payload_len = rl->value - std::min<std::uint64_t>(rl->value, 2 + t + id_len);
    if (mqtt5) {
        if (const auto pl = read_remaining_length(bytes.subspan(need))) {
            // The property block is subtracted only once its length bytes have arrived. Example:
            // remaining 20, topic 5, QoS 1 and an empty block give 20 − 9 − 1 = 10.
            p.payload_len -= std::min(p.payload_len, pl->bytes + pl->value);
        }
    }
    return p;
}

std::optional<Disconnect> probe_disconnect(std::span<const std::uint8_t> bytes, bool mqtt5) noexcept {
    if (bytes.empty() || (bytes[0] >> 4) != 0xE) return std::nullopt;
    const auto h = whole_packet(bytes);
    if (!h) return std::nullopt;
    // A 3.1.1 DISCONNECT has no body, and an empty 5.0 body means reason 0x00.
    const std::uint8_t reason = (mqtt5 && h->remaining != 0) ? bytes[h->header_len] : 0x00;
    Disconnect d{reason, h->total(), {}};
    if (mqtt5 && h->remaining > 1) {
        // After the reason byte come the property length and then the properties.
        const std::span<const std::uint8_t> rest = bytes.subspan(h->header_len + 1, h->remaining - 1);
        const auto pl = read_remaining_length(rest);
        if (pl && pl->value <= rest.size() - pl->bytes) {
            walk_properties(rest.subspan(pl->bytes, pl->value), [&](std::uint8_t id, auto v) {
                // reason_string views the bytes after the 2-byte prefix, inside the caller's
                // input.
                if (id == 0x1F && v.size() >= 2) d.reason_string = v.subspan(2);
            });
        }
    }
    return d;
}

// Names for MQTT 5.0 reason codes a DISCONNECT may carry; any other value reads "Unknown".
std::string_view disconnect_reason_name(std::uint8_t reason) noexcept {
    switch (reason) {
        case 0x00:
            return "Normal disconnection";
        case 0x04:
            return "Disconnect with Will Message";
        case 0x80:
            return "Unspecified error";
        case 0x81:
            return "Malformed Packet";
        case 0x82:
            return "Protocol Error";
        case 0x83:
            return "Implementation specific error";
        case 0x84:
            return "Unsupported Protocol Version";
        case 0x85:
            return "Client Identifier not valid";
        case 0x86:
            return "Bad User Name or Password";
        case 0x87:
            return "Not authorized";
        case 0x88:
            return "Server unavailable";
        case 0x89:
            return "Server busy";
        case 0x8A:
            return "Banned";
        case 0x8B:
            return "Server shutting down";
        case 0x8C:
            return "Bad authentication method";
        case 0x8D:
            return "Keep Alive timeout";
        case 0x8E:
            return "Session taken over";
        case 0x8F:
            return "Topic Filter invalid";
        case 0x90:
            return "Topic Name invalid";
        case 0x93:
            return "Receive Maximum exceeded";
        case 0x94:
            return "Topic Alias invalid";
        case 0x95:
            return "Packet too large";
        case 0x96:
            return "Message rate too high";
        case 0x97:
            return "Quota exceeded";
        case 0x98:
            return "Administrative action";
        case 0x99:
            return "Payload format invalid";
        case 0x9A:
            return "Retain not supported";
        case 0x9B:
            return "QoS not supported";
        case 0x9C:
            return "Use another server";
        case 0x9D:
            return "Server moved";
        case 0x9E:
            return "Shared Subscriptions not supported";
        case 0x9F:
            return "Connection rate exceeded";
        case 0xA0:
            return "Maximum connect time";
        case 0xA1:
            return "Subscription Identifiers not supported";
        case 0xA2:
            return "Wildcard Subscriptions not supported";
        default:
            return "Unknown";
    }
}

std::string state_birth_payload(std::uint64_t now_ms) {
    // Example: now_ms 1000 gives {"online":true,"timestamp":1000}.
    std::string s = R"({"online":true,"timestamp":)" + std::to_string(now_ms) + "}";
    if (s.size() > 64) s.resize(64);
    return s;
}

RebirthPayload rebirth_payload(std::uint64_t now_ms) noexcept {
    static constexpr std::string_view kName = "Node Control/Rebirth";
    RebirthPayload p{};
    std::size_t n = 0;
    p.bytes[n++] = 0x08;
    // The timestamp is written in 7-bit groups, lowest first, with the top bit marking that more
    // follow; 300 gives 0xAC then 0x02.
    do {
        std::uint8_t b = now_ms & 0x7F;
        now_ms >>= 7;
        if (now_ms != 0) b |= 0x80;
        p.bytes[n++] = b;
    } while (now_ms != 0);
    p.bytes[n++] = 0x12;
    p.bytes[n++] = 0x1A;
    p.bytes[n++] = 0x0A;
    p.bytes[n++] = 0x14;
    std::memcpy(p.bytes + n, kName.data(), kName.size());
    n += kName.size();
    p.bytes[n++] = 0x20;
    p.bytes[n++] = 0x0B;
    p.bytes[n++] = 0x70;
    p.bytes[n++] = 0x01;
    // len marks how much of bytes holds the payload.
    p.len = n;
    return p;
}

std::uint64_t wall_clock_ms() noexcept {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A clock set before the epoch gives 0 instead of a wrapped, huge value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace pelvaro::subscriber
