/*
 * Turns one JSON value into a CoercedValue that carries a datatype code, the member that holds the
 * value, and the value itself. With no hint, coerce_value maps the value by its own JSON type.
 * With a hint, it looks the name up in kHints, which fixes the datatype, the member and one of the
 * to_* conversions. Numeric kinds go through to_i64, to_u64 or to_f64 and store their result in
 * the hint's member. Text conversion formats numbers into a local buffer and copies them into the
 * value's own storage. to_string maps each failure code to a message.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "byte_text.hpp"
#include "pelvaro/json/coerce.hpp"

namespace pelvaro::json {

namespace {

using detail::format_double;
using detail::format_i64;
using detail::format_u64;
using detail::iequals_ascii;

// Held unsigned so it compares directly with a uinteger; any uinteger above it does not fit in a
// signed 64-bit value.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Only the unknown-hint, unsupported-type and shape failures fill detail; to_string appends it for
// exactly those codes.
ConvertFailure fail(ConvertError code, std::string_view detail = {}) {
    return ConvertFailure{code, detail};
}

// All three numeric kinds report "number"; "value" is returned only for a JsonType outside the
// listed cases.
std::string_view type_name(JsonType t) {
    switch (t) {
        case JsonType::null:
            return "null";
        case JsonType::boolean:
            return "boolean";
        case JsonType::uinteger:
        case JsonType::integer:
        case JsonType::floating:
            return "number";
        case JsonType::string:
            return "string";
        case JsonType::array:
            return "array";
        case JsonType::object:
            return "object";
    }
    return "value";
}

// Integers pass as they are. A uinteger passes only up to 2^63 - 1, so 9223372036854775808 fails.
// Every floating value fails, including integral ones such as 3.0. Strings must be an optional
// sign and digits, so "12" gives 12 and "1.0" fails.
Result<std::int64_t, ConvertFailure> to_i64(const JsonValue& v) {
    switch (v.type) {
        case JsonType::integer:
            return v.integer;
        case JsonType::uinteger:
            if (v.uinteger <= kI64Max) return static_cast<std::int64_t>(v.uinteger);
            return err(fail(ConvertError::number_to_i64));
        case JsonType::floating:
            return err(fail(ConvertError::number_to_i64));
        case JsonType::string:
            if (auto r = detail::parse_i64(v.text)) return *r;
            return err(fail(ConvertError::string_to_i64));
        default:
            return err(fail(ConvertError::expected_number));
    }
}

// Only uinteger values and digit strings succeed. The reader stores only negative numbers as
// integer, so that kind is rejected. A string may carry '+' but not '-', so "+7" gives 7 and "-7"
// fails.
Result<std::uint64_t, ConvertFailure> to_u64(const JsonValue& v) {
    switch (v.type) {
        case JsonType::uinteger:
            return v.uinteger;
        case JsonType::integer:
        case JsonType::floating:
            return err(fail(ConvertError::number_to_u64));
        case JsonType::string:
            if (auto r = detail::parse_u64(v.text)) return *r;
            return err(fail(ConvertError::string_to_u64));
        default:
            return err(fail(ConvertError::expected_number));
    }
}

// Integers become the nearest double, so a value above 2^53 may round; for example,
// 9007199254740993 becomes 9007199254740992. Strings also accept inf, infinity and nan.
Result<double, ConvertFailure> to_f64(const JsonValue& v) {
    switch (v.type) {
        case JsonType::uinteger:
            return static_cast<double>(v.uinteger);
        case JsonType::integer:
            return static_cast<double>(v.integer);
        case JsonType::floating:
            return v.floating;
        case JsonType::string:
            if (auto r = detail::parse_float_text(v.text)) return *r;
            return err(fail(ConvertError::string_to_f64));
        default:
            return err(fail(ConvertError::expected_number));
    }
}

// A uinteger is true only from 1 to 2^63 - 1, so 0 and anything larger are false. Negative
// integers are true and floats are always false. Strings accept true, yes or 1 and false, no or 0.
Result<bool, ConvertFailure> to_bool(const JsonValue& v) {
    switch (v.type) {
        case JsonType::boolean:
            return v.boolean;
        case JsonType::uinteger:
            return v.uinteger != 0 && v.uinteger <= kI64Max;
        case JsonType::integer:
            return true;  // always negative
        case JsonType::floating:
            return false;
        case JsonType::string:
            // The words match in any case, so "YES" is true, but the digits must match exactly, so
            // "01" or " 1" fails.
            if (iequals_ascii(v.text, "true") || iequals_ascii(v.text, "yes") || v.text == "1") return true;
            if (iequals_ascii(v.text, "false") || iequals_ascii(v.text, "no") || v.text == "0") return false;
            return err(fail(ConvertError::string_to_boolean));
        default:
            return err(fail(ConvertError::expected_boolean));
    }
}

// Nearest 32-bit float, including the values just above the float range that still round down to it.
float nearest_float(double d) {
    // Casting a finite double outside the float range to float is undefined, so magnitudes above
    // FLT_MAX are settled here, and everything else, infinities and NaN included, goes through the
    // cast.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isfinite(d) && std::fabs(d) > kMax) {
        // FLT_MAX has ulp 2^104 and an odd mantissa, so a value exactly halfway rounds to even,
        // which is infinity; hence >= rather than >.
        const double halfway = kMax + std::ldexp(1.0, 103);  // half an ulp above FLT_MAX
        const float big = std::fabs(d) >= halfway ? std::numeric_limits<float>::infinity()
                                                  : std::numeric_limits<float>::max();
        return d < 0 ? -big : big;
    }
    return static_cast<float>(d);
}

// Picks the to_* conversion a hint runs; text formats or borrows instead of converting.
enum class Conversion : std::uint8_t { i64, u64, f64, boolean, text };

// One table row: the hint word, compared case-insensitively; the datatype code stored in the
// result; and the member that receives the value.
struct Hint {
    std::string_view name;
    std::uint32_t datatype;
    Conversion conversion;
    ValueMember member;
};

// Searched in order, first match wins. "bool" and "boolean" give the same row. All 8-, 16- and
// 32-bit kinds store into int_value, so only their low 32 bits are kept, while datetime is read as
// an unsigned 64-bit value.
constexpr Hint kHints[] = {
    {"int8", datatype::int8, Conversion::i64, ValueMember::int_value},
    {"int16", datatype::int16, Conversion::i64, ValueMember::int_value},
    {"int32", datatype::int32, Conversion::i64, ValueMember::int_value},
    {"int64", datatype::int64, Conversion::i64, ValueMember::long_value},
    {"uint8", datatype::uint8, Conversion::u64, ValueMember::int_value},
    {"uint16", datatype::uint16, Conversion::u64, ValueMember::int_value},
    {"uint32", datatype::uint32, Conversion::u64, ValueMember::int_value},
    {"uint64", datatype::uint64, Conversion::u64, ValueMember::long_value},
    {"float", datatype::float32, Conversion::f64, ValueMember::float_value},
    {"double", datatype::float64, Conversion::f64, ValueMember::double_value},
    {"bool", datatype::boolean, Conversion::boolean, ValueMember::boolean_value},
    {"boolean", datatype::boolean, Conversion::boolean, ValueMember::boolean_value},
    {"string", datatype::string, Conversion::text, ValueMember::string_value},
    {"datetime", datatype::datetime, Conversion::u64, ValueMember::long_value},
    {"text", datatype::text, Conversion::text, ValueMember::string_value},
};

// Stores a 64-bit integer in the hint's member: the low 32 bits, or all 64.
void store_bits(CoercedValue& out, std::uint64_t bits) {
    // The signed cases arrive as two's complement bits: -1 is 0xFFFFFFFFFFFFFFFF and becomes
    // 0xFFFFFFFF in int_value, or stays whole in long_value.
    if (out.member == ValueMember::int_value) {
        out.int_value = static_cast<std::uint32_t>(bits);
    } else {
        out.long_value = bits;
    }
}

// A uinteger up to 2^63 - 1 and any negative integer become int64 in long_value, the negatives as
// two's complement bits. A larger uinteger becomes float64, so 18446744073709551615 is stored as
// about 1.8446744073709552e19. Null, arrays and objects fail, with the type name as detail.
Result<CoercedValue, ConvertFailure> untyped(const JsonValue& v) {
    CoercedValue out;
    switch (v.type) {
        case JsonType::boolean:
            out.datatype = datatype::boolean;
            out.member = ValueMember::boolean_value;
            out.boolean_value = v.boolean;
            return out;
        case JsonType::uinteger:
            if (v.uinteger <= kI64Max) {
                out.datatype = datatype::int64;
                out.member = ValueMember::long_value;
                out.long_value = v.uinteger;
            } else {
                out.datatype = datatype::float64;
                out.member = ValueMember::double_value;
                out.double_value = static_cast<double>(v.uinteger);
            }
            return out;
        case JsonType::integer:
            out.datatype = datatype::int64;
            out.member = ValueMember::long_value;
            out.long_value = static_cast<std::uint64_t>(v.integer);
            return out;
        case JsonType::floating:
            out.datatype = datatype::float64;
            out.member = ValueMember::double_value;
            out.double_value = v.floating;
            return out;
        case JsonType::string:
            out.datatype = datatype::string;
            out.member = ValueMember::string_value;
            out.set_borrowed(v.text);
            return out;
        default:
            return err(fail(ConvertError::unsupported_json_value, type_name(v.type)));
    }
}

}  // namespace

void CoercedValue::set_owned(std::string_view s) {
    // Text longer than own_ is cut to own_.size() bytes. Resetting borrowed_ leaves the copied
    // bytes as the value's text.
    const std::size_t n = s.size() < own_.size() ? s.size() : own_.size();
    std::memcpy(own_.data(), s.data(), n);
    own_len_ = static_cast<std::uint8_t>(n);
    borrowed_ = {};
}

// "INT32" and "int32" select the same row. An unknown hint fails with the hint itself as detail.
// The datatype and member are set before converting, and a conversion failure is passed on with
// its own code.
Result<CoercedValue, ConvertFailure> coerce_value(const JsonValue& v, std::optional<std::string_view> hint) {
    if (!hint) return untyped(v);
    const Hint* h = nullptr;
    for (const auto& candidate : kHints) {
        if (iequals_ascii(*hint, candidate.name)) {
            h = &candidate;
            break;
        }
    }
    if (h == nullptr) return err(fail(ConvertError::unknown_type_hint, *hint));

    CoercedValue out;
    out.datatype = h->datatype;
    out.member = h->member;
    switch (h->conversion) {
        case Conversion::i64: {
            auto r = to_i64(v);
            if (!r) return err(r.error());
            // A negative result is reinterpreted, not rejected: -5 becomes 0xFFFFFFFFFFFFFFFB
            // before store_bits trims it.
            store_bits(out, static_cast<std::uint64_t>(*r));
            return out;
        }
        case Conversion::u64: {
            auto r = to_u64(v);
            if (!r) return err(r.error());
            store_bits(out, *r);
            return out;
        }
        case Conversion::f64: {
            auto r = to_f64(v);
            if (!r) return err(r.error());
            // Only the float hint narrows, through nearest_float, so 1e300 becomes infinity and
            // 3.4028235e38 stays FLT_MAX.
            if (out.member == ValueMember::float_value) {
                out.float_value = nearest_float(*r);
            } else {
                out.double_value = *r;
            }
            return out;
        }
        case Conversion::boolean: {
            auto r = to_bool(v);
            if (!r) return err(r.error());
            out.boolean_value = *r;
            return out;
        }
        case Conversion::text: {
            // Formatted numbers live in this local buffer, so they go through set_owned before
            // returning. Booleans and strings are passed with set_borrowed instead. Per the
            // formatter's rules, 1.0 becomes "1.0", 1e20 becomes "1e+20", and NaN becomes "null".
            char buf[32];
            switch (v.type) {
                case JsonType::boolean:
                    out.set_borrowed(v.boolean ? "true" : "false");
                    return out;
                case JsonType::uinteger:
                    out.set_owned({buf, format_u64(v.uinteger, buf)});
                    return out;
                case JsonType::integer:
                    out.set_owned({buf, format_i64(v.integer, buf)});
                    return out;
                case JsonType::floating:
                    out.set_owned({buf, format_double(v.floating, buf)});
                    return out;
                case JsonType::string:
                    out.set_borrowed(v.text);
                    return out;
                default:
                    return err(fail(ConvertError::not_convertible_to_string));
            }
        }
    }
    // Reached only for a Conversion value outside the switch.
    return err(fail(ConvertError::unknown_type_hint, *hint));
}

// For example, unknown_type_hint with detail "int128" gives "unknown type hint: int128". An
// unlisted code gives "unknown failure".
std::string to_string(const ConvertFailure& f) {
    auto with = [&](std::string_view prefix) { return std::string(prefix) + std::string(f.detail); };
    switch (f.code) {
        case ConvertError::invalid_topic_utf8:
            return "invalid UTF-8 in topic";
        case ConvertError::payload_not_text:
            return "payload is not UTF-8 text";
        case ConvertError::looks_like_json:
            return "looks like JSON";
        case ConvertError::unknown_type_hint:
            return with("unknown type hint: ");
        case ConvertError::unsupported_json_value:
            return with("unsupported JSON value type: ");
        case ConvertError::expected_number:
            return "expected number or numeric string";
        case ConvertError::number_to_i64:
            return "cannot convert number to i64";
        case ConvertError::string_to_i64:
            return "cannot parse string as i64";
        case ConvertError::number_to_u64:
            return "cannot convert number to u64";
        case ConvertError::string_to_u64:
            return "cannot parse string as u64";
        case ConvertError::string_to_f64:
            return "cannot parse string as f64";
        case ConvertError::expected_boolean:
            return "expected boolean";
        case ConvertError::string_to_boolean:
            return "cannot parse string as boolean";
        case ConvertError::not_convertible_to_string:
            return "cannot convert to string";
        case ConvertError::no_asset_fields:
            return "no valid asset fields found";
        case ConvertError::no_metrics_key:
            return "no metrics key in payload";
        case ConvertError::empty_object:
            return "empty JSON object";
        case ConvertError::no_leaves:
            return "no leaf primitives found";
        case ConvertError::malformed_json:
            return "malformed JSON";
        case ConvertError::wrong_shape:
            return with("unexpected JSON shape: ");
        case ConvertError::encode_failed:
            return "encoding failed";
        case ConvertError::output_too_large:
            return "converted payload too large";
    }
    return "unknown failure";
}

}  // namespace pelvaro::json
