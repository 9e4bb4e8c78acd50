// Reader of Sparkplug B payloads in the protobuf wire format, written for this one schema: it reads the
// payload in place (texts and bytes of a metric refer into it) and builds no message records.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/result.hpp"
#include "pelvaro/sparkplug/metric.hpp"
#include "pelvaro/utf8/utf8.hpp"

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

// Metric bodies the first pass met, so the second pass need not find them again: bodies[0, count) are the
// metrics next_metric_body gives from position 0, and it goes on from `resume` for the rest.
struct MetricBodies {
    static constexpr std::size_t CAPACITY = 256;
    struct Body {  // left unset until noted: clearing the array would cost more than noting it
        const std::uint8_t* data;
        std::size_t size;
    };
    Body bodies[CAPACITY];
    std::size_t count = 0;
    std::size_t resume = 0;

    std::span<const std::uint8_t> at(std::size_t i) const noexcept {
        return {bodies[i].data, bodies[i].size};
    }
};
// The first pass, noting the leading metric bodies.
Result<PayloadHeader, SparkplugDecodeError> read_payload_header(std::span<const std::uint8_t> payload,
                                                                MetricBodies& bodies);

namespace detail {

// A varint of up to eight bytes from one word load at p, when eight bytes are left: keep the bytes up to the
// first without a continuation bit, then close the gaps the continuation bits leave (pairs, then quads, then
// halves). The position after it, or null.
[[gnu::always_inline]] inline const std::uint8_t* word_varint(const std::uint8_t* p, const std::uint8_t* end,
                                                              std::uint64_t& out) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        if (end - p >= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, p, 8);
            const std::uint64_t stop = ~w & 0x8080808080808080ull;
            if (stop != 0) {
                const auto bits = static_cast<unsigned>(std::countr_zero(stop)) + 1;
                std::uint64_t x = w & (stop ^ (stop - 1)) & 0x7F7F7F7F7F7F7F7Full;
                x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
                x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
                x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
                out = x;
                return p + bits / 8;
            }
        }
    }
    return nullptr;
}

// A varint that ends inside data[pos, size) within ten bytes; false, with pos unchanged, for anything else
// (running out, a continuation bit on the tenth byte), which the general reader then reports.
inline bool fast_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                        std::uint64_t& out) noexcept {
    if (pos < size && data[pos] < 0x80) {
        out = data[pos++];
        return true;
    }
    // The room for the word checked here too: in this form the compiler folds word_varint's own check.
    const std::uint8_t* q = nullptr;
    if (size - pos >= 8 && (q = word_varint(data + pos, data + size, out)) != nullptr) {
        pos = static_cast<std::size_t>(q - data);
        return true;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos + i >= size) return false;
        const std::uint8_t b = data[pos + i];
        if (i == 9) {
            if ((b & 0x80) != 0) return false;
            out = v | (std::uint64_t{b & 1u} << 63);
            pos += 10;
            return true;
        }
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) {
            out = v;
            pos += i + 1;
            return true;
        }
    }
    return false;
}

// A 32-bit length prefix and the bytes it announces, when they lie inside data[pos, size).
inline bool fast_delimited(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                           std::span<const std::uint8_t>& out) noexcept {
    std::size_t at = pos;
    std::uint64_t v = 0;
    if (!fast_varint(data, size, at, v)) return false;
    const auto len = static_cast<std::uint32_t>(v);
    if (std::uint64_t{len} > size - at) return false;
    out = {data + at, len};
    pos = at + len;
    return true;
}

// One field of a metric body at data[pos], with every rule and error of the wire format.
bool read_metric_field(const std::uint8_t* data, std::size_t size, std::size_t& pos, MetricFields& m,
                       SparkplugDecodeError& error) noexcept;

// One top-level field at payload[pos] other than the usual metric: 1 with `body` set for a metric, 0 for a
// field skipped, -1 at an error.
int read_top_level_field(std::span<const std::uint8_t> payload, std::size_t& pos,
                         std::span<const std::uint8_t>& body, SparkplugDecodeError& error) noexcept;

