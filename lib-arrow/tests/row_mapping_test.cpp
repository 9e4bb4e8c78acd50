/*
 * Drives append_metric_row with one metric at a time into a small test buffer, then reads the row
 * back through extract_batch. The first test checks which value column and data_type byte each
 * value kind and declared type produce. Later tests check how millisecond timestamps, alias,
 * sequence and ingress fill their columns, how the buffer tracks sort order and time range, and
 * when a full slab refuses rows. The last test checks the clamped rows per slab of
 * new_category_buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pelvaro/buffers/batch.hpp"
#include "test_support.hpp"

namespace pelvaro::buffers {
namespace {

using sparkplug::MetricBytes;
using sparkplug::MetricValue;
using sparkplug::SparkplugMetric;

// These two bytes are shared by the byte-like cases and expected back unchanged.
const std::uint8_t blob[] = {0xde, 0xad};

struct MappingCase {
    const char* name;
    MetricValue value;
    // The declared datatype number; nullopt leaves the metric without one.
    std::optional<std::uint32_t> declared;
    const char* column;  // nullptr: no row
    // The expected data_type byte, checked only for stored rows.
    std::uint8_t code;
    std::string expect;  // the stored value printed
};

// Reads row 0 of the named column as text after checking that the column has no null. to_string
// gives doubles six decimals, so 1.5 reads 1.500000.
std::string printed(const arrow::RecordBatch& b, const char* column) {
    const auto& a = testing::column(b, column);
    EXPECT_EQ(a->null_count(), 0) << column;
    const std::string c = column;
    if (c == "value_int") return std::to_string(a->value<std::int64_t>(0));
    if (c == "value_uint") return std::to_string(a->value<std::uint64_t>(0));
    if (c == "value_double") return std::to_string(a->value<double>(0));
    if (c == "value_bool") return a->bool_value(0) ? "true" : "false";
    return std::string(a->string_value(0));
}

TEST(RowMapping, EverySparkplugValueKindAndDeclaredType) {
    using u32 = std::uint32_t;
    using u64 = std::uint64_t;
    // The carried value kind picks the column, and a declared narrow type only reinterprets
    // integers. 0x1FF declared 1 keeps the low byte 0xFF, which as a signed byte is -1; 0x18000
    // declared 2 keeps 0x8000, which is -32768. Unsigned narrow types also land in value_int, and
    // only uint64 uses value_uint. A declaration that does not fit the value, such as text for an
    // integer or int32 for a float, is replaced by the code of the carried kind.
    const std::vector<MappingCase> cases = {
        {"int8", u32{0xFFFFFFFF}, 1, "value_int", 1, "-1"},
        {"int8 low byte", u32{0x1FF}, 1, "value_int", 1, "-1"},
        {"int16", u32{0x18000}, 2, "value_int", 2, "-32768"},
        {"int32", u32{0xFFFFFFFE}, 3, "value_int", 3, "-2"},
        {"uint8", u32{0xFFFFFFFF}, 5, "value_int", 5, "255"},
        {"uint16", u32{0xFFFFFFFF}, 6, "value_int", 6, "65535"},
        {"uint32", u32{0xFFFFFFFF}, 7, "value_int", 7, "4294967295"},
        {"int undeclared", u32{0xFFFFFFFF}, std::nullopt, "value_int", 3, "-1"},
        {"int declared text", u32{7}, 12, "value_int", 3, "7"},
        {"uint64", u64{0xFFFFFFFFFFFFFFFF}, 8, "value_uint", 8, "18446744073709551615"},
        {"datetime", u64{1700000000000}, 13, "value_int", 13, "1700000000000"},
        {"int64", u64{0xFFFFFFFFFFFFFFFF}, 4, "value_int", 4, "-1"},
        {"long undeclared", u64{5}, std::nullopt, "value_int", 4, "5"},
        // Narrow declared types that arrive in long_value map as if they had come in int_value.
        {"uint32 in long", u64{4'000'000'000}, 7, "value_int", 7, "4000000000"},
        {"int32 in long, sign-extended 64", u64{0xFFFFFFFFFFFFFFFB}, 3, "value_int", 3, "-5"},
        {"int8 in long", u64{0xFF}, 1, "value_int", 1, "-1"},
        {"uint16 in long", u64{0x1FFFF}, 6, "value_int", 6, "65535"},
        {"float", 1.5f, 3, "value_double", 9, "1.500000"},
        {"double", 2.25, std::nullopt, "value_double", 10, "2.250000"},
        {"bool", true, 11, "value_bool", 11, "true"},
        {"bool false", false, std::nullopt, "value_bool", 11, "false"},
        {"text", std::string_view("hi"), 14, "value_string", 14, "hi"},
        {"uuid", std::string_view("u-1"), 15, "value_string", 15, "u-1"},
        {"string declared int32", std::string_view("7"), 3, "value_string", 12, "7"},
        {"string undeclared", std::string_view(""), std::nullopt, "value_string", 12, ""},
        {"file", MetricBytes{blob}, 18, "value_bytes", 18, "\xde\xad"},
        {"bytes", MetricBytes{blob}, 17, "value_bytes", 17, "\xde\xad"},
        {"bytes declared string", MetricBytes{blob}, 12, "value_bytes", 17, "\xde\xad"},
        {"none", std::monostate{}, 3, nullptr, 0, ""},
        {"dataset", sparkplug::MetricDataSet{blob}, 16, nullptr, 0, ""},
        {"template", sparkplug::MetricTemplate{blob}, 19, nullptr, 0, ""},
    };
    const char* value_columns[] = {"value_int",  "value_uint",   "value_double",
                                   "value_bool", "value_string", "value_bytes"};
    for (const auto& c : cases) {
        auto buf = testing::small_buffer();
        SparkplugMetric m;
        m.value = c.value;
        m.datatype = c.declared;
        // The arguments are payload timestamp 0, sequence 0 and ingress 1; the return value alone
        // says whether a row was written.
        const bool stored = append_metric_row(buf, "t", m, "m", 0, 0, 1);
        ASSERT_EQ(stored, c.column != nullptr) << c.name;
        if (!stored) {
            // The none, dataset and template cases leave no partial row behind.
            EXPECT_EQ(buf.row_count(), 0u) << c.name;
            continue;
        }
        auto batch = extract_batch(buf);
        ASSERT_TRUE(batch.ok() && batch->has_value()) << c.name;
        // extract_batch gives a result holding an optional batch pointer, hence the three
        // dereferences.
        const arrow::RecordBatch& b = ***batch;
        EXPECT_EQ(testing::column(b, "data_type")->value<std::uint8_t>(0), c.code) << c.name;
        EXPECT_EQ(printed(b, c.column), c.expect) << c.name;
        // Exactly one value column is non-null in the row.
        for (const char* other : value_columns) {
            if (std::string(other) != c.column) {
                EXPECT_TRUE(testing::column(b, other)->is_null(0)) << c.name;
            }
        }
    }
}

TEST(RowMapping, TimestampsAliasAndPublisherEgress) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> metric_ts;
        std::uint64_t payload_ts;
        std::optional<std::uint64_t> alias;
        std::int64_t timestamp;
        std::int64_t publisher_egress;
        std::uint32_t alias_out;
    };
    const std::int64_t ingress = 123'456;
    // Milliseconds become nanoseconds times 1,000,000. A metric timestamp wins for timestamp, the
    // payload timestamp fills publisher egress, and a zero payload timestamp falls back to ingress
    // for egress. With neither timestamp, timestamp is 0. Alias keeps its low 32 bits, so
    // 0x1'0000'0002 becomes 2. In the wrap case, u64 max times 1,000,000 is -1,000,000 modulo
    // 2^64.
    const std::vector<Case> cases = {
        {"no timestamps", std::nullopt, 0, std::nullopt, 0, ingress, NO_ALIAS},
        {"payload only", std::nullopt, 1'700'000'000'000, 7, 1'700'000'000'000'000'000,
         1'700'000'000'000'000'000, 7},
        {"metric wins", 5, 9, 0x1'0000'0002, 5'000'000, 9'000'000, 2},
        {"metric only", 5, 0, 0xFFFFFFFF, 5'000'000, ingress, 0xFFFFFFFF},
        // Beyond the nanosecond range the value wraps instead of overflowing.
        {"wraps", std::numeric_limits<std::uint64_t>::max(), 0, std::nullopt, -1'000'000, ingress, NO_ALIAS},
        {"wraps past i64", 9'300'000'000'000, 0, std::nullopt,
         static_cast<std::int64_t>(9'300'000'000'000ull * 1'000'000ull), ingress, NO_ALIAS},
    };
    for (const auto& c : cases) {
        auto buf = testing::small_buffer();
        SparkplugMetric m;
        m.value = 1.0;
        m.timestamp = c.metric_ts;
        m.alias = c.alias;
        ASSERT_TRUE(append_metric_row(buf, "t", m, "m", c.payload_ts, 9, ingress));
        auto b = std::move(extract_batch(buf)).value().value();
        EXPECT_EQ(testing::column(*b, "timestamp")->value<std::int64_t>(0), c.timestamp) << c.name;
        EXPECT_EQ(testing::column(*b, "sys_publisher_egress")->value<std::int64_t>(0), c.publisher_egress)
            << c.name;
        EXPECT_EQ(testing::column(*b, "sys_pelvaro_ingress")->value<std::int64_t>(0), ingress) << c.name;
        // Pelvaro egress is not stamped when a row is appended.
        EXPECT_EQ(testing::column(*b, "sys_pelvaro_egress")->value<std::int64_t>(0), 0) << c.name;
        EXPECT_EQ(testing::column(*b, "alias")->value<std::uint32_t>(0), c.alias_out) << c.name;
        EXPECT_EQ(testing::column(*b, "seq")->value<std::uint8_t>(0), 9) << c.name;
    }
}

TEST(RowMapping, SortedFlagAndTimeRange) {
    struct Case {
        std::vector<std::uint64_t> ms;
        bool sorted;
    };
    // Equal neighbours keep the buffer sorted; one step back, from 3 to 2, clears the flag.
    for (const auto& c : {Case{{1, 1, 2}, true}, Case{{3, 2, 4, 5}, false}, Case{{5}, true}}) {
        auto buf = testing::small_buffer();
        for (auto t : c.ms) {
            SparkplugMetric m;
            m.value = true;
            ASSERT_TRUE(append_metric_row(buf, "t", m, "m", t, 0, 0));
        }
        EXPECT_EQ(buf.sorted, c.sorted);
        // The minimum and maximum are kept in nanoseconds: the millisecond inputs times 1,000,000.
        EXPECT_EQ(buf.min_ts,
                  static_cast<std::int64_t>(*std::min_element(c.ms.begin(), c.ms.end())) * 1'000'000);
        EXPECT_EQ(buf.max_ts,
                  static_cast<std::int64_t>(*std::max_element(c.ms.begin(), c.ms.end())) * 1'000'000);
    }
}

TEST(RowMapping, FullSlabRefusesRowsAndKeyPrefixChangesLaterRows) {
    // The prefix given to small_buffer becomes the broker of the rows stored. The slab here holds
    // 64 rows, so 32 rows under each prefix fill it.
    auto buf = testing::small_buffer("first");
    SparkplugMetric m;
    m.value = std::uint32_t{1};
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(append_metric_row(buf, "t", m, "m", 0, 0, 0));
    set_key_prefix(buf, "second");
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(append_metric_row(buf, "t", m, "m", 0, 0, 0));
    // Once 64 rows are stored, the next append returns false.
    EXPECT_FALSE(append_metric_row(buf, "t", m, "m", 0, 0, 0));
    auto b = std::move(extract_batch(buf)).value().value();
    const auto brokers = testing::decoded(testing::column(*b, "broker"));
    EXPECT_EQ(brokers.front(), "first");
    EXPECT_EQ(brokers.back(), "second");
    // The new prefix applies from the next row on; rows 0 to 31 keep the old one.
    EXPECT_EQ(brokers[31], "first");
    EXPECT_EQ(brokers[32], "second");
}

TEST(CategoryBuffer, RowsPerSlabAreClamped) {
    struct Case {
        std::optional<std::uint64_t> asked;
        std::uint64_t rows;
    };
    // Requests are clamped to between 64 and 65,536 rows, and no request gives 10,000.
    for (const Case c : {Case{10, 64}, Case{std::nullopt, 10'000}, Case{1'000'000, 65'536}, Case{100, 100}}) {
        auto b = new_category_buffer(c.asked, "b");
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b->slabs.size(), SLABS_PER_BUFFER);
        EXPECT_EQ(b->current().row_capacity(), c.rows);
        // Text capacity is 64 bytes per row.
        EXPECT_EQ(b->current().layout().string_capacity, 64 * c.rows);
        // The broker name is stored in the dictionary under broker_key.
        EXPECT_EQ(b->broker_dict.at(b->broker_key), "b");
    }
}

}  // namespace
}  // namespace pelvaro::buffers
