// Protobuf wire encoding of the Payload records. Every nested message's length is computed by the
// same rules just before it is written, so length prefixes are exact and the output never moves.
#include <bit>
#include <type_traits>

#include "pelvaro/sparkplug/payload.hpp"

namespace pelvaro::sparkplug {

// Written out: clang 14 crashes on these two defaulted out of line, where the member types are complete.
bool Payload::PropertySet::operator==(const PropertySet& other) const {
    return keys == other.keys && values == other.values;
}

// Every member takes part, so two templates that differ only in template_ref or is_definition
// compare unequal.
bool Payload::Template::operator==(const Template& other) const {
    return version == other.version && metrics == other.metrics && parameters == other.parameters &&
           template_ref == other.template_ref && is_definition == other.is_definition;
}

namespace {

using PS = Payload::PropertySet;
using PV = Payload::PropertyValue;
using PSL = Payload::PropertySetList;
using DS = Payload::DataSet;
using DSV = Payload::DataSet::DataSetValue;
using Row = Payload::DataSet::Row;
using Tmpl = Payload::Template;
using Param = Payload::Template::Parameter;
using Metric = Payload::Metric;

// Merges several lambdas into one visitor: each base adds its call operator to one overload set,
// so for each alternative std::visit picks an exact non-template lambda over the generic `const
// auto&` one, which then catches only the scalars.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The protobuf wire types fill the low three bits of every key; kLen serves strings, bytes and
// nested messages alike.
enum Wire : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// The key's size depends only on the field number, because the wire type fills the three low bits
// the shift frees; field 2 gives 16, one byte, while field 16 gives 128, which takes two varint
// bytes.
constexpr std::size_t key_len(std::uint32_t field) noexcept {
    return varint_len(std::uint64_t{field} << 3);
}
// Key, length prefix and body together; a 3-byte string in field 1 costs 1 + 1 + 3 = 5 bytes.
constexpr std::size_t len_field(std::uint32_t field, std::size_t body) noexcept {
    return key_len(field) + varint_len(body) + body;
}
constexpr std::size_t varint_field(std::uint32_t field, std::uint64_t v) noexcept {
    return key_len(field) + varint_len(v);
}

// Writes (field << 3) | wire type as a varint, which has exactly the length key_len counted.
void put_key(std::uint32_t field, Wire w, ByteBuffer& out) {
    encode_varint((std::uint64_t{field} << 3) | w, out);
}

// Writes the low n bytes of bits, least significant first, which is the protobuf fixed32/fixed64
// layout whatever the host byte order.
void put_fixed(std::uint64_t bits, std::size_t n, ByteBuffer& out) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// A length-delimited field: the key, the byte count as a varint, then the n raw bytes copied from
// data.
void put_bytes(std::uint32_t field, const void* data, std::size_t n, ByteBuffer& out) {
    put_key(field, kLen, out);
    encode_varint(n, out);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

// An empty optional writes nothing; an engaged one writes its value even when it is zero or false,
// so presence, not value, decides whether the field appears.
template <class T>
void opt_varint(std::uint32_t field, const std::optional<T>& v, ByteBuffer& out) {
    if (!v) return;
    put_key(field, kVarint, out);
    encode_varint(static_cast<std::uint64_t>(*v), out);
}

void opt_text(std::uint32_t field, const std::optional<std::string>& v, ByteBuffer& out) {
    if (v) put_bytes(field, v->data(), v->size(), out);
}

// Must match opt_varint byte for byte: the encoders write these sums as length prefixes ahead of
// the bodies, so any difference would make a prefix disagree with what follows it.
template <class T>
std::size_t opt_varint_len(std::uint32_t field, const std::optional<T>& v) {
    return v ? varint_field(field, static_cast<std::uint64_t>(*v)) : 0;
}

// An engaged but empty string still counts its key plus a zero-length prefix, two bytes for a
// small field number.
std::size_t opt_text_len(std::uint32_t field, const std::optional<std::string>& v) {
    return v ? len_field(field, v->size()) : 0;
}

// The scalar one-of members share one layout in every message: int, long, float, double, bool,
// string at consecutive field numbers starting from `first`.
struct ScalarLen {
    // Field number of the int alternative; with first = 10, as for metrics, long is 11, float 12,
    // double 13, bool 14 and string 15.
    std::uint32_t first;
    std::size_t operator()(std::monostate) const { return 0; }
    std::size_t operator()(std::uint32_t v) const { return varint_field(first, v); }
    std::size_t operator()(std::uint64_t v) const { return varint_field(first + 1, v); }
    // Floats and doubles are fixed width, 4 and 8 bytes after the key whatever the value.
    std::size_t operator()(float) const { return key_len(first + 2) + 4; }
    std::size_t operator()(double) const { return key_len(first + 3) + 8; }
    // A bool is the one-byte varint 0 or 1.
    std::size_t operator()(bool) const { return key_len(first + 4) + 1; }
    std::size_t operator()(const std::string& s) const { return len_field(first + 5, s.size()); }
};

// Writes exactly what ScalarLen counts, alternative by alternative and at the same field offsets;
// changing one without the other breaks every enclosing length prefix.
struct ScalarPut {
    std::uint32_t first;
    ByteBuffer& out;
    void operator()(std::monostate) const {}
    void operator()(std::uint32_t v) const {
        put_key(first, kVarint, out);
        encode_varint(v, out);
    }
    void operator()(std::uint64_t v) const {
        put_key(first + 1, kVarint, out);
        encode_varint(v, out);
    }
    void operator()(float v) const {
        put_key(first + 2, kFixed32, out);
        put_fixed(std::bit_cast<std::uint32_t>(v), 4, out);
    }
    void operator()(double v) const {
        put_key(first + 3, kFixed64, out);
        put_fixed(std::bit_cast<std::uint64_t>(v), 8, out);
    }
    void operator()(bool v) const {
        put_key(first + 4, kVarint, out);
        // Pushed directly, because 0 and 1 are already complete one-byte varints.
        out.push_back(v ? 1 : 0);
    }
    void operator()(const std::string& s) const { put_bytes(first + 5, s.data(), s.size(), out); }
};

// An extension is written as an empty length-delimited field, key then a zero length, which every
// length helper counts as key_len + 1.
void put_extension(std::uint32_t field, ByteBuffer& out) {
    put_key(field, kLen, out);
    out.push_back(0);
}

// ---- property sets ----

std::size_t property_set_len(const PS& ps);
// Declared ahead because sets and values nest in each other: a property value can hold a set or a
// list of sets.
std::size_t property_set_list_len(const PSL& l);

// Body of one PropertyValue message: type at 1, is_null at 2, then the value from field 3 on;
// is_null counts whenever it is engaged, even if false, just as opt_varint writes it.
std::size_t property_value_body_len(const PV& pv) {
    return opt_varint_len(1, pv.type) + (pv.is_null ? key_len(2) + 1 : 0) +
           property_value_encoded_len(pv.value);
}

// Keys go as field 1 strings and each value as a field 2 message with its own key and length
// prefix.
std::size_t property_set_len(const PS& ps) {
    std::size_t n = 0;
    for (const auto& k : ps.keys) n += len_field(1, k.size());
    for (const auto& v : ps.values) n += len_field(2, property_value_body_len(v));
    return n;
}

std::size_t property_set_list_len(const PSL& l) {
    std::size_t n = 0;
    for (const auto& ps : l.propertyset) n += len_field(1, property_set_len(ps));
    return n;
}

// Writes its own key and length, then each set through encode_property_set, which adds the field 1
// key and prefix that property_set_list_len counted for it.
void encode_property_set_list(std::uint32_t field, const PSL& l, ByteBuffer& out) {
    put_key(field, kLen, out);
    encode_varint(property_set_list_len(l), out);
    for (const auto& ps : l.propertyset) encode_property_set(1, ps, out);
}

// Always field 2, the slot for values inside a PropertySet; the fields follow in number order,
// with the one-of value last.
void encode_property_value(const PV& pv, ByteBuffer& out) {
    put_key(2, kLen, out);
    encode_varint(property_value_body_len(pv), out);
    opt_varint(1, pv.type, out);
    opt_varint(2, pv.is_null, out);
    // Sets go to field 9, lists to 10, extensions to 11 and the scalar one-of to fields 3 through
    // 8, the same numbers property_value_encoded_len counts.
    std::visit(Overloaded{[&](const PS& ps) { encode_property_set(9, ps, out); },
                          [&](const PSL& l) { encode_property_set_list(10, l, out); },
                          [&](Extension) { put_extension(11, out); },
                          [&](const auto& scalar) {
                              ScalarPut{3, out}(scalar);
                          }},
               pv.value);
}

// ---- data sets ----

std::size_t dsv_len(const DSV& v) {
    // In a data set value the scalars start at field 1, so the extension sits at 7, just past the
    // string at 6.
    return std::visit(
        [](const auto& x) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Extension>) {
                return key_len(7) + 1;
            } else {
                return ScalarLen{1}(x);
            }
        },
        v.value);
}

std::size_t row_len(const Row& r) {
    std::size_t n = 0;
    for (const auto& e : r.elements) n += len_field(1, dsv_len(e));
    return n;
}

// The length prefix comes from dataset_encoded_len, which counts these same fields in the same
// shapes.
void encode_dataset(std::uint32_t field, const DS& ds, ByteBuffer& out) {
    put_key(field, kLen, out);
    encode_varint(dataset_encoded_len(ds), out);
    opt_varint(1, ds.num_of_columns, out);
    for (const auto& c : ds.columns) put_bytes(2, c.data(), c.size(), out);
    // Each type gets its own key and varint, unpacked, which is what the varint_field per entry in
    // dataset_encoded_len counts.
    for (auto t : ds.types) {
        put_key(3, kVarint, out);
        encode_varint(t, out);
    }
    for (const auto& r : ds.rows) {
        put_key(4, kLen, out);
        encode_varint(row_len(r), out);
        for (const auto& e : r.elements) {
            put_key(1, kLen, out);
            encode_varint(dsv_len(e), out);
            std::visit(
                [&out](const auto& x) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Extension>) {
                        put_extension(7, out);
                    } else {
                        ScalarPut{1, out}(x);
                    }
                },
                e.value);
        }
    }
}