// Where the value of a varint field of a metric body (2 to 7, 10, 11, 14) goes, for both readers. The fields
// that are 32 bits wide in the schema keep the low 32 bits.
[[gnu::always_inline]] inline void store_metric_varint(std::uint32_t field, std::uint64_t v,
                                                       MetricFields& m) noexcept {
    switch (field) {
        case 2:
            m.alias = v, m.present |= MetricFields::ALIAS;
            break;
        case 3:
            m.timestamp = v, m.present |= MetricFields::TIMESTAMP;
            break;
        case 4:
            m.datatype = static_cast<std::uint32_t>(v), m.present |= MetricFields::DATATYPE;
            break;
        case 5:
            m.is_historical = static_cast<std::uint32_t>(v) != 0, m.present |= MetricFields::HISTORICAL;
            break;
        case 6:
            m.is_transient = static_cast<std::uint32_t>(v) != 0, m.present |= MetricFields::TRANSIENT;
            break;
        case 7:
            m.is_null = static_cast<std::uint32_t>(v) != 0, m.present |= MetricFields::IS_NULL;
            break;
        case 10:
            m.kind = MetricFields::Int, m.number = static_cast<std::uint32_t>(v);
            break;
        case 11:
            m.kind = MetricFields::Long, m.number = v;
            break;
        case 14:
            m.kind = MetricFields::Boolean, m.number = static_cast<std::uint32_t>(v) != 0 ? 1 : 0;
            break;
        default:
            break;
    }
}

// A bytes, data set or template value (field 16, 17 or 18), kept undecoded, for both readers.
[[gnu::always_inline]] inline void store_metric_blob(std::uint32_t field, std::span<const std::uint8_t> b,
                                                     MetricFields& m) noexcept {
    m.kind = field == 16 ? MetricFields::Bytes : field == 17 ? MetricFields::DataSet : MetricFields::Template;
    m.data = b.data(), m.size = b.size();
}

// The usual field of a metric body (a tag of one or two bytes, a value that fits) read in place; false,
// with nothing read, for anything else, which read_metric_field then reads from the same tag. Both store
// the same values.
inline bool fast_metric_field(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                              MetricFields& m) noexcept {
    std::size_t at = pos;
    std::uint32_t field = 0;
    const std::uint8_t t0 = data[at];
    if (t0 < 0x80) {
        field = t0 >> 3u;
        at += 1;
    } else if (size - at >= 2 && data[at + 1] < 0x80) {
        field = ((t0 & 0x7Fu) | (std::uint32_t{data[at + 1]} << 7)) >> 3u;
        at += 2;
    } else {
        return false;
    }
    // The varint fields: the value first, then where it goes.
    constexpr std::uint32_t varint_fields =
        1u << 2 | 1u << 3 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 10 | 1u << 11 | 1u << 14;
    if (field < 32 && ((varint_fields >> field) & 1u) != 0) {
        std::uint64_t v = 0;
        if (!fast_varint(data, size, at, v)) return false;
        store_metric_varint(field, v, m);
        pos = at;
        return true;
    }
    switch (field) {
        case 12: {
            if (size - at < 4) return false;
            std::uint32_t b = 0;
            std::memcpy(&b, data + at, 4);
            at += 4;
            m.kind = MetricFields::Float, m.number = b;
            break;
        }
        case 13:
            if (size - at < 8) return false;
            std::memcpy(&m.number, data + at, 8);
            at += 8;
            m.kind = MetricFields::Double;
            break;
        case 1:
        case 15: {
            std::span<const std::uint8_t> b;
            if (!fast_delimited(data, size, at, b)) return false;
            if (!utf8::valid({reinterpret_cast<const char*>(b.data()), b.size()})) return false;
            if (field == 1) {
                m.name_data = b.data(), m.name_size = b.size(), m.present |= MetricFields::NAME;
            } else {
                m.kind = MetricFields::String, m.data = b.data(), m.size = b.size();
            }
            break;
        }
        case 16:
        case 17:
        case 18: {
            std::span<const std::uint8_t> b;
            if (!fast_delimited(data, size, at, b)) return false;
            store_metric_blob(field, b, m);
            break;
        }
        default:
            return false;  // skipped by wire type: the general reader
    }
    pos = at;
    return true;
}

