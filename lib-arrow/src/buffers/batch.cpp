/*
 * Builds the Arrow schema of metric batches and cuts batches out of a HierarchyBuffer.
 * extract_batch drives a cut. rotate_slab first finds a slab that no earlier batch still holds,
 * builds the three batch dictionaries and the 17 base arrays over the filled slab, and only then
 * switches the buffer to the freed slab. When the buffer has hierarchy columns, hierarchy_arrays
 * moves them into dictionary arrays that are spliced in after base column 6. stamp_egress_time
 * later swaps the sys_pelvaro_egress column of a finished batch for the send time.
 */
#include <array>
#include <string>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/slab_arrays.hpp"
#include "pelvaro/hierarchy/columns.hpp"

namespace pelvaro::buffers {
namespace {

using arrow::DataType;
using arrow::Field;

// A function-local static, so the map is built once and shared by every key field.
const arrow::KeyValueMetadata& key_metadata() {
    static const arrow::KeyValueMetadata m = {{KEY_METADATA_NAME, KEY_METADATA_VALUE}};
    return m;
}

// Base columns before which the hierarchy columns are inserted.
constexpr std::size_t HIERARCHY_INSERT_AT = 6;

// Nullable because append_hierarchy_row gives a row a null entry for a level, category or path it
// did not match.
Field dictionary_key_field(std::string name) {
    return Field{std::move(name), DataType::dictionary_utf8(), true, key_metadata()};
}

// Spec field names come first, then data_category, then metric_path. hierarchy_arrays emits its
// arrays in exactly this order, so the two lists must change together.
std::vector<Field> hierarchy_key_fields(const std::vector<std::string>& names) {
    std::vector<Field> extra;
    extra.reserve(names.size() + 2);
    for (const auto& n : names) extra.push_back(dictionary_key_field(n));
    extra.push_back(dictionary_key_field("data_category"));
    extra.push_back(dictionary_key_field("metric_path"));
    return extra;
}

// Example: names {site, line} give snapshot_id … metric_name, site, line, data_category,
// metric_path, data_type … alias, which is 17 + 4 = 21 fields.
arrow::SchemaPtr schema_with_hierarchy(const std::vector<std::string>& names) {
    std::vector<Field> fields = METRIC_BATCH_SCHEMA->fields();
    // Indices 4 and 5 are topic and metric_name in the column list. Only hierarchy schemas drop
    // their key metadata; broker at index 3 keeps it.
    fields[4].metadata.clear();
    fields[5].metadata.clear();
    std::vector<Field> extra = hierarchy_key_fields(names);
    fields.insert(fields.begin() + HIERARCHY_INSERT_AT, extra.begin(), extra.end());
    return std::make_shared<const arrow::Schema>(std::move(fields));
}

// A spec without field names still yields the data_category and metric_path columns.
const std::vector<std::string>& spec_field_names(const hierarchy::CompiledHierarchySpec& spec) {
    static const std::vector<std::string> none;
    return spec.field_names ? *spec.field_names : none;
}

BufferError arrow_error(const arrow::ArrowError& e) {
    return BufferError::from_arrow(e.to_string());
}

}  // namespace

// Field i takes its name from kMetricBatchColumnNames[i], so the rows below must stay in the order
// of that list. The array is sized by the list, so extra rows would not compile.
arrow::SchemaPtr build_metric_schema() {
    // Column names come from the one list that hierarchy specs are checked against.
    struct Column {
        DataType type;
        bool nullable;
        bool key;
    };
    const auto ts = DataType::timestamp_ns();
    const std::array<Column, hierarchy::kMetricBatchColumnNames.size()> columns = {{
        {DataType::uint64(), false, false},          // snapshot_id
        {ts, false, false},                          // timestamp
        {DataType::uint8(), false, false},           // seq
        {DataType::dictionary_utf8(), false, true},  // broker
        {DataType::dictionary_utf8(), false, true},  // topic
        {DataType::dictionary_utf8(), false, true},  // metric_name
        {DataType::uint8(), false, false},           // data_type
        {DataType::int64(), true, false},            // value_int
        {DataType::uint64(), true, false},           // value_uint
        {DataType::float64(), true, false},          // value_double
        {DataType::boolean(), true, false},          // value_bool
        {DataType::utf8(), true, false},             // value_string
        {DataType::binary(), true, false},           // value_bytes
        {ts, false, false},                          // sys_publisher_egress
        {ts, false, false},                          // sys_pelvaro_ingress
        {ts, false, false},                          // sys_pelvaro_egress
        {DataType::uint32(), false, false},          // alias
    }};
    std::vector<Field> f;
    f.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        f.push_back({std::string(hierarchy::kMetricBatchColumnNames[i]), columns[i].type, columns[i].nullable,
                     columns[i].key ? key_metadata() : arrow::KeyValueMetadata{}});
    }
    return std::make_shared<const arrow::Schema>(std::move(f));
}

