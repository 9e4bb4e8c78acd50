/*
 * Turns a filled column slab into the Arrow arrays of one batch, and recodes lane dictionary keys
 * into compact per-batch dictionaries. keys_array is the recoding path. build_batch_dictionary
 * numbers the distinct non-null keys in order of first use, rewrite_keys overwrites each key with
 * that number in the same memory, and index_array wraps that memory as a dictionary array. The
 * thread-local LocalKeyMap carries the numbering between those steps and is emptied again before a
 * call returns. slab_arrays stamps the snapshot id into every row and wraps each slab area as a
 * zero-copy buffer sharing one pin on the slab.
 */
#include "pelvaro/buffers/slab_arrays.hpp"

#include <cstring>
#include <optional>

namespace pelvaro::buffers {
namespace {

using arrow::ArrayPtr;
using arrow::Buffer;
using arrow::DataType;

// Map from a lane dictionary key to its index in the batch dictionary. Entries are reset after each use, so
// the cost per batch is the rows plus the distinct keys, never the dictionary size.
struct LocalKeyMap {
    // Indexed by lane key and only ever grown to the largest dictionary seen, so any key below
    // that size indexes it directly.
    std::vector<std::int32_t> index_of;  // -1: not seen
    std::vector<std::uint32_t> seen;     // keys in order of first use

    void forget() {
        for (std::uint32_t k : seen) index_of[k] = -1;
        seen.clear();
    }
};

// One map per thread, reused across calls so index_of is not reallocated for each batch; calls on
// different threads never share it.
thread_local LocalKeyMap local_map;

// Reads bit i of a least-significant-bit-first validity bitmap, where 0 means null; e.g. i = 10
// reads bit 2 of byte 1. A null bitmap pointer means every row is valid.
bool is_null(const std::uint8_t* valid, std::size_t i) {
    return valid != nullptr && ((valid[i >> 3] >> (i & 7)) & 1) == 0;
}

// Texts of a Utf8 array by index, like StringDictionary by key.
struct ArrayTexts {
    const arrow::Array& array;
    std::size_t size() const { return static_cast<std::size_t>(array.length()); }
    std::string_view at(std::uint32_t i) const { return array.string_value(i); }
};

// Assigns batch indices to the keys in order of first use and builds the batch dictionary. On failure m is
// left empty.
template <class Texts>
arrow::ArrowResult<ArrayPtr> build_batch_dictionary(std::span<const std::uint32_t> keys,
                                                    const std::uint8_t* valid, const Texts& texts,
                                                    LocalKeyMap& m) {
    const auto dict_len = static_cast<std::uint64_t>(texts.size());
    // New entries start at -1, and older ones are already -1 because each call ends with forget().
    if (m.index_of.size() < dict_len) m.index_of.resize(dict_len, -1);
    m.seen.clear();
    m.seen.reserve(256);

    std::uint32_t last = UINT32_MAX;  // rows often repeat the previous key
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint32_t k = keys[i];
        // Null rows are skipped before the bounds check, so whatever key a null row holds is never
        // looked up.
        if (k == last || is_null(valid, i)) continue;
        // A key past the dictionary fails the whole batch; forget() undoes the numbering done so
        // far so the thread's map starts clean next time.
        if (k >= dict_len) {
            m.forget();
            return arrow::invalid("dictionary key beyond the dictionary values");
        }
        last = k;
        // Example: keys [7, 7, 3, 7] with no nulls number 7 as 0 and 3 as 1, so seen becomes [7,
        // 3].
        std::int32_t& local = m.index_of[k];
        if (local < 0) {
            local = static_cast<std::int32_t>(m.seen.size());
            m.seen.push_back(k);
        }
    }

    arrow::StringArrayBuilder builder;
    std::size_t bytes = 0;
    // Summing the text lengths first lets the builder reserve the row count and the byte total in
    // one call.
    for (std::uint32_t k : m.seen) bytes += texts.at(k).size();
    builder.reserve(m.seen.size(), bytes);
    for (std::uint32_t k : m.seen) {
        // The numbering is discarded on this path too, since rewrite_keys will not run to clear
        // it.
        if (auto appended = builder.append(texts.at(k)); !appended) {
            m.forget();
            return err(std::move(appended).error());
        }
    }
    // On success m still holds the numbering; the caller must run rewrite_keys, which reads it and
    // then clears it.
    return builder.finish();
}

// Rewrites keys in place as their Int32 batch indices (the same width), so the key memory becomes the index
// buffer without an allocation; null rows get index 0. Empties m.
void rewrite_keys(std::span<std::uint32_t> keys, const std::uint8_t* valid, LocalKeyMap& m) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Continuing [7, 7, 3, 7]: the keys become [0, 0, 1, 0]. Null rows get 0 because their
        // index is never read and their lane key was never checked.
        const std::int32_t index = is_null(valid, i) ? 0 : m.index_of[keys[i]];
        // memcpy stores the Int32 bit pattern into the uint32 slot without an aliasing cast.
        std::memcpy(&keys[i], &index, sizeof index);
    }
    m.forget();
}

