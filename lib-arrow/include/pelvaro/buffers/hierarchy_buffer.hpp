// Category row buffers: the rows of one data category of one lane, in the current column slab, with their
// string dictionaries and, for lanes with a hierarchy spec, the hierarchy key columns.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/arrow/schema.hpp"
#include "pelvaro/buffers/column_slab.hpp"
#include "pelvaro/buffers/errors.hpp"
#include "pelvaro/buffers/string_dictionary.hpp"
#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/result.hpp"
#include "pelvaro/sparkplug/datatype.hpp"
#include "pelvaro/sparkplug/metric.hpp"

namespace pelvaro::subscriber {
struct SparkplugSharedState;
class AliasMap;
}  // namespace pelvaro::subscriber

namespace pelvaro::buffers {

inline constexpr std::size_t SLABS_PER_BUFFER = 16;
inline constexpr std::uint64_t DEFAULT_BUFFER_ROWS = 10'000;
inline constexpr std::uint64_t MIN_BUFFER_ROWS = 64;
inline constexpr std::uint32_t NO_ALIAS = 0xFFFF'FFFF;
inline constexpr std::uint32_t NO_KEY = 0xFFFF'FFFF;
// Metric positions within a message whose last name key a buffer remembers.
inline constexpr std::size_t NAME_CACHE_POSITIONS = 1024;

// u32 keys with an Arrow validity bitmap; a null entry holds key 0.
struct KeyColumn {
    std::vector<std::uint32_t> keys;
    std::vector<std::uint8_t> validity;
    std::int64_t null_count = 0;

    void reserve(std::uint64_t capacity);
    void append(std::uint32_t key);
    void append_null();
    std::size_t size() const noexcept { return keys.size(); }
};

// Batch indices of lane dictionary keys for the slab being filled. A key gets the next index at its first use
// in the slab, so the slab's key areas already hold the index column of the batch that will be cut from it,
// and the batch dictionary is the texts of keys() in that order: exactly the texts its rows use.
class BatchKeys {
  public:
    BatchKeys();
    [[gnu::always_inline]] std::uint32_t index_of(std::uint32_t key) {
        if (key >= slots_.size()) grow(key);
        Slot& s = slots_[key];
        if (s.stamp != epoch_) {
            s.stamp = epoch_;
            s.index = static_cast<std::uint32_t>(seen_.size());
            seen_.push_back(key);
        }
        return s.index;
    }
    // Lane keys by batch index.
    std::span<const std::uint32_t> keys() const noexcept { return seen_; }
    // Starts the next batch.
    void restart();
    // Keys given an index so far in this batch.
    std::size_t size() const noexcept { return seen_.size(); }
    // Forgets the keys indexed after the first n, as if they had not been used in this batch.
    void truncate(std::size_t n) noexcept;
    // After the lane dictionary was rebuilt from keys() in order: each batch index becomes its own lane key.
    void renumber();

  private:
    void grow(std::uint32_t key);

    struct Slot {
        std::uint32_t stamp = 0;  // epoch_ when index holds this batch's index
        std::uint32_t index = 0;
    };
    std::vector<Slot> slots_;  // by lane key
    std::vector<std::uint32_t> seen_;
    std::uint32_t epoch_ = 1;
};

struct HierarchyColumns {
    std::shared_ptr<const hierarchy::CompiledHierarchySpec> spec;
    std::vector<KeyColumn> fields;  // one per spec field, in spec order
    KeyColumn data_category;
    KeyColumn metric_path;
    StringDictionary dictionary;  // shared by every column above
    std::string path_scratch;     // reused when joining metric paths
};

// The decoder's memo of the last node alias map it looked up for a buffer (see subscriber::node_alias_map).
struct NodeMapMemo {
    const subscriber::SparkplugSharedState* state = nullptr;  // null: nothing memorised
    std::uint64_t generation = 0;                             // of the registry when map was read
    std::string topic;
    std::string label;
    bool has_node = false;  // whether topic names a node
    std::string node_key;
    std::shared_ptr<const subscriber::AliasMap> map;
    // Raised whenever map changes to another map: slots stamped with an older value are stale.
    std::uint64_t map_epoch = 1;
    // Name key (in the buffer's metric_name_dict) of an alias of map, so a DATA message of the node resolves
    // each alias-only name by one load instead of a map lookup and a dictionary comparison.
    struct AliasSlot {
        std::uint64_t epoch = 0;  // map_epoch when filled
        std::uint32_t key = 0;
        bool placeholder = false;  // the name carries the placeholder prefix
    };
    std::vector<AliasSlot> alias_slots;  // by alias, below MAX_ALIAS_SLOTS
    static constexpr std::size_t MAX_ALIAS_SLOTS = 16'384;
};

struct HierarchyBuffer {
    HierarchyBuffer() = default;
    HierarchyBuffer(HierarchyBuffer&&) = default;
    HierarchyBuffer& operator=(HierarchyBuffer&&) = default;
    // A copy would share the slabs and write into them from two owners.
    HierarchyBuffer(const HierarchyBuffer&) = delete;
    HierarchyBuffer& operator=(const HierarchyBuffer&) = delete;

