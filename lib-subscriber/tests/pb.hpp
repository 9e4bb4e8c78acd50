// Hand-made protobuf bytes for decoder tests: each helper returns the bytes of one field.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "support/base128.hpp"

namespace pelvaro::subscriber::pb {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the given order, which is how a field's tag, length and body are laid out.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes raw(std::initializer_list<std::uint8_t> b) {
    return Bytes(b);
}
inline Bytes varint(std::uint64_t v) {
    Bytes out;
    test_support::append_base128(out, v);
    return out;
}
// Puts the field number above the low 3 bits that hold the wire type, then writes the result as a
// varint; for example, field 2 with wire type 2 gives (2<<3)|2 = 18.
inline Bytes tag(std::uint32_t field, std::uint8_t wire_type) {
    return varint((std::uint64_t{field} << 3) | wire_type);
}
// Wire type 0: a varint field.
inline Bytes u(std::uint32_t field, std::uint64_t v) {
    return cat({tag(field, 0), varint(v)});
}
// Wire type 2: the body's byte count as a varint comes before the body itself, which is how
// strings and nested metrics are framed.
inline Bytes ld(std::uint32_t field, const Bytes& body) {
    return cat({tag(field, 2), varint(body.size()), body});
}
inline Bytes s(std::uint32_t field, std::string_view text) {
    return ld(field, Bytes(text.begin(), text.end()));
}
// Wire type 5: the float's four bytes are copied in the host's byte order.
inline Bytes f32(std::uint32_t field, float v) {
    Bytes out = tag(field, 5);
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
    return out;
}
// Wire type 1: the double's eight bytes are copied in the host's byte order.
inline Bytes f64(std::uint32_t field, double v) {
    Bytes out = tag(field, 1);
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
    return out;
}
// A payload's metric (field 2) from its fields.
inline Bytes metric(std::initializer_list<Bytes> fields) {
    return ld(2, cat(fields));
}

}  // namespace pelvaro::subscriber::pb
