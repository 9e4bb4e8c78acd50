#include "pelvaro/buffers/hierarchy_buffer.hpp"

#include <algorithm>
#include <cstring>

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
    b.name_key_at.assign(NAME_CACHE_POSITIONS, NO_KEY);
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

namespace {

// Column, data type code and value of a metric into row; false for a value that stores no row.
inline bool map_value(const sparkplug::SparkplugMetric& metric, SlabRow& row) noexcept {
    const std::uint32_t declared = metric.datatype.value_or(0);
    const auto& v = metric.value;
    const auto narrow = [&](std::uint32_t x) {
        row.kind = ValueColumn::Int;
        switch (declared) {
            case 1:
                row.int_value = static_cast<std::int8_t>(x & 0xFF), row.data_type = 1;
                break;
            case 2:
                row.int_value = static_cast<std::int16_t>(x & 0xFFFF), row.data_type = 2;
                break;
            case 5:
                row.int_value = x & 0xFF, row.data_type = 5;
                break;
            case 6:
                row.int_value = x & 0xFFFF, row.data_type = 6;
                break;
            case 7:
                row.int_value = x, row.data_type = 7;
                break;
            default:
                row.int_value = static_cast<std::int32_t>(x), row.data_type = 3;
                break;
        }
    };
    // Alternatives in the order of sparkplug::MetricValue.
    switch (v.index()) {
        case 1:
            narrow(*std::get_if<std::uint32_t>(&v));
            return true;
        case 2: {
            const std::uint64_t l = *std::get_if<std::uint64_t>(&v);
            // Some encoders put 8-, 16- and 32-bit values in long_value: they keep the column and code of
            // their declared type, as if they had come in int_value.
            if (declared == 1 || declared == 2 || declared == 3 || declared == 5 || declared == 6 ||
                declared == 7) {
                narrow(static_cast<std::uint32_t>(l));
            } else if (declared == 8) {
                row.kind = ValueColumn::Uint, row.uint_value = l, row.data_type = 8;
            } else {
                row.kind = ValueColumn::Int, row.int_value = static_cast<std::int64_t>(l);
                row.data_type = declared == 13 ? 13 : 4;
            }
            return true;
        }
        case 3:
            row.kind = ValueColumn::Double, row.double_value = *std::get_if<float>(&v), row.data_type = 9;
            return true;
        case 4:
            row.kind = ValueColumn::Double, row.double_value = *std::get_if<double>(&v), row.data_type = 10;
            return true;
        case 5:
            row.kind = ValueColumn::Bool, row.bool_value = *std::get_if<bool>(&v), row.data_type = 11;
            return true;
        case 6: {
            const std::string_view s = *std::get_if<std::string_view>(&v);
            row.kind = ValueColumn::String;
            row.bytes = {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
            row.data_type = (declared == 14 || declared == 15) ? static_cast<std::uint8_t>(declared) : 12;
            return true;
        }
        case 7:
            row.kind = ValueColumn::Bytes, row.bytes = std::get_if<sparkplug::MetricBytes>(&v)->data;
            row.data_type = declared == 18 ? 18 : 17;
            return true;
        default:
            return false;  // none, data set, template
    }
}

// Texts equal, compared a word at a time: names are short and mostly equal, so a call to memcmp would cost
// more than the comparison.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] != q[i]) return false;
        }
        return true;
    }
    std::uint64_t x = 0, y = 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, q + i, 8);
        if (x != y) return false;
    }
    std::memcpy(&x, p + n - 8, 8);  // the last word, overlapping the one before
    std::memcpy(&y, q + n - 8, 8);
    return x == y;
}

inline void note_timestamp(HierarchyBuffer& b, std::int64_t t) {
    if (t < b.min_ts) b.min_ts = t;
    if (t > b.max_ts) b.max_ts = t;
    if (t < b.last_ts) b.sorted = false;
    b.last_ts = t;
}

}  // namespace

