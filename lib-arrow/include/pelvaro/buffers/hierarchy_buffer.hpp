// Category row buffers: the rows of one data category of one lane, in the current column slab, with their
// string dictionaries and, for lanes with a hierarchy spec, the hierarchy key columns.
#pragma once

#include <cstdint>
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
    std::uint32_t index_of(std::uint32_t key) {
        if (key >= stamp_.size()) grow(key);
        if (stamp_[key] != epoch_) {
            stamp_[key] = epoch_;
            index_[key] = static_cast<std::uint32_t>(seen_.size());
            seen_.push_back(key);
        }
        return index_[key];
    }
    // Lane keys by batch index.
    std::span<const std::uint32_t> keys() const noexcept { return seen_; }
    // Starts the next batch.
    void restart();

  private:
    void grow(std::uint32_t key);

    std::vector<std::uint32_t> index_;
    std::vector<std::uint32_t> stamp_;  // epoch_ when index_ holds this batch's index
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

    ColumnSlab& current() { return *slabs[current_slab]; }
    const ColumnSlab& current() const { return *slabs[current_slab]; }
    // Rows waiting in the current slab.
    std::uint64_t row_count() const { return current().row_count(); }
};

// Rows per slab: row_count clamped to 64 ... 65,536, or 10,000 when none is given. Each of the 16 slabs has
// string and byte data areas of 64 bytes per row. Fails when a slab cannot be mapped.
Result<HierarchyBuffer, ColumnBufferError> new_category_buffer(std::optional<std::uint64_t> row_count,
                                                               std::string_view key_prefix);

HierarchyColumns new_hierarchy_columns(std::shared_ptr<const hierarchy::CompiledHierarchySpec> spec,
                                       std::uint64_t capacity);

// Rows stored later carry the new broker text; earlier rows keep theirs.
void set_key_prefix(HierarchyBuffer& buffer, std::string_view text);

// The row sink of the Sparkplug decoder: one row for a metric with a storable value; false when the metric
// has no such value or the current slab (or its string or byte area) is full.
bool append_metric_row(HierarchyBuffer& buffer, std::string_view topic,
                       const sparkplug::SparkplugMetric& metric, std::string_view metric_name,
                       std::uint64_t payload_timestamp_ms, std::uint8_t seq, std::int64_t ingress_ns);

// The row sink for the metrics of one message, in payload order: append() of each metric stores what
// append_metric_row would, while the topic, broker, seq and times shared by every metric are worked out once.
// The tick flush must not cut a batch while a writer is in use (both run on the consumer thread).
class MessageRowWriter {
  public:
    MessageRowWriter(HierarchyBuffer& buffer, std::string_view topic, std::uint64_t payload_timestamp_ms,
                     std::uint8_t seq, std::int64_t ingress_ns) noexcept;
    // The next metric of the message; the same result as append_metric_row.
    bool append(const sparkplug::SparkplugMetric& metric, std::string_view metric_name);

  private:
    std::uint32_t first_topic_key();
    std::uint32_t name_key(std::string_view name);

    HierarchyBuffer& buffer_;
    std::string_view topic_;
    std::uint64_t payload_timestamp_ms_;
    std::int64_t publisher_egress_;
    std::int64_t ingress_ns_;
    std::uint8_t seq_;
    std::uint32_t topic_key_ = NO_KEY;     // lane key, looked up at the first metric with a value
    std::uint32_t broker_index_ = NO_KEY;  // batch indices, assigned at the first stored row
    std::uint32_t topic_index_ = NO_KEY;
    std::size_t position_ = 0;  // of the next metric
};

// One entry in every hierarchy column for the row just stored.
void append_hierarchy_row(HierarchyColumns& columns, const hierarchy::HierarchyMatch& match);

// Stores a row whose key fields hold lane dictionary keys into the current slab (as batch indices) and keeps
// the time range; false, with nothing changed, when the slab refuses it.
bool store_row(HierarchyBuffer& buffer, SlabRow row);

// Empties every column, keeping room for capacity entries; the dictionary stays.
void reset_hierarchy_columns(HierarchyColumns& columns, std::uint64_t capacity);

// Milliseconds to nanoseconds, wrapping beyond the 64-bit range rather than overflowing.
constexpr std::int64_t millis_to_nanos(std::uint64_t ms) noexcept {
    return static_cast<std::int64_t>(ms * 1'000'000u);
}

// Column and data type code a metric value maps to; nothing for a value that stores no row.
struct MappedValue {
    ValueColumn column;
    std::uint8_t data_type;
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;
    double double_value = 0.0;
    bool bool_value = false;
    std::span<const std::uint8_t> bytes{};
};
std::optional<MappedValue> map_metric_value(const sparkplug::SparkplugMetric& metric) noexcept;

}  // namespace pelvaro::buffers
