/*
 * Manages one anonymous memory mapping per slab. The mapping is split into 64-byte-aligned column
 * areas whose sizes come from compute_slab_layout, so Arrow arrays can point straight into it.
 * new_column_slab tries reserved huge pages first and falls back to normal pages with transparent
 * huge-page advice. It locks and pre-touches the pages and caches typed pointers to each area.
 * SlabAppender writes a message's rows past the slab's committed count; commit publishes them and
 * discard clears them. SlabPin counts the batches that still hold a slab, and reset_slab readies a
 * free slab for reuse.
 */
#include "pelvaro/buffers/column_slab.hpp"

#include <sys/mman.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "pelvaro/log/line.hpp"

namespace pelvaro::buffers {
namespace {

// Rounds up to a multiple of 64 with a minimum of 64. Examples: 100 gives 128, 64 gives 64, and 0
// gives 64, so no area is empty and every offset stays 64-aligned.
constexpr std::uint64_t round64(std::uint64_t n) {
    const std::uint64_t r = (n + 63) & ~std::uint64_t{63};
    return r < 64 ? 64 : r;
}

// Huge-page size of the system (Hugepagesize in /proc/meminfo), 2 MiB when it cannot be read.
std::uint64_t system_huge_page_size() {
    // Read only once. It scans whitespace-separated tokens and skips the rest of any line whose
    // first token does not match. For example, "Hugepagesize: 2048 kB" yields 2048 × 1024. A
    // missing line, a zero value or an unreadable value falls back to 2 MiB.
    static const std::uint64_t size = [] {
        std::ifstream in("/proc/meminfo");
        std::string key;
        while (in >> key) {
            if (key == "Hugepagesize:") {
                std::uint64_t kb = 0;
                if (in >> kb && kb > 0) return kb * 1024;
                break;
            }
            in.ignore(256, '\n');
        }
        return std::uint64_t{2} << 20;
    }();
    return size;
}

}  // namespace

// sizes[i] is the size of area i: w8, w4 and w1 hold 8, 4 and 1 bytes per row, bits holds one bit
// per row, and offs holds rows + 1 int32 offsets. Example for 1000 rows: w8 = 8000, w4 = 4032, w1
// = 1024, bits = 128, offs = 4032. Each area starts where the previous one ends.
SlabLayout compute_slab_layout(std::uint64_t rows, std::uint64_t string_capacity,
                               std::uint64_t bytes_capacity) {
    const std::uint64_t w8 = round64(rows * 8);
    const std::uint64_t w4 = round64(rows * 4);
    const std::uint64_t w1 = round64(rows);
    const std::uint64_t bits = round64((rows + 7) / 8);
    const std::uint64_t offs = round64((rows + 1) * 4);
    const std::uint64_t str = round64(string_capacity);
    const std::uint64_t bin = round64(bytes_capacity);

    SlabLayout l;
    l.row_capacity = rows;
    l.string_capacity = string_capacity;
    l.bytes_capacity = bytes_capacity;
    l.sizes = {w8,   w1,   w4,   w4,   w4,  w1,   w8,   w4,  w8,   bits, w8, bits, w8,
               bits, bits, bits, offs, str, bits, offs, bin, bits, w8,   w8, w8};
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < SLAB_AREA_COUNT; ++i) {
        l.offsets[i] = at;
        at += l.sizes[i];
    }
    l.total_len = at;
    return l;
}

// Example: 5 MiB of layout with 2 MiB pages maps 6 MiB. MAP_HUGETLB lengths are rounded to the
// page size.
std::uint64_t slab_mapping_length(std::uint64_t total_len, bool huge_pages, std::uint64_t huge_page_size) {
    if (!huge_pages || huge_page_size == 0) return total_len;
    return (total_len + huge_page_size - 1) / huge_page_size * huge_page_size;
}

// Unmaps the mapped length, which may exceed the layout length after huge-page rounding. It
// unlocks only what mlock actually locked.
ColumnSlab::~ColumnSlab() {
    if (base_ == nullptr) return;
    if (locked_) (void)munlock(base_, mapped_len_);
    (void)munmap(base_, mapped_len_);
}

// The pin holds a shared_ptr, so the slab stays mapped for as long as any batch array is alive.
SlabPin::SlabPin(std::shared_ptr<ColumnSlab> slab) : slab_(std::move(slab)) {
    slab_->batch_pins_.fetch_add(1, std::memory_order_relaxed);
}

SlabPin::~SlabPin() {
    slab_->batch_pins_.fetch_sub(1, std::memory_order_release);
}