// A varint of up to eight bytes inside [p, end): the position after it, or null for anything else, left to
// the general reading.
[[gnu::always_inline]] inline const std::uint8_t* short_varint(const std::uint8_t* p, const std::uint8_t* end,
                                                               std::uint64_t& out) noexcept {
    if (p < end && *p < 0x80) {
        out = *p;
        return p + 1;
    }
    if (end - p >= 2 && p[1] < 0x80) {  // two bytes, which may end the body: no room for a word load
        out = (p[0] & 0x7Fu) | (std::uint64_t{p[1]} << 7);
        return p + 2;
    }
    return word_varint(p, end, out);
}

// The same for a value that is usually long (a timestamp): the word load first.
[[gnu::always_inline]] inline const std::uint8_t* long_varint(const std::uint8_t* p, const std::uint8_t* end,
                                                              std::uint64_t& out) noexcept {
    if (const std::uint8_t* q = word_varint(p, end, out)) return q;
    return short_varint(p, end, out);
}

// The leading fields of a metric body that stand in field-number order with their usual tags, as encoders
// write them: name, alias, timestamp, datatype, then one value. Stops, returning the position reached, at
// the first field it does not take; parse_metric_body reads the rest field by field. Stores what
// fast_metric_field would.
[[gnu::always_inline]] inline std::size_t read_fields_in_order(const std::uint8_t* const data,
                                                               std::size_t size, MetricFields& m) noexcept {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    std::uint8_t present = 0;
    std::uint64_t v = 0;
    const std::uint8_t* q = nullptr;
    if (size >= 13) {
        // The usual metric of a DATA message: a one-byte alias, a timestamp of up to eight bytes and a
        // one-byte type code, checked with one bound for all three (they end by byte 12).
        std::uint32_t head = 0;
        std::memcpy(&head, data, 4);
        if constexpr (std::endian::native == std::endian::little) {
            if ((head & 0xFF80FFu) == 0x180010u && (q = word_varint(data + 3, end, v)) != nullptr &&
                q[0] == 0x20 && q[1] < 0x80) {
                m.alias = data[1], m.timestamp = v, m.datatype = q[1];
                present = MetricFields::ALIAS | MetricFields::TIMESTAMP | MetricFields::DATATYPE;
                p = q + 2;
                goto value;
            }
        }
    }
    if (p < end && *p == 0x0A) {  // name
        std::size_t at = 1;
        std::span<const std::uint8_t> b;
        if (!fast_delimited(data, size, at, b) ||
            !utf8::valid({reinterpret_cast<const char*>(b.data()), b.size()})) {
            return 0;
        }
        m.name_data = b.data(), m.name_size = b.size(), present |= MetricFields::NAME;
        p = data + at;
    }
    if (p < end && *p == 0x10) {            // alias
        if (end - p >= 2 && p[1] < 0x80) {  // the usual one-byte alias
            m.alias = p[1], present |= MetricFields::ALIAS, p += 2;
        } else {
            if ((q = short_varint(p + 1, end, v)) == nullptr) goto done;
            m.alias = v, present |= MetricFields::ALIAS, p = q;
        }
    }
    if (p < end && *p == 0x18) {  // timestamp
        if ((q = long_varint(p + 1, end, v)) == nullptr) goto done;
        m.timestamp = v, present |= MetricFields::TIMESTAMP, p = q;
    }
    if (p < end && *p == 0x20) {            // datatype
        if (end - p >= 2 && p[1] < 0x80) {  // every known type code
            m.datatype = p[1], present |= MetricFields::DATATYPE, p += 2;
        } else {
            if ((q = short_varint(p + 1, end, v)) == nullptr) goto done;
            m.datatype = static_cast<std::uint32_t>(v), present |= MetricFields::DATATYPE, p = q;
        }
    }
    // The value, by tests rather than a jump table: messages repeat their pattern of kinds, which the
    // branch predictor follows better than an indirect jump.
value:
    if (p < end) {
        const std::uint8_t t = *p;
        if (t == 0x69) {  // double_value
            if (end - p >= 9) {
                std::memcpy(&m.number, p + 1, 8);
                m.kind = MetricFields::Double, p += 9;
            }
        } else if (t == 0x50) {  // int_value
            if ((q = short_varint(p + 1, end, v)) != nullptr) {
                m.kind = MetricFields::Int, m.number = static_cast<std::uint32_t>(v), p = q;
            }
        } else if (t == 0x70) {  // boolean_value
            if ((q = short_varint(p + 1, end, v)) != nullptr) {
                m.kind = MetricFields::Boolean, m.number = static_cast<std::uint32_t>(v) != 0 ? 1 : 0, p = q;
            }
        } else if (t == 0x58) {  // long_value
            if ((q = short_varint(p + 1, end, v)) != nullptr)
                m.kind = MetricFields::Long, m.number = v, p = q;
        } else if (t == 0x65) {  // float_value
            if (end - p >= 5) {
                std::uint32_t b = 0;
                std::memcpy(&b, p + 1, 4);
                m.kind = MetricFields::Float, m.number = b, p += 5;
            }
        } else if (t == 0x7A) {  // string_value
            std::size_t at = static_cast<std::size_t>(p + 1 - data);
            std::span<const std::uint8_t> b;
            if (fast_delimited(data, size, at, b) &&
                utf8::valid({reinterpret_cast<const char*>(b.data()), b.size()})) {
                m.kind = MetricFields::String, m.data = b.data(), m.size = b.size(), p = data + at;
            }
        }
    }
done:
    m.present |= present;
    return static_cast<std::size_t>(p - data);
}

}  // namespace detail

