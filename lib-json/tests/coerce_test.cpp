/*
 * Checks coerce_value, which takes a parsed JSON value and an optional type hint and yields a
 * datatype code with one filled value member, or a ConvertError. Each Case pairs an input and hint
 * with a Want. The loop compares the datatype and member, then either the string text or the
 * member's bits through bits_of, so floats are matched by bit pattern. Two more tests check the
 * wording of the unknown-hint error and that a copied result keeps its own number text after the
 * original is gone.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "pelvaro/json/coerce.hpp"

namespace pelvaro::json {
namespace {

using V = JsonValue;
// Limits used both as inputs and as expected bits. For example, -1 stored as long_value reads back
// as kU64Max, its two's-complement pattern.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Expected outcome: datatype and value member with its bits (floats compared by bit pattern), or an error.
struct Want {
    // Datatype code expected. The helpers below fix 9 for float, 10 for double and 11 for boolean,
    // and take the code as an argument for the rest.
    std::uint32_t datatype;
    ValueMember member;
    std::uint64_t bits = 0;  // int/long value, float/double bit pattern, bool
    // Compared only when member is string_value; bits then stays 0.
    std::string text = {};
};

// The value is passed as uint32_t, so a negative result is written as its 32-bit pattern, e.g.
// int8 -1 expects 4294967295.
Want i32(std::uint32_t dt, std::uint32_t v) {
    return {dt, ValueMember::int_value, v};
}
Want i64(std::uint32_t dt, std::uint64_t v) {
    return {dt, ValueMember::long_value, v};
}
// The float's 32-bit pattern is zero-extended into bits; bits_of does the same for a float result,
// so both sides compare alike.
Want f32(float v) {
    return {9, ValueMember::float_value, std::bit_cast<std::uint32_t>(v)};
}
// Because doubles are compared by bit pattern, the "double nan string" row needs the exact bits of
// std::numeric_limits<double>::quiet_NaN().
Want f64(double v) {
    return {10, ValueMember::double_value, std::bit_cast<std::uint64_t>(v)};
}
Want boolean(bool v) {
    return {11, ValueMember::boolean_value, v ? 1u : 0u};
}
Want text(std::uint32_t dt, std::string s) {
    return {dt, ValueMember::string_value, 0, std::move(s)};
}

// A nullopt hint means untyped. An empty string is still a hint, and the "empty hint" row expects
// it to fail.
struct Case {
    const char* label;
    std::optional<std::string_view> hint;
    JsonValue value;
    std::optional<Want> want;
    // Compared only when want is empty and the coercion fails.
    ConvertError error = ConvertError::wrong_shape;  // when want is empty
};

// Puts the active member into the same uint64_t form as Want::bits. Strings give 0 because their
// text is compared separately.
std::uint64_t bits_of(const CoercedValue& c) {
    switch (c.member) {
        case ValueMember::int_value:
            return c.int_value;
        case ValueMember::long_value:
            return c.long_value;
        case ValueMember::float_value:
            return std::bit_cast<std::uint32_t>(c.float_value);
        case ValueMember::double_value:
            return std::bit_cast<std::uint64_t>(c.double_value);
        case ValueMember::boolean_value:
            return c.boolean_value ? 1 : 0;
        case ValueMember::string_value:
            return 0;
    }
    return 0;
}

TEST(CoerceValue, Table) {
    using E = ConvertError;
    // 3.4028235e38 must round to this finite maximum, while 1e39 overflows to infinity.
    const float max_float = std::numeric_limits<float>::max();
    // Rows worth knowing: untyped unsigned above the int64 maximum becomes a double. Signed hints
    // keep the low 32 bits with no range test, so int8 300 stays 300. Hint names match in any
    // case, but a trailing blank fails. Bool from 1.0 or from a uint above int64 is false. Strings
    // take exponent form from 1e15 up, and below 1e-4.
    const Case cases[] = {
        // untyped
        {"untyped true", std::nullopt, V::of_bool(true), boolean(true)},
        {"untyped i64 max", std::nullopt, V::of_uint(kI64Max), i64(4, kI64Max)},
        {"untyped negative", std::nullopt, V::of_int(-1), i64(4, kU64Max)},
        {"untyped above i64", std::nullopt, V::of_uint(kU64Max), f64(18446744073709551615.0)},
        {"untyped float", std::nullopt, V::of_double(0.5), f64(0.5)},
        {"untyped string", std::nullopt, V::of_string("s"), text(12, "s")},
        {"untyped null", std::nullopt, V::null(), std::nullopt, E::unsupported_json_value},
        {"untyped array", std::nullopt, V::of_kind(JsonType::array), std::nullopt, E::unsupported_json_value},
        {"untyped object", std::nullopt, V::of_kind(JsonType::object), std::nullopt,
         E::unsupported_json_value},
        // signed hints: low 32 bits, no range test
        {"int8 300", "int8", V::of_uint(300), i32(1, 300)},
        {"int8 -1", "int8", V::of_int(-1), i32(1, 4294967295u)},
        {"int16 string", "INT16", V::of_string("-2"), i32(2, 0xFFFFFFFEu)},
        {"int32 string", "int32", V::of_string("5"), i32(3, 5)},
        {"int32 plus string", "int32", V::of_string("+5"), i32(3, 5)},
        {"int32 5.0", "int32", V::of_double(5.0), std::nullopt, E::number_to_i64},
        {"int64 i64 min", "Int64", V::of_int(kI64Min), i64(4, std::uint64_t{1} << 63)},
        {"int64 above i64", "int64", V::of_uint(std::uint64_t{1} << 63), std::nullopt, E::number_to_i64},
        {"int64 string i64 min", "int64", V::of_string("-9223372036854775808"),
         i64(4, std::uint64_t{1} << 63)},
        {"int64 string beyond", "int64", V::of_string("9223372036854775808"), std::nullopt, E::string_to_i64},
        {"int64 string blank", "int64", V::of_string(" 5"), std::nullopt, E::string_to_i64},
        {"int64 lone sign", "int64", V::of_string("-"), std::nullopt, E::string_to_i64},
        {"int64 bool", "int64", V::of_bool(true), std::nullopt, E::expected_number},
        {"int64 null", "int64", V::null(), std::nullopt, E::expected_number},
        // unsigned hints
        {"uint8 -1", "uint8", V::of_int(-1), std::nullopt, E::number_to_u64},
        {"uint8 float", "uint8", V::of_double(1.0), std::nullopt, E::number_to_u64},
        {"uint32 2^32+5", "uint32", V::of_uint((std::uint64_t{1} << 32) + 5), i32(7, 5)},
        {"uint16 string", "uint16", V::of_string("+65536"), i32(6, 65536)},
        {"uint64 max", "uint64", V::of_uint(kU64Max), i64(8, kU64Max)},
        {"uint64 string max", "uint64", V::of_string("18446744073709551615"), i64(8, kU64Max)},
        {"uint64 string beyond", "uint64", V::of_string("18446744073709551616"), std::nullopt,
         E::string_to_u64},
        {"uint64 minus string", "uint64", V::of_string("-0"), std::nullopt, E::string_to_u64},
        {"datetime", "DateTime", V::of_uint(1700000000000), i64(13, 1700000000000)},
        {"datetime array", "datetime", V::of_kind(JsonType::array), std::nullopt, E::expected_number},
        // floats
        {"float string", "float", V::of_string("1.5"), f32(1.5F)},
        {"float rounds to nearest", "float", V::of_double(0.1), f32(0.1F)},
        {"float max stays finite", "float", V::of_double(3.4028235e38), f32(max_float)},
        {"float overflow", "float", V::of_double(1e39), f32(std::numeric_limits<float>::infinity())},
        {"float from u64", "float", V::of_uint(16777217), f32(16777216.0F)},
        {"double nan string", "double", V::of_string("nan"), f64(std::numeric_limits<double>::quiet_NaN())},
        {"double -inf string", "double", V::of_string("-INFINITY"), f64(-kInf)},
        {"double from i64", "double", V::of_int(-3), f64(-3.0)},
        {"double bad string", "double", V::of_string("1.5x"), std::nullopt, E::string_to_f64},
        {"double blank string", "double", V::of_string("1.5 "), std::nullopt, E::string_to_f64},
        {"double bool", "double", V::of_bool(false), std::nullopt, E::expected_number},
        // booleans
        {"bool 1", "bool", V::of_uint(1), boolean(true)},
        {"bool 0", "bool", V::of_uint(0), boolean(false)},
        {"bool -5", "boolean", V::of_int(-5), boolean(true)},
        {"bool 1.0", "bool", V::of_double(1.0), boolean(false)},
        {"bool above i64", "bool", V::of_uint(kU64Max), boolean(false)},
        {"bool Yes", "bool", V::of_string("Yes"), boolean(true)},
        {"bool NO", "bool", V::of_string("NO"), boolean(false)},
        {"bool string 0", "bool", V::of_string("0"), boolean(false)},
        {"bool blank yes", "bool", V::of_string(" yes"), std::nullopt, E::string_to_boolean},
        {"bool string 2", "bool", V::of_string("2"), std::nullopt, E::string_to_boolean},
        {"bool null", "bool", V::null(), std::nullopt, E::expected_boolean},
        // texts
        {"string 1.0", "string", V::of_double(1.0), text(12, "1.0")},
        {"string 21.5", "string", V::of_double(21.5), text(12, "21.5")},
        {"string -7", "string", V::of_int(-7), text(12, "-7")},
        {"string u64 max", "string", V::of_uint(kU64Max), text(12, "18446744073709551615")},
        {"string 1e16", "string", V::of_double(1e16), text(12, "1e+16")},
        {"string 1e15", "string", V::of_double(1e15), text(12, "1e+15")},
        {"string 1e14", "string", V::of_double(1e14), text(12, "100000000000000.0")},
        {"string 0.0001", "string", V::of_double(0.0001), text(12, "0.0001")},
        {"string 1e-5", "string", V::of_double(1e-5), text(12, "1e-05")},
        {"string -0.0", "string", V::of_double(-0.0), text(12, "-0.0")},
        {"string longest double", "string", V::of_double(-1.2345678901234567e-300),
         text(12, "-1.2345678901234568e-300")},
        {"string true", "string", V::of_bool(true), text(12, "true")},
        {"text string", "Text", V::of_string("abc"), text(14, "abc")},
        {"string null", "string", V::null(), std::nullopt, E::not_convertible_to_string},
        {"string object", "string", V::of_kind(JsonType::object), std::nullopt, E::not_convertible_to_string},
        // hints
        {"unknown hint int", "int", V::of_uint(1), std::nullopt, E::unknown_type_hint},
        {"unknown hint before value", "long", V::null(), std::nullopt, E::unknown_type_hint},
        {"hint with blank", "int32 ", V::of_uint(1), std::nullopt, E::unknown_type_hint},
        {"empty hint", "", V::of_uint(1), std::nullopt, E::unknown_type_hint},
    };
    // Each row runs alone; SCOPED_TRACE adds its label to any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = coerce_value(c.value, c.hint);
        // ASSERT returns from the whole test, so a wrong success or failure also skips the
        // remaining rows.
        ASSERT_EQ(r.ok(), c.want.has_value());
        if (!r.ok()) {
            EXPECT_EQ(r.error().code, c.error);
            continue;
        }
        EXPECT_EQ(r->datatype, c.want->datatype);
        // ASSERT, because string_value and bits_of read whichever member is active; comparing the
        // wrong one would read meaningless data.
        ASSERT_EQ(r->member, c.want->member);
        if (c.want->member == ValueMember::string_value) {
            EXPECT_EQ(r->string_value(), c.want->text);
        } else {
            EXPECT_EQ(bits_of(*r), c.want->bits);
        }
    }
}

// Hints are matched case-insensitively elsewhere (INT16, Int64), yet the message must repeat the
// hint exactly as written.
TEST(CoerceValue, UnknownHintNamesTheHintAsWritten) {
    const auto r = coerce_value(V::of_uint(1), std::string_view("Long"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_string(r.error()), "unknown type hint: Long");
}

// A copied coercion result keeps its own number text (it lives inside the value, not behind a pointer).
TEST(CoerceValue, OwnedTextSurvivesCopy) {
    // Declared outside the block so it outlives r.
    CoercedValue copy;
    {
        // r is destroyed when the block ends; the copy must still read its own "2.5".
        const auto r = coerce_value(V::of_double(2.5), std::string_view("string"));
        ASSERT_TRUE(r.ok());
        copy = *r;
    }
    EXPECT_EQ(copy.string_value(), "2.5");
}

}  // namespace
}  // namespace pelvaro::json