Result<std::shared_ptr<ColumnSlab>, ColumnBufferError> new_column_slab(std::uint64_t row_capacity,
                                                                       std::uint64_t string_capacity,
                                                                       std::uint64_t bytes_capacity) {
    std::shared_ptr<ColumnSlab> slab(new ColumnSlab());
    slab->layout_ = compute_slab_layout(row_capacity, string_capacity, bytes_capacity);
    const std::uint64_t total = slab->layout_.total_len;

    // The huge-page attempt uses the rounded length. The fallback below maps only the layout
    // length.
    const std::uint64_t huge_len = slab_mapping_length(total, true, system_huge_page_size());
    void* p =
        mmap(nullptr, huge_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (p != MAP_FAILED) {
        slab->huge_pages_ = true;
        slab->mapped_len_ = huge_len;
    } else {
        p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return err(ColumnBufferError{ColumnBufferError::Kind::Io,
                                         "ColumnSlab: mmap(" + std::to_string(total >> 20) + " MB) failed"});
        }
        slab->mapped_len_ = total;
        // Without reserved huge pages, ask for transparent ones; refused or unsupported, the mapping works as
        // is.
        (void)madvise(p, total, MADV_HUGEPAGE);
    }
    slab->base_ = static_cast<std::uint8_t*>(p);

    // A failed lock is only logged; the slab still works, but its pages may be swapped out.
    if (mlock(p, slab->mapped_len_) == 0) {
        slab->locked_ = true;
    } else {
        log::linef(
            "[ColumnSlab] mlock(%llu MB) failed (errno=%d). Pages can be reclaimed under memory "
            "pressure.",
            static_cast<unsigned long long>(total >> 20), errno);
    }

    // Touch every page so storing a row never faults.
    volatile std::uint8_t* touch = slab->base_;
    // One write per 4096 bytes of the layout faults the pages in here rather than while rows are
    // stored. volatile keeps the compiler from dropping the writes.
    for (std::uint64_t off = 0; off < total; off += 4096) touch[off] = 0;

    ColumnSlab& s = *slab;
    s.rows_ = ColumnSlab::RowAreas{
        .timestamp = s.area_as<std::int64_t>(SlabArea::Timestamp),
        .seq = ColumnSlab::bytes_of(s.area(SlabArea::Seq)),
        .broker_key = s.area_as<std::uint32_t>(SlabArea::BrokerKey),
        .topic_key = s.area_as<std::uint32_t>(SlabArea::TopicKey),
        .metric_name_key = s.area_as<std::uint32_t>(SlabArea::MetricNameKey),
        .data_type = ColumnSlab::bytes_of(s.area(SlabArea::DataType)),
        .alias = s.area_as<std::uint32_t>(SlabArea::Alias),
        .ints = s.area_as<std::int64_t>(SlabArea::IntValues),
        .uints = s.area_as<std::uint64_t>(SlabArea::UintValues),
        .doubles = s.area_as<double>(SlabArea::DoubleValues),
        .string_offsets = s.area_as<std::int32_t>(SlabArea::StringOffsets),
        .string_data = s.area(SlabArea::StringData),
        .bytes_offsets = s.area_as<std::int32_t>(SlabArea::BytesOffsets),
        .bytes_data = s.area(SlabArea::BytesData),
        .bool_values = ColumnSlab::bytes_of(s.area(SlabArea::BoolValues)),
        .validity = {ColumnSlab::bytes_of(s.area(SlabArea::IntValidity)), ColumnSlab::bytes_of(s.area(SlabArea::UintValidity)),
                     ColumnSlab::bytes_of(s.area(SlabArea::DoubleValidity)), ColumnSlab::bytes_of(s.area(SlabArea::BoolValidity)),
                     ColumnSlab::bytes_of(s.area(SlabArea::StringValidity)), ColumnSlab::bytes_of(s.area(SlabArea::BytesValidity))},
        .publisher_egress = s.area_as<std::int64_t>(SlabArea::PublisherEgress),
        .service_ingress = s.area_as<std::int64_t>(SlabArea::ServiceIngress),
        .service_egress = s.area_as<std::int64_t>(SlabArea::ServiceEgress),
    };
    // The first row's text and bytes start at offset 0. Later offsets are written as rows are
    // stored.
    s.rows_.string_offsets[0] = 0;
    s.rows_.bytes_offsets[0] = 0;
    return slab;
}

// Counts set validity bits over the committed rows and returns the rest. It reads 64 rows at a
// time through memcpy, which handles unaligned loads, then finishes bit by bit. Example: 70 rows
// give one 64-bit word, then rows 64–69 read from byte 8.
std::uint64_t ColumnSlab::null_count(ValueColumn c) const {
    const auto* bits = reinterpret_cast<const std::uint8_t*>(rows_.validity[static_cast<std::size_t>(c)]);
    const std::uint64_t n = row_count_;
    std::uint64_t valid = 0;
    std::uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint64_t w = 0;
        std::memcpy(&w, bits + i / 8, 8);
        valid += static_cast<std::uint64_t>(std::popcount(w));
    }
    for (; i < n; ++i) valid += (bits[i >> 3] >> (i & 7)) & 1u;
    return n - valid;
}

