// A column slab: one locked mapping holding a fixed number of rows in columnar form, laid out so every
// column can back an Arrow buffer without a copy.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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
    std::uint64_t null_count(ValueColumn c) const { return null_counts_[static_cast<std::size_t>(c)]; }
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

    std::uint8_t* base_ = nullptr;
    SlabLayout layout_{};
    std::uint64_t mapped_len_ = 0;
    bool huge_pages_ = false;
    bool locked_ = false;
    std::uint64_t row_count_ = 0;
    std::uint64_t string_used_ = 0;
    std::uint64_t bytes_used_ = 0;
    std::array<std::uint64_t, VALUE_COLUMN_COUNT> null_counts_{};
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

// Stores one row; false (and nothing changed) when the slab or the row's data area is full.
bool append_slab_row(ColumnSlab& slab, const SlabRow& row);

// Empties a slab for reuse.
void reset_slab(ColumnSlab& slab);

}  // namespace pelvaro::buffers
