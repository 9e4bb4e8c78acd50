// Encoding of a converter payload view: the same bytes encode_payload writes for the equivalent record,
// without building the record (no per-metric allocations on the mqtt thread).
#include <bit>
#include <cstring>
#include <string>

#include "forms.hpp"

namespace pelvaro::json::detail {

using sparkplug::ByteBuffer;
using sparkplug::Payload;
using sparkplug::varint_len;

namespace {

// The property key written for a metric's quality code; quality_set_len sizes it and encode_view
// writes it, so both passes agree on its length.
constexpr std::string_view kQualityCode = "qualityCode";
// quality_value_body_len counts the type field as two bytes (key plus a one-byte varint), so this
// datatype code has to stay below 128.
constexpr std::uint32_t kQualityType = datatype::uint64;

// Size of a length-delimited field: one key byte, the varint of the body length, then the body. A
// 5-byte name costs 1 + 1 + 5 = 7.
constexpr std::size_t len_field(std::size_t body) noexcept {
    return 1 + varint_len(body) + body;
}

// Body of the quality property value: type field (key + one byte), is_null (key + zero byte), and
// long_value as key plus varint. For q = 192, varint_len is 2, giving 2 + 2 + 1 + 2 = 7.
std::size_t quality_value_body_len(std::uint64_t q) noexcept {
    return 2 /* type */ + 2 /* is_null */ + 1 + varint_len(q) /* long_value */;
}

// Body of the property set: the key string field plus the nested value field. It matches the
// writes encode_view makes for the quality code.
std::size_t quality_set_len(std::uint64_t q) noexcept {
    return len_field(kQualityCode.size()) + len_field(quality_value_body_len(q));
}

// Size of the value field. Float and double are a key plus 4 or 8 fixed bytes, and a boolean is a
// key plus one byte because it is always 0 or 1.
std::size_t value_len(const CoercedValue& v) noexcept {
    switch (v.member) {
        case ValueMember::int_value:
            return 1 + varint_len(v.int_value);
        case ValueMember::long_value:
            return 1 + varint_len(v.long_value);
        case ValueMember::float_value:
            return 1 + 4;
        case ValueMember::double_value:
            return 1 + 8;
        case ValueMember::boolean_value:
            return 1 + 1;
        case ValueMember::string_value:
            return len_field(v.string_value().size());
    }
    return 0;
}

// Body length of one metric, summed in the order encode_view writes it. The output buffer is sized
// from this total and Writer never checks bounds, so each term must match a write exactly.
std::size_t metric_len(const MetricView& m) noexcept {
    return len_field(m.name.size()) + (m.alias ? 1 + varint_len(*m.alias) : 0) +
           (m.timestamp ? 1 + varint_len(*m.timestamp) : 0) + 1 + varint_len(m.value.datatype) +
           2 /* is_null */ + (m.quality_code ? len_field(quality_set_len(*m.quality_code)) : 0) +
           value_len(m.value);
}

// Writes into storage already sized to the exact encoded length.
struct Writer {
    // The next byte to write; every method advances it, and nothing limits it to the buffer.
    std::uint8_t* p;