    std::vector<std::shared_ptr<ColumnSlab>> slabs;
    std::size_t current_slab = 0;
    StringDictionary broker_dict;
    StringDictionary topic_dict;
    StringDictionary metric_name_dict;
    BatchKeys broker_batch;
    BatchKeys topic_batch;
    BatchKeys metric_name_batch;
    std::uint32_t last_topic_key = NO_KEY;  // metrics of one message share their topic
    // Name key of the metric at each position of the last message (NO_KEY: none yet): a stream of messages of
    // one shape then resolves its names by one comparison each instead of a hash lookup.
    std::vector<std::uint32_t> name_key_at;
    std::string key_prefix;
    std::uint32_t broker_key = 0;
    std::uint64_t snapshot_id = 0;
    std::int64_t min_ts = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_ts = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_ts = std::numeric_limits<std::int64_t>::min();
    bool sorted = true;
    std::shared_ptr<subscriber::SparkplugSharedState> sparkplug_state;
    NodeMapMemo node_map_memo;
    std::optional<HierarchyColumns> hierarchy;
    arrow::SchemaPtr schema;
    std::uint64_t hierarchy_capacity = 0;
    std::uint8_t needs_rebirth = 0;
    // Rows a full slab (or its string or byte area) refused since the buffer was made: lost rows.
    std::uint64_t refused_rows = 0;
    DictionaryBounds dictionary_bounds;  // of topic_dict, metric_name_dict and the hierarchy dictionary