std::optional<MappedValue> map_metric_value(const sparkplug::SparkplugMetric& metric) noexcept {
    SlabRow row;
    if (!map_value(metric, row)) return std::nullopt;
    MappedValue m{row.kind, row.data_type};
    m.int_value = row.int_value;
    m.uint_value = row.uint_value;
    m.double_value = row.double_value;
    m.bool_value = row.bool_value;
    m.bytes = row.bytes;
    return m;
}

bool append_metric_row(HierarchyBuffer& buffer, std::string_view topic,
                       const sparkplug::SparkplugMetric& metric, std::string_view metric_name,
                       std::uint64_t payload_timestamp_ms, std::uint8_t seq, std::int64_t ingress_ns) {
    SlabRow row;
    if (!map_value(metric, row)) return false;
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
    return store_row(buffer, row);
}

bool store_row(HierarchyBuffer& b, SlabRow row) {
    ColumnSlab& slab = b.current();
    // Checked first so that a refused row assigns no batch index and adds no text to the batch dictionaries.
    if (!slab_accepts(slab, row)) return false;
    row.broker_key = b.broker_batch.index_of(row.broker_key);
    row.topic_key = b.topic_batch.index_of(row.topic_key);
    row.metric_name_key = b.metric_name_batch.index_of(row.metric_name_key);
    slab.push_row(row);
    note_timestamp(b, row.timestamp);
    return true;
}

MessageRowWriter::MessageRowWriter(HierarchyBuffer& buffer, std::string_view topic,
                                   std::uint64_t payload_timestamp_ms, std::uint8_t seq,
                                   std::int64_t ingress_ns) noexcept
    : buffer_(buffer),
      topic_(topic),
      payload_timestamp_ms_(payload_timestamp_ms),
      publisher_egress_(payload_timestamp_ms != 0 ? millis_to_nanos(payload_timestamp_ms) : ingress_ns),
      ingress_ns_(ingress_ns),
      seq_(seq) {}

std::uint32_t MessageRowWriter::first_topic_key() {
    HierarchyBuffer& b = buffer_;
    if (b.last_topic_key == NO_KEY || !same_text(b.topic_dict.at(b.last_topic_key), topic_)) {
        b.last_topic_key = intern_string(b.topic_dict, topic_);
    }
    topic_key_ = b.last_topic_key;
    return topic_key_;
}

inline std::uint32_t MessageRowWriter::name_key(std::string_view name) {
    HierarchyBuffer& b = buffer_;
    const std::size_t at = position_ - 1;
    if (at >= b.name_key_at.size()) return intern_string(b.metric_name_dict, name);
    std::uint32_t& cached = b.name_key_at[at];
    if (cached == NO_KEY || !same_text(b.metric_name_dict.at(cached), name)) {
        cached = intern_string(b.metric_name_dict, name);
    }
    return cached;
}

bool MessageRowWriter::append(const sparkplug::SparkplugMetric& metric, std::string_view metric_name) {
    ++position_;
    SlabRow row;
    if (!map_value(metric, row)) return false;
    HierarchyBuffer& b = buffer_;
    row.timestamp = millis_to_nanos(metric.timestamp.value_or(payload_timestamp_ms_));
    row.publisher_egress = publisher_egress_;
    row.pelvaro_ingress = ingress_ns_;
    row.seq = seq_;
    row.alias = metric.alias ? static_cast<std::uint32_t>(*metric.alias) : NO_ALIAS;
    // Keys in the order append_metric_row takes them, so the dictionaries grow alike.
    const std::uint32_t topic = topic_key_ != NO_KEY ? topic_key_ : first_topic_key();
    const std::uint32_t name = name_key(metric_name);

    ColumnSlab& slab = b.current();
    if (!slab_accepts(slab, row)) return false;
    if (broker_index_ == NO_KEY) {
        broker_index_ = b.broker_batch.index_of(b.broker_key);
        topic_index_ = b.topic_batch.index_of(topic);
    }
    row.broker_key = broker_index_;
    row.topic_key = topic_index_;
    row.metric_name_key = b.metric_name_batch.index_of(name);
    slab.push_row(row);
    note_timestamp(b, row.timestamp);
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
