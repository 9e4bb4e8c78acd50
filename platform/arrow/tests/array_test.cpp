/*
 * Unit tests for array construction and its checks, null counting over validity bitmaps, the
 * string builder, buffer slicing and record batch assembly. Constructors and `RecordBatch::make`
 * return results that are checked for `ok()` against expected outcomes in table-driven loops. The
 * lifetime test builds a chain from an external region through a view, a slice, an array, a batch
 * and an IPC stream. It then drops every holder but one, to show that any single survivor keeps
 * the region alive and readable, and that the region is freed once the last one goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tools/arrays_from_values.hpp"
#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/arrow/record_batch.hpp"

namespace pelvaro::arrow {
namespace {

using testing::dictionary;
using testing::primitive;
using testing::strings;

// Owned buffer of n bytes all set to `fill`; most cases only care about its size.
Buffer bytes(std::size_t n, std::uint8_t fill = 0) {
    return Buffer::from_vector(std::vector<std::uint8_t>(n, fill));
}
// Wraps int32 offsets into a buffer; n rows of utf8 or binary need n + 1 offsets.
Buffer offsets(std::vector<std::int32_t> o) {
    return Buffer::from_vector(std::move(o));
}

// The constructor call is deferred in a lambda so each case runs inside the loop, and a failure is
// reported with the case name.
struct MakeCase {
    const char* name;
    std::function<ArrowResult<ArrayPtr>()> make;
    bool ok;
};

// Worked sizes: 3 uint64 rows need 3 * 8 = 24 value bytes, so 23 fails but 4096 passes, because a
// buffer may be longer than the rows. A bitmap for 9 rows needs (9 + 7) / 8 = 2 bytes, and so do 9
// boolean rows packed as bits.
TEST(ArrayMake, ChecksBuffersAgainstLengthAndNullCount) {
    const MakeCase cases[] = {
        {"u64 values exactly long enough", [] { return make_primitive(DataType::uint64(), 3, bytes(24)); },
         true},
        {"view larger than the rows shown", [] { return make_primitive(DataType::uint32(), 3, bytes(4096)); },
         true},
        {"u64 values one byte short", [] { return make_primitive(DataType::uint64(), 3, bytes(23)); }, false},
        {"negative length", [] { return make_primitive(DataType::uint8(), -1, bytes(8)); }, false},
        {"nulls without a bitmap", [] { return make_primitive(DataType::int64(), 2, bytes(16), {}, 1); },
         false},
        {"null count above length",
         [] { return make_primitive(DataType::int64(), 2, bytes(16), bytes(1), 3); }, false},
        {"bitmap too short for 9 rows",
         [] { return make_primitive(DataType::uint8(), 9, bytes(9), bytes(1), 1); }, false},
        {"bitmap of 2 bytes for 9 rows",
         [] { return make_primitive(DataType::uint8(), 9, bytes(9), bytes(2), 1); }, true},
        {"boolean bits for 9 rows need 2 bytes",
         [] { return make_primitive(DataType::boolean(), 9, bytes(1)); }, false},
        {"utf8 is not primitive", [] { return make_primitive(DataType::utf8(), 0, bytes(4)); }, false},
        {"dictionary is not primitive",
         [] { return make_primitive(DataType::dictionary_utf8(), 0, bytes(4)); }, false},
        {"utf8 offsets and data",
         [] {
             // Offsets 0, 1, 3 give rows of 1 and 2 bytes; the last offset equals the 3 data
             // bytes.
             return make_binary(DataType::utf8(), 2, offsets({0, 1, 3}), bytes(3));
         },
         true},
        {"utf8 offsets short",
         [] {
             return make_binary(DataType::utf8(), 2, offsets({0, 1}), bytes(3));
         },
         false},
        {"last offset past data",
         [] {
             // The last offset 4 points one byte past the 3 bytes of data.
             return make_binary(DataType::binary(), 2, offsets({0, 1, 4}), bytes(3));
         },
         false},
        {"decreasing offsets",
         [] {
             // Offsets must not decrease even when the last one fits the data.
             return make_binary(DataType::utf8(), 2, offsets({2, 1, 1}), bytes(3));
         },
         false},
        {"negative first offset",
         [] {
             return make_binary(DataType::utf8(), 1, offsets({-1, 1}), bytes(3));
         },
         false},
        {"int64 is not binary", [] { return make_binary(DataType::int64(), 0, offsets({0}), bytes(0)); },
         false},
        {"dictionary over utf8", [] { return make_dictionary(2, bytes(8), strings({"a"})); }, true},
        {"dictionary indices short", [] { return make_dictionary(2, bytes(7), strings({"a"})); }, false},
        {"dictionary without values", [] { return make_dictionary(0, bytes(0), nullptr); }, false},
        {"dictionary over binary values",
         [] { return make_dictionary(1, bytes(4), strings({"a"}, DataType::binary())); }, false},
    };
    for (const auto& c : cases) {
        const auto r = c.make();
        // The error text is appended only on failure, so a wrong rejection shows why it was
        // rejected.
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().to_string());
    }
}

// A set bit is a valid row and a clear bit a null, read least significant bit first. Bits at
// positions at or past `length` must not count.
TEST(Validity, CountNullsIgnoresBitsPastTheLength) {
    struct Case {
        std::int64_t length;
        std::vector<std::uint8_t> bits;
        std::int64_t nulls;
    };
    const std::vector<std::uint8_t> ones(17, 0xFF);
    // For example, length 1 over 0xFE counts one null from bit 0. Length 8 over 0x7F, 0xFF counts
    // one null from bit 7, and the second byte is ignored. Length 64 over 0x55 bytes counts 32
    // nulls. Length 130 over 17 zero bytes counts 130, not 136.
    const Case cases[] = {
        {0, {0x00}, 0},
        {1, {0xFE}, 1},
        {7, {0x7F}, 0},
        {8, {0x7F, 0xFF}, 1},
        {9, {0xFF, 0xFE}, 1},
        {64, std::vector<std::uint8_t>(8, 0x55), 32},
        {65,
         [] {
             std::vector<std::uint8_t> b(9, 0xFF);
             b[8] = 0xFE;
             return b;
         }(),
         1},
        {130, ones, 0},
        {130, std::vector<std::uint8_t>(17, 0x00), 130},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_nulls(c.bits, c.length), c.nulls) << "length " << c.length;
    }
}

// Rows appended are "ab", a null, "" and seven "x". Each null repeats the previous offset, so the
// offsets run 0, 2, 2, 2, then 3 to 9, giving eleven offsets for ten rows.
TEST(StringArrayBuilder, NullsCarryTheOffsetAndFinishStartsOver) {
    StringArrayBuilder b;
    ASSERT_TRUE(b.append("ab"));
    b.append_null();
    ASSERT_TRUE(b.append(""));
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.append("x"));
    auto a = b.finish();
    ASSERT_EQ(a->length(), 10);
    EXPECT_EQ(a->null_count(), 1);
    const std::int32_t expected[] = {0, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9};
    // On a string array, `value<int32_t>` reads the offsets buffer, which has length + 1 entries;
    // that is why i runs to 10.
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(a->value<std::int32_t>(i), expected[i]) << i;
    // Ten rows need two bitmap bytes.
    EXPECT_EQ(a->validity().size(), 2u);
    EXPECT_TRUE(a->is_null(1));
    EXPECT_TRUE(a->is_valid(2));
    EXPECT_TRUE(a->is_valid(9));
    EXPECT_EQ(a->string_value(0), "ab");

    // `finish` leaves the builder empty, so this row starts a new array.
    ASSERT_TRUE(b.append("z"));
    auto again = b.finish();
    EXPECT_EQ(again->length(), 1);
    EXPECT_EQ(again->null_count(), 0);
    // With no null appended, no bitmap is kept at all.
    EXPECT_TRUE(again->validity().empty());
    EXPECT_EQ(again->string_value(0), "z");
}

TEST(Buffer, SliceStaysInsideItsRegion) {
    auto b = bytes(16);
    EXPECT_TRUE(b.slice(0, 16).ok());
    // An empty slice at the very end is in range.
    EXPECT_TRUE(b.slice(16, 0).ok());
    // 8 + 9 = 17 runs one byte past the 16-byte buffer.
    EXPECT_FALSE(b.slice(8, 9).ok());
    EXPECT_FALSE(b.slice(17, 0).ok());
    // Offset plus length wraps around `size_t`, and the check must still reject it.
    EXPECT_FALSE(b.slice(1, SIZE_MAX).ok());
    // A slice points into the same memory; nothing is copied.
    EXPECT_EQ(b.slice(4, 8).value().data(), b.data() + 4);
}

// A region owned elsewhere stays alive while any holder of a view into it lives, whichever goes last.
TEST(BufferLifetime, AViewKeepsItsOwnerAliveUntilTheLastHolderGoes) {
    enum class Last { Buffer, Slice, Array, Batch, Stream };
    // Each pass keeps a different holder as the sole survivor.
    for (Last last : {Last::Buffer, Last::Slice, Last::Array, Last::Batch, Last::Stream}) {
        auto region = std::make_shared<std::vector<std::uint64_t>>(65536);
        // Element i holds i * 7, so a read value shows which element it came from.
        for (std::size_t i = 0; i < region->size(); ++i) (*region)[i] = i * 7;
        std::weak_ptr<std::vector<std::uint64_t>> watch = region;

        // A view of the first 100 values names `region` as its owner. After the reset, only the
        // holders built below keep the vector alive.
        std::optional<Buffer> buffer = Buffer::view(region->data(), 100 * 8, region);
        region.reset();
        // Bytes 8 to 24 are elements 1 and 2; reading at slice offset 8 yields element 2, which is
        // 14.
        std::optional<Buffer> slice = buffer->slice(8, 16).value();
        ArrayPtr array = make_primitive(DataType::uint64(), 100, *buffer).value();
        auto schema = std::make_shared<const Schema>(std::vector<Field>{{"v", DataType::uint64(), false}});
        RecordBatchPtr batch = RecordBatch::make(schema, 100, {array}).value();
        std::optional<IpcStream> stream = IpcStream::encode(batch).value();

        if (last != Last::Buffer) buffer.reset();
        if (last != Last::Slice) slice.reset();
        if (last != Last::Array) array.reset();
        if (last != Last::Batch) batch.reset();
        if (last != Last::Stream) stream.reset();
        ASSERT_FALSE(watch.expired()) << static_cast<int>(last);

        // Reading through the survivor is valid memory (ASan reports it otherwise).
        std::uint64_t seen = 0;
        switch (last) {
            case Last::Buffer:
                std::memcpy(&seen, buffer->data() + 99 * 8, 8);
                break;
            case Last::Slice:
                std::memcpy(&seen, slice->data() + 8, 8);
                break;
            case Last::Array:
                seen = array->value<std::uint64_t>(99);
                break;
            case Last::Batch:
                seen = batch->column(0)->value<std::uint64_t>(99);
                break;
            case Last::Stream: {
                std::vector<std::uint8_t> out;
                stream->append_to(out);
                const std::uint64_t want = 99 * 7;
                const std::uint8_t* w = reinterpret_cast<const std::uint8_t*>(&want);
                // The stream's bytes are searched for element 99's value in host byte order, since
                // the column bytes are copied out unchanged.
                if (std::search(out.begin(), out.end(), w, w + 8) != out.end()) seen = want;
                break;
            }
        }
        EXPECT_EQ(seen, last == Last::Slice ? 2u * 7 : 99u * 7);

        buffer.reset();
        slice.reset();
        array.reset();
        batch.reset();
        stream.reset();
        // Once every holder is gone the region must be freed, so no holder keeps a reference past
        // its own life.
        EXPECT_TRUE(watch.expired()) << static_cast<int>(last);
    }
}

// `RecordBatch::make` checks the schema, the column count, non-null columns, the row count of each
// column, exact type equality and nullability.
TEST(RecordBatchMake, ColumnsMustMatchTheirFields) {
    auto schema = std::make_shared<const Schema>(std::vector<Field>{
        {"id", DataType::uint64(), false},
        {"ts", DataType::timestamp_ns("UTC"), true},
    });
    auto id = primitive<std::uint64_t>(DataType::uint64(), {1, 2});
    // The null in `ts` is allowed because its field is nullable.
    auto ts = primitive<std::int64_t>(DataType::timestamp_ns("UTC"), {5, std::nullopt});
    struct Case {
        const char* name;
        SchemaPtr schema;
        std::int64_t rows;
        std::vector<ArrayPtr> columns;
        bool ok;
    };
    const Case cases[] = {
        {"matching", schema, 2, {id, ts}, true},
        {"no schema", nullptr, 2, {id, ts}, false},
        {"one column short", schema, 2, {id}, false},
        {"missing column", schema, 2, {id, nullptr}, false},
        {"row count differs", schema, 3, {id, ts}, false},
        {"negative rows", schema, -1, {id, ts}, false},
        {"type differs", schema, 2, {ts, ts}, false},
        {"time zone differs",
         schema,
         2,
         {id, primitive<std::int64_t>(DataType::timestamp_ns(), {5, 6})},
         false},
        {"nulls in a non-nullable field",
         schema,
         2,
         {primitive<std::uint64_t>(DataType::uint64(), {1, std::nullopt}), ts},
         false},
    };
    for (const auto& c : cases) {
        // Any case may fail for only its one stated reason, because every other argument matches
        // the schema.
        EXPECT_EQ(RecordBatch::make(c.schema, c.rows, c.columns).ok(), c.ok) << c.name;
    }
}

// `make_empty` builds zero-row columns that still satisfy `RecordBatch::make`, including the extra
// buffers each type needs.
TEST(RecordBatchMakeEmpty, EveryFieldGetsAZeroRowColumnOfItsType) {
    auto schema = std::make_shared<const Schema>(std::vector<Field>{
        {"a", DataType::uint8()},
        {"b", DataType::boolean()},
        {"c", DataType::utf8()},
        {"d", DataType::binary()},
        {"e", DataType::timestamp_ns("UTC")},
        {"f", DataType::dictionary_utf8()},
    });
    auto batch = RecordBatch::make_empty(schema);
    ASSERT_EQ(batch->num_columns(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(batch->column(i)->length(), 0);
        EXPECT_EQ(batch->column(i)->type(), schema->field(i).type);
    }
    // Zero rows still need one offset, which is 4 bytes.
    EXPECT_EQ(batch->column(2)->offsets().size(), 4u);  // one zero offset
    // A dictionary column gets an empty dictionary rather than none.
    ASSERT_NE(batch->column(5)->dictionary(), nullptr);
    EXPECT_EQ(batch->column(5)->dictionary()->length(), 0);
    EXPECT_TRUE(RecordBatch::make(schema, 0, batch->columns()).ok());
}

}  // namespace
}  // namespace pelvaro::arrow
