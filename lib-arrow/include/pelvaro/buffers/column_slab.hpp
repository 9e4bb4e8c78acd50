// A column slab: one locked mapping holding a fixed number of rows in columnar form, laid out so every
// column can back an Arrow buffer without a copy.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "pelvaro/buffers/errors.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::buffers {

// Rows per slab of a production category buffer.
inline constexpr std::uint64_t SLAB_ROWS = 65'536;

// The 25 areas of a slab, in mapping order.
enum class SlabArea : std::size_t {
    Timestamp,
    Seq,
    BrokerKey,
    TopicKey,
    MetricNameKey,
    DataType,
    SnapshotId,
    Alias,
    IntValues,
    IntValidity,
    UintValues,
    UintValidity,
    DoubleValues,
    DoubleValidity,
    BoolValues,
    BoolValidity,
    StringOffsets,
    StringData,
    StringValidity,
    BytesOffsets,
    BytesData,
    BytesValidity,
    PublisherEgress,
    ServiceIngress,
    ServiceEgress,
};
inline constexpr std::size_t SLAB_AREA_COUNT = 25;

// The six nullable value columns, in null-count order.
enum class ValueColumn : std::uint8_t { Int, Uint, Double, Bool, String, Bytes };
inline constexpr std::size_t VALUE_COLUMN_COUNT = 6;

struct SlabLayout {
    std::uint64_t row_capacity = 0;
    std::uint64_t string_capacity = 0;
    std::uint64_t bytes_capacity = 0;
    std::array<std::uint64_t, SLAB_AREA_COUNT> offsets{};
    std::array<std::uint64_t, SLAB_AREA_COUNT> sizes{};
    std::uint64_t total_len = 0;

    std::uint64_t offset(SlabArea a) const { return offsets[static_cast<std::size_t>(a)]; }
    std::uint64_t size(SlabArea a) const { return sizes[static_cast<std::size_t>(a)]; }
};

SlabLayout compute_slab_layout(std::uint64_t row_capacity, std::uint64_t string_capacity,
                               std::uint64_t bytes_capacity);

// Length to hand to mmap/munmap: a huge-page mapping must be released with its length rounded up to
// the huge-page size, or munmap fails and the memory stays mapped.
std::uint64_t slab_mapping_length(std::uint64_t total_len, bool huge_pages, std::uint64_t huge_page_size);

// One row as stored in a slab. Exactly one value is carried, chosen by `kind`.
struct SlabRow {
    std::int64_t timestamp = 0;
    std::uint8_t seq = 0;
    // Dictionary indices of the row's texts (a category buffer stores batch indices, see BatchKeys).
    std::uint32_t broker_key = 0;
    std::uint32_t topic_key = 0;
    std::uint32_t metric_name_key = 0;
    std::uint8_t data_type = 0;
    std::uint32_t alias = 0;
    std::int64_t publisher_egress = 0;
    std::int64_t pelvaro_ingress = 0;
    ValueColumn kind = ValueColumn::Int;
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;
    double double_value = 0.0;
    bool bool_value = false;
    std::span<const std::uint8_t> bytes{};  // String and Bytes
};

class ColumnSlab {
  public:
    ColumnSlab(const ColumnSlab&) = delete;
    ColumnSlab& operator=(const ColumnSlab&) = delete;
    ~ColumnSlab();

    const SlabLayout& layout() const { return layout_; }
    std::uint64_t row_capacity() const { return layout_.row_capacity; }
    std::uint64_t row_count() const { return row_count_; }
    std::uint64_t string_used() const { return string_used_; }
    std::uint64_t bytes_used() const { return bytes_used_; }
    std::uint64_t null_count(ValueColumn c) const {
        return row_count_ - valid_counts_[static_cast<std::size_t>(c)];
    }
    bool huge_pages() const { return huge_pages_; }
    bool locked() const { return locked_; }
    std::uint64_t mapped_len() const { return mapped_len_; }

