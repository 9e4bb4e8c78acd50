/*
 * Holds a lane's buffer state. Lane dictionaries give each broker, topic and metric-name text a
 * stable lane key, and BatchKeys turns lane keys into compact per-batch indices, which are what
 * the slab stores. Rows arrive one at a time through append_metric_row and store_row.
 * MessageRowWriter instead stages a message's rows and commits them together when it is destroyed,
 * unless discard was called. Optional HierarchyColumns keep their own dictionary keys per row,
 * beside the slab. restart_full_dictionaries replaces a lane dictionary that passed its bounds
 * with one holding only the texts the pending batch uses, renumbered so the slab's batch indices
 * stay valid.
 */
#include "pelvaro/buffers/hierarchy_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pelvaro::buffers {

BatchKeys::BatchKeys() {
    seen_.reserve(1024);
}

// Grows to at least key + 1 slots and at least doubles. Example: with 8 slots, key 20 gives 21
// slots and key 5 gives 16.
void BatchKeys::grow(std::uint32_t key) {
    slots_.resize(std::max<std::size_t>(std::size_t{key} + 1, slots_.size() * 2));
}

void BatchKeys::restart() {
    seen_.clear();
    // Moving to a new epoch makes every slot's stamp stale at once, so no slot has to be cleared.
    // Stamp 0 is kept for "unused", so after a wrap the epoch restarts at 1.
    if (++epoch_ == 0) {  // after 2^32 batches: forget every stamp once
        for (Slot& s : slots_) s.stamp = 0;
        epoch_ = 1;
    }
}

// Forgets the keys recorded after the first n. Their slots get stamp 0, which never matches the
// current epoch because restart skips 0.
void BatchKeys::truncate(std::size_t n) noexcept {
    for (std::size_t i = n; i < seen_.size(); ++i) slots_[seen_[i]].stamp = 0;  // never a current epoch
    if (n < seen_.size()) seen_.resize(n);
}

// restarted gave the text of the batch's i-th key the new lane key i. Calling index_of for 0…n−1
// in order therefore maps each lane key i back to batch index i, so the indices already stored in
// the slab still name the same texts.
void BatchKeys::renumber() {
    const auto n = static_cast<std::uint32_t>(seen_.size());
    std::vector<Slot>().swap(slots_);  // sized for the old keys: let it go
    seen_.clear();
    epoch_ = 1;
    for (std::uint32_t k = 0; k < n; ++k) index_of(k);
}

void KeyColumn::reserve(std::uint64_t capacity) {
    keys.reserve(capacity);
    validity.reserve((capacity + 7) / 8);
}

