// Encoding of a converter payload view: the same bytes encode_payload writes for the equivalent record,
// without building the record (no per-metric allocations on the mqtt thread).
#include <bit>
#include <string>

#include "forms.hpp"

namespace pelvaro::json::detail {

namespace {

constexpr std::string_view kQualityCode = "qualityCode";
constexpr std::uint32_t kQualityType = datatype::uint64;

constexpr std::size_t len_field(std::size_t body) noexcept { return 1 + varint_len(body) + body; }

std::size_t quality_value_body_len(std::uint64_t q) noexcept {
    return 2 /* type */ + 2 /* is_null */ + 1 + varint_len(q) /* long_value */;
}

std::size_t quality_set_len(std::uint64_t q) noexcept {
    return len_field(kQualityCode.size()) + len_field(quality_value_body_len(q));
}

std::size_t value_len(const CoercedValue& v) noexcept {
    switch (v.member) {
        case ValueMember::int_value: return 1 + varint_len(v.int_value);
        case ValueMember::long_value: return 1 + varint_len(v.long_value);
        case ValueMember::float_value: return 1 + 4;
        case ValueMember::double_value: return 1 + 8;
        case ValueMember::boolean_value: return 1 + 1;
        case ValueMember::string_value: return len_field(v.string_value().size());
    }
    return 0;
}

std::size_t metric_len(const MetricView& m) noexcept {
    return len_field(m.name.size()) + (m.alias ? 1 + varint_len(*m.alias) : 0) +
           (m.timestamp ? 1 + varint_len(*m.timestamp) : 0) + 1 + varint_len(m.value.datatype) + 2 /* is_null */ +
           (m.quality_code ? len_field(quality_set_len(*m.quality_code)) : 0) + value_len(m.value);
}

void put_bytes(std::uint8_t key, std::string_view s, ByteBuffer& out) {
    out.push_back(key);
    encode_varint(s.size(), out);
    out.insert(out.end(), s.begin(), s.end());
}

void put_varint(std::uint8_t key, std::uint64_t v, ByteBuffer& out) {
    out.push_back(key);
    encode_varint(v, out);
}

void put_fixed(std::uint64_t bits, int n, ByteBuffer& out) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

std::size_t view_encoded_len(const PayloadView& p) noexcept {
    std::size_t n = 1 + varint_len(p.timestamp);
    for (const auto& m : p.metrics) n += len_field(metric_len(m));
    if (p.seq) n += 1 + varint_len(*p.seq);
    return n;
}

void encode_view(const PayloadView& p, ByteBuffer& out) {
    put_varint(0x08, p.timestamp, out);
    for (const auto& m : p.metrics) {
        put_varint(0x12, metric_len(m), out);
        put_bytes(0x0A, m.name, out);
        if (m.alias) put_varint(0x10, *m.alias, out);
        if (m.timestamp) put_varint(0x18, *m.timestamp, out);
        put_varint(0x20, m.value.datatype, out);
        put_varint(0x38, 0, out);  // is_null = false
        if (m.quality_code) {
            const std::uint64_t q = *m.quality_code;
            put_varint(0x4A, quality_set_len(q), out);
            put_bytes(0x0A, kQualityCode, out);
            put_varint(0x12, quality_value_body_len(q), out);
            put_varint(0x08, kQualityType, out);
            put_varint(0x10, 0, out);
            put_varint(0x20, q, out);
        }
        const CoercedValue& v = m.value;
        switch (v.member) {
            case ValueMember::int_value: put_varint(0x50, v.int_value, out); break;
            case ValueMember::long_value: put_varint(0x58, v.long_value, out); break;
            case ValueMember::float_value:
                out.push_back(0x65);
                put_fixed(std::bit_cast<std::uint32_t>(v.float_value), 4, out);
                break;
            case ValueMember::double_value:
                out.push_back(0x69);
                put_fixed(std::bit_cast<std::uint64_t>(v.double_value), 8, out);
                break;
            case ValueMember::boolean_value: put_varint(0x70, v.boolean_value ? 1 : 0, out); break;
            case ValueMember::string_value: put_bytes(0x7A, v.string_value(), out); break;
        }
    }
    if (p.seq) put_varint(0x18, *p.seq, out);
}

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
            case ValueMember::int_value: r.value = v.int_value; break;
            case ValueMember::long_value: r.value = v.long_value; break;
            case ValueMember::float_value: r.value = v.float_value; break;
            case ValueMember::double_value: r.value = v.double_value; break;
            case ValueMember::boolean_value: r.value = v.boolean_value; break;
            case ValueMember::string_value: r.value = std::string(v.string_value()); break;
        }
    }
    return out;
}

}  // namespace pelvaro::json::detail
