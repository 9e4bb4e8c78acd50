// Sampled rows of DATA batches for the live feed.
#include <charconv>
#include <cmath>
#include <string>

#include "pelvaro/engine/consumer.hpp"

namespace pelvaro::engine {

namespace {

// The first column of that name and type, or null.
const arrow::Array* find_column(const arrow::RecordBatch& batch, std::string_view name, arrow::TypeId type) {
    const auto& fields = batch.schema()->fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != name) continue;
        const arrow::Array* a = batch.column(i).get();
        // A column with the right name but the wrong type ends the search with null, even if a
        // later column of that name has the right type.
        return a != nullptr && a->type().id() == type ? a : nullptr;
    }
    return nullptr;
}

// Returns empty text for a missing column, a null row, a column without dictionary, or an index
// outside the dictionary.
std::string dictionary_text(const arrow::Array* column, std::int64_t row) {
    if (column == nullptr || column->is_null(row) || !column->dictionary()) return {};
    const std::int32_t key = column->index(row);
    const arrow::Array& dict = *column->dictionary();
    if (key < 0 || key >= dict.length()) return {};
    return std::string(dict.string_value(key));
}

// Shortest text that reads back as the same double, never with an exponent ("3" for 3.0).
std::string double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The longest fixed form, that of the smallest subnormal with its sign, takes 327 characters,
    // so the conversion always fits.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

// Picks up to n rows spaced evenly from the start of the batch, each carrying the given snapshot
// and lane ids; an empty batch or n of 0 gives no rows.
std::vector<SampleRow> sample_rows(const arrow::RecordBatch& batch, std::uint64_t snapshot_id,
                                   std::uint32_t lane_id, std::size_t n) {
    std::vector<SampleRow> out;
    const std::int64_t r = batch.num_rows();
    if (r <= 0 || n == 0) return out;

    using arrow::TypeId;
    const arrow::Array* ts = find_column(batch, "timestamp", TypeId::Timestamp);
    const arrow::Array* topic = find_column(batch, "topic", TypeId::Dictionary);
    const arrow::Array* name = find_column(batch, "metric_name", TypeId::Dictionary);
    const arrow::Array* v_int = find_column(batch, "value_int", TypeId::Int64);
    const arrow::Array* v_uint = find_column(batch, "value_uint", TypeId::UInt64);
    const arrow::Array* v_double = find_column(batch, "value_double", TypeId::Float64);
    const arrow::Array* v_bool = find_column(batch, "value_bool", TypeId::Boolean);
    const arrow::Array* v_string = find_column(batch, "value_string", TypeId::Utf8);

    const auto limit = static_cast<std::int64_t>(n);
    const std::int64_t count = r <= limit ? r : limit;
    // The step is rounded down, so the rows after the last sample are never read: with 10 rows and
    // n of 3, rows 0, 3 and 6 are taken and row 9 is skipped.
    const std::int64_t step = r <= limit ? 1 : r / limit;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t i = k * step;
        SampleRow row;
        row.snapshot_id = snapshot_id;
        row.lane_id = lane_id;
        // A missing or null timestamp becomes 0, and a missing topic or name becomes empty text.
        row.timestamp_ns = ts != nullptr && ts->is_valid(i) ? ts->value<std::int64_t>(i) : 0;
        row.topic = dictionary_text(topic, i);
        row.metric_name = dictionary_text(name, i);
        // The value comes from the first valid column in the order int, uint, double, bool,
        // string; a row with none of them reads "null".
        if (v_int != nullptr && v_int->is_valid(i)) {
            row.value = std::to_string(v_int->value<std::int64_t>(i));
        } else if (v_uint != nullptr && v_uint->is_valid(i)) {
            row.value = std::to_string(v_uint->value<std::uint64_t>(i));
        } else if (v_double != nullptr && v_double->is_valid(i)) {
            row.value = double_text(v_double->value<double>(i));
        } else if (v_bool != nullptr && v_bool->is_valid(i)) {
            row.value = v_bool->bool_value(i) ? "true" : "false";
        } else if (v_string != nullptr && v_string->is_valid(i)) {
            row.value = std::string(v_string->string_value(i));
        } else {
            row.value = "null";
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace pelvaro::engine