    std::uint8_t* area(SlabArea a) { return base_ + layout_.offset(a); }
    const std::uint8_t* area(SlabArea a) const { return base_ + layout_.offset(a); }
    template <class T>
    T* area_as(SlabArea a) {
        return reinterpret_cast<T*>(area(a));
    }
    template <class T>
    const T* area_as(SlabArea a) const {
        return reinterpret_cast<const T*>(area(a));
    }

    // append_slab_row, inline for the row sinks that store rows one by one.
    bool push_row(const SlabRow& row) noexcept;
    // The store of push_row, for a row slab_accepts has taken.
    void store_accepted_row(const SlabRow& row) noexcept;
    // The same in two steps, for a row sink storing rows that share their seq, broker and topic keys,
    // publisher egress and ingress times: store_own_columns of each row, then fill_shared_columns once
    // over them all. Rows are read only after both.
    void store_own_columns(const SlabRow& row) noexcept;
    void fill_shared_columns(std::uint64_t first, std::uint64_t last, const SlabRow& shared) noexcept;

    // Batches built over this slab. The consumer reuses the slab only after this reads 0 with acquire
    // ordering, so every read of an old batch happens before the slab is overwritten.
    bool held_by_batches() const { return batch_pins_.load(std::memory_order_acquire) != 0; }

  private:
    friend Result<std::shared_ptr<ColumnSlab>, ColumnBufferError> new_column_slab(std::uint64_t,
                                                                                  std::uint64_t,
                                                                                  std::uint64_t);
    friend bool append_slab_row(ColumnSlab&, const SlabRow&);
    friend void reset_slab(ColumnSlab&);
    friend class SlabPin;

    ColumnSlab() = default;

    // Typed starts of the areas a row writes, worked out once when the slab is mapped.
    struct RowAreas {
        std::int64_t* timestamp = nullptr;
        std::uint8_t* seq = nullptr;
        std::uint32_t* broker_key = nullptr;
        std::uint32_t* topic_key = nullptr;
        std::uint32_t* metric_name_key = nullptr;
        std::uint8_t* data_type = nullptr;
        std::uint32_t* alias = nullptr;
        std::int64_t* ints = nullptr;
        std::uint64_t* uints = nullptr;
        double* doubles = nullptr;
        std::int32_t* string_offsets = nullptr;
        std::uint8_t* string_data = nullptr;
        std::int32_t* bytes_offsets = nullptr;
        std::uint8_t* bytes_data = nullptr;
        std::uint8_t* bool_values = nullptr;
        std::array<std::uint8_t*, VALUE_COLUMN_COUNT> validity{};  // by ValueColumn
        std::int64_t* publisher_egress = nullptr;
        std::int64_t* service_ingress = nullptr;
        std::int64_t* service_egress = nullptr;
    };

    std::uint8_t* base_ = nullptr;
    SlabLayout layout_{};
    std::uint64_t mapped_len_ = 0;
    bool huge_pages_ = false;
    bool locked_ = false;
    std::uint64_t row_count_ = 0;
    std::uint64_t string_used_ = 0;
    std::uint64_t bytes_used_ = 0;
    // Stored rows valid in each value column; a column's null count is the rest of the rows, so a row updates
    // one count instead of six.
    std::array<std::uint64_t, VALUE_COLUMN_COUNT> valid_counts_{};
    RowAreas rows_{};
    std::atomic<std::uint32_t> batch_pins_{0};
};

// Held by every Arrow buffer of one batch over a slab: keeps the mapping alive and marks the slab busy.
class SlabPin {
  public:
    explicit SlabPin(std::shared_ptr<ColumnSlab> slab);
    SlabPin(const SlabPin&) = delete;
    SlabPin& operator=(const SlabPin&) = delete;
    ~SlabPin();
    const std::shared_ptr<ColumnSlab>& slab() const { return slab_; }

  private:
    std::shared_ptr<ColumnSlab> slab_;
};