// ---- templates ----

std::size_t template_len(const Tmpl& t) {
    // Metrics and parameters are nested messages at fields 2 and 3; an engaged is_definition costs
    // its key plus one byte even when false.
    std::size_t n = opt_text_len(1, t.version);
    for (const auto& m : t.metrics) n += len_field(2, metric_encoded_len(m));
    for (const auto& p : t.parameters) n += len_field(3, parameter_encoded_len(p));
    n += opt_text_len(4, t.template_ref);
    n += t.is_definition ? key_len(5) + 1 : 0;
    return n;
}

void encode_template(std::uint32_t field, const Tmpl& t, ByteBuffer& out) {
    put_key(field, kLen, out);
    encode_varint(template_len(t), out);
    opt_text(1, t.version, out);
    // encode_metric always writes field 2, which is also the metric slot here, so the same
    // function serves both the payload and templates.
    for (const auto& m : t.metrics) encode_metric(m, out);
    // Parameters are written inline: name at 1, type at 2, scalar value from 3, extension at 9,
    // matching parameter_encoded_len.
    for (const auto& p : t.parameters) {
        put_key(3, kLen, out);
        encode_varint(parameter_encoded_len(p), out);
        opt_text(1, p.name, out);
        opt_varint(2, p.type, out);
        std::visit(
            [&out](const auto& x) {
                if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Extension>) {
                    put_extension(9, out);
                } else {
                    ScalarPut{3, out}(x);
                }
            },
            p.value);
    }
    opt_text(4, t.template_ref, out);
    opt_varint(5, t.is_definition, out);
}

