/*
 * Checks the MQTT packet builders and readers byte for byte against hand-assembled expectations.
 * The helpers text, cat and str_field build the expected vectors, and build turns a builder's
 * optional written length plus its buffer into a vector. Most tests are table-driven: each case
 * pairs inputs with expected bytes or with a short string rendering of the parsed variant. A loop
 * checks every case and tags any failure with the case name, so one bad row does not hide the
 * rest.
 */
#include "pelvaro/subscriber/mqtt_packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base128.hpp"

namespace pelvaro::subscriber {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as raw bytes with no length prefix. Used for payloads and for text inside
// hand-built packets.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// Joins the parts in the order given, so a case reads in the same order as the wire format.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Builds an MQTT string field: a two-byte big-endian length, then the bytes. For example, "MQTT"
// becomes 00 04 'M' 'Q' 'T' 'T'.
Bytes str_field(std::string_view s) {
    return cat({{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())}, text(s)});
}

// A failed build records a failure but still returns an empty vector, so the comparison that
// follows also reports the mismatch instead of reading a length that is not there.
Bytes build(std::optional<std::size_t> n, const std::uint8_t* buf) {
    EXPECT_TRUE(n.has_value());
    return n ? Bytes(buf, buf + *n) : Bytes{};
}

// A nullopt user or pass means that field and its flag bit are absent. level is the protocol level
// byte, 4 or 5.
struct ConnectCase {
    const char* name;
    std::optional<std::string_view> user, pass;
    std::uint8_t level;
    Bytes expected;
};

TEST(MqttPacketsTest, ConnectBytes) {
    // The expected will fields come from kStateTopic and kWillPayload, so host_will() must produce
    // exactly these for every case to pass.
    const Bytes will = cat({str_field(kStateTopic), str_field(kWillPayload)});
    const Bytes head = cat({str_field("MQTT")});
    // Flags 0x2E combine clean start 0x02, will 0x04, will QoS 1 0x08 and will retain 0x20.
    // Username adds 0x80 and password adds 0x40, giving 0xEE, 0x6E and 0xAE. Keep alive 00 3C is
    // 60 seconds. Version 5 adds two zero property lengths, one after keep alive and one before
    // the will, so its remaining length is 82 rather than 80. A "u" field then adds 3 bytes and a
    // "pw" field adds 4.
    const ConnectCase cases[] = {
        {"v5 no credentials", std::nullopt, std::nullopt, 5,
         cat({{0x10, 82}, head, {0x05, 0x2E, 0x00, 0x3C, 0x00}, str_field("raw-mqtt-client"), {0x00}, will})},
        {"v4 no credentials", std::nullopt, std::nullopt, 4,
         cat({{0x10, 80}, head, {0x04, 0x2E, 0x00, 0x3C}, str_field("raw-mqtt-client"), will})},
        {"v5 user and password", "u", "pw", 5,
         cat({{0x10, 82 + 3 + 4},
              head,
              {0x05, 0xEE, 0x00, 0x3C, 0x00},
              str_field("raw-mqtt-client"),
              {0x00},
              will,
              str_field("u"),
              str_field("pw")})},
        {"v4 password only", std::nullopt, "pw", 4,
         cat({{0x10, 80 + 4},
              head,
              {0x04, 0x6E, 0x00, 0x3C},
              str_field("raw-mqtt-client"),
              will,
              str_field("pw")})},
        {"v4 user only", "u", std::nullopt, 4,
         cat({{0x10, 80 + 3},
              head,
              {0x04, 0xAE, 0x00, 0x3C},
              str_field("raw-mqtt-client"),
              will,
              str_field("u")})},
    };
    for (const auto& c : cases) {
        // The array decays to the span the builder takes, so the builder's limit is exactly
        // kPacketBufferSize.
        std::uint8_t buf[kPacketBufferSize];
        EXPECT_EQ(build(build_connect(buf, "raw-mqtt-client", c.user, c.pass, 60, c.level, host_will()), buf),
                  c.expected)
            << c.name;
    }
}