// Reads one metric body (the fields of a Payload.Metric) into `out`, which is reset first; false with
// `error` set when the body is malformed. The one reader of metric bodies.
[[gnu::always_inline]] inline bool parse_metric_body(std::span<const std::uint8_t> body, MetricFields& out,
                                                     SparkplugDecodeError& error) noexcept {
    out.reset();
    const std::uint8_t* const data = body.data();
    const std::size_t size = body.size();
    std::size_t pos = detail::read_fields_in_order(data, size, out);
    while (pos < size) {
        if (detail::fast_metric_field(data, size, pos, out)) continue;
        if (!detail::read_metric_field(data, size, pos, out, error)) return false;
    }
    return true;
}

enum class MetricStep : std::uint8_t { Metric, End, Failed };

// The next metric body of a payload from `pos`, skipping every other top-level field: Metric with `body`
// set, End at the end of the payload, Failed with `error` set.
[[gnu::always_inline]] inline MetricStep next_metric_body(std::span<const std::uint8_t> payload,
                                                          std::size_t& pos,
                                                          std::span<const std::uint8_t>& body,
                                                          SparkplugDecodeError& error) noexcept {
    const std::uint8_t* const data = payload.data();
    const std::size_t size = payload.size();
    while (pos < size) {
        const std::size_t left = size - pos;
        if (left >= 2) {
            // A metric shorter than 128 bytes: tag and length from one load.
            std::uint16_t w = 0;
            std::memcpy(&w, data + pos, 2);
            if constexpr (std::endian::native == std::endian::little) {
                const std::size_t len = w >> 8;
                if ((w & 0x80FFu) == 0x0012u && len <= left - 2) {
                    body = {data + pos + 2, len};
                    pos += 2 + len;
                    return MetricStep::Metric;
                }
            }
        }
        if (data[pos] == 0x12) {
            std::size_t at = pos + 1;
            if (detail::fast_delimited(data, size, at, body)) {
                pos = at;
                return MetricStep::Metric;
            }
        }
        const int r = detail::read_top_level_field(payload, pos, body, error);
        if (r < 0) return MetricStep::Failed;
        if (r > 0) return MetricStep::Metric;
    }
    return MetricStep::End;
}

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

}  // namespace pelvaro::sparkplug