// ---- metrics ----

std::size_t metric_value_len(const Metric::Value& v) {
    // In a metric the scalars run from field 10 to 15, then bytes at 16, data set at 17, template
    // at 18 and extension at 19.
    return std::visit(Overloaded{[](const ByteBuffer& b) { return len_field(16, b.size()); },
                                 [](const DS& ds) { return len_field(17, dataset_encoded_len(ds)); },
                                 [](const Tmpl& t) { return len_field(18, template_len(t)); },
                                 [](Extension) { return key_len(19) + 1; },
                                 [](const auto& scalar) { return ScalarLen{10}(scalar); }},
                      v);
}

}  // namespace

// Seven bits per byte, low group first, with the high bit set when more follow; 300 becomes 0xAC
// 0x02, and a full 64-bit value takes ten bytes.
void encode_varint(std::uint64_t v, ByteBuffer& out) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits, so OR-ing 0x80 leaves the next seven value bits with
        // the continuation bit set.
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Only the value part of a PropertyValue, numbered as encode_property_value writes it.
std::size_t property_value_encoded_len(const Payload::PropertyValue::Value& v) {
    return std::visit(Overloaded{[](const PS& ps) { return len_field(9, property_set_len(ps)); },
                                 [](const PSL& l) { return len_field(10, property_set_list_len(l)); },
                                 [](Extension) { return key_len(11) + 1; },
                                 [](const auto& scalar) { return ScalarLen{3}(scalar); }},
                      v);
}

std::size_t metadata_encoded_len(const Payload::MetaData& md) {
    return (md.is_multi_part ? key_len(1) + 1 : 0) + opt_text_len(2, md.content_type) +
           opt_varint_len(3, md.size) + opt_varint_len(4, md.seq) + opt_text_len(5, md.file_name) +
           opt_text_len(6, md.file_type) + opt_text_len(7, md.md5) + opt_text_len(8, md.description);
}

std::size_t dataset_encoded_len(const Payload::DataSet& ds) {
    std::size_t n = opt_varint_len(1, ds.num_of_columns);
    for (const auto& c : ds.columns) n += len_field(2, c.size());
    for (auto t : ds.types) n += varint_field(3, t);
    for (const auto& r : ds.rows) n += len_field(4, row_len(r));
    return n;
}

