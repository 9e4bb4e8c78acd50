/*
 * Tests the fixed-capacity column slab. compute_slab_layout places and sizes each area,
 * new_column_slab maps that layout, and append_slab_row writes one row at a time until rows or
 * text/byte space run out. reset_slab empties the slab for reuse, and slab_arrays wraps the stored
 * rows as arrays over the slab's own memory. The tests read the raw areas through area and area_as
 * to check offsets, validity bits and value entries row by row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pelvaro/buffers/column_slab.hpp"
#include "pelvaro/buffers/slab_arrays.hpp"

namespace pelvaro::buffers {
namespace {

// A zero string or byte capacity means 64 bytes per row, matching the layouts checked below. The
// result must be ok, since value() is taken right after.
std::shared_ptr<ColumnSlab> make_slab(std::uint64_t rows, std::uint64_t str = 0, std::uint64_t bin = 0) {
    auto s = new_column_slab(rows, str == 0 ? 64 * rows : str, bin == 0 ? 64 * rows : bin);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

// Every scalar field is set whatever the kind, so a test can see which single column actually took
// a value. bytes only views the caller's text, which must stay alive until the append.
SlabRow row_of(ValueColumn kind, std::string_view bytes = {}) {
    SlabRow r;
    r.kind = kind;
    r.timestamp = 7;
    r.int_value = -5;
    r.uint_value = 5;
    r.double_value = 2.5;
    r.bytes = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    return r;
}

// Bits are read least significant first: row 10 is bit 2 of byte 1.
bool bit(const std::uint8_t* bits, std::uint64_t i) {
    return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

TEST(SlabLayout, SizesAndAlignment) {
    struct Case {
        std::uint64_t rows;
        std::uint64_t total;
    };
    // These totals are for 64 bytes of text and 64 bytes of bytes per row; 14,528 for 64 rows is
    // 227 blocks of 64 bytes.
    for (const Case c : {Case{65'536, 14'344'320}, Case{10'000, 2'189'184}, Case{64, 14'528}}) {
        const SlabLayout l = compute_slab_layout(c.rows, 64 * c.rows, 64 * c.rows);
        EXPECT_EQ(l.total_len, c.total) << c.rows;
        EXPECT_EQ(l.offsets[0], 0u);
        for (std::size_t i = 0; i < SLAB_AREA_COUNT; ++i) {
            EXPECT_EQ(l.offsets[i] % 64, 0u) << "area " << i;
            EXPECT_GE(l.sizes[i], 64u);
            if (i + 1 < SLAB_AREA_COUNT) {
                EXPECT_EQ(l.offsets[i] + l.sizes[i], l.offsets[i + 1]);
            }
        }
        // There is one more offset than rows, rounded up to 64: for 10,000 rows, 10,001 * 4 =
        // 40,004 becomes 40,064.
        EXPECT_EQ(l.size(SlabArea::StringOffsets), ((c.rows + 1) * 4 + 63) & ~63ull);
        EXPECT_EQ(l.size(SlabArea::Alias), c.rows * 4);
    }
    // A one-row slab still gives every area 64 bytes.
    EXPECT_EQ(compute_slab_layout(1, 0, 0).total_len, 25u * 64);
}

TEST(SlabLayout, HugePageMappingIsReleasedWithRoundedLength) {
    struct Case {
        std::uint64_t total;
        bool huge;
        std::uint64_t page;
        std::uint64_t expect;
    };
    // mib2 is 2 MiB. 14,344,320 bytes is about 6.8 such pages, so a huge-page mapping rounds up to
    // 7, while a normal one keeps the exact length. A tiny slab takes a whole 1 GiB page when that
    // is the page size.
    const std::uint64_t mib2 = 2u << 20;
    for (const Case c : {Case{14'344'320, true, mib2, 7 * mib2}, Case{14'344'320, false, mib2, 14'344'320},
                         Case{mib2, true, mib2, mib2}, Case{14'528, true, mib2, mib2},
                         Case{14'528, true, 1u << 30, 1u << 30}}) {
        EXPECT_EQ(slab_mapping_length(c.total, c.huge, c.page), c.expect) << c.total;
    }
    auto s = make_slab(64);
    EXPECT_GE(s->mapped_len(), s->layout().total_len);
    // Whether huge pages were granted depends on the system, so the exact length is only checked
    // without them.
    if (!s->huge_pages()) {
        EXPECT_EQ(s->mapped_len(), s->layout().total_len);
    }
}

TEST(ColumnSlab, RowCapacityIsExact) {
    auto s = make_slab(64);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(append_slab_row(*s, row_of(ValueColumn::Int))) << i;
    EXPECT_FALSE(append_slab_row(*s, row_of(ValueColumn::Int)));
    EXPECT_EQ(s->row_count(), 64u);
}

TEST(ColumnSlab, DataAreasFillExactlyAndRefuseOverflow) {
    const std::string fill(100, 'a');
    // With 100 bytes of text and 3 bytes of bytes space, a single row fills each data area.
    auto s = make_slab(64, 100, 3);
    ASSERT_TRUE(append_slab_row(*s, row_of(ValueColumn::String, fill)));
    // A refused row is not stored at all: row 1 below is the empty text, not "b".
    EXPECT_FALSE(append_slab_row(*s, row_of(ValueColumn::String, "b")));
    EXPECT_TRUE(append_slab_row(*s, row_of(ValueColumn::String, "")));  // empty text still fits
    EXPECT_TRUE(append_slab_row(*s, row_of(ValueColumn::Bytes, "xyz")));
    EXPECT_FALSE(append_slab_row(*s, row_of(ValueColumn::Bytes, "w")));
    EXPECT_TRUE(append_slab_row(*s, row_of(ValueColumn::Double)));
    EXPECT_EQ(s->row_count(), 4u);
    EXPECT_EQ(s->string_used(), 100u);
    EXPECT_EQ(s->bytes_used(), 3u);
    const auto* so = s->area_as<std::int32_t>(SlabArea::StringOffsets);
    const auto* bo = s->area_as<std::int32_t>(SlabArea::BytesOffsets);
    // Each offset array starts at 0 and gets one entry per stored row, repeating the last end for
    // rows of other kinds. The rows are 100 bytes of text, empty text, three bytes and a double.
    EXPECT_EQ((std::vector<std::int32_t>(so, so + 5)), (std::vector<std::int32_t>{0, 100, 100, 100, 100}));
    EXPECT_EQ((std::vector<std::int32_t>(bo, bo + 5)), (std::vector<std::int32_t>{0, 0, 0, 3, 3}));
    // The empty text is a valid value, not a null.
    EXPECT_TRUE(bit(s->area(SlabArea::StringValidity), 1));
}

TEST(ColumnSlab, EachRowIsValidInExactlyOneValueColumn) {
    auto s = make_slab(64);
    const ValueColumn kinds[] = {ValueColumn::Int,  ValueColumn::Uint,   ValueColumn::Double,
                                 ValueColumn::Bool, ValueColumn::String, ValueColumn::Bytes};
    for (ValueColumn k : kinds) ASSERT_TRUE(append_slab_row(*s, row_of(k, "v")));
    const SlabArea validity[] = {SlabArea::IntValidity,  SlabArea::UintValidity,   SlabArea::DoubleValidity,
                                 SlabArea::BoolValidity, SlabArea::StringValidity, SlabArea::BytesValidity};
    for (std::size_t c = 0; c < 6; ++c) {
        // There are six rows, one per kind, so each column is null in the five rows it does not
        // own.
        EXPECT_EQ(s->null_count(kinds[c]), 5u);
        for (std::uint64_t r = 0; r < 6; ++r)
            EXPECT_EQ(bit(s->area(validity[c]), r), r == c) << c << "/" << r;
    }
    // Value entries of the columns a row does not use are zero.
    EXPECT_EQ(s->area_as<std::int64_t>(SlabArea::IntValues)[1], 0);
    EXPECT_EQ(s->area_as<std::int64_t>(SlabArea::IntValues)[0], -5);
    EXPECT_EQ(s->area_as<std::uint64_t>(SlabArea::UintValues)[1], 5u);
    // ServiceEgress reads zero for a row built by row_of.
    EXPECT_EQ(s->area_as<std::int64_t>(SlabArea::ServiceEgress)[0], 0);
}

TEST(ColumnSlab, ResetForgetsEveryOldBit) {
    auto s = make_slab(64);
    SlabRow t = row_of(ValueColumn::Bool);
    t.bool_value = true;
    // Even rows hold text and odd rows hold true, so the old contents set string validity,
    // offsets, bool validity and value bits that reset must clear.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(append_slab_row(*s, i % 2 ? t : row_of(ValueColumn::String, "abc")));
    reset_slab(*s);
    EXPECT_EQ(s->row_count(), 0u);
    EXPECT_EQ(s->string_used(), 0u);
    for (std::size_t c = 0; c < VALUE_COLUMN_COUNT; ++c) EXPECT_EQ(s->null_count(ValueColumn(c)), 0u);
    SlabRow f = row_of(ValueColumn::Bool);
    ASSERT_TRUE(append_slab_row(*s, row_of(ValueColumn::Int)));
    ASSERT_TRUE(append_slab_row(*s, f));  // false: valid, value bit 0
    EXPECT_FALSE(bit(s->area(SlabArea::BoolValidity), 0));
    // Row 1 held true before the reset, so a cleared value bit shows the old bit did not survive.
    EXPECT_FALSE(bit(s->area(SlabArea::BoolValues), 1));
    EXPECT_TRUE(bit(s->area(SlabArea::BoolValidity), 1));
    EXPECT_FALSE(bit(s->area(SlabArea::StringValidity), 0));
    for (std::uint64_t r = 2; r < 64; ++r) EXPECT_FALSE(bit(s->area(SlabArea::BoolValidity), r));
    // Before the reset this entry was 3, the end of row 0's "abc"; now rows 0 and 1 hold no text.
    EXPECT_EQ(s->area_as<std::int32_t>(SlabArea::StringOffsets)[2], 0);
}

TEST(SlabArrays, ViewsCoverOnlyStoredRowsAndPinTheSlab) {
    auto s = make_slab(64);
    SlabRow f = row_of(ValueColumn::Bool);
    ASSERT_TRUE(append_slab_row(*s, f));
    ASSERT_TRUE(append_slab_row(*s, row_of(ValueColumn::String, "hello")));
    ASSERT_TRUE(append_slab_row(*s, row_of(ValueColumn::Int)));
    auto dict = arrow::StringArrayBuilder();
    ASSERT_TRUE(dict.append("k").ok());
    const auto values = dict.finish();
    // 42 comes back in column 0 for every row. The same one-entry string array is passed for all
    // three later arguments.
    auto arrays = slab_arrays(s, 42, values, values, values);
    ASSERT_TRUE(arrays.ok());
    ASSERT_EQ(arrays->size(), BASE_COLUMN_COUNT);
    for (const auto& a : *arrays) EXPECT_EQ(a->length(), 3);
    const auto& b = (*arrays)[10];
    // Three rows need one byte of bits, so views are cut to the stored rows rather than the slab's
    // 64.
    EXPECT_EQ(b->validity().size(), 1u);
    EXPECT_TRUE(b->is_valid(0));
    EXPECT_FALSE(b->bool_value(0));
    EXPECT_EQ(b->null_count(), 2);
    EXPECT_EQ((*arrays)[11]->string_value(1), "hello");
    // Four 32-bit offsets (16 bytes) cover three rows, and the data holds only the 5 bytes of
    // "hello".
    EXPECT_EQ((*arrays)[11]->offsets().size(), 16u);
    EXPECT_EQ((*arrays)[11]->data().size(), 5u);
    EXPECT_EQ((*arrays)[0]->value<std::uint64_t>(2), 42u);
    // Fixed-width columns point into the slab itself.
    EXPECT_EQ((*arrays)[1]->values().data(), s->area(SlabArea::Timestamp));
    EXPECT_TRUE(s->held_by_batches());

    std::weak_ptr<ColumnSlab> weak = s;
    // Dropping the last direct handle leaves the slab alive, because each array holds a share of
    // it.
    s.reset();
    EXPECT_FALSE(weak.expired());  // the arrays keep the mapping
    EXPECT_EQ((*arrays)[11]->string_value(1), "hello");
    arrays->clear();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace pelvaro::buffers
