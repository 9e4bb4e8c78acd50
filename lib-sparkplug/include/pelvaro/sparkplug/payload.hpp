// Sparkplug B Payload records (protobuf version 2 schema, field for field) and their wire encoder.
// Optional fields are std::optional (present values are always written, even 0 / false / empty),
// repeated fields are vectors, one-of members are variants whose monostate means "none set".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pelvaro/result.hpp"

namespace pelvaro::sparkplug {

using ByteBuffer = std::vector<std::uint8_t>;

// An extension one-of member: written as its key and length 0.
struct Extension {
    bool operator==(const Extension&) const = default;
};

struct Payload {
    struct Metric;

    struct MetaData {
        std::optional<bool> is_multi_part;        // 1
        std::optional<std::string> content_type;  // 2
        std::optional<std::uint64_t> size;        // 3
        std::optional<std::uint64_t> seq;         // 4
        std::optional<std::string> file_name;     // 5
        std::optional<std::string> file_type;     // 6
        std::optional<std::string> md5;           // 7
        std::optional<std::string> description;   // 8
        bool operator==(const MetaData&) const = default;
    };

    struct PropertyValue;

    struct PropertySet {
        std::vector<std::string> keys;      // 1
        std::vector<PropertyValue> values;  // 2, paired with keys by position
        bool operator==(const PropertySet&) const;
    };

    struct PropertySetList {
        std::vector<PropertySet> propertyset;  // 1
        bool operator==(const PropertySetList&) const = default;
    };

    struct PropertyValue {
        // int_value 3, long_value 4, float_value 5, double_value 6, boolean_value 7, string_value 8,
        // propertyset_value 9, propertysets_value 10, extension_value 11
        using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                                   std::string, PropertySet, PropertySetList, Extension>;
        std::optional<std::uint32_t> type;  // 1
        std::optional<bool> is_null;        // 2
        Value value;
        bool operator==(const PropertyValue&) const = default;
    };

    struct DataSet {
        struct DataSetValue {
            // int_value 1, long_value 2, float_value 3, double_value 4, boolean_value 5, string_value 6,
            // extension_value 7
            using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                                       std::string, Extension>;
            Value value;
            bool operator==(const DataSetValue&) const = default;
        };
        struct Row {
            std::vector<DataSetValue> elements;  // 1
            bool operator==(const Row&) const = default;
        };
        std::optional<std::uint64_t> num_of_columns;  // 1
        std::vector<std::string> columns;             // 2
        std::vector<std::uint32_t> types;             // 3, never packed
        std::vector<Row> rows;                        // 4
        bool operator==(const DataSet&) const = default;
    };

    struct Template {
        struct Parameter {
            // int_value 3, long_value 4, float_value 5, double_value 6, boolean_value 7, string_value 8,
            // extension_value 9
            using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                                       std::string, Extension>;
            std::optional<std::string> name;    // 1
            std::optional<std::uint32_t> type;  // 2
            Value value;
            bool operator==(const Parameter&) const = default;
        };
        std::optional<std::string> version;       // 1
        std::vector<Metric> metrics;              // 2
        std::vector<Parameter> parameters;        // 3
        std::optional<std::string> template_ref;  // 4
        std::optional<bool> is_definition;        // 5
        bool operator==(const Template&) const;
    };

    struct Metric {
        // int_value 10, long_value 11, float_value 12, double_value 13, boolean_value 14, string_value 15,
        // bytes_value 16, dataset_value 17, template_value 18, extension_value 19
        using Value = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                                   std::string, ByteBuffer, DataSet, Template, Extension>;
        std::optional<std::string> name;         // 1
        std::optional<std::uint64_t> alias;      // 2
        std::optional<std::uint64_t> timestamp;  // 3
        std::optional<std::uint32_t> datatype;   // 4
        std::optional<bool> is_historical;       // 5
        std::optional<bool> is_transient;        // 6
        std::optional<bool> is_null;             // 7
        std::optional<MetaData> metadata;        // 8
        std::optional<PropertySet> properties;   // 9
        Value value;
        bool operator==(const Metric&) const = default;
    };

    std::optional<std::uint64_t> timestamp;  // 1
    std::vector<Metric> metrics;             // 2
    std::optional<std::uint64_t> seq;        // 3
    std::optional<std::string> uuid;         // 4
    std::optional<ByteBuffer> body;          // 5
    bool operator==(const Payload&) const = default;
};

// The buffer could not grow by the encoded length; nothing was written.
struct EncodeError {
    std::size_t required = 0;
    std::size_t remaining = 0;
};

// Number of bytes of the base-128 varint of v (1 to 10).
constexpr std::size_t varint_len(std::uint64_t v) noexcept {
    // ceil(bits / 7) for 1 to 64 bits, without a division.
    return (static_cast<std::size_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}

void encode_varint(std::uint64_t v, ByteBuffer& out);

// Exact body lengths (fields only, without the message's own key and length prefix).
std::size_t metric_encoded_len(const Payload::Metric& m);
std::size_t metadata_encoded_len(const Payload::MetaData& md);
std::size_t dataset_encoded_len(const Payload::DataSet& ds);
std::size_t parameter_encoded_len(const Payload::Template::Parameter& p);
// Length of a property value's value member (key included), recursive through property sets.
std::size_t property_value_encoded_len(const Payload::PropertyValue::Value& v);
std::size_t payload_encoded_len(const Payload& p);

// Appends one metric as field 2 of its parent (key 0x12, length, body).
void encode_metric(const Payload::Metric& m, ByteBuffer& out);
// Appends a property set as the length-delimited field `field` of its parent.
void encode_property_set(std::uint32_t field, const Payload::PropertySet& ps, ByteBuffer& out);

// Appends the encoding of `p` after whatever `out` already holds.
Result<void, EncodeError> encode_payload(const Payload& p, ByteBuffer& out);

}  // namespace pelvaro::sparkplug