std::size_t parameter_encoded_len(const Payload::Template::Parameter& p) {
    return opt_text_len(1, p.name) + opt_varint_len(2, p.type) +
           std::visit(
               [](const auto& x) -> std::size_t {
                   if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Extension>) {
                       return key_len(9) + 1;
                   } else {
                       return ScalarLen{3}(x);
                   }
               },
               p.value);
}

// The metric body without its own key and length, which the caller adds as field 2; metadata and
// properties are nested messages at 8 and 9.
std::size_t metric_encoded_len(const Payload::Metric& m) {
    return opt_text_len(1, m.name) + opt_varint_len(2, m.alias) + opt_varint_len(3, m.timestamp) +
           opt_varint_len(4, m.datatype) + (m.is_historical ? key_len(5) + 1 : 0) +
           (m.is_transient ? key_len(6) + 1 : 0) + (m.is_null ? key_len(7) + 1 : 0) +
           (m.metadata ? len_field(8, metadata_encoded_len(*m.metadata)) : 0) +
           (m.properties ? len_field(9, property_set_len(*m.properties)) : 0) + metric_value_len(m.value);
}

// The top-level message has no length prefix, so this is exactly the number of bytes
// encode_payload appends.
std::size_t payload_encoded_len(const Payload& p) {
    std::size_t n = opt_varint_len(1, p.timestamp);
    for (const auto& m : p.metrics) n += len_field(2, metric_encoded_len(m));
    n += opt_varint_len(3, p.seq) + opt_text_len(4, p.uuid) + (p.body ? len_field(5, p.body->size()) : 0);
    return n;
}

void encode_property_set(std::uint32_t field, const Payload::PropertySet& ps, ByteBuffer& out) {
    put_key(field, kLen, out);
    encode_varint(property_set_len(ps), out);
    for (const auto& k : ps.keys) put_bytes(1, k.data(), k.size(), out);
    for (const auto& v : ps.values) encode_property_value(v, out);
}

void encode_metric(const Payload::Metric& m, ByteBuffer& out) {
    put_key(2, kLen, out);
    encode_varint(metric_encoded_len(m), out);
    opt_text(1, m.name, out);
    opt_varint(2, m.alias, out);
    opt_varint(3, m.timestamp, out);
    opt_varint(4, m.datatype, out);
    opt_varint(5, m.is_historical, out);
    opt_varint(6, m.is_transient, out);
    opt_varint(7, m.is_null, out);
    if (m.metadata) {
        const auto& md = *m.metadata;
        put_key(8, kLen, out);
        encode_varint(metadata_encoded_len(md), out);
        opt_varint(1, md.is_multi_part, out);
        opt_text(2, md.content_type, out);
        opt_varint(3, md.size, out);
        opt_varint(4, md.seq, out);
        opt_text(5, md.file_name, out);
        opt_text(6, md.file_type, out);
        opt_text(7, md.md5, out);
        opt_text(8, md.description, out);
    }
    if (m.properties) encode_property_set(9, *m.properties, out);
    std::visit(Overloaded{[&](const ByteBuffer& b) { put_bytes(16, b.data(), b.size(), out); },
                          [&](const DS& ds) { encode_dataset(17, ds, out); },
                          [&](const Tmpl& t) { encode_template(18, t, out); },
                          [&](Extension) { put_extension(19, out); },
                          [&](const auto& scalar) {
                              ScalarPut{10, out}(scalar);
                          }},
               m.value);
}

// Appends to out without clearing it; anything already in out stays ahead of the payload.
Result<void, EncodeError> encode_payload(const Payload& p, ByteBuffer& out) {
    const std::size_t required = payload_encoded_len(p);
    const std::size_t room = out.max_size() - out.size();
    // Fails before writing anything, leaving out unchanged, when the payload would push out past
    // max_size.
    if (room < required) return err(EncodeError{required, room});
    // One reserve up front so no push below reallocates; capacity doubles while twice it stays
    // within the room left, and otherwise grows to exactly what is needed. With size 0, capacity
    // 100 and 150 required it reserves 200; with capacity 0 it reserves 150.
    if (out.capacity() - out.size() < required) {
        const std::size_t grown = out.capacity() > room / 2 ? out.size() + required : 2 * out.capacity();
        out.reserve(grown > out.size() + required ? grown : out.size() + required);
    }
    // Top-level fields go in number order, each metric as its own field 2 entry.
    opt_varint(1, p.timestamp, out);
    for (const auto& m : p.metrics) encode_metric(m, out);
    opt_varint(3, p.seq, out);
    opt_text(4, p.uuid, out);
    if (p.body) put_bytes(5, p.body->data(), p.body->size(), out);
    return Ok{};
}

}  // namespace pelvaro::sparkplug