// Entries offsets_to_ + 1 through to get the current fill level, so rows without data of their own
// get zero-length values. Example: offsets_to_ = 3, to = 6 and 40 text bytes used set entries 4–6
// to 40, which leaves rows 3–5 empty.
void SlabAppender::fill_offsets(std::uint64_t to) noexcept {
    const ColumnSlab::RowAreas& a = slab_.rows_;
    const auto s = static_cast<std::int32_t>(string_used_);
    const auto b = static_cast<std::int32_t>(bytes_used_);
    for (std::uint64_t r = offsets_to_ + 1; r <= to; ++r) a.string_offsets[r] = s;
    for (std::uint64_t r = offsets_to_ + 1; r <= to; ++r) a.bytes_offsets[r] = b;
    if (to > offsets_to_) offsets_to_ = to;
}

// Both offset arrays get an entry at r + 1, so row r is empty in whichever of the two areas it did
// not write.
void SlabAppender::store_data(std::uint64_t r, bool text, const std::uint8_t* data, std::uint64_t n) noexcept {
    const ColumnSlab::RowAreas& a = slab_.rows_;
    fill_offsets(r);  // the rows before r end where the data areas are filled to now
    if (text) {
        if (n != 0) std::memcpy(a.string_data + string_used_, data, n);
        string_used_ += n;
    } else {
        if (n != 0) std::memcpy(a.bytes_data + bytes_used_, data, n);
        bytes_used_ += n;
    }
    a.string_offsets[r + 1] = static_cast<std::int32_t>(string_used_);
    a.bytes_offsets[r + 1] = static_cast<std::int32_t>(bytes_used_);
    offsets_to_ = r + 1;
}

// Ends every offset entry up to end_ and writes the fields shared by the message's rows. Only then
// does it publish the row count and fill levels, so the slab's count never covers half-written
// rows.
void SlabAppender::commit(const SlabRow& shared) noexcept {
    if (end_ == first_) return;
    fill_offsets(end_);
    ColumnSlab::fill_shared(slab_.rows_, first_, end_, shared);
    slab_.row_count_ = end_;
    slab_.string_used_ = string_used_;
    slab_.bytes_used_ = bytes_used_;
    first_ = end_;
}

void SlabAppender::discard() noexcept {
    // Only the bitmaps carry anything of the rows past the slab's count into later rows.
    const ColumnSlab::RowAreas& a = slab_.rows_;
    // Example: row 10 is bit 2 of byte 1, so keep is ~0x04 and only that bit is cleared.
    for (std::uint64_t r = first_; r < end_; ++r) {
        const auto keep = static_cast<std::uint8_t>(~(1u << (r & 7)));
        const auto clear = [&](ColumnSlab::SlabByte* bitmap) {
            bitmap[r >> 3] = static_cast<ColumnSlab::SlabByte>(static_cast<std::uint8_t>(bitmap[r >> 3]) & keep);
        };
        clear(a.bool_values);
        for (ColumnSlab::SlabByte* v : a.validity) clear(v);
    }
    // Rewinds to the committed state. Areas past the row count other than the bitmaps are simply
    // overwritten by later rows.
    end_ = offsets_to_ = first_;
    string_used_ = slab_.string_used_;
    bytes_used_ = slab_.bytes_used_;
}

bool append_slab_row(ColumnSlab& s, const SlabRow& row) {
    return s.push_row(row);
}

// Clears only the bool value bits and the six validity bitmaps over the full row capacity. Every
// other area is rewritten before a row is counted.
void reset_slab(ColumnSlab& s) {
    const std::uint64_t bitmap_bytes = (s.layout_.row_capacity + 7) / 8;
    for (SlabArea a :
         {SlabArea::IntValidity, SlabArea::UintValidity, SlabArea::DoubleValidity, SlabArea::BoolValues,
          SlabArea::BoolValidity, SlabArea::StringValidity, SlabArea::BytesValidity}) {
        std::memset(s.area(a), 0, bitmap_bytes);
    }
    s.row_count_ = 0;
    s.string_used_ = 0;
    s.bytes_used_ = 0;
    // The first text and bytes offsets are set back to 0 for the slab's first new row.
    s.area_as<std::int32_t>(SlabArea::StringOffsets)[0] = 0;
    s.area_as<std::int32_t>(SlabArea::BytesOffsets)[0] = 0;
}

}  // namespace pelvaro::buffers
