// JSON values as the converter sees them, and their coercion to Sparkplug B datatypes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelvaro/result.hpp"
#include "pelvaro/sparkplug/datatype.hpp"

namespace pelvaro::json {

// Why a form or a coercion declined. The converter discards these; they exist for tests and callers
// of the single forms. `detail` borrows from the input (the hint as written, the offending value kind).
enum class ConvertError : std::uint8_t {
    invalid_topic_utf8,
    payload_not_text,
    looks_like_json,
    unknown_type_hint,
    unsupported_json_value,
    expected_number,
    number_to_i64,
    string_to_i64,
    number_to_u64,
    string_to_u64,
    string_to_f64,
    expected_boolean,
    string_to_boolean,
    not_convertible_to_string,
    no_asset_fields,
    no_metrics_key,
    empty_object,
    no_leaves,
    malformed_json,  // syntax, trailing text, invalid UTF-8 or nesting of 128 levels
    wrong_shape,     // a known key missing, repeated or of the wrong JSON type; an unknown key in an asset
                     // object
    encode_failed,
    output_too_large,  // the leaf names alone pass the largest payload a lane accepts
};

struct ConvertFailure {
    ConvertError code;
    std::string_view detail;
};

// Display text, e.g. "unknown type hint: Int".
std::string to_string(const ConvertFailure& f);

// Number model: a number without fraction and exponent is an integer when it fits u64 (non-negative)
// or i64 (negative); every other number is a 64-bit float.
enum class JsonType : std::uint8_t { null, boolean, uinteger, integer, floating, string, array, object };

struct JsonValue {
    JsonType type = JsonType::null;
    bool boolean = false;
    std::uint64_t uinteger = 0;  // non-negative integers
    std::int64_t integer = 0;    // negative integers
    double floating = 0.0;
    std::string_view text;  // decoded string

    static JsonValue null() { return {}; }
    static JsonValue of_bool(bool b) { return {.type = JsonType::boolean, .boolean = b}; }
    static JsonValue of_uint(std::uint64_t u) { return {.type = JsonType::uinteger, .uinteger = u}; }
    static JsonValue of_int(std::int64_t i) {
        return i >= 0 ? of_uint(static_cast<std::uint64_t>(i))
                      : JsonValue{.type = JsonType::integer, .integer = i};
    }
    static JsonValue of_double(double d) { return {.type = JsonType::floating, .floating = d}; }
    static JsonValue of_string(std::string_view s) { return {.type = JsonType::string, .text = s}; }
    static JsonValue of_kind(JsonType t) { return {.type = t}; }
};

// The value member of a Sparkplug B metric chosen by a coercion.
enum class ValueMember : std::uint8_t {
    int_value,
    long_value,
    float_value,
    double_value,
    boolean_value,
    string_value
};

struct CoercedValue {
    std::uint32_t datatype = 0;
    ValueMember member = ValueMember::long_value;
    std::uint32_t int_value = 0;
    std::uint64_t long_value = 0;
    float float_value = 0.0F;
    double double_value = 0.0;
    bool boolean_value = false;

    // string_value: borrowed text, or text the coercion wrote itself (numbers, booleans).
    std::string_view string_value() const {
        return own_len_ != 0 ? std::string_view(own_.data(), own_len_) : borrowed_;
    }
    void set_borrowed(std::string_view s) {
        borrowed_ = s;
        own_len_ = 0;
    }
    void set_owned(std::string_view s);  // at most 32 bytes

  private:
    std::string_view borrowed_;
    std::array<char, 32> own_{};
    std::uint8_t own_len_ = 0;
};

// The converter names Sparkplug B data types as the decoder does.
namespace datatype = sparkplug::datatype;

// With a hint (case-insensitive, looked up before the value is examined) or, without one, the untyped
// mapping. No range test limits the value to the hint's width.
Result<CoercedValue, ConvertFailure> coerce_value(const JsonValue& v, std::optional<std::string_view> hint);

}  // namespace pelvaro::json