// Maps, locks (best effort) and pre-faults a slab. Fails only when no memory can be mapped.
Result<std::shared_ptr<ColumnSlab>, ColumnBufferError> new_column_slab(std::uint64_t row_capacity,
                                                                       std::uint64_t string_capacity,
                                                                       std::uint64_t bytes_capacity);

// Whether append_slab_row would store the row.
inline bool slab_accepts(const ColumnSlab& slab, const SlabRow& row) {
    if (slab.row_count() == slab.row_capacity()) return false;
    const std::uint64_t n = row.bytes.size();
    if (row.kind == ValueColumn::String) return slab.string_used() + n <= slab.layout().string_capacity;
    if (row.kind == ValueColumn::Bytes) return slab.bytes_used() + n <= slab.layout().bytes_capacity;
    return true;
}

inline bool ColumnSlab::push_row(const SlabRow& row) noexcept {
    if (!slab_accepts(*this, row)) return false;
    store_accepted_row(row);
    return true;
}

[[gnu::always_inline]] inline void ColumnSlab::store_accepted_row(const SlabRow& row) noexcept {
    const std::uint64_t r = row_count_;
    store_own_columns(row);
    fill_shared_columns(r, r + 1, row);
}

[[gnu::always_inline]] inline void ColumnSlab::store_own_columns(const SlabRow& row) noexcept {
    // The byte areas last: a byte store may change anything for all the compiler knows, so every area start
    // would be loaded again after one.
    const RowAreas& a = rows_;
    const std::uint64_t r = row_count_;
    const std::uint64_t n = row.bytes.size();
    a.timestamp[r] = row.timestamp;
    a.metric_name_key[r] = row.metric_name_key;
    a.alias[r] = row.alias;

    // Every value column gets an entry; only the row's own column is valid.
    a.ints[r] = row.kind == ValueColumn::Int ? row.int_value : 0;
    a.uints[r] = row.kind == ValueColumn::Uint ? row.uint_value : 0;
    a.doubles[r] = row.kind == ValueColumn::Double ? row.double_value : 0.0;
    const auto kind = static_cast<std::size_t>(row.kind);
    ++valid_counts_[kind];
    row_count_ = r + 1;
    // Each offset column ends where its data area is filled to (the row before ended there too).
    if (row.kind == ValueColumn::String) {
        if (n != 0) std::memcpy(a.string_data + string_used_, row.bytes.data(), n);
        string_used_ += n;
    } else if (row.kind == ValueColumn::Bytes) {
        if (n != 0) std::memcpy(a.bytes_data + bytes_used_, row.bytes.data(), n);
        bytes_used_ += n;
    }
    a.string_offsets[r + 1] = static_cast<std::int32_t>(string_used_);
    a.bytes_offsets[r + 1] = static_cast<std::int32_t>(bytes_used_);

    a.data_type[r] = row.data_type;
    const auto bit = static_cast<std::uint8_t>(1u << (r & 7));
    if (row.kind == ValueColumn::Bool && row.bool_value) a.bool_values[r >> 3] |= bit;
    a.validity[kind][r >> 3] |= bit;
}

[[gnu::always_inline]] inline void ColumnSlab::fill_shared_columns(std::uint64_t first, std::uint64_t last,
                                                                   const SlabRow& shared) noexcept {
    const RowAreas& a = rows_;
    for (std::uint64_t r = first; r < last; ++r) {
        a.broker_key[r] = shared.broker_key;
        a.topic_key[r] = shared.topic_key;
        a.publisher_egress[r] = shared.publisher_egress;
        a.service_ingress[r] = shared.pelvaro_ingress;
        a.service_egress[r] = 0;
    }
    for (std::uint64_t r = first; r < last; ++r) a.seq[r] = shared.seq;
}

// Stores one row; false (and nothing changed) when the slab or the row's data area is full.
bool append_slab_row(ColumnSlab& slab, const SlabRow& row);

// Empties a slab for reuse.
void reset_slab(ColumnSlab& slab);

}  // namespace pelvaro::buffers
