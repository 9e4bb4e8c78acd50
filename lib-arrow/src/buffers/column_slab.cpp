#include "pelvaro/buffers/column_slab.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace pelvaro::buffers {
namespace {

constexpr std::uint64_t round64(std::uint64_t n) {
    const std::uint64_t r = (n + 63) & ~std::uint64_t{63};
    return r < 64 ? 64 : r;
}

// Huge-page size of the system (Hugepagesize in /proc/meminfo), 2 MiB when it cannot be read.
std::uint64_t system_huge_page_size() {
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

inline void set_bit(std::uint8_t* bits, std::uint64_t i) {
    bits[i >> 3] |= std::uint8_t(1u << (i & 7));
}

}  // namespace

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

std::uint64_t slab_mapping_length(std::uint64_t total_len, bool huge_pages, std::uint64_t huge_page_size) {
    if (!huge_pages || huge_page_size == 0) return total_len;
    return (total_len + huge_page_size - 1) / huge_page_size * huge_page_size;
}

ColumnSlab::~ColumnSlab() {
    if (base_ == nullptr) return;
    if (locked_) (void)munlock(base_, mapped_len_);
    (void)munmap(base_, mapped_len_);
}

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
        // Without reserved huge pages, ask for transparent ones; refused or unsupported, the mapping works as is.
        (void)madvise(p, total, MADV_HUGEPAGE);
    }
    slab->base_ = static_cast<std::uint8_t*>(p);

    if (mlock(p, slab->mapped_len_) == 0) {
        slab->locked_ = true;
    } else {
        std::fprintf(stderr,
                     "[ColumnSlab] mlock(%llu MB) failed (errno=%d). Pages can be reclaimed under memory "
                     "pressure.\n",
                     static_cast<unsigned long long>(total >> 20), errno);
    }

    // Touch every page so storing a row never faults.
    volatile std::uint8_t* touch = slab->base_;
    for (std::uint64_t off = 0; off < total; off += 4096) touch[off] = 0;

    slab->area_as<std::int32_t>(SlabArea::StringOffsets)[0] = 0;
    slab->area_as<std::int32_t>(SlabArea::BytesOffsets)[0] = 0;
    return slab;
}

bool append_slab_row(ColumnSlab& s, const SlabRow& row) {
    const std::uint64_t r = s.row_count_;
    if (r == s.layout_.row_capacity) return false;
    const std::uint64_t n = row.bytes.size();
    if (row.kind == ValueColumn::String && s.string_used_ + n > s.layout_.string_capacity) return false;
    if (row.kind == ValueColumn::Bytes && s.bytes_used_ + n > s.layout_.bytes_capacity) return false;

    s.area_as<std::int64_t>(SlabArea::Timestamp)[r] = row.timestamp;
    s.area(SlabArea::Seq)[r] = row.seq;
    s.area_as<std::uint32_t>(SlabArea::BrokerKey)[r] = row.broker_key;
    s.area_as<std::uint32_t>(SlabArea::TopicKey)[r] = row.topic_key;
    s.area_as<std::uint32_t>(SlabArea::MetricNameKey)[r] = row.metric_name_key;
    s.area(SlabArea::DataType)[r] = row.data_type;
    s.area_as<std::uint32_t>(SlabArea::Alias)[r] = row.alias;

    // Every value column gets an entry; only the row's own column is valid.
    std::int64_t* ints = s.area_as<std::int64_t>(SlabArea::IntValues);
    std::uint64_t* uints = s.area_as<std::uint64_t>(SlabArea::UintValues);
    double* doubles = s.area_as<double>(SlabArea::DoubleValues);
    std::int32_t* soffs = s.area_as<std::int32_t>(SlabArea::StringOffsets);
    std::int32_t* boffs = s.area_as<std::int32_t>(SlabArea::BytesOffsets);
    ints[r] = 0;
    uints[r] = 0;
    doubles[r] = 0.0;
    soffs[r + 1] = soffs[r];
    boffs[r + 1] = boffs[r];
    for (auto& c : s.null_counts_) ++c;
    --s.null_counts_[static_cast<std::size_t>(row.kind)];

    switch (row.kind) {
        case ValueColumn::Int:
            ints[r] = row.int_value;
            set_bit(s.area(SlabArea::IntValidity), r);
            break;
        case ValueColumn::Uint:
            uints[r] = row.uint_value;
            set_bit(s.area(SlabArea::UintValidity), r);
            break;
        case ValueColumn::Double:
            doubles[r] = row.double_value;
            set_bit(s.area(SlabArea::DoubleValidity), r);
            break;
        case ValueColumn::Bool:
            if (row.bool_value) set_bit(s.area(SlabArea::BoolValues), r);
            set_bit(s.area(SlabArea::BoolValidity), r);
            break;
        case ValueColumn::String:
            if (n != 0) std::memcpy(s.area(SlabArea::StringData) + s.string_used_, row.bytes.data(), n);
            s.string_used_ += n;
            soffs[r + 1] = static_cast<std::int32_t>(s.string_used_);
            set_bit(s.area(SlabArea::StringValidity), r);
            break;
        case ValueColumn::Bytes:
            if (n != 0) std::memcpy(s.area(SlabArea::BytesData) + s.bytes_used_, row.bytes.data(), n);
            s.bytes_used_ += n;
            boffs[r + 1] = static_cast<std::int32_t>(s.bytes_used_);
            set_bit(s.area(SlabArea::BytesValidity), r);
            break;
    }

    s.area_as<std::int64_t>(SlabArea::PublisherEgress)[r] = row.publisher_egress;
    s.area_as<std::int64_t>(SlabArea::ServiceIngress)[r] = row.pelvaro_ingress;
    s.area_as<std::int64_t>(SlabArea::ServiceEgress)[r] = 0;
    s.row_count_ = r + 1;
    return true;
}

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
    s.null_counts_ = {};
    s.area_as<std::int32_t>(SlabArea::StringOffsets)[0] = 0;
    s.area_as<std::int32_t>(SlabArea::BytesOffsets)[0] = 0;
}

}  // namespace pelvaro::buffers
