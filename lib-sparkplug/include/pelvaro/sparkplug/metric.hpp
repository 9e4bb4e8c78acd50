// One decoded Sparkplug B metric as handed to the engine's row sink. Texts and bytes refer into the
// payload and live as long as it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace pelvaro::sparkplug {

// Kinds of metric value that carry raw bytes, kept apart so the variant can tell them from each other.
struct MetricBytes {
    std::span<const std::uint8_t> data;
};
struct MetricDataSet {  // the undecoded Payload.DataSet
    std::span<const std::uint8_t> data;
};
struct MetricTemplate {  // the undecoded Payload.Template
    std::span<const std::uint8_t> data;
};

// none, int (32-bit), long (64-bit), float, double, boolean, string, bytes, dataset, template.
using MetricValue = std::variant<std::monostate, std::uint32_t, std::uint64_t, float, double, bool,
                                 std::string_view, MetricBytes, MetricDataSet, MetricTemplate>;

struct SparkplugMetric {
    std::optional<std::string_view> name;    // field 1 as read, not the resolved name
    std::optional<std::uint64_t> alias;      // field 2
    std::optional<std::uint64_t> timestamp;  // field 3, milliseconds since the Unix epoch
    std::optional<std::uint32_t> datatype;   // field 4, a Sparkplug B data type code
    std::optional<bool> is_historical;       // field 5
    std::optional<bool> is_transient;        // field 6
    std::optional<bool> is_null;             // field 7
    MetricValue value;
};

// The fields of one metric body as the decoder reads them, in a flat record that costs two stores to reset:
// the row sink reads it directly, and SparkplugMetric is made from it for everything else.
struct MetricFields {
    // Bits of `present`: which of the optional fields the body held.
    static constexpr std::uint8_t NAME = 1, ALIAS = 2, TIMESTAMP = 4, DATATYPE = 8, HISTORICAL = 16,
                                  TRANSIENT = 32, IS_NULL = 64;
    // The value's kind, numbered as the alternatives of MetricValue.
    enum Kind : std::uint8_t { None, Int, Long, Float, Double, Boolean, String, Bytes, DataSet, Template };

    std::uint8_t present = 0;
    Kind kind = None;
    bool is_historical = false;  // meaningful with their bit in present
    bool is_transient = false;
    bool is_null = false;
    std::uint32_t datatype = 0;
    std::uint64_t alias = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t number = 0;  // Int, Long, Boolean (0 or 1); Float and Double as their bit patterns
    const std::uint8_t* name_data = nullptr;
    std::size_t name_size = 0;
    const std::uint8_t* data = nullptr;  // String, Bytes, DataSet, Template
    std::size_t size = 0;

    void reset() noexcept {
        present = 0;
        kind = None;
    }
    bool has(std::uint8_t bit) const noexcept { return (present & bit) != 0; }
    bool null() const noexcept { return has(IS_NULL) && is_null; }
    std::string_view name() const noexcept { return {reinterpret_cast<const char*>(name_data), name_size}; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data), size}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data, size}; }
    float as_float() const noexcept {
        const auto b = static_cast<std::uint32_t>(number);
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    }
    double as_double() const noexcept {
        double d;
        std::memcpy(&d, &number, 8);
        return d;
    }
};

// The same metric in either form.
SparkplugMetric to_metric(const MetricFields& f) noexcept;
MetricFields fields_of(const SparkplugMetric& m) noexcept;

}  // namespace pelvaro::sparkplug
