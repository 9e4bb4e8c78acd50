// The batch stream on the wire: a 16-byte hello per connection, then frames of a 48-byte header, the
// namespace, the table name and one Arrow IPC stream; the peer answers every frame, in order, with a
// 16-byte acknowledgement and a message. All integers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::ipc {

// Frames carry the Sparkplug data category as their table: its code and sparkplug::category_name.
using sparkplug::kCategoryCount;

inline constexpr std::size_t kHelloSize = 16;
inline constexpr std::size_t kFrameHeaderSize = 48;
inline constexpr std::size_t kAckHeaderSize = 16;
inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr std::size_t kMaxNameLength = 255;

inline constexpr std::uint8_t kFlagFrame = 1;                       // the lane's frame flag
inline constexpr std::uint8_t kFlagSorted = 2;                      // rows in ascending timestamp order
inline constexpr std::uint8_t kFlagAliasFix = 4;                    // alias-correction frame
inline constexpr std::uint8_t kAliasCategory = sparkplug::ds_data;  // alias corrections travel as ds_data

// "KIPC", version 2, reserved 0, lane id, reserved 0.
std::array<std::uint8_t, kHelloSize> encode_hello(std::uint32_t lane_id) noexcept;

struct BatchFrameHeader {
    std::uint32_t frame_seq = 0;
    std::uint64_t snapshot_id = 0;
    std::int64_t min_ts = 0;
    std::int64_t max_ts = 0;
    std::uint64_t num_rows = 0;
    std::uint32_t constant = 1;
    std::uint8_t category = 0;
    std::uint8_t flags = 0;
    std::uint8_t namespace_len = 0;
    std::uint8_t table_len = 0;

    bool operator==(const BatchFrameHeader&) const = default;
};

std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(const BatchFrameHeader& h) noexcept;
BatchFrameHeader decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes) noexcept;

// The header with its name lengths filled in, or nothing when a name is longer than 255 bytes.
std::optional<BatchFrameHeader> make_frame_header(BatchFrameHeader h, std::string_view namespace_,
                                                  std::string_view table) noexcept;

// Batch frame flags: the lane's frame flag, plus 2 when the rows are sorted.
constexpr std::uint8_t batch_flags(std::uint8_t frame_flag, bool sorted) noexcept {
    return static_cast<std::uint8_t>((frame_flag & kFlagFrame) | (sorted ? kFlagSorted : 0));
}

// Acknowledgement as the client holds it.
struct BatchAck {
    std::uint32_t seq = 0;
    std::uint64_t rows = 0;
    bool accepted = true;
    std::optional<std::string> message;

    bool operator==(const BatchAck&) const = default;
};

struct AckHeader {
    std::uint32_t seq = 0;
    std::uint64_t rows = 0;
    std::uint8_t status = 0;
    std::uint8_t message_len = 0;
};
AckHeader decode_ack_header(std::span<const std::uint8_t, kAckHeaderSize> bytes) noexcept;
std::array<std::uint8_t, kAckHeaderSize> encode_ack_header(const AckHeader& h) noexcept;

}  // namespace pelvaro::ipc
