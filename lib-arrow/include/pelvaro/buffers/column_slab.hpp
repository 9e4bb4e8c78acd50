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
    // Rows with no value in column c, counted from its validity bitmap.
    std::uint64_t null_count(ValueColumn c) const;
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
    friend class SlabAppender;

    ColumnSlab() = default;

    // Typed starts of the areas a row writes, worked out once when the slab is mapped. The byte areas are
    // written as SlabByte, which unlike a char type aliases nothing else: a row's type code or validity bit
    // then does not make the compiler load every area start and count again for the next row.
    enum class SlabByte : std::uint8_t {};
    static SlabByte* bytes_of(std::uint8_t* p) noexcept { return reinterpret_cast<SlabByte*>(p); }
    struct RowAreas {
        std::int64_t* timestamp = nullptr;
        SlabByte* seq = nullptr;
        std::uint32_t* broker_key = nullptr;
        std::uint32_t* topic_key = nullptr;
        std::uint32_t* metric_name_key = nullptr;
        SlabByte* data_type = nullptr;
        std::uint32_t* alias = nullptr;
        std::int64_t* ints = nullptr;
        std::uint64_t* uints = nullptr;
        double* doubles = nullptr;
        std::int32_t* string_offsets = nullptr;
        std::uint8_t* string_data = nullptr;
        std::int32_t* bytes_offsets = nullptr;
        std::uint8_t* bytes_data = nullptr;
        SlabByte* bool_values = nullptr;
        std::array<SlabByte*, VALUE_COLUMN_COUNT> validity{};  // by ValueColumn
        std::int64_t* publisher_egress = nullptr;
        std::int64_t* service_ingress = nullptr;
        std::int64_t* service_egress = nullptr;
    };

    // The entries of row r other than the string and byte data, their offsets and the shared columns.
    static void store_entries(const RowAreas& a, std::uint64_t r, const SlabRow& row) noexcept;
    static void set_bit(SlabByte* bitmap, std::uint64_t r) noexcept {
        SlabByte& b = bitmap[r >> 3];
        b = static_cast<SlabByte>(static_cast<std::uint8_t>(b) | static_cast<std::uint8_t>(1u << (r & 7)));
    }
    static void fill_shared(const RowAreas& a, std::uint64_t first, std::uint64_t last,
                            const SlabRow& shared) noexcept;

    std::uint8_t* base_ = nullptr;
    SlabLayout layout_{};
    std::uint64_t mapped_len_ = 0;
    bool huge_pages_ = false;
    bool locked_ = false;
    std::uint64_t row_count_ = 0;
    std::uint64_t string_used_ = 0;
    std::uint64_t bytes_used_ = 0;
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

[[gnu::always_inline]] inline void ColumnSlab::store_entries(const RowAreas& a, std::uint64_t r,
                                                             const SlabRow& row) noexcept {
    a.timestamp[r] = row.timestamp;
    a.metric_name_key[r] = row.metric_name_key;
    a.alias[r] = row.alias;
    // Every value column gets an entry; only the row's own column is valid.
    a.ints[r] = row.kind == ValueColumn::Int ? row.int_value : 0;
    a.uints[r] = row.kind == ValueColumn::Uint ? row.uint_value : 0;
    a.doubles[r] = row.kind == ValueColumn::Double ? row.double_value : 0.0;
    a.data_type[r] = static_cast<SlabByte>(row.data_type);
    if (row.kind == ValueColumn::Bool && row.bool_value) set_bit(a.bool_values, r);
    set_bit(a.validity[static_cast<std::size_t>(row.kind)], r);
}