// Built on the first call only. Function-local static initialisation is thread-safe in C++11 and
// later.
const arrow::SchemaPtr& MetricBatchSchema::get() const {
    static const arrow::SchemaPtr schema = build_metric_schema();
    return schema;
}

std::vector<Field> hierarchy_fields(const HierarchyColumns& columns) {
    return hierarchy_key_fields(spec_field_names(*columns.spec));
}

// Without hierarchy columns this returns the shared base schema itself, not a copy.
arrow::SchemaPtr category_schema(const HierarchyColumns* columns) {
    if (columns == nullptr) return METRIC_BATCH_SCHEMA;
    return schema_with_hierarchy(spec_field_names(*columns->spec));
}

arrow::SchemaPtr lane_schema(const std::shared_ptr<const hierarchy::CompiledHierarchySpec>& spec) {
    if (!spec) return METRIC_BATCH_SCHEMA;
    return schema_with_hierarchy(spec_field_names(*spec));
}

// Searches the other slabs, starting after the current one. With 3 slabs and current_slab 1, it
// checks 2 and then 0; the current slab is never a candidate. Every step that can fail comes
// before any state changes, so an error leaves the buffer as it was and the cut can be tried
// again.
Result<std::optional<std::vector<arrow::ArrayPtr>>, BufferError> rotate_slab(HierarchyBuffer& b) {
    const std::size_t count = b.slabs.size();
    std::size_t candidate = count;
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t c = (b.current_slab + k) % count;
        if (!b.slabs[c]->held_by_batches()) {
            candidate = c;
            break;
        }
    }
    // Every other slab is still held by a batch. No batch is made and the current slab keeps
    // filling.
    if (candidate == count) return std::optional<std::vector<arrow::ArrayPtr>>{};

    // The slab's key areas hold batch indices, so each dictionary is built from that batch's keys
    // in index order.
    auto broker = batch_dictionary(b.broker_dict, b.broker_batch.keys());
    if (!broker) return err(arrow_error(broker.error()));
    auto topic = batch_dictionary(b.topic_dict, b.topic_batch.keys());
    if (!topic) return err(arrow_error(topic.error()));
    auto name = batch_dictionary(b.metric_name_dict, b.metric_name_batch.keys());
    if (!name) return err(arrow_error(name.error()));
    // Still the filled slab: current_slab changes only below.
    auto arrays = slab_arrays(b.slabs[b.current_slab], b.snapshot_id, *broker, *topic, *name);
    if (!arrays) return err(arrow_error(arrays.error()));

    // The new slab starts with no batch indices. Its rows will be numbered afresh against new
    // batch dictionaries.
    b.broker_batch.restart();
    b.topic_batch.restart();
    b.metric_name_batch.restart();
    reset_slab(*b.slabs[candidate]);
    // Sentinels, so the first timestamp noted for the new slab replaces them.
    b.min_ts = std::numeric_limits<std::int64_t>::max();
    b.max_ts = std::numeric_limits<std::int64_t>::min();
    b.last_ts = std::numeric_limits<std::int64_t>::min();
    b.sorted = true;
    b.current_slab = candidate;
    return std::optional<std::vector<arrow::ArrayPtr>>(std::move(arrays).value());
}

