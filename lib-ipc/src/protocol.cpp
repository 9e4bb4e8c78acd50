/*
 * Packs and unpacks the fixed-size wire headers of the lane protocol: the hello sent on connect,
 * the header before each batch frame, and the header of each acknowledgement. put writes every
 * multi-byte field least significant byte first, and get reads it back at the same fixed offsets,
 * so each encoder and its decoder must agree on offsets and widths. make_frame_header fills in the
 * two name lengths only when both names fit within kMaxNameLength.
 */
#include "pelvaro/ipc/protocol.hpp"

#include <cstring>

namespace pelvaro::ipc {

namespace {

// Writes v little-endian whatever the host order, e.g. put<uint16_t>(p, 0x0102) stores 0x02 then
// 0x01; going through uint64_t keeps the two's-complement bits of signed fields.
template <class T>
void put(std::uint8_t* p, T v) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

template <class T>
T get(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    // Rebuilds the value from the low byte up; the final cast to a signed T restores a negative
    // timestamp written by put.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

}  // namespace

// Layout: four magic bytes, the protocol version at offset 4 and the lane id at offset 8; out{}
// leaves bytes 6 and 7 zero.
std::array<std::uint8_t, kHelloSize> encode_hello(std::uint32_t lane_id) noexcept {
    std::array<std::uint8_t, kHelloSize> out{};
    std::memcpy(out.data(), "KIPC", 4);
    put<std::uint16_t>(out.data() + 4, kProtocolVersion);
    put<std::uint32_t>(out.data() + 8, lane_id);
    return out;
}

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(const BatchFrameHeader& h) noexcept {
    std::array<std::uint8_t, kFrameHeaderSize> out{};
    std::uint8_t* p = out.data();
    // Fields are packed with no padding: a 4-byte seq, then the 8-byte snapshot id, timestamps and
    // row count, a 4-byte constant ending at 40, then four single bytes.
    put(p + 0, h.frame_seq);
    put(p + 4, h.snapshot_id);
    put(p + 12, h.min_ts);
    put(p + 20, h.max_ts);
    put(p + 28, h.num_rows);
    put(p + 36, h.constant);
    p[40] = h.category;
    p[41] = h.flags;
    p[42] = h.namespace_len;
    p[43] = h.table_len;
    return out;
}

BatchFrameHeader decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    BatchFrameHeader h;
    h.frame_seq = get<std::uint32_t>(p);
    h.snapshot_id = get<std::uint64_t>(p + 4);
    h.min_ts = get<std::int64_t>(p + 12);
    h.max_ts = get<std::int64_t>(p + 20);
    h.num_rows = get<std::uint64_t>(p + 28);
    h.constant = get<std::uint32_t>(p + 36);
    h.category = p[40];
    h.flags = p[41];
    h.namespace_len = p[42];
    h.table_len = p[43];
    return h;
}

std::optional<BatchFrameHeader> make_frame_header(BatchFrameHeader h, std::string_view namespace_,
                                                  std::string_view table) noexcept {
    // Names over kMaxNameLength give nullopt before either length is narrowed to the single byte
    // it is sent in.
    if (namespace_.size() > kMaxNameLength || table.size() > kMaxNameLength) return std::nullopt;
    h.namespace_len = static_cast<std::uint8_t>(namespace_.size());
    h.table_len = static_cast<std::uint8_t>(table.size());
    return h;
}

AckHeader decode_ack_header(std::span<const std::uint8_t, kAckHeaderSize> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    // Ack layout matches encode_ack_header: a 4-byte seq, an 8-byte row count at 4, the status at
    // 12 and the message length at 13.
    return AckHeader{get<std::uint32_t>(p), get<std::uint64_t>(p + 4), p[12], p[13]};
}

std::array<std::uint8_t, kAckHeaderSize> encode_ack_header(const AckHeader& h) noexcept {
    std::array<std::uint8_t, kAckHeaderSize> out{};
    put(out.data(), h.seq);
    put(out.data() + 4, h.rows);
    out[12] = h.status;
    out[13] = h.message_len;
    return out;
}

}  // namespace pelvaro::ipc