[[gnu::always_inline]] inline void ColumnSlab::fill_shared(const RowAreas& a, std::uint64_t first,
                                                           std::uint64_t last, const SlabRow& shared) noexcept {
    // Values in locals: the stores could change `shared` for all the compiler knows.
    const std::uint32_t broker = shared.broker_key, topic = shared.topic_key;
    const std::int64_t egress = shared.publisher_egress, ingress = shared.pelvaro_ingress;
    const auto seq = static_cast<SlabByte>(shared.seq);
    for (std::uint64_t r = first; r < last; ++r) a.broker_key[r] = broker;
    for (std::uint64_t r = first; r < last; ++r) a.topic_key[r] = topic;
    for (std::uint64_t r = first; r < last; ++r) a.publisher_egress[r] = egress;
    for (std::uint64_t r = first; r < last; ++r) a.service_ingress[r] = ingress;
    for (std::uint64_t r = first; r < last; ++r) a.service_egress[r] = 0;
    for (std::uint64_t r = first; r < last; ++r) a.seq[r] = seq;
}

// The rows of one message, stored one after another into a slab by a single writer. The appender keeps the
// slab's counts, and the ends of its offset columns for rows without text or bytes, to itself until
// commit(), so a row costs the stores of its own entries only; the columns every row of the message
// shares are written once at commit() over them all. Until commit() or discard() nothing else may store
// rows in the slab or read it.
class SlabAppender {
  public:
    explicit SlabAppender(ColumnSlab& slab) noexcept
        : slab_(slab),
          first_(slab.row_count_),
          end_(slab.row_count_),
          offsets_to_(slab.row_count_),
          string_used_(slab.string_used_),
          bytes_used_(slab.bytes_used_) {}
    SlabAppender(const SlabAppender&) = delete;
    SlabAppender& operator=(const SlabAppender&) = delete;

    // Whether store() would take the row: room for one more row and for its text or bytes.
    [[gnu::always_inline]] bool accepts(const SlabRow& row) const noexcept {
        const SlabLayout& l = slab_.layout_;
        if (end_ == l.row_capacity) return false;
        const std::uint64_t n = row.bytes.size();
        if (row.kind == ValueColumn::String) return string_used_ + n <= l.string_capacity;
        if (row.kind == ValueColumn::Bytes) return bytes_used_ + n <= l.bytes_capacity;
        return true;
    }
    // Stores a row accepts() took, except the shared columns.
    [[gnu::always_inline]] void store(const SlabRow& row) noexcept {
        const ColumnSlab::RowAreas& a = slab_.rows_;
        const std::uint64_t r = end_;
        if (row.kind == ValueColumn::String || row.kind == ValueColumn::Bytes)
            store_data(r, row.kind == ValueColumn::String, row.bytes.data(), row.bytes.size());
        ColumnSlab::store_entries(a, r, row);
        end_ = r + 1;
    }
    std::uint64_t first() const noexcept { return first_; }
    std::uint64_t end() const noexcept { return end_; }
    // Makes the rows part of the slab, with `shared`'s seq, broker and topic keys, publisher egress and
    // ingress times.
    void commit(const SlabRow& shared) noexcept;
    // Takes the rows back: the slab is as it was when the appender was made.
    void discard() noexcept;

  private:
    // Text (or else bytes) of row r, and the offsets of the rows before it that have none. Takes no SlabRow:
    // a row whose address leaves the inlined code is built in memory, and cleared first.
    void store_data(std::uint64_t r, bool text, const std::uint8_t* data, std::uint64_t n) noexcept;
    void fill_offsets(std::uint64_t to) noexcept;

    ColumnSlab& slab_;
    std::uint64_t first_;
    std::uint64_t end_;         // of the rows stored
    std::uint64_t offsets_to_;  // offset entries up to this index are written
    std::uint64_t string_used_;
    std::uint64_t bytes_used_;
};

inline void ColumnSlab::store_accepted_row(const SlabRow& row) noexcept {
    SlabAppender one(*this);
    one.store(row);
    one.commit(row);
}

// Stores one row; false (and nothing changed) when the slab or the row's data area is full.
bool append_slab_row(ColumnSlab& slab, const SlabRow& row);

// Empties a slab for reuse.
void reset_slab(ColumnSlab& slab);

}  // namespace pelvaro::buffers