void KeyColumn::append(std::uint32_t key) {
    const std::size_t i = keys.size();
    // Every eighth row starts a new bitmap byte.
    if ((i & 7) == 0) validity.push_back(0);
    validity[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    keys.push_back(key);
}

void KeyColumn::append_null() {
    // The validity bit stays 0, and key 0 is only a placeholder.
    if ((keys.size() & 7) == 0) validity.push_back(0);
    keys.push_back(0);
    ++null_count;
}

namespace {

// An absent row count takes the default, and the result is clamped to [MIN_BUFFER_ROWS,
// SLAB_ROWS].
std::uint64_t slab_rows(std::optional<std::uint64_t> row_count) {
    return std::clamp(row_count.value_or(DEFAULT_BUFFER_ROWS), MIN_BUFFER_ROWS, SLAB_ROWS);
}
constexpr std::uint64_t kDataBytesPerRow = 64;  // string and byte data areas

}  // namespace

// Uses the same layout as new_category_buffer, so the estimate matches the layout lengths.
// Huge-page rounding of the mapping is not included.
std::uint64_t category_buffer_bytes(std::optional<std::uint64_t> row_count) {
    const std::uint64_t rows = slab_rows(row_count);
    return SLABS_PER_BUFFER *
           compute_slab_layout(rows, kDataBytesPerRow * rows, kDataBytesPerRow * rows).total_len;
}

Result<HierarchyBuffer, ColumnBufferError> new_category_buffer(std::optional<std::uint64_t> row_count,
                                                               std::string_view key_prefix) {
    const std::uint64_t rows = slab_rows(row_count);
    HierarchyBuffer b;
    b.slabs.reserve(SLABS_PER_BUFFER);
    for (std::size_t i = 0; i < SLABS_PER_BUFFER; ++i) {
        auto slab = new_column_slab(rows, kDataBytesPerRow * rows, kDataBytesPerRow * rows);
        // Returning here destroys b, which unmaps the slabs already made.
        if (!slab) return err(std::move(slab).error());
        b.slabs.push_back(std::move(slab).value());
    }
    set_key_prefix(b, key_prefix);
    b.name_key_at.assign(NAME_CACHE_POSITIONS, NO_KEY);
    return b;
}

// spec must be non-null; its field_count sets the number of level columns.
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

// Each column reserves 4 bytes and one validity bit per row. There are field_count + 2 columns,
// counting data_category and metric_path. An overflowing product saturates to the maximum instead
// of wrapping.
std::uint64_t hierarchy_columns_bytes(std::uint64_t field_count, std::uint64_t capacity) {
    // What KeyColumn::reserve takes; a cut hands the reserved vectors to its batch as they are.
    const std::uint64_t column = capacity * sizeof(std::uint32_t) + (capacity + 7) / 8;
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(field_count + 2, column * SLABS_PER_BUFFER, &out)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return out;
}

// Every row stored afterwards takes this broker key.
void set_key_prefix(HierarchyBuffer& buffer, std::string_view text) {
    buffer.broker_key = intern_string(buffer.broker_dict, text);
    buffer.key_prefix = std::string(text);
}

bool append_metric_row(HierarchyBuffer& buffer, std::string_view topic,
                       const sparkplug::SparkplugMetric& metric, std::string_view metric_name,
                       std::uint64_t payload_timestamp_ms, std::uint8_t seq, std::int64_t ingress_ns) {
    SlabRow row;
    // A metric whose fields cannot be mapped is dropped before any text is interned.
    if (!map_fields(sparkplug::fields_of(metric), row)) return false;
    row.timestamp = millis_to_nanos(metric.timestamp.value_or(payload_timestamp_ms));
    // A payload timestamp of 0 falls back to the ingress time.
    row.publisher_egress = payload_timestamp_ms != 0 ? millis_to_nanos(payload_timestamp_ms) : ingress_ns;
    row.pelvaro_ingress = ingress_ns;
    row.seq = seq;
    row.broker_key = buffer.broker_key;
    // Consecutive rows usually share a topic, so the text is compared with the last topic key's
    // text before hashing.
    if (buffer.last_topic_key == NO_KEY || buffer.topic_dict.at(buffer.last_topic_key) != topic) {
        buffer.last_topic_key = intern_string(buffer.topic_dict, topic);
    }
    row.topic_key = buffer.last_topic_key;
    // Interned before store_row. A refused row therefore still leaves its name in the lane
    // dictionary, but never in the batch.
    row.metric_name_key = intern_string(buffer.metric_name_dict, metric_name);
    row.alias = metric.alias ? static_cast<std::uint32_t>(*metric.alias) : NO_ALIAS;
    return store_row(buffer, row);
}

bool store_row(HierarchyBuffer& b, SlabRow row) {
    ColumnSlab& slab = b.current();
    // Checked first so that a refused row assigns no batch index and adds no text to the batch dictionaries.
    if (!slab_accepts(slab, row)) {
        ++b.refused_rows;
        return false;
    }
    // From here on the row holds batch indices, not lane keys.
    row.broker_key = b.broker_batch.index_of(row.broker_key);
    row.topic_key = b.topic_batch.index_of(row.topic_key);
    row.metric_name_key = b.metric_name_batch.index_of(row.metric_name_key);
    slab.store_accepted_row(row);
    detail::note_timestamp(b, row.timestamp);
    return true;
}

// rows_ is bound to the slab that is current now. A cut must not rotate the slab while this writer
// is alive.
MessageRowWriter::MessageRowWriter(HierarchyBuffer& buffer, std::string_view topic,
                                   std::uint64_t payload_timestamp_ms, std::uint8_t seq,
                                   std::int64_t ingress_ns) noexcept
    : buffer_(buffer),
      rows_(buffer.current()),
      topic_(topic),
      payload_timestamp_ms_(payload_timestamp_ms),
      publisher_egress_(payload_timestamp_ms != 0 ? millis_to_nanos(payload_timestamp_ms) : ingress_ns),
      ingress_ns_(ingress_ns),
      seq_(seq) {}

MessageRowWriter::~MessageRowWriter() {
    buffer_.refused_rows += refused_;
    // Refusals are counted even when no row was stored.
    if (rows_.end() == rows_.first()) return;  // no row stored
    SlabRow shared;
    shared.seq = seq_;
    shared.broker_key = broker_index_;
    shared.topic_key = topic_index_;
    shared.publisher_egress = publisher_egress_;
    shared.pelvaro_ingress = ingress_ns_;
    // The time range from the stored timestamps, in one go rather than a row at a time.
    HierarchyBuffer& b = buffer_;
    const std::int64_t* ts = b.current().area_as<std::int64_t>(SlabArea::Timestamp);
    // The time range is updated in locals and written back once, after the loop.
    std::int64_t lo = b.min_ts, hi = b.max_ts, last = b.last_ts;
    bool sorted = b.sorted;
    for (std::uint64_t r = rows_.first(); r < rows_.end(); ++r)
        detail::note_time(ts[r], lo, hi, last, sorted);
    b.min_ts = lo, b.max_ts = hi, b.last_ts = last, b.sorted = sorted;
    // Runs last, so the rows become visible together with their shared fields.
    rows_.commit(shared);
}

void MessageRowWriter::discard() noexcept {
    // Truncating the batch key sets to the counts this writer recorded drops the indices its rows
    // added.
    refused_ = 0;  // the message is decoded again, and its refusals counted then
    if (rows_.end() == rows_.first()) return;
    rows_.discard();
    HierarchyBuffer& b = buffer_;
    b.broker_batch.truncate(broker_keys_);
    b.topic_batch.truncate(topic_keys_);
    b.metric_name_batch.truncate(name_keys_);
    broker_index_ = topic_index_ = NO_KEY;
}

std::uint32_t MessageRowWriter::first_topic_key() {
    HierarchyBuffer& b = buffer_;
    // Same last-topic cache as append_metric_row, shared through the buffer.
    if (b.last_topic_key == NO_KEY || !detail::same_text(b.topic_dict.at(b.last_topic_key), topic_)) {
        b.last_topic_key = intern_string(b.topic_dict, topic_);
    }
    topic_key_ = b.last_topic_key;
    return topic_key_;
}

bool MessageRowWriter::append(const sparkplug::SparkplugMetric& metric, std::string_view metric_name) {
    return append(sparkplug::fields_of(metric), metric_name);
}

// Adds exactly one entry to every column, so all hierarchy columns keep the same length. Levels
// come from marker_index when matched, otherwise from all segments, capped at field_count.
// Example: 5 fields, matched at marker 3 with 6 segments, give keys in fields 0–2 and nulls in
// 3–4.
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
    // An unmatched row, or an empty joined path, gets a null path.
    if (match.matched && !columns.path_scratch.empty()) {
        columns.metric_path.append(intern_string(columns.dictionary, columns.path_scratch));
    } else {
        columns.metric_path.append_null();
    }
}

