// Reader of Sparkplug B payloads in the protobuf wire format, written for this one schema: it reads the
// payload in place (texts and bytes of a metric refer into it) and builds no message records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/result.hpp"
#include "pelvaro/sparkplug/metric.hpp"

namespace pelvaro::sparkplug {

// Why a payload could not be read. Positions are offsets from the start of the payload for top-level
// fields and from the start of the metric body for fields inside a metric.
struct SparkplugDecodeError {
    enum class Kind : std::uint8_t {
        BufferUnderflow,
        VarintOverflow,
        InvalidWireType,
        InvalidUtf8,
        InvalidLength
    };
    Kind kind = Kind::BufferUnderflow;
    std::uint64_t needed = 0;     // BufferUnderflow
    std::uint64_t available = 0;  // BufferUnderflow, InvalidLength
    const char* context = "";     // BufferUnderflow
    std::uint64_t position = 0;   // VarintOverflow, InvalidWireType, InvalidUtf8, InvalidLength
    std::uint8_t wire_type = 0;   // InvalidWireType
    const char* field = "";       // InvalidUtf8
    std::uint64_t declared = 0;   // InvalidLength

    static SparkplugDecodeError underflow(std::uint64_t needed, std::uint64_t available, const char* context);
    static SparkplugDecodeError varint_overflow(std::uint64_t position);
    static SparkplugDecodeError invalid_wire_type(std::uint8_t wire_type, std::uint64_t position);
    static SparkplugDecodeError invalid_utf8(std::uint64_t position, const char* field);
    static SparkplugDecodeError invalid_length(std::uint64_t declared, std::uint64_t available,
                                               std::uint64_t position);

    friend bool operator==(const SparkplugDecodeError&, const SparkplugDecodeError&);
};

// Debug form: `BufferUnderflow { needed: 1, available: 0, context: "varint" }`.
std::string debug_string(const SparkplugDecodeError& e);

struct Varint {
    std::uint64_t value = 0;
    std::size_t next = 0;  // position after the varint
};

// One varint of up to ten bytes starting at `position` of `bytes`.
Result<Varint, SparkplugDecodeError> read_varint(std::span<const std::uint8_t> bytes, std::size_t position);

// Top-level fields of a payload other than its metrics.
struct PayloadHeader {
    std::optional<std::uint64_t> timestamp;  // field 1, milliseconds
    std::optional<std::uint64_t> seq;        // field 3
};

// First pass over the top level: timestamp and seq wherever they stand; every other field is skipped.
Result<PayloadHeader, SparkplugDecodeError> read_payload_header(std::span<const std::uint8_t> payload);

// Second pass: the metrics of a payload in payload order. Every other top-level field is skipped.
class MetricReader {
  public:
    explicit MetricReader(std::span<const std::uint8_t> payload) noexcept : payload_(payload) {}

    // True with `out` holding the next metric; false at the end of the payload or at an error (error()).
    bool next(SparkplugMetric& out) noexcept;
    // The error that ended the metrics, or null.
    const SparkplugDecodeError* error() const noexcept { return failed_ ? &error_ : nullptr; }

  private:
    std::span<const std::uint8_t> payload_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    SparkplugDecodeError error_;
};

// Reads one metric body (the fields of a Payload.Metric) into `out`, which is reset first.
Result<void, SparkplugDecodeError> read_metric(std::span<const std::uint8_t> body,
                                               SparkplugMetric& out) noexcept;

// One pass over the top level: timestamp, seq (0 when absent) and the metric bodies in payload order.
struct ScannedPayload {
    std::optional<std::uint64_t> timestamp;
    std::uint64_t seq = 0;
    std::vector<std::span<const std::uint8_t>> metric_bodies;
};
Result<ScannedPayload, SparkplugDecodeError> scan_payload(std::span<const std::uint8_t> payload);

// (alias, name) of one BIRTH metric that carries both.
struct BirthAlias {
    std::uint64_t alias = 0;
    std::string_view name;
};

// The (alias, name) pairs of the scanned metric bodies in order; a metric that cannot be read (or whose name
// or string value is not UTF-8) yields nothing and the others go on.
std::vector<BirthAlias> birth_metrics(const ScannedPayload& scanned);

// Whether bytes are valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace pelvaro::sparkplug
