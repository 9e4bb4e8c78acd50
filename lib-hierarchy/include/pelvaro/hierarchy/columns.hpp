// Column names that hierarchy fields must not take: the metric batch columns, in schema order, and the
// two key columns that follow the hierarchy fields in a category schema.
#pragma once

#include <array>
#include <string_view>

namespace pelvaro::hierarchy {

inline constexpr std::array<std::string_view, 17> kMetricBatchColumnNames = {
    "snapshot_id",
    "timestamp",
    "seq",
    "broker",
    "topic",
    "metric_name",
    "data_type",
    "value_int",
    "value_uint",
    "value_double",
    "value_bool",
    "value_string",
    "value_bytes",
    "sys_publisher_egress",
    "sys_pelvaro_ingress",
    "sys_pelvaro_egress",
    "alias",
};

inline constexpr std::string_view kDataCategoryColumn = "data_category";
inline constexpr std::string_view kMetricPathColumn = "metric_path";

// True when a hierarchy column of this name would collide with another column of the batch
// (compared byte for byte, like the field names among themselves).
constexpr bool is_reserved_column_name(std::string_view name) noexcept {
    if (name == kDataCategoryColumn || name == kMetricPathColumn) return true;
    for (std::string_view base : kMetricBatchColumnNames) {
        if (name == base) return true;
    }
    return false;
}

}  // namespace pelvaro::hierarchy