// Each column is moved out and replaced by an empty KeyColumn, so the key vectors become the array
// buffers without a copy. A column with no nulls gets an empty validity buffer, which means every
// row is valid.
Result<std::vector<arrow::ArrayPtr>, BufferError> hierarchy_arrays(HierarchyColumns& columns) {
    std::vector<arrow::ArrayPtr> out;
    out.reserve(columns.fields.size() + 2);
    const auto take = [&](KeyColumn& c) -> arrow::ArrowResult<arrow::ArrayPtr> {
        KeyColumn col = std::move(c);
        c = KeyColumn{};
        arrow::Buffer validity =
            col.null_count == 0 ? arrow::Buffer{} : arrow::Buffer::from_vector(std::move(col.validity));
        return dictionary_keys_array(std::move(col.keys), std::move(validity), columns.dictionary);
    };
    for (auto& f : columns.fields) {
        auto a = take(f);
        if (!a) return err(arrow_error(a.error()));
        out.push_back(std::move(a).value());
    }
    for (KeyColumn* c : {&columns.data_category, &columns.metric_path}) {
        auto a = take(*c);
        if (!a) return err(arrow_error(a.error()));
        out.push_back(std::move(a).value());
    }
    return out;
}

Result<std::optional<arrow::RecordBatchPtr>, BufferError> extract_batch(HierarchyBuffer& b) {
    using Out = std::optional<arrow::RecordBatchPtr>;
    // Read before rotate_slab, because current() refers to the new, empty slab afterwards.
    const auto rows = static_cast<std::int64_t>(b.current().row_count());
    if (rows == 0) return Out{};
    auto rotated = rotate_slab(b);
    if (!rotated) return err(std::move(rotated).error());
    // No free slab: the rows stay where they are and are cut later.
    if (!rotated->has_value()) return Out{};
    std::vector<arrow::ArrayPtr> base = std::move(**rotated);
    const arrow::SchemaPtr schema =
        b.schema ? b.schema : category_schema(b.hierarchy ? &*b.hierarchy : nullptr);

    if (!b.hierarchy) {
        auto batch = arrow::RecordBatch::make(schema, rows, std::move(base));
        if (!batch) return err(arrow_error(batch.error()));
        return Out(std::move(batch).value());
    }

    // The slab has moved on: the hierarchy columns must start over with it even when this cut fails, or they
    // would stay longer than the slab and every later batch would fail too.
    auto extra = hierarchy_arrays(*b.hierarchy);
    reset_hierarchy_columns(*b.hierarchy, b.hierarchy_capacity);
    if (!extra) return err(std::move(extra).error());
    std::vector<arrow::ArrayPtr> columns;
    columns.reserve(base.size() + extra->size());
    // Base columns 0–5, then the hierarchy columns, then base columns 6–16, matching
    // schema_with_hierarchy.
    columns.insert(columns.end(), base.begin(), base.begin() + HIERARCHY_INSERT_AT);
    columns.insert(columns.end(), extra->begin(), extra->end());
    columns.insert(columns.end(), base.begin() + HIERARCHY_INSERT_AT, base.end());
    auto batch = arrow::RecordBatch::make(schema, rows, std::move(columns));
    if (!batch) return err(arrow_error(batch.error()));
    return Out(std::move(batch).value());
}

// Finds the column by name. A batch without it is returned as it is. Otherwise a new batch is made
// with the same schema and column pointers, except one fresh array that holds send_time_ns for
// every row. The input batch is not changed.
arrow::ArrowResult<arrow::RecordBatchPtr> stamp_egress_time(const arrow::RecordBatchPtr& batch,
                                                            std::int64_t send_time_ns) {
    const auto& fields = batch->schema()->fields();
    std::size_t at = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == "sys_pelvaro_egress") {
            at = i;
            break;
        }
    }
    if (at == fields.size()) return batch;
    std::vector<std::int64_t> times(static_cast<std::size_t>(batch->num_rows()), send_time_ns);
    auto stamped = arrow::make_primitive(fields[at].type, batch->num_rows(),
                                         arrow::Buffer::from_vector(std::move(times)));
    if (!stamped) return err(std::move(stamped).error());
    std::vector<arrow::ArrayPtr> columns = batch->columns();
    columns[at] = std::move(stamped).value();
    return arrow::RecordBatch::make(batch->schema(), batch->num_rows(), std::move(columns));
}

}  // namespace pelvaro::buffers