void reset_hierarchy_columns(HierarchyColumns& columns, std::uint64_t capacity) {
    // Fresh columns are needed because hierarchy_arrays moved the old vectors into the batch.
    const auto reset = [capacity](KeyColumn& c) {
        c = KeyColumn{};
        c.reserve(capacity);
    };
    for (auto& f : columns.fields) reset(f);
    reset(columns.data_category);
    reset(columns.metric_path);
}

namespace {

// A dictionary of only the texts of keys, which are distinct: the text of keys[i] gets key i.
StringDictionary restarted(const StringDictionary& old, std::span<const std::uint32_t> keys) {
    // The keys are in batch-index order, so text i of the batch gets new key i.
    StringDictionary fresh;
    for (std::uint32_t k : keys) fresh.intern(old.at(k));
    return fresh;
}

// The hierarchy columns hold lane keys themselves: the entries of the rows still waiting are rewritten.
void restart_hierarchy_dictionary(HierarchyColumns& columns) {
    StringDictionary fresh;
    const auto rekey = [&](KeyColumn& c) {
        // Only valid entries are rekeyed; null entries hold placeholder key 0, which need not
        // exist in the old dictionary. New keys follow first use across the columns, in column
        // order.
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            if ((c.validity[i >> 3] >> (i & 7)) & 1)
                c.keys[i] = fresh.intern(columns.dictionary.at(c.keys[i]));
        }
    };
    for (auto& f : columns.fields) rekey(f);
    rekey(columns.data_category);
    rekey(columns.metric_path);
    columns.dictionary = std::move(fresh);
}

}  // namespace

// Checks the topic, metric-name and hierarchy dictionaries; the broker dictionary is not checked.
// Each restart is reported with its size before the restart.
std::vector<DictionaryRestart> restart_full_dictionaries(HierarchyBuffer& b) {
    std::vector<DictionaryRestart> done;
    const auto note = [&](std::string_view name, const StringDictionary& d) {
        done.push_back({name, d.size(), d.text_bytes()});
    };
    if (b.topic_dict.exceeds(b.dictionary_bounds)) {
        note("topic", b.topic_dict);
        b.topic_dict = restarted(b.topic_dict, b.topic_batch.keys());
        b.topic_batch.renumber();
        // The cached key belongs to the old dictionary, so the next topic is interned again.
        b.last_topic_key = NO_KEY;
    }
    if (b.metric_name_dict.exceeds(b.dictionary_bounds)) {
        note("metric_name", b.metric_name_dict);
        b.metric_name_dict = restarted(b.metric_name_dict, b.metric_name_batch.keys());
        b.metric_name_batch.renumber();
        // Name keys cached by position belong to the old dictionary and are cleared.
        std::fill(b.name_key_at.begin(), b.name_key_at.end(), NO_KEY);
        ++b.node_map_memo.map_epoch;  // its alias slots hold name keys
    }
    if (b.hierarchy && b.hierarchy->dictionary.exceeds(b.dictionary_bounds)) {
        note("hierarchy", b.hierarchy->dictionary);
        restart_hierarchy_dictionary(*b.hierarchy);
    }
    return done;
}

}  // namespace pelvaro::buffers