arrow::ArrowResult<ArrayPtr> index_array(std::span<std::uint32_t> keys, std::shared_ptr<const void> owner,
                                         Buffer validity, ArrayPtr dictionary) {
    const auto n = static_cast<std::int64_t>(keys.size());
    // An empty validity buffer means no nulls; otherwise the nulls among the first n bits are
    // counted.
    const std::int64_t nulls = validity.empty() ? 0 : arrow::count_nulls(validity.bytes(), n);
    // The index buffer views the rewritten keys, 4 bytes per row, and owner keeps them alive. When
    // no row is null, an empty buffer replaces the validity bitmap.
    return arrow::make_dictionary(n, Buffer::view(keys.data(), keys.size() * 4, std::move(owner)),
                                  std::move(dictionary), nulls == 0 ? Buffer{} : std::move(validity), nulls);
}

template <class Texts>
arrow::ArrowResult<ArrayPtr> keys_array(std::vector<std::uint32_t> keys, Buffer validity,
                                        const Texts& texts) {
    // A non-empty bitmap needs one bit per key rounded up to whole bytes, e.g. 9 keys need 2
    // bytes; anything shorter would be read past its end.
    if (!validity.empty() && validity.size() < (keys.size() + 7) / 8) {
        return arrow::invalid("dictionary validity shorter than its keys");
    }
    const std::uint8_t* valid = validity.empty() ? nullptr : validity.data();
    LocalKeyMap& m = local_map;
    // The dictionary must be built while keys still hold lane keys, because rewrite_keys
    // overwrites them.
    auto dictionary = build_batch_dictionary(keys, valid, texts, m);
    if (!dictionary) return err(std::move(dictionary).error());
    // Moving the vector into shared ownership keeps its element storage, so the span and the
    // returned buffer refer to the memory the keys were read from.
    auto owner = std::make_shared<std::vector<std::uint32_t>>(std::move(keys));
    const std::span<std::uint32_t> span(*owner);
    rewrite_keys(span, valid, m);
    return index_array(span, std::move(owner), std::move(validity), std::move(dictionary).value());
}

}  // namespace

// Recodes keys against the texts of an existing Utf8 values array.
arrow::ArrowResult<ArrayPtr> dictionary_keys_array(std::vector<std::uint32_t> keys, Buffer validity,
                                                   const ArrayPtr& dictionary_values) {
    return keys_array(std::move(keys), std::move(validity), ArrayTexts{*dictionary_values});
}

// Recodes keys against a lane dictionary's texts directly.
arrow::ArrowResult<ArrayPtr> dictionary_keys_array(std::vector<std::uint32_t> keys, Buffer validity,
                                                   const StringDictionary& lane) {
    return keys_array(std::move(keys), std::move(validity), lane);
}

// Builds a dictionary from the texts of the given keys in the given order, duplicates kept. The
// first key beyond the lane fails the call before anything is appended.
arrow::ArrowResult<ArrayPtr> batch_dictionary(const StringDictionary& lane,
                                              std::span<const std::uint32_t> keys) {
    arrow::StringArrayBuilder builder;
    std::size_t bytes = 0;
    for (std::uint32_t k : keys) {
        if (k >= lane.size()) return arrow::invalid("dictionary key beyond the dictionary values");
        bytes += lane.at(k).size();
    }
    builder.reserve(keys.size(), bytes);
    for (std::uint32_t k : keys) {
        if (auto appended = builder.append(lane.at(k)); !appended) return err(std::move(appended).error());
    }
    return builder.finish();
}

