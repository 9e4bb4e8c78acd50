// Wire bytes of the batch stream against hand-written vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvaro/ipc/connection.hpp"
#include "pelvaro/ipc/error.hpp"
#include "pelvaro/ipc/protocol.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies any iterable of bytes, such as an encoded array, into a vector so EXPECT_EQ can compare
// it with a literal.
template <class C>
Bytes bytes_of(const C& c) {
    return Bytes(c.begin(), c.end());
}

TEST(Protocol, HelloOfLane7) {
    // The hello is 16 bytes: the four-character magic, then 2 as a four-byte little-endian value,
    // then the lane id little-endian at offset 8, then zeros.
    EXPECT_EQ(bytes_of(encode_hello(7)), (Bytes{'K', 'I', 'P', 'C', 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
}

// Every field is little-endian. min_ts -2 shows as FE followed by seven FF in two's complement,
// and num_rows 65536 = 0x10000 puts 01 in its third byte.
TEST(Protocol, FrameHeaderLayout) {
    BatchFrameHeader h;
    h.frame_seq = 0x01020304;
    h.snapshot_id = 0x1112131415161718;
    h.min_ts = -2;
    h.max_ts = 0x2122232425262728;
    h.num_rows = 65536;
    h.category = 2;
    h.flags = 3;
    Bytes writer;
    // The names follow the fixed part back to back, namespace first, separated only by the lengths
    // in the header.
    ASSERT_TRUE(write_frame_header(h, "ns", "ds_data", writer));
    const Bytes expected = {0x04, 0x03, 0x02, 0x01,                          // frame_seq
                            0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // snapshot_id
                            0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // min_ts
                            0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // max_ts
                            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // num_rows
                            0x01, 0x00, 0x00, 0x00,                          // constant 1
                            2,    3,    2,    7,                             // category, flags, name lengths
                            0,    0,    0,    0,                             // reserved
                            'n',  's',  'd',  's',  '_',  'd',  'a',  't',  'a'};
    EXPECT_EQ(writer, expected);
    auto decoded =
        decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize>(writer.data(), kFrameHeaderSize));
    // Decoding fills in the two name lengths from the header, so the expected value gets them too
    // before the comparison.
    h.namespace_len = 2;
    h.table_len = 7;
    EXPECT_EQ(decoded, h);
}

TEST(Protocol, NamesOver255BytesAreRefusedBeforeAnyByte) {
    struct Case {
        std::size_t ns_len, table_len;
        bool ok;
    };
    // The limit is inclusive for either name: 255 passes and 256 fails.
    for (const Case c : {Case{255, 7, true}, Case{256, 7, false}, Case{3, 255, true}, Case{3, 256, false}}) {
        Bytes writer;
        auto r = write_frame_header(BatchFrameHeader{}, std::string(c.ns_len, 'n'),
                                    std::string(c.table_len, 't'), writer);
        EXPECT_EQ(r.ok(), c.ok) << c.ns_len << "/" << c.table_len;
        if (c.ok) {
            // A written header is the fixed part plus both names.
            EXPECT_EQ(writer.size(), kFrameHeaderSize + c.ns_len + c.table_len);
        } else {
            // On refusal nothing has been appended to the writer.
            EXPECT_TRUE(writer.empty());
            EXPECT_EQ(IpcError::io(r.error()).to_string(),
                      "I/O error: namespace/table_name exceed 255 bytes");
        }
    }
}

TEST(Protocol, AckHeaderLayout) {
    // seq 9 sits in bytes 0 to 3, rows 0x2710 = 10000 in bytes 4 to 11, the status in byte 12 and
    // the message length in byte 13.
    const Bytes raw = {9, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0, 0xFE, 4, 0xAA, 0xBB};
    const auto a =
        decode_ack_header(std::span<const std::uint8_t, kAckHeaderSize>(raw.data(), kAckHeaderSize));
    EXPECT_EQ(a.seq, 9u);
    EXPECT_EQ(a.rows, 10000u);
    EXPECT_EQ(a.status, 0xFE);  // bit 0 clear: rejected, whatever the other bits say
    EXPECT_EQ(a.message_len, 4);
}

TEST(Protocol, FlagsPerFrameKind) {
    // The three results fit the first argument in bit 0 and the second in bit 1; the
    // alias-correction flag is bit 2.
    EXPECT_EQ(batch_flags(1, true), 3);
    EXPECT_EQ(batch_flags(1, false), 1);
    EXPECT_EQ(batch_flags(0, true), 2);
    EXPECT_EQ(kFlagAliasFix, 4);
}

TEST(Protocol, AckMessagesDecodeLossily) {
    struct Case {
        Bytes in;
        std::string out;
    };
    // Each invalid sequence becomes U+FFFD (EF BF BD): a truncated sequence yields one, while a
    // surrogate or overlong encoding yields one per byte.
    const std::vector<Case> cases = {
        {{'o', 'k'}, "ok"},
        {{0xC3, 0xA9}, "\xC3\xA9"},
        {{'a', 0xFF, 'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {{0xE2, 0x82}, "\xEF\xBF\xBD"},                                // truncated sequence: one replacement
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::lossy(std::string_view(reinterpret_cast<const char*>(c.in.data()), c.in.size())),
                  c.out);
}

// Each error kind has a display text and a short label; the label is what log lines print after
// kind=.
TEST(IpcErrors, DisplayTextsAndKindLabels) {
    struct Case {
        IpcError e;
        std::string text, label;
    };
    const std::vector<Case> cases = {
        {IpcError::io(IoError::os(ECONNREFUSED)), "I/O error: Connection refused", "io/conn-refused"},
        {IpcError::io(IoError::os(ECONNRESET)), "I/O error: Connection reset by peer", "io/conn-reset"},
        {IpcError::io(IoError::os(EPIPE)), "I/O error: Broken pipe", "io/broken-pipe"},
        {IpcError::io(IoError::os(ETIMEDOUT)), "I/O error: Connection timed out", "io/timeout"},
        {IpcError::io(IoError::os(EAGAIN)), "I/O error: Resource temporarily unavailable", "io/would-block"},
        {IpcError::io(IoError::eof()), "I/O error: unexpected end of stream", "io/eof"},
        {IpcError::io(IoError::invalid_input("No address")), "I/O error: No address", "io/other"},
        {IpcError::arrow({arrow::ArrowErrorKind::Invalid, "x"}), "Arrow error: invalid data: x", "arrow"},
        {IpcError::server("server error"), "Server error: server error", "server-rejected"},
        {IpcError::disconnected(), "Disconnected from server", "disconnected"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_EQ(error_kind_label(c.e), c.label) << c.text;
    }
}

TEST(ClientConfig, EndpointTexts) {
    struct Case {
        const char* endpoint;
        const char* addr;  // nullptr: refused
    };
    // Only numeric hosts with a port in range are taken as written. A missing or non-numeric port,
    // a port above 65535 or an unresolvable name is refused.
    for (const Case c :
         {Case{"127.0.0.1:50052", "127.0.0.1:50052"}, Case{"[::1]:9", "[::1]:9"},
          Case{"localhost:50054", nullptr}, Case{"127.0.0.1", nullptr}, Case{"127.0.0.1:x", nullptr},
          Case{"127.0.0.1:70000", nullptr}, Case{"no-such-host.invalid:1", nullptr}}) {
        auto r = new_client_config(c.endpoint, 3);
        // A hostname resolves, but whether to IPv4 or IPv6 depends on the resolver, so only the
        // port is checked.
        if (std::string(c.endpoint) == "localhost:50054") {
            ASSERT_TRUE(r) << r.error().to_string();  // whichever address the resolver gives first
            EXPECT_EQ(r->addr.port(), 50054);
            continue;
        }
        EXPECT_EQ(r.ok(), c.addr != nullptr) << c.endpoint;
        if (r) {
            EXPECT_EQ(r->addr.to_string(), c.addr);
            // The lane passed in is stored on the config.
            EXPECT_EQ(r->lane_id, 3u);
        }
    }
}

}  // namespace
}  // namespace pelvaro::ipc
