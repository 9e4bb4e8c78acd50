#include "pelvaro/buffers/slab_arrays.hpp"

#include <optional>

namespace pelvaro::buffers {
namespace {

using arrow::ArrayPtr;
using arrow::Buffer;
using arrow::DataType;

// Per-thread map from a lane dictionary key to its index in the batch dictionary. Entries are reset after
// each call, so the cost per call is the rows plus the distinct keys, never the dictionary size.
struct LocalKeyMap {
    std::vector<std::int32_t> index_of;  // -1: not seen in this call
    std::vector<std::uint32_t> seen;     // keys in order of first use
};

thread_local LocalKeyMap local_map;

}  // namespace

arrow::ArrowResult<ArrayPtr> dictionary_array(std::span<const std::uint32_t> keys, Buffer validity,
                                              const ArrayPtr& dictionary_values) {
    const auto n = static_cast<std::int64_t>(keys.size());
    const auto dict_len = static_cast<std::uint64_t>(dictionary_values->length());
    const std::uint8_t* valid = validity.empty() ? nullptr : validity.data();
    if (valid != nullptr && validity.size() < (keys.size() + 7) / 8) {
        return arrow::invalid("dictionary validity shorter than its keys");
    }

    LocalKeyMap& m = local_map;
    if (m.index_of.size() < dict_len) m.index_of.resize(dict_len, -1);
    m.seen.clear();
    m.seen.reserve(256);

    std::vector<std::int32_t> indices(keys.size());
    bool bad_key = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (valid != nullptr && ((valid[i >> 3] >> (i & 7)) & 1) == 0) {
            indices[i] = 0;
            continue;
        }
        const std::uint32_t k = keys[i];
        if (k >= dict_len) {
            bad_key = true;
            break;
        }
        std::int32_t& local = m.index_of[k];
        if (local < 0) {
            local = static_cast<std::int32_t>(m.seen.size());
            m.seen.push_back(k);
        }
        indices[i] = local;
    }

    arrow::StringArrayBuilder builder;
    std::size_t bytes = 0;
    for (std::uint32_t k : m.seen) bytes += dictionary_values->string_value(k).size();
    builder.reserve(m.seen.size(), bytes);
    arrow::ArrowResult<void> appended{};
    for (std::uint32_t k : m.seen) {
        if (appended) appended = builder.append(dictionary_values->string_value(k));
        m.index_of[k] = -1;
    }
    if (bad_key) return arrow::invalid("dictionary key beyond the dictionary values");
    if (!appended) return err(std::move(appended).error());

    const std::int64_t nulls = valid == nullptr ? 0 : arrow::count_nulls(validity.bytes(), n);
    return arrow::make_dictionary(n, Buffer::from_vector(std::move(indices)), builder.finish(),
                                  nulls == 0 ? Buffer{} : std::move(validity), nulls);
}

arrow::ArrowResult<std::vector<ArrayPtr>> slab_arrays(const std::shared_ptr<ColumnSlab>& slab,
                                                      std::uint64_t snapshot_id, const ArrayPtr& broker_values,
                                                      const ArrayPtr& topic_values,
                                                      const ArrayPtr& metric_name_values) {
    ColumnSlab& s = *slab;
    const std::uint64_t n = s.row_count();
    auto* snapshot = s.area_as<std::uint64_t>(SlabArea::SnapshotId);
    for (std::uint64_t i = 0; i < n; ++i) snapshot[i] = snapshot_id;

    const auto pin = std::make_shared<const SlabPin>(slab);
    const auto view = [&](SlabArea a, std::uint64_t bytes) {
        return Buffer::view(s.area(a), static_cast<std::size_t>(bytes), pin);
    };
    const auto len = static_cast<std::int64_t>(n);
    const std::uint64_t bitmap = (n + 7) / 8;

    std::vector<ArrayPtr> out;
    out.reserve(BASE_COLUMN_COUNT);
    std::optional<arrow::ArrowError> failure;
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
        push(arrow::make_primitive(std::move(t), len, view(values, width == 0 ? bitmap : n * width),
                                   view(validity, bitmap), static_cast<std::int64_t>(s.null_count(c))));
    };
    const auto keys = [&](SlabArea a, const ArrayPtr& values) {
        return dictionary_array(std::span<const std::uint32_t>(s.area_as<std::uint32_t>(a), n), Buffer{}, values);
    };

    fixed(DataType::uint64(), SlabArea::SnapshotId, 8);
    fixed(DataType::timestamp_ns(), SlabArea::Timestamp, 8);
    fixed(DataType::uint8(), SlabArea::Seq, 1);
    // The dictionary columns are the only ones that can fail on consistent input; report the Arrow error.
    for (auto [area, values] : {std::pair{SlabArea::BrokerKey, &broker_values},
                                std::pair{SlabArea::TopicKey, &topic_values},
                                std::pair{SlabArea::MetricNameKey, &metric_name_values}}) {
        auto d = keys(area, *values);
        if (!d) return err(std::move(d).error());
        push(std::move(d));
    }
    fixed(DataType::uint8(), SlabArea::DataType, 1);
    nullable(DataType::int64(), SlabArea::IntValues, SlabArea::IntValidity, 8, ValueColumn::Int);
    nullable(DataType::uint64(), SlabArea::UintValues, SlabArea::UintValidity, 8, ValueColumn::Uint);
    nullable(DataType::float64(), SlabArea::DoubleValues, SlabArea::DoubleValidity, 8, ValueColumn::Double);
    nullable(DataType::boolean(), SlabArea::BoolValues, SlabArea::BoolValidity, 0, ValueColumn::Bool);
    push(arrow::make_binary(DataType::utf8(), len, view(SlabArea::StringOffsets, (n + 1) * 4),
                            view(SlabArea::StringData, s.string_used()), view(SlabArea::StringValidity, bitmap),
                            static_cast<std::int64_t>(s.null_count(ValueColumn::String))));
    push(arrow::make_binary(DataType::binary(), len, view(SlabArea::BytesOffsets, (n + 1) * 4),
                            view(SlabArea::BytesData, s.bytes_used()), view(SlabArea::BytesValidity, bitmap),
                            static_cast<std::int64_t>(s.null_count(ValueColumn::Bytes))));
    fixed(DataType::timestamp_ns(), SlabArea::PublisherEgress, 8);
    fixed(DataType::timestamp_ns(), SlabArea::ServiceIngress, 8);
    fixed(DataType::timestamp_ns(), SlabArea::ServiceEgress, 8);
    fixed(DataType::uint32(), SlabArea::Alias, 4);
    if (failure) return err(std::move(*failure));
    return out;
}

}  // namespace pelvaro::buffers