    void byte(std::uint8_t b) { *p++ = b; }
    // Base-128 varint, low seven bits first, with the high bit set on every byte except the last.
    // For example, 300 becomes 0xAC 0x02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<std::uint8_t>(v);
    }
    // A varint-typed field: the key byte followed by the value.
    void field(std::uint8_t key, std::uint64_t v) {
        byte(key);
        varint(v);
    }
    // A length-delimited field: key, varint length, then the raw bytes with no terminator.
    void bytes(std::uint8_t key, std::string_view s) {
        field(key, s.size());
        copy_bytes(reinterpret_cast<char*>(p), s.data(), s.size());
        p += s.size();
    }
    // Writes the n low-order bytes of bits, least significant first, so the output is
    // little-endian whatever the host order. A double of 1.0 ends with 0xF0 0x3F.
    void fixed(std::uint64_t bits, int n) {
        for (int i = 0; i < n; ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
    }
};

}  // namespace

// Besides returning the total, it stores each metric's body_len into the view; encode_view reads
// those values. Call it on the same view before encoding. The timestamp field is always counted,
// and seq only when present.
std::size_t view_encoded_len(const PayloadView& p) noexcept {
    std::size_t n = 1 + varint_len(p.timestamp);
    for (const auto& m : p.metrics) {
        const std::size_t body = metric_len(m);
        m.body_len = static_cast<std::uint32_t>(body);
        n += len_field(body);
    }
    if (p.seq) n += 1 + varint_len(*p.seq);
    return n;
}

// Appends exactly len bytes after the existing contents of out; len must be what view_encoded_len
// returned for this p. Metric length prefixes come from the cached body_len, not recomputed here.
void encode_view(const PayloadView& p, std::size_t len, ByteBuffer& out) {
    // Records where the existing contents end, so the resize only grows the buffer and earlier
    // bytes stay.
    const std::size_t at = out.size();
    out.resize(at + len);
    Writer w{out.data() + at};
    // Each key byte is field number shifted left by three, OR'd with the wire type. For example,
    // 0x08 is field 1 varint and 0x12 is field 2 length-delimited.
    w.field(0x08, p.timestamp);
    for (const auto& m : p.metrics) {
        w.field(0x12, m.body_len);
        w.bytes(0x0A, m.name);
        if (m.alias) w.field(0x10, *m.alias);
        if (m.timestamp) w.field(0x18, *m.timestamp);
        w.field(0x20, m.value.datatype);
        w.field(0x38, 0);  // is_null = false
        // The quality code becomes a one-entry property set: the key string, then one value
        // holding the type, is_null = 0 and the code itself.
        if (m.quality_code) {
            const std::uint64_t q = *m.quality_code;
            w.field(0x4A, quality_set_len(q));
            w.bytes(0x0A, kQualityCode);
            w.field(0x12, quality_value_body_len(q));
            w.field(0x08, kQualityType);
            w.field(0x10, 0);
            w.field(0x20, q);
        }
        const CoercedValue& v = m.value;
        switch (v.member) {
            case ValueMember::int_value:
                w.field(0x50, v.int_value);
                break;
            case ValueMember::long_value:
                w.field(0x58, v.long_value);
                break;
            case ValueMember::float_value:
                // 0x65 and 0x69 carry wire types 5 and 1, so a fixed 4 or 8 bytes follow with no
                // length or varint.
                w.byte(0x65);
                w.fixed(std::bit_cast<std::uint32_t>(v.float_value), 4);
                break;
            case ValueMember::double_value:
                w.byte(0x69);
                w.fixed(std::bit_cast<std::uint64_t>(v.double_value), 8);
                break;
            case ValueMember::boolean_value:
                w.field(0x70, v.boolean_value ? 1 : 0);
                break;
            case ValueMember::string_value:
                w.bytes(0x7A, v.string_value());
                break;
        }
    }
    // seq goes after all metrics; view_encoded_len counts it under the same condition.
    if (p.seq) w.field(0x18, *p.seq);
}

// Builds an owning record with the same content. Names and string values are copied into
// std::string, so the result does not depend on the workspace. A quality code becomes a property
// set with one key and one value.
Payload to_payload(const PayloadView& p) {
    Payload out;
    out.timestamp = p.timestamp;
    out.seq = p.seq;
    out.metrics.reserve(p.metrics.size());
    for (const auto& m : p.metrics) {
        Payload::Metric& r = out.metrics.emplace_back();
        r.name = std::string(m.name);
        r.alias = m.alias;
        r.timestamp = m.timestamp;
        r.datatype = m.value.datatype;
        r.is_null = false;
        if (m.quality_code) {
            Payload::PropertySet ps;
            ps.keys.emplace_back(kQualityCode);
            Payload::PropertyValue pv;
            pv.type = kQualityType;
            pv.is_null = false;
            pv.value = *m.quality_code;
            ps.values.push_back(std::move(pv));
            r.properties = std::move(ps);
        }
        const CoercedValue& v = m.value;
        switch (v.member) {
            case ValueMember::int_value:
                r.value = v.int_value;
                break;
            case ValueMember::long_value:
                r.value = v.long_value;
                break;
            case ValueMember::float_value:
                r.value = v.float_value;
                break;
            case ValueMember::double_value:
                r.value = v.double_value;
                break;
            case ValueMember::boolean_value:
                r.value = v.boolean_value;
                break;
            case ValueMember::string_value:
                r.value = std::string(v.string_value());
                break;
        }
    }
    return out;
}

}  // namespace pelvaro::json::detail