TEST(MqttPacketsTest, BuildersRefuseWhatDoesNotFitAndWriteNothingPastTheBuffer) {
    // Only the first kPacketBufferSize bytes are handed to the builders. The 64 extra 0xAA bytes
    // are a guard that the final loop checks for stray writes.
    std::vector<std::uint8_t> buf(kPacketBufferSize + 64, 0xAA);
    const std::string long_pass(1000, 'p');
    // A 1000-byte password together with the rest of the CONNECT is expected not to fit the packet
    // buffer.
    EXPECT_FALSE(build_connect({buf.data(), kPacketBufferSize}, "id", "user", long_pass, 60, 5, host_will()));
    const std::string long_filter(1020, 't');
    EXPECT_FALSE(build_subscribe({buf.data(), kPacketBufferSize}, long_filter, 1, true));
    // Here the last flag is version 5. The packet needs a 2-byte header plus 7 topic, 1 property
    // and 7 payload bytes, 17 in all, which exceeds the 10-byte buffer.
    EXPECT_FALSE(build_publish({buf.data(), 10}, "topic", text("payload"), false, true));
    // A field longer than its 2-byte length can express is refused, not wrapped.
    std::vector<std::uint8_t> big(70'000);
    // The 70000-byte buffer has room, so the only reason for refusal is that a 65536-byte topic
    // cannot be expressed in the 16-bit length field.
    EXPECT_FALSE(build_publish(big, std::string(65'536, 'a'), {}, false, false));
    // ASSERT stops at the first overwritten guard byte rather than reporting all 64.
    for (std::size_t i = kPacketBufferSize; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA);
}

TEST(MqttPacketsTest, SubscribeAndPublishBytes) {
    std::uint8_t buf[kPacketBufferSize];
    // 0x82 is SUBSCRIBE with its required low bits. The packet id is 00 01, then a zero property
    // length (version 5), the "#" field and options 0x01.
    EXPECT_EQ(build(build_subscribe(buf, "#", 1, true), buf),
              (Bytes{0x82, 0x07, 0x00, 0x01, 0x00, 0x00, 0x01, 0x23, 0x01}));
    // With version 3.1.1 there is no property byte. A requested 6 comes out as 0x02 in the options
    // byte.
    EXPECT_EQ(build(build_subscribe(buf, "a/b", 6, false), buf),
              (Bytes{0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x02}));
    // The fourth argument sets the retain bit (0x31). The fifth adds the version 5 zero property
    // length before the payload.
    EXPECT_EQ(build(build_publish(buf, "t", text("xy"), true, true), buf),
              (Bytes{0x31, 0x06, 0x00, 0x01, 't', 0x00, 'x', 'y'}));
    EXPECT_EQ(build(build_publish(buf, "t", text("xy"), false, false), buf),
              (Bytes{0x30, 0x05, 0x00, 0x01, 't', 'x', 'y'}));
    // A remaining length of 128 takes two bytes.
    const Bytes payload(125, 'p');
    // An empty topic (2 bytes), a property length (1 byte) and a 125-byte payload give 128, which
    // encodes as 0x80 0x01: low seven bits 0 with continuation, then 1.
    const Bytes pkt = build(build_publish(buf, "", payload, false, true), buf);
    ASSERT_GE(pkt.size(), 3u);
    EXPECT_EQ(pkt[1], 0x80);
    EXPECT_EQ(pkt[2], 0x01);
}

TEST(MqttPacketsTest, FixedPayloads) {
    EXPECT_EQ(state_birth_payload(1700000000123), R"({"online":true,"timestamp":1700000000123})");
    EXPECT_EQ(state_birth_payload(0), R"({"online":true,"timestamp":0})");
    // The prefix before the number is 27 characters, UINT64_MAX prints as 20 digits, and the
    // closing brace adds 1, for 48 in total.
    EXPECT_EQ(state_birth_payload(UINT64_MAX).size(), 48u);

    // This tail is the same for every timestamp, so only the base-128 varint after the leading
    // 0x08 changes with the input.
    const Bytes rebirth_tail =
        cat({{0x12, 0x1A, 0x0A, 0x14}, text("Node Control/Rebirth"), {0x20, 0x0B, 0x70, 0x01}});
    const struct {
        std::uint64_t ms;
        Bytes varint;
    } cases[] = {{0, {0x00}},
                 {300, {0xAC, 0x02}},
                 {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}};
    for (const auto& c : cases) {
        const auto p = rebirth_payload(c.ms);
        EXPECT_EQ(Bytes(p.view().begin(), p.view().end()), cat({{0x08}, c.varint, rebirth_tail})) << c.ms;
    }
}

TEST(MqttPacketsTest, RemainingLength) {
    const struct {
        Bytes in;
        std::optional<std::pair<std::uint64_t, std::size_t>> out;
    } cases[] = {
        {{0x00}, {{0, 1}}},
        {{0x7F}, {{127, 1}}},
        {{0x80, 0x01}, {{128, 2}}},
        {{0xFF, 0xFF, 0xFF, 0x7F}, {{268'435'455, 4}}},
        {{0x80, 0x80, 0x80, 0x80, 0x01}, {{1ull << 28, 5}}},
        {{0x80, 0x80, 0x80, 0x80, 0x80}, std::nullopt},
        {{0x80, 0x80}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = read_remaining_length(c.in);
        ASSERT_EQ(r.has_value(), c.out.has_value());
        if (r) {
            EXPECT_EQ(r->value, c.out->first);
            EXPECT_EQ(r->bytes, c.out->second);
        }
    }
}

TEST(MqttPacketsTest, ParserOverBrokerPackets) {
    struct Case {
        const char* name;
        Bytes in;
        bool mqtt5;
        std::string expect;  // kind and key fields, or the Invalid text
    };
    // Prints ConnAck fields only when they differ from their defaults: ka when present, qos when
    // not 2, rm when not 65535, ta when not zero. Equal strings therefore also prove the defaults.
    // n is the whole packet size, header included.
    auto describe = [](const ParsedPacket& p) -> std::string {
        if (auto* x = std::get_if<packet::Publish>(&p)) {
            return "Publish q" + std::to_string(x->qos) +
                   " t=" + std::string(x->topic.begin(), x->topic.end()) +
                   " id=" + (x->packet_id ? std::to_string(*x->packet_id) : "-") +
                   (x->topic_alias ? " alias=" + std::to_string(*x->topic_alias) : "") +
                   " p=" + std::string(x->payload.begin(), x->payload.end()) +
                   " n=" + std::to_string(x->size);
        }
        if (auto* x = std::get_if<packet::ConnAck>(&p)) {
            return "ConnAck " + std::to_string(x->code) + " n=" + std::to_string(x->size) +
                   " max=" + std::to_string(x->maximum_packet_size) +
                   " retain=" + std::to_string(x->retain_available) +
                   (x->server_keepalive ? " ka=" + std::to_string(*x->server_keepalive) : "") +
                   (x->maximum_qos != 2 ? " qos=" + std::to_string(x->maximum_qos) : "") +
                   (x->receive_maximum != 65535 ? " rm=" + std::to_string(x->receive_maximum) : "") +
                   (x->topic_alias_maximum != 0 ? " ta=" + std::to_string(x->topic_alias_maximum) : "") +
                   (x->reason_string.empty() ? "" : " rs=" + x->reason_string) +
                   (x->assigned_client_id.empty() ? "" : " id=" + x->assigned_client_id);
        }
        if (auto* x = std::get_if<packet::SubAck>(&p))
            return "SubAck " + std::to_string(x->code) + " n=" + std::to_string(x->size);
        if (auto* x = std::get_if<packet::PingResp>(&p)) return "PingResp n=" + std::to_string(x->size);
        if (auto* x = std::get_if<packet::Other>(&p))
            return "Other " + std::to_string(x->type) + " n=" + std::to_string(x->size);
        if (std::holds_alternative<packet::Incomplete>(p)) return "Incomplete";
        return "Invalid " + std::get<packet::Invalid>(p).message;
    };
    // Too few bytes give Incomplete rather than Invalid, and this includes a length that still has
    // its continuation bit set after five bytes. The reader is meant to wait for more input in
    // these cases.
    const Case cases[] = {
        {"empty", {}, true, "Incomplete"},
        {"one byte", {0x20}, true, "Incomplete"},
        {"length bytes missing", {0x30, 0x80}, true, "Incomplete"},
        {"body missing", {0x20, 0x03, 0x00, 0x00}, true, "Incomplete"},
        {"five continuation bytes", {0x30, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, "Incomplete"},
        {"connack", {0x20, 0x03, 0x00, 0x84, 0x00}, true, "ConnAck 132 n=5 max=0 retain=1"},
        {"connack short", {0x20, 0x01, 0x00}, true, "Invalid CONNACK too short"},
        {"connack v5 limits among other properties",
         {0x20, 0x17, 0x00, 0x00, 0x14, 0x1F, 0x00, 0x02, 'o',  'k',  0x21, 0x00, 0x0A,
          0x27, 0x00, 0x01, 0x00, 0x00, 0x25, 0x00, 0x26, 0x00, 0x00, 0x00, 0x00},
         true,
         "ConnAck 0 n=25 max=65536 retain=0 rm=10 rs=ok"},
        {"connack v5: every property the client follows or shows",
         {0x20, 0x1B, 0x00, 0x00, 0x18, 0x13, 0x00, 0x0A, 0x24, 0x00, 0x21, 0x00, 0x01, 0x22, 0x00,
          0x05, 0x12, 0x00, 0x02, 'c',  'x',  0x1F, 0x00, 0x03, 'b',  'y',  'e',  0x25, 0x01},
         true,
         "ConnAck 0 n=29 max=0 retain=1 ka=10 qos=0 rm=1 ta=5 rs=bye id=cx"},
        {"connack v5: Server Keep Alive 0 and Receive Maximum 0 (a protocol error) keeps the default",
         {0x20, 0x09, 0x00, 0x00, 0x06, 0x13, 0x00, 0x00, 0x21, 0x00, 0x00},
         true,
         "ConnAck 0 n=11 max=0 retain=1 ka=0"},
        {"connack v5 unknown property: what came before it is kept",
         {0x20, 0x0B, 0x00, 0x00, 0x08, 0x25, 0x00, 0x7F, 0x27, 0x00, 0x00, 0x00, 0x10},
         true,
         "ConnAck 0 n=13 max=0 retain=0"},
        {"connack v5 properties running past the packet ignored",
         {0x20, 0x05, 0x00, 0x00, 0x09, 0x25, 0x00},
         true,
         "ConnAck 0 n=7 max=0 retain=1"},
        {"connack v4 has no properties",
         {0x20, 0x05, 0x00, 0x00, 0x02, 0x25, 0x00},
         false,
         "ConnAck 0 n=7 max=0 retain=1"},
        {"publish v5 topic alias among other properties",
         {0x30, 0x0E, 0x00, 0x00, 0x0A, 0x01, 0x01, 0x26, 0x00, 0x00, 0x00, 0x00, 0x23, 0x00, 0x07, 'x'},
         true,
         "Publish q0 t= id=- alias=7 p=x n=16"},
        {"publish qos 3 parsed as such",
         {0x36, 0x06, 0x00, 0x01, 'a', 0x00, 0x05, 'x'},
         false,
         "Publish q3 t=a id=5 p=x n=8"},
        {"publish q0 v5",
         {0x30, 0x06, 0x00, 0x01, 'a', 0x00, 'h', 'i'},
         true,
         "Publish q0 t=a id=- p=hi n=8"},
        {"publish q1 v4",
         {0x32, 0x07, 0x00, 0x01, 'a', 0x12, 0x34, 'h', 'i'},
         false,
         "Publish q1 t=a id=4660 p=hi n=9"},
        {"publish v5 properties skipped",
         {0x34, 0x0A, 0x00, 0x01, 'a', 0x00, 0x07, 0x03, 0x01, 0x01, 0x02, 'x'},
         true,
         "Publish q2 t=a id=7 p=x n=12"},
        {"publish v5 two-byte property length",
         cat({{0x30, 0x86, 0x01, 0x00, 0x01, 'a', 0x80, 0x01}, Bytes(128, 0x01), {'z'}}), true,
         "Publish q0 t=a id=- p=z n=137"},
        {"publish too short", {0x30, 0x01, 0x00}, true, "Invalid PUBLISH too short"},
        {"topic length mismatch",
         {0x30, 0x04, 0x00, 0x09, 'a', 'b'},
         true,
         "Invalid Topic length mismatch: claimed=9 available=2 first_bytes=[00, 09, 61, 62]"},
        {"mismatch shows at most 16 bytes", cat({{0x30, 20, 0xFF, 0xFF}, Bytes(18, 0xAB)}), true,
         "Invalid Topic length mismatch: claimed=65535 available=18 first_bytes=[ff, ff, ab, ab, ab, ab, ab, "
         "ab, ab, "
         "ab, ab, ab, ab, ab, ab, ab]"},
        {"missing packet id", {0x32, 0x04, 0x00, 0x01, 'a', 0x00}, true, "Invalid Missing packet ID"},
        {"properties truncated",
         {0x30, 0x05, 0x00, 0x01, 'a', 0x05, 0x01},
         true,
         "Invalid PUBLISH properties truncated"},
        {"property length missing",
         {0x30, 0x03, 0x00, 0x01, 'a'},
         true,
         "Invalid PUBLISH properties truncated"},
        {"same packet as 3.1.1 has no properties",
         {0x30, 0x03, 0x00, 0x01, 'a'},
         false,
         "Publish q0 t=a id=- p= n=5"},
        {"suback v4", {0x90, 0x03, 0x00, 0x01, 0x01}, false, "SubAck 1 n=5"},
        {"suback v5 after properties",
         {0x90, 0x06, 0x00, 0x01, 0x02, 0x1F, 0x00, 0x00},
         true,
         "SubAck 0 n=8"},
        {"suback 0x80", {0x90, 0x04, 0x00, 0x01, 0x00, 0x80}, true, "SubAck 128 n=6"},
        {"suback v5 properties run past: byte after id",
         {0x90, 0x03, 0x00, 0x01, 0x09},
         true,
         "SubAck 9 n=5"},
        {"suback v5 code beyond packet", {0x90, 0x03, 0x00, 0x01, 0x00}, true, "SubAck 128 n=5"},
        {"suback short", {0x90, 0x02, 0x00, 0x01}, true, "Invalid SUBACK too short"},
        {"pingresp", {0xD0, 0x00}, true, "PingResp n=2"},
        {"puback is other", {0x40, 0x02, 0x00, 0x01}, true, "Other 4 n=4"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse_packet(c.in, c.mqtt5)), c.expect) << c.name;
}

TEST(MqttPacketsTest, AcknowledgementAndPingBytes) {
    // Builders that return a byte range can be compared directly. build_disconnect's result needs
    // view() first.
    auto of = [](const auto& packet) { return Bytes(packet.begin(), packet.end()); };
    const struct {
        const char* name;
        Bytes built, expected;
    } cases[] = {
        {"puback", of(build_puback(0x1234)), {0x40, 0x02, 0x12, 0x34}},
        {"pubrec", of(build_pubrec(0x00FF)), {0x50, 0x02, 0x00, 0xFF}},
        {"pubcomp", of(build_pubcomp(0xFF00)), {0x70, 0x02, 0xFF, 0x00}},
        {"puback id 0", of(build_puback(0)), {0x40, 0x02, 0x00, 0x00}},
        {"pubcomp id 65535", of(build_pubcomp(0xFFFF)), {0x70, 0x02, 0xFF, 0xFF}},
        {"pingreq", of(build_pingreq()), {0xC0, 0x00}},
        {"disconnect 5.0 with a reason", of(build_disconnect(0x94, true).view()), {0xE0, 0x01, 0x94}},
        {"disconnect 3.1.1", of(build_disconnect(0x94, false).view()), {0xE0, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(MqttPacketsTest, PubrelReader) {
    const struct {
        const char* name;
        Bytes in;
        std::optional<std::uint16_t> id;
    } cases[] = {
        {"3.1.1", {0x62, 0x02, 0x12, 0x34}, 0x1234},
        {"5.0 reason code and properties", {0x62, 0x04, 0x00, 0x07, 0x92, 0x00}, 7},
        {"two-byte remaining length", {0x62, 0x82, 0x00, 0xAB, 0xCD}, 0xABCD},
        {"followed by the next packet", {0x62, 0x02, 0x00, 0x09, 0x30, 0x00}, 9},
        {"no id", {0x62, 0x01, 0x00}, std::nullopt},
        {"id cut off", {0x62, 0x02, 0x12}, std::nullopt},
        {"length missing", {0x62}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"puback", {0x40, 0x02, 0x00, 0x01}, std::nullopt},
        {"pubrec", {0x50, 0x02, 0x00, 0x01}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_pubrel(c.in), c.id) << c.name;
}

// The head of a PUBLISH far larger than the bytes at hand.
TEST(MqttPacketsTest, PacketHeadReader) {
    // Builds the fixed header with a real remaining length, while rest holds only the first body
    // bytes. This lets a 2,000,000-byte packet be described from a few bytes.
    auto head = [](std::uint8_t first, std::uint64_t remaining, const Bytes& rest) {
        Bytes out{first};
        test_support::append_base128(out, remaining);
        return cat({out, rest});
    };
    auto describe = [](const PacketHead& h) -> std::string {
        if (auto* x = std::get_if<packet::PublishHead>(&h)) {
            return "Publish q" + std::to_string(x->qos) +
                   " t=" + std::string(x->topic.begin(), x->topic.end()) +
                   " id=" + (x->packet_id ? std::to_string(*x->packet_id) : "-") +
                   " p=" + std::to_string(x->payload_len);
        }
        if (auto* x = std::get_if<packet::Other>(&h))
            return "Other " + std::to_string(x->type) + " n=" + std::to_string(x->size);
        return "Incomplete";
    };
    // payload_len is the remaining length minus the body bytes consumed so far. For the q1 case
    // that is a 5-byte topic plus a 2-byte id, giving 2,000,000 - 7 = 1,999,993.
    constexpr std::uint64_t kBig = 2'000'000;  // three length bytes
    const struct {
        const char* name;
        Bytes in;
        bool mqtt5;
        std::string expect;
    } cases[] = {
        {"3.1.1 q1", head(0x32, kBig, cat({str_field("a/b"), {0x01, 0x02}})), false,
         "Publish q1 t=a/b id=258 p=1999993"},
        {"3.1.1 q0, payload begun", head(0x30, kBig, cat({str_field("a/b"), {0x08, 0x01}})), false,
         "Publish q0 t=a/b id=- p=1999995"},
        {"5.0 q2 with properties",
         head(0x34, kBig, cat({str_field("t"), {0x00, 0x05, 0x03, 0x01, 0x02, 0x03}})), true,
         "Publish q2 t=t id=5 p=1999991"},
        {"5.0 property length not yet in", head(0x30, kBig, str_field("t")), true,
         "Publish q0 t=t id=- p=1999997"},
        {"5.0 properties claim more than the packet", head(0x30, 10, cat({str_field("t"), {0x7F}})), true,
         "Publish q0 t=t id=- p=0"},
        {"topic claims more than the packet", head(0x30, 3, cat({str_field("abc")})), false,
         "Publish q0 t=abc id=- p=0"},
        {"packet id missing", head(0x32, kBig, cat({str_field("a/b"), {0x01}})), false, "Incomplete"},
        {"topic cut off", head(0x30, kBig, {0x00, 0x03, 'a'}), false, "Incomplete"},
        {"topic length cut off", head(0x30, kBig, {0x00}), false, "Incomplete"},
        {"length bytes cut off", {0x30, 0x80, 0x89}, false, "Incomplete"},
        {"one byte", {0x30}, false, "Incomplete"},
        {"empty", {}, false, "Incomplete"},
        {"not a publish", head(0x90, kBig, {}), true, "Other 9 n=2000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(read_packet_head(c.in, c.mqtt5)), c.expect) << c.name;
}

TEST(MqttPacketsTest, DisconnectProbe) {
    const struct {
        Bytes in;
        bool mqtt5;
        // The pair holds the reason code and the whole packet size. reason_string is filled only
        // when the properties parse within the packet.
        std::optional<std::pair<std::uint8_t, std::size_t>> out;
        std::string reason_string = {};
    } cases[] = {
        {{0xE0, 0x00}, true, {{0x00, 2}}},
        {{0xE0, 0x01, 0x87}, true, {{0x87, 3}}},
        {{0xE0, 0x01, 0x87}, false, {{0x00, 3}}},
        {{0xE0, 0x02, 0x95}, true, std::nullopt},
        {{0x20, 0x02, 0x00, 0x00}, true, std::nullopt},
        {{0xE0, 0x0A, 0x8E, 0x08, 0x11, 0, 0, 0, 0, 0x1F, 0x00, 0x01, 'x'}, true, {{0x8E, 12}}, ""},
        {{0xE0, 0x09, 0x8E, 0x07, 0x1F, 0x00, 0x04, 't', 'a', 'k', 'e'}, true, {{0x8E, 11}}, "take"},
        {{0xE0, 0x07, 0x8E, 0x05, 0x11, 0, 0, 0, 0, 0x1F, 0x00, 0x01, 'x'}, true, {{0x8E, 9}}, ""},
        {{0xE0, 0x05, 0x8B, 0x09, 0x1F, 0x00, 0x04}, true, {{0x8B, 7}}, ""},
    };
    for (const auto& c : cases) {
        const auto d = probe_disconnect(c.in, c.mqtt5);
        ASSERT_EQ(d.has_value(), c.out.has_value());
        if (d) {
            EXPECT_EQ(std::make_pair(d->reason, d->size), *c.out);
            EXPECT_EQ(std::string(d->reason_string.begin(), d->reason_string.end()), c.reason_string);
        }
    }
    // 0x91 has no name of its own and maps to "Unknown".
    const std::pair<std::uint8_t, std::string_view> names[] = {{0x00, "Normal disconnection"},
                                                               {0x81, "Malformed Packet"},
                                                               {0x82, "Protocol Error"},
                                                               {0x87, "Not authorized"},
                                                               {0x8F, "Topic Filter invalid"},
                                                               {0x95, "Packet too large"},
                                                               {0x8E, "Session taken over"},
                                                               {0x8D, "Keep Alive timeout"},
                                                               {0x8B, "Server shutting down"},
                                                               {0x9A, "Retain not supported"},
                                                               {0x91, "Unknown"}};
    for (const auto& [code, name] : names) EXPECT_EQ(disconnect_reason_name(code), name);
}

}  // namespace
}  // namespace pelvaro::subscriber