// Writes snapshot_id into every row of the slab's snapshot area, then returns one array per base
// column, each a view over a slab area. The key areas must already hold batch indices into the
// three dictionaries passed in.
arrow::ArrowResult<std::vector<ArrayPtr>> slab_arrays(const std::shared_ptr<ColumnSlab>& slab,
                                                      std::uint64_t snapshot_id,
                                                      const ArrayPtr& broker_dictionary,
                                                      const ArrayPtr& topic_dictionary,
                                                      const ArrayPtr& metric_name_dictionary) {
    ColumnSlab& s = *slab;
    const std::uint64_t n = s.row_count();

    auto* snapshot = s.area_as<std::uint64_t>(SlabArea::SnapshotId);
    for (std::uint64_t i = 0; i < n; ++i) snapshot[i] = snapshot_id;

    // Every buffer below shares ownership of this one pin, built from the slab pointer, so the
    // arrays keep it alive together.
    const auto pin = std::make_shared<const SlabPin>(slab);
    const auto view = [&](SlabArea a, std::uint64_t bytes) {
        return Buffer::view(s.area(a), static_cast<std::size_t>(bytes), pin);
    };
    const auto len = static_cast<std::int64_t>(n);
    // Validity bitmaps and boolean values take one bit per row: 10 rows need 2 bytes.
    const std::uint64_t bitmap = (n + 7) / 8;

    std::vector<ArrayPtr> out;
    out.reserve(BASE_COLUMN_COUNT);
    std::optional<arrow::ArrowError> failure;
    // Only the first error is kept; later results are ignored so out never grows past a failed
    // column.
    const auto push = [&](arrow::ArrowResult<ArrayPtr> r) {
        if (failure) return;
        if (!r) {
            failure = std::move(r).error();
            return;
        }
        out.push_back(std::move(r).value());
    };
    const auto fixed = [&](DataType t, SlabArea a, std::uint64_t width) {
        push(arrow::make_primitive(std::move(t), len, view(a, n * width)));
    };
    const auto nullable = [&](DataType t, SlabArea values, SlabArea validity, std::uint64_t width,
                              ValueColumn c) {
        // Width 0 marks bit-packed booleans, whose values area is a bitmap rather than n * width
        // bytes.
        push(arrow::make_primitive(std::move(t), len, view(values, width == 0 ? bitmap : n * width),
                                   view(validity, bitmap), static_cast<std::int64_t>(s.null_count(c))));
    };

    // The push order fixes the column order and must match the base schema's field order.
    fixed(DataType::uint64(), SlabArea::SnapshotId, 8);
    fixed(DataType::timestamp_ns(), SlabArea::Timestamp, 8);
    fixed(DataType::uint8(), SlabArea::Seq, 1);
    // The key areas already hold the batch indices.
    const auto indices = [&](SlabArea a, const ArrayPtr& dictionary) {
        // No validity and no null count are passed, so the key columns carry no nulls.
        push(arrow::make_dictionary(len, view(a, n * 4), dictionary));
    };
    indices(SlabArea::BrokerKey, broker_dictionary);
    indices(SlabArea::TopicKey, topic_dictionary);
    indices(SlabArea::MetricNameKey, metric_name_dictionary);
    fixed(DataType::uint8(), SlabArea::DataType, 1);
    nullable(DataType::int64(), SlabArea::IntValues, SlabArea::IntValidity, 8, ValueColumn::Int);
    nullable(DataType::uint64(), SlabArea::UintValues, SlabArea::UintValidity, 8, ValueColumn::Uint);
    nullable(DataType::float64(), SlabArea::DoubleValues, SlabArea::DoubleValidity, 8, ValueColumn::Double);
    nullable(DataType::boolean(), SlabArea::BoolValues, SlabArea::BoolValidity, 0, ValueColumn::Bool);
    // Offsets are 4-byte values, one more than the rows; the data view covers only the bytes used
    // so far.
    push(arrow::make_binary(DataType::utf8(), len, view(SlabArea::StringOffsets, (n + 1) * 4),
                            view(SlabArea::StringData, s.string_used()),
                            view(SlabArea::StringValidity, bitmap),
                            static_cast<std::int64_t>(s.null_count(ValueColumn::String))));
    push(arrow::make_binary(DataType::binary(), len, view(SlabArea::BytesOffsets, (n + 1) * 4),
                            view(SlabArea::BytesData, s.bytes_used()), view(SlabArea::BytesValidity, bitmap),
                            static_cast<std::int64_t>(s.null_count(ValueColumn::Bytes))));
    fixed(DataType::timestamp_ns(), SlabArea::PublisherEgress, 8);
    fixed(DataType::timestamp_ns(), SlabArea::ServiceIngress, 8);
    fixed(DataType::timestamp_ns(), SlabArea::ServiceEgress, 8);
    fixed(DataType::uint32(), SlabArea::Alias, 4);
    // After a failure the arrays built so far are dropped and only the first error is returned.
    if (failure) return err(std::move(*failure));
    return out;
}

}  // namespace pelvaro::buffers
