#include "pelvaro/buffers/hierarchy_buffer.hpp"

#include <algorithm>

namespace pelvaro::buffers {

BatchKeys::BatchKeys() {
    seen_.reserve(1024);
}

void BatchKeys::grow(std::uint32_t key) {
    const std::size_t size = std::max<std::size_t>(std::size_t{key} + 1, stamp_.size() * 2);
    index_.resize(size, 0);
    stamp_.resize(size, 0);
}

void BatchKeys::restart() {
    seen_.clear();
    if (++epoch_ == 0) {  // after 2^32 batches: forget every stamp once
        std::fill(stamp_.begin(), stamp_.end(), 0);
        epoch_ = 1;
    }
}

void KeyColumn::reserve(std::uint64_t capacity) {
    keys.reserve(capacity);
    validity.reserve((capacity + 7) / 8);
}

void KeyColumn::append(std::uint32_t key) {
    const std::size_t i = keys.size();
    if ((i & 7) == 0) validity.push_back(0);
    validity[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    keys.push_back(key);
}

void KeyColumn::append_null() {
    if ((keys.size() & 7) == 0) validity.push_back(0);
    keys.push_back(0);
    ++null_count;
}

Result<HierarchyBuffer, ColumnBufferError> new_category_buffer(std::optional<std::uint64_t> row_count,
                                                               std::string_view key_prefix) {
    const std::uint64_t rows =
        std::clamp(row_count.value_or(DEFAULT_BUFFER_ROWS), MIN_BUFFER_ROWS, SLAB_ROWS);
    HierarchyBuffer b;
    b.slabs.reserve(SLABS_PER_BUFFER);
    for (std::size_t i = 0; i < SLABS_PER_BUFFER; ++i) {
        auto slab = new_column_slab(rows, 64 * rows, 64 * rows);
        if (!slab) return err(std::move(slab).error());
        b.slabs.push_back(std::move(slab).value());
    }
    set_key_prefix(b, key_prefix);
    return b;
}

HierarchyColumns new_hierarchy_columns(std::shared_ptr<const hierarchy::CompiledHierarchySpec> spec,
                                       std::uint64_t capacity) {
    HierarchyColumns c;
    c.fields.resize(spec->field_count);
    c.spec = std::move(spec);
    for (auto& f : c.fields) f.reserve(capacity);
    c.data_category.reserve(capacity);
    c.metric_path.reserve(capacity);
    return c;
}

void set_key_prefix(HierarchyBuffer& buffer, std::string_view text) {
    buffer.broker_key = intern_string(buffer.broker_dict, text);
    buffer.key_prefix = std::string(text);
}

std::optional<MappedValue> map_metric_value(const sparkplug::SparkplugMetric& metric) noexcept {
    const std::uint32_t declared = metric.datatype.value_or(0);
    const auto& v = metric.value;
    MappedValue m{ValueColumn::Int, 0};
    const auto* l = std::get_if<std::uint64_t>(&v);
    // Some encoders put 8-, 16- and 32-bit values in long_value: they keep the column and code of their
    // declared type, as if they had come in int_value.
    const bool narrow_in_long = l != nullptr && (declared == 1 || declared == 2 || declared == 3 ||
                                                 declared == 5 || declared == 6 || declared == 7);
    const auto* i = std::get_if<std::uint32_t>(&v);
    if (i != nullptr || narrow_in_long) {
        const std::uint32_t x = i != nullptr ? *i : static_cast<std::uint32_t>(*l);
        switch (declared) {
            case 1:
                m.int_value = static_cast<std::int8_t>(x & 0xFF), m.data_type = 1;
                break;
            case 2:
                m.int_value = static_cast<std::int16_t>(x & 0xFFFF), m.data_type = 2;
                break;
            case 5:
                m.int_value = x & 0xFF, m.data_type = 5;
                break;
            case 6:
                m.int_value = x & 0xFFFF, m.data_type = 6;
                break;
            case 7:
                m.int_value = x, m.data_type = 7;
                break;
            default:
                m.int_value = static_cast<std::int32_t>(x), m.data_type = 3;
                break;
        }
    } else if (l != nullptr) {
        if (declared == 8) {
            m.column = ValueColumn::Uint, m.uint_value = *l, m.data_type = 8;
        } else {
            m.int_value = static_cast<std::int64_t>(*l), m.data_type = declared == 13 ? 13 : 4;
        }
    } else if (const auto* f = std::get_if<float>(&v)) {
        m.column = ValueColumn::Double, m.double_value = *f, m.data_type = 9;
    } else if (const auto* d = std::get_if<double>(&v)) {
        m.column = ValueColumn::Double, m.double_value = *d, m.data_type = 10;
    } else if (const auto* b = std::get_if<bool>(&v)) {
        m.column = ValueColumn::Bool, m.bool_value = *b, m.data_type = 11;
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
        m.column = ValueColumn::String;
        m.bytes = {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()};
        m.data_type = (declared == 14 || declared == 15) ? static_cast<std::uint8_t>(declared) : 12;
    } else if (const auto* by = std::get_if<sparkplug::MetricBytes>(&v)) {
        m.column = ValueColumn::Bytes, m.bytes = by->data, m.data_type = declared == 18 ? 18 : 17;
    } else {
        return std::nullopt;  // none, data set, template
    }
    return m;
}

bool append_metric_row(HierarchyBuffer& buffer, std::string_view topic,
                       const sparkplug::SparkplugMetric& metric, std::string_view metric_name,
                       std::uint64_t payload_timestamp_ms, std::uint8_t seq, std::int64_t ingress_ns) {
    const std::optional<MappedValue> mapped = map_metric_value(metric);
    if (!mapped) return false;

    SlabRow row;
    row.timestamp = millis_to_nanos(metric.timestamp.value_or(payload_timestamp_ms));
    row.publisher_egress = payload_timestamp_ms != 0 ? millis_to_nanos(payload_timestamp_ms) : ingress_ns;
    row.pelvaro_ingress = ingress_ns;
    row.seq = seq;
    row.broker_key = buffer.broker_key;
    if (buffer.last_topic_key == NO_KEY || buffer.topic_dict.at(buffer.last_topic_key) != topic) {
        buffer.last_topic_key = intern_string(buffer.topic_dict, topic);
    }
    row.topic_key = buffer.last_topic_key;
    row.metric_name_key = intern_string(buffer.metric_name_dict, metric_name);
    row.alias = metric.alias ? static_cast<std::uint32_t>(*metric.alias) : NO_ALIAS;
    row.data_type = mapped->data_type;
    row.kind = mapped->column;
    row.int_value = mapped->int_value;
    row.uint_value = mapped->uint_value;
    row.double_value = mapped->double_value;
    row.bool_value = mapped->bool_value;
    row.bytes = mapped->bytes;
    return store_row(buffer, row);
}

bool store_row(HierarchyBuffer& b, SlabRow row) {
    ColumnSlab& slab = b.current();
    // Checked first so that a refused row assigns no batch index and adds no text to the batch dictionaries.
    if (!slab_accepts(slab, row)) return false;
    row.broker_key = b.broker_batch.index_of(row.broker_key);
    row.topic_key = b.topic_batch.index_of(row.topic_key);
    row.metric_name_key = b.metric_name_batch.index_of(row.metric_name_key);
    append_slab_row(slab, row);
    const std::int64_t t = row.timestamp;
    if (t < b.min_ts) b.min_ts = t;
    if (t > b.max_ts) b.max_ts = t;
    if (t < b.last_ts) b.sorted = false;
    b.last_ts = t;
    return true;
}

void append_hierarchy_row(HierarchyColumns& columns, const hierarchy::HierarchyMatch& match) {
    const auto segments = match.segments();
    std::size_t n = match.matched ? match.marker_index : segments.size();
    n = std::min(n, match.field_count);
    for (std::size_t i = 0; i < columns.fields.size(); ++i) {
        if (i < n && i < segments.size()) {
            columns.fields[i].append(intern_string(columns.dictionary, segments[i]));
        } else {
            columns.fields[i].append_null();
        }
    }
    if (match.matched) {
        columns.data_category.append(intern_string(columns.dictionary, match.category));
    } else {
        columns.data_category.append_null();
    }
    hierarchy::join_metric_path(match, '/', columns.path_scratch);
    if (match.matched && !columns.path_scratch.empty()) {
        columns.metric_path.append(intern_string(columns.dictionary, columns.path_scratch));
    } else {
        columns.metric_path.append_null();
    }
}

void reset_hierarchy_columns(HierarchyColumns& columns, std::uint64_t capacity) {
    const auto reset = [capacity](KeyColumn& c) {
        c = KeyColumn{};
        c.reserve(capacity);
    };
    for (auto& f : columns.fields) reset(f);
    reset(columns.data_category);
    reset(columns.metric_path);
}

}  // namespace pelvaro::buffers