    ColumnSlab& current() { return *slabs[current_slab]; }
    const ColumnSlab& current() const { return *slabs[current_slab]; }
    // Rows waiting in the current slab.
    std::uint64_t row_count() const { return current().row_count(); }
};

// Rows per slab: row_count clamped to 64 ... 65,536, or 10,000 when none is given. Each of the 16 slabs has
// string and byte data areas of 64 bytes per row. Fails when a slab cannot be mapped.
Result<HierarchyBuffer, ColumnBufferError> new_category_buffer(std::optional<std::uint64_t> row_count,
                                                               std::string_view key_prefix);

// Bytes the slabs of one category buffer of `row_count` map (before huge-page rounding).
std::uint64_t category_buffer_bytes(std::optional<std::uint64_t> row_count);

HierarchyColumns new_hierarchy_columns(std::shared_ptr<const hierarchy::CompiledHierarchySpec> spec,
                                       std::uint64_t capacity);

// Bytes the hierarchy columns of one category buffer can hold at once for a spec of `field_count` fields:
// a column per field, data_category and metric_path, each of `capacity` keys with their validity, for the
// slab being filled and for a batch cut from each other slab. Saturates instead of wrapping.
std::uint64_t hierarchy_columns_bytes(std::uint64_t field_count, std::uint64_t capacity);

// Rows stored later carry the new broker text; earlier rows keep theirs.
void set_key_prefix(HierarchyBuffer& buffer, std::string_view text);

// The row sink of the Sparkplug decoder: one row for a metric with a storable value; false when the metric
// has no such value or the current slab (or its string or byte area) is full.
bool append_metric_row(HierarchyBuffer& buffer, std::string_view topic,
                       const sparkplug::SparkplugMetric& metric, std::string_view metric_name,
                       std::uint64_t payload_timestamp_ms, std::uint8_t seq, std::int64_t ingress_ns);

// One entry in every hierarchy column for the row just stored.
void append_hierarchy_row(HierarchyColumns& columns, const hierarchy::HierarchyMatch& match);

// Stores a row whose key fields hold lane dictionary keys into the current slab (as batch indices) and keeps
// the time range; false, with nothing changed, when the slab refuses it.
bool store_row(HierarchyBuffer& buffer, SlabRow row);

// Empties every column, keeping room for capacity entries; the dictionary stays.
void reset_hierarchy_columns(HierarchyColumns& columns, std::uint64_t capacity);

// A lane dictionary that restart_full_dictionaries started afresh, with its size when it did.
struct DictionaryRestart {
    std::string_view name;  // "topic", "metric_name" or "hierarchy"
    std::size_t entries;
    std::size_t bytes;
};

// Starts afresh each lane dictionary of the buffer that passed the buffer's dictionary_bounds. The new one
// holds only the texts the rows waiting in the current slab use (none right after a cut), under new keys, and
// the rows are left as they were: batches carry their own dictionaries, so no batch changes. Call it between
// messages; the tick flush does after its cuts. Returns what it restarted.
std::vector<DictionaryRestart> restart_full_dictionaries(HierarchyBuffer& buffer);

// Milliseconds to nanoseconds, wrapping beyond the 64-bit range rather than overflowing.
constexpr std::int64_t millis_to_nanos(std::uint64_t ms) noexcept {
    return static_cast<std::int64_t>(ms * 1'000'000u);
}

namespace detail {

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

// Widens a time range [lo, hi] by t, the latest of a sequence that is sorted while no value is below the one
// before it.
inline void note_time(std::int64_t t, std::int64_t& lo, std::int64_t& hi, std::int64_t& last,
                      bool& sorted) noexcept {
    lo = t < lo ? t : lo;
    hi = t > hi ? t : hi;
    sorted &= t >= last;
    last = t;
}

inline void note_timestamp(HierarchyBuffer& b, std::int64_t t) noexcept {
    note_time(t, b.min_ts, b.max_ts, b.last_ts, b.sorted);
}

}  // namespace detail

// Column, data type code and value of a metric into row; false for a value that stores no row. The one
// mapping of metric values to columns.
[[gnu::always_inline]] inline bool map_fields(const sparkplug::MetricFields& f, SlabRow& row) noexcept {
    using F = sparkplug::MetricFields;
    namespace dt = sparkplug::datatype;
    const std::uint32_t declared = f.has(F::DATATYPE) ? f.datatype : 0;
    // An 8-, 16- or 32-bit value: the int column, as its declared type reads it.
    const auto narrow = [&row, declared ](std::uint32_t x) __attribute__((always_inline)) {
        row.kind = ValueColumn::Int;
        if (declared == dt::int8) {
            row.int_value = static_cast<std::int8_t>(x & 0xFF), row.data_type = dt::int8;
        } else if (declared == dt::int16) {
            row.int_value = static_cast<std::int16_t>(x & 0xFFFF), row.data_type = dt::int16;
        } else if (declared == dt::uint8) {
            row.int_value = x & 0xFF, row.data_type = dt::uint8;
        } else if (declared == dt::uint16) {
            row.int_value = x & 0xFFFF, row.data_type = dt::uint16;
        } else if (declared == dt::uint32) {
            row.int_value = x, row.data_type = dt::uint32;
        } else {
            row.int_value = static_cast<std::int32_t>(x), row.data_type = dt::int32;
        }
    };
    // Tests rather than a jump table, for the branch predictor (see read_fields_in_order).
    const F::Kind kind = f.kind;
    if (kind == F::Double) {
        row.kind = ValueColumn::Double, row.double_value = f.as_double(), row.data_type = dt::float64;
    } else if (kind == F::Int) {
        narrow(static_cast<std::uint32_t>(f.number));
    } else if (kind == F::Boolean) {
        row.kind = ValueColumn::Bool, row.bool_value = f.number != 0, row.data_type = dt::boolean;
    } else if (kind == F::Long) {
        const std::uint64_t l = f.number;
        // Some encoders put 8-, 16- and 32-bit values in long_value: they keep the column and code of
        // their declared type, as if they had come in int_value.
        if (declared == dt::int8 || declared == dt::int16 || declared == dt::int32 || declared == dt::uint8 ||
            declared == dt::uint16 || declared == dt::uint32) {
            narrow(static_cast<std::uint32_t>(l));
        } else if (declared == dt::uint64) {
            row.kind = ValueColumn::Uint, row.uint_value = l, row.data_type = dt::uint64;
        } else {
            row.kind = ValueColumn::Int, row.int_value = static_cast<std::int64_t>(l);
            row.data_type = declared == dt::datetime ? dt::datetime : dt::int64;
        }
    } else if (kind == F::Float) {
        row.kind = ValueColumn::Double, row.double_value = f.as_float(), row.data_type = dt::float32;
    } else if (kind == F::String) {
        row.kind = ValueColumn::String, row.bytes = f.bytes();
        row.data_type = (declared == dt::text || declared == dt::uuid) ? static_cast<std::uint8_t>(declared)
                                                                       : std::uint8_t{dt::string};
    } else if (kind == F::Bytes) {
        row.kind = ValueColumn::Bytes, row.bytes = f.bytes();
        row.data_type = declared == dt::file ? dt::file : dt::bytes;
    } else {
        return false;  // none, data set, template
    }
    return true;
}

// The row sink for the metrics of one message, in payload order: append() of each metric stores what
// append_metric_row would, while the topic, broker, seq and times shared by every metric are worked out once
// and written when the writer goes. While a writer is in use nothing else may store rows in the buffer or
// read its rows, and the tick flush must not cut a batch (all run on the consumer thread).
class MessageRowWriter {
  public:
    MessageRowWriter(HierarchyBuffer& buffer, std::string_view topic, std::uint64_t payload_timestamp_ms,
                     std::uint8_t seq, std::int64_t ingress_ns) noexcept;
    // Makes the rows part of the buffer: the columns every row of the message shares, the time range.
    ~MessageRowWriter();
    MessageRowWriter(const MessageRowWriter&) = delete;
    MessageRowWriter& operator=(const MessageRowWriter&) = delete;
    // The next metric of the message; the same result as append_metric_row.
    bool append(const sparkplug::SparkplugMetric& metric, std::string_view metric_name);
    bool append(const sparkplug::MetricFields& metric, std::string_view metric_name) {
        return append_keyed(metric, [&] { return name_key(metric_name); });
    }
    // The same with the name's key in the buffer's metric_name_dict from name_key_of(), called only for a
    // metric with a storable value, where append() would intern the name.
    template <class NameKeyOf>
    [[gnu::always_inline]] bool append_keyed(const sparkplug::MetricFields& metric, NameKeyOf&& name_key_of) {
        ++position_;
        using F = sparkplug::MetricFields;
        // Every member given, and no long run of zeros: the compiler clears a default-made row, or a run of
        // zero members, with a block store that later reads of the row would have to wait for.
        SlabRow row{millis_to_nanos(metric.has(F::TIMESTAMP) ? metric.timestamp : payload_timestamp_ms_),
                    0,
                    0,
                    0,
                    0,
                    0,
                    metric.has(F::ALIAS) ? static_cast<std::uint32_t>(metric.alias) : NO_ALIAS,
                    0,
                    0,
                    ValueColumn::Int,
                    0,
                    0,
                    0.0,
                    false,
                    {}};
        if (!map_fields(metric, row)) return false;
        HierarchyBuffer& b = buffer_;
        // Keys in the order append_metric_row takes them, so the dictionaries grow alike.
        const std::uint32_t topic = topic_key_ != NO_KEY ? topic_key_ : first_topic_key();
        const std::uint32_t name = name_key_of();

        if (!rows_.accepts(row)) {
            ++refused_;
            return false;
        }
        if (broker_index_ == NO_KEY) {
            broker_keys_ = b.broker_batch.size();
            topic_keys_ = b.topic_batch.size();
            name_keys_ = b.metric_name_batch.size();
            broker_index_ = b.broker_batch.index_of(b.broker_key);
            topic_index_ = b.topic_batch.index_of(topic);
        }
        row.metric_name_key = b.metric_name_batch.index_of(name);
        rows_.store(row);  // the shared columns and the time range when the writer is done
        return true;
    }
    // Key of a metric name in the buffer's metric_name_dict, added when new.
    std::uint32_t name_key(std::string_view name) {
        HierarchyBuffer& b = buffer_;
        const std::size_t at = position_ - 1;
        if (at >= b.name_key_at.size()) return intern_string(b.metric_name_dict, name);
        std::uint32_t& cached = b.name_key_at[at];
        if (cached == NO_KEY || !detail::same_text(b.metric_name_dict.at(cached), name)) {
            cached = intern_string(b.metric_name_dict, name);
        }
        return cached;
    }
    // The seq every row of the message carries, when it is known only after the rows are stored.
    void set_seq(std::uint8_t seq) noexcept { seq_ = seq; }
    // Takes back every row stored so far, with their batch dictionary entries: the buffer is left as if the
    // message had not been seen (texts added to the lane dictionaries stay, unused). Not for a buffer with
    // hierarchy columns.
    void discard() noexcept;

  private:
    std::uint32_t first_topic_key();

    HierarchyBuffer& buffer_;
    SlabAppender rows_;  // into the current slab, which stays so while the writer is in use
    std::string_view topic_;
    std::uint64_t payload_timestamp_ms_;
    std::int64_t publisher_egress_;
    std::int64_t ingress_ns_;
    std::uint8_t seq_;
    std::uint32_t topic_key_ = NO_KEY;     // lane key, looked up at the first metric with a value
    std::uint32_t broker_index_ = NO_KEY;  // batch indices, assigned at the first stored row
    std::uint32_t topic_index_ = NO_KEY;
    std::size_t broker_keys_ = 0;  // sizes of the batch key lists before the first stored row
    std::size_t topic_keys_ = 0;
    std::size_t name_keys_ = 0;
    std::size_t position_ = 0;   // of the next metric
    std::uint64_t refused_ = 0;  // rows the slab refused, added to the buffer's count when the writer goes
};

}  // namespace pelvaro::buffers
