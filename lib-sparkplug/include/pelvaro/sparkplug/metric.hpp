// One decoded Sparkplug B metric as handed to the engine's row sink. Texts and bytes refer into the
// payload and live as long as it.
#pragma once

#include <cstdint>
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

}  // namespace pelvaro::sparkplug
