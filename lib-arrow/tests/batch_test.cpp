/*
 * Tests the batch schemas, the hierarchy columns cut alongside each batch, extract_batch over the
 * slab ring, egress stamping and dictionary restarts. Most tests build a small buffer and append
 * rows with append_metric_row, plus append_hierarchy_row when hierarchy columns are set. They then
 * cut a batch with extract_batch and read it back through the test_support helpers. Column
 * positions follow the metric batch schema: column 0 is snapshot_id, 4 is topic and 9 is
 * value_double.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/hierarchy/columns.hpp"
#include "test_support.hpp"

namespace pelvaro::buffers {
namespace {

using testing::decoded;
using testing::dictionary_texts;

// Builds a metric holding only a double, so its value lands in value_double.
sparkplug::SparkplugMetric double_metric(double v) {
    sparkplug::SparkplugMetric m;
    m.value = v;
    return m;
}

TEST(Schema, MetricBatchSchemaFields) {
    struct Case {
        const char* name;
        arrow::DataType type;
        bool nullable;
        bool key;
    };
    const auto ts = arrow::DataType::timestamp_ns();
    const auto dict = arrow::DataType::dictionary_utf8();
    // The base schema in field order: only broker, topic and metric_name are dictionaries, and
    // only they carry the key metadata.
    const std::vector<Case> expect = {
        {"snapshot_id", arrow::DataType::uint64(), false, false},
        {"timestamp", ts, false, false},
        {"seq", arrow::DataType::uint8(), false, false},
        {"broker", dict, false, true},
        {"topic", dict, false, true},
        {"metric_name", dict, false, true},
        {"data_type", arrow::DataType::uint8(), false, false},
        {"value_int", arrow::DataType::int64(), true, false},
        {"value_uint", arrow::DataType::uint64(), true, false},
        {"value_double", arrow::DataType::float64(), true, false},
        {"value_bool", arrow::DataType::boolean(), true, false},
        {"value_string", arrow::DataType::utf8(), true, false},
        {"value_bytes", arrow::DataType::binary(), true, false},
        {"sys_publisher_egress", ts, false, false},
        {"sys_pelvaro_ingress", ts, false, false},
        {"sys_pelvaro_egress", ts, false, false},
        {"alias", arrow::DataType::uint32(), false, false},
    };
    const arrow::SchemaPtr& s = METRIC_BATCH_SCHEMA;
    ASSERT_EQ(s->num_fields(), expect.size());
    EXPECT_TRUE(s->metadata().empty());
    const arrow::KeyValueMetadata key = {{"pelvaro:key", "1"}};
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(s->field(i).name, expect[i].name);
        EXPECT_EQ(s->field(i).type, expect[i].type) << expect[i].name;
        EXPECT_EQ(s->field(i).nullable, expect[i].nullable) << expect[i].name;
        EXPECT_EQ(s->field(i).metadata, expect[i].key ? key : arrow::KeyValueMetadata{}) << expect[i].name;
    }
    // Reading METRIC_BATCH_SCHEMA again yields the same object as the first read.
    EXPECT_EQ(METRIC_BATCH_SCHEMA.get().get(), s.get());  // built once
}

TEST(Schema, CategorySchemaWithHierarchy) {
    auto spec = testing::make_spec({"enterprise", "site", "area"}, {{"DDATA", "data"}});
    // Three hierarchy levels and one category mapping; 4 is the column capacity.
    const auto columns = new_hierarchy_columns(spec, 4);
    const auto s = category_schema(&columns);
    std::vector<std::string> names;
    for (const auto& f : s->fields()) names.push_back(f.name);
    // The hierarchy fields and the two category columns sit between the key columns and data_type; the
    // metric batch columns themselves are checked one by one above.
    const auto& base = hierarchy::kMetricBatchColumnNames;
    const auto after_keys = std::find(base.begin(), base.end(), "metric_name") + 1;
    std::vector<std::string> expect(base.begin(), after_keys);
    expect.insert(expect.end(), {"enterprise", "site", "area", "data_category", "metric_path"});
    expect.insert(expect.end(), after_keys, base.end());
    EXPECT_EQ(names, expect);
    const arrow::KeyValueMetadata key = {{"pelvaro:key", "1"}};
    // Field 3 is broker, which keeps the key metadata; topic and metric_name at 4 and 5 lose it in
    // this schema, and topic stays non-nullable.
    EXPECT_EQ(s->field(3).metadata, key);
    EXPECT_TRUE(s->field(4).metadata.empty());
    EXPECT_TRUE(s->field(5).metadata.empty());
    EXPECT_FALSE(s->field(4).nullable);
    // Fields 6 to 10 are the three levels, data_category and metric_path, all nullable
    // dictionaries marked as keys.
    for (std::size_t i = 6; i <= 10; ++i) {
        EXPECT_TRUE(s->field(i).nullable);
        EXPECT_EQ(s->field(i).type, arrow::DataType::dictionary_utf8());
        EXPECT_EQ(s->field(i).metadata, key);
    }
    EXPECT_TRUE(s->metadata().empty());
    // Five: three levels plus the two category columns.
    EXPECT_EQ(hierarchy_fields(columns).size(), 5u);
    EXPECT_EQ(*lane_schema(spec), *s);
    // Without a spec both functions return the shared base schema object itself.
    EXPECT_EQ(lane_schema(nullptr).get(), METRIC_BATCH_SCHEMA.get().get());
    EXPECT_EQ(category_schema(nullptr).get(), METRIC_BATCH_SCHEMA.get().get());
}

struct HierarchyCase {
    const char* name;
    char delimiter;
    const char* topic;
    const char* metric;
    std::vector<std::string> fields;  // three fields
    std::string category;
    std::string path;
};

TEST(Hierarchy, FieldsCategoryAndPath) {
    // First case: the topic splits into spBv1.0, Plant, ddata and Edge1. ddata matches the DDATA
    // marker regardless of case, and the levels take the two segments before it while the third is
    // null. The path joins what follows with the metric, giving Edge1/Line/Temp. With a dot
    // delimiter spBv1.0 itself splits in two, yet the path is still joined with a slash.
    const std::vector<HierarchyCase> cases = {
        {"marker mid path",
         '/',
         "spBv1.0/Plant/ddata/Edge1",
         "Line/Temp",
         {"spBv1.0", "Plant", "<null>"},
         "data",
         "Edge1/Line/Temp"},
        {"dot delimiter joins with slash",
         '.',
         "spBv1.0.Plant.DDATA.Edge1",
         "Line.Temp",
         {"spBv1", "0", "Plant"},
         "data",
         "Edge1/Line/Temp"},
        {"prefix of a marker is none", '/', "a/DDAT/b", "c", {"a", "DDAT", "b"}, "<null>", "<null>"},
        {"marker plus more is none", '/', "a/DDATA2/b", "c", {"a", "DDATA2", "b"}, "<null>", "<null>"},
        {"empty pieces dropped", '/', "//a//ddata/", "/x/", {"a", "<null>", "<null>"}, "data", "x"},
        {"marker last gives null path", '/', "a/b", "DDATA", {"a", "b", "<null>"}, "data", "<null>"},
        {"token as category", '/', "x/NBIRTH/y", "m", {"x", "<null>", "<null>"}, "nbirth", "y/m"},
        {"non-ascii first byte", '/', "\xc3\x9f/ddata", "m", {"\xc3\x9f", "<null>", "<null>"}, "data", "m"},
        {"more than sixteen segments",
         '/',
         "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/ddata/18",
         "19",
         {"1", "2", "3"},
         "data",
         "18/19"},
    };
    for (const auto& c : cases) {
        // nbirth maps to no category, so in the x/NBIRTH/y case the test expects the lowercase
        // token itself as data_category.
        auto spec = testing::make_spec({"f0", "f1", "f2"}, {{"DDATA", "data"}, {"nbirth", std::nullopt}},
                                       c.delimiter);
        // A fresh buffer per case, so each batch holds exactly one row.
        auto buf = testing::small_buffer();
        buf.hierarchy = new_hierarchy_columns(spec, 64);
        buf.hierarchy_capacity = 64;
        buf.schema = category_schema(&*buf.hierarchy);
        ASSERT_TRUE(append_metric_row(buf, c.topic, double_metric(1), c.metric, 0, 0, 0));
        append_hierarchy_row(*buf.hierarchy, hierarchy::match_hierarchy(*spec, c.topic, c.metric));
        auto b = std::move(extract_batch(buf)).value().value();
        // 17 base columns plus the 5 hierarchy columns.
        EXPECT_EQ(b->num_columns(), 22u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(decoded(testing::column(*b, "f" + std::to_string(i)))[0],
                      c.fields[static_cast<std::size_t>(i)])
                << c.name << " f" << i;
        }
        EXPECT_EQ(decoded(testing::column(*b, "data_category"))[0], c.category) << c.name;
        EXPECT_EQ(decoded(testing::column(*b, "metric_path"))[0], c.path) << c.name;
        // The test expects the hierarchy columns to be empty again after the cut.
        EXPECT_EQ(buf.hierarchy->fields[0].size(), 0u);  // emptied for the next batch
    }
}

TEST(Hierarchy, AllNullColumnHasEmptyDictionaryAndBatchDictionariesAreCompact) {
    // The first batch's topics carry no marker, and the second batch's topics start with it, so no
    // segment precedes the marker and f1 is null in every row.
    auto spec = testing::make_spec({"f0", "f1"}, {{"DDATA", "data"}});
    auto buf = testing::small_buffer();
    buf.hierarchy = new_hierarchy_columns(spec, 64);
    buf.schema = category_schema(&*buf.hierarchy);
    // Texts only earlier batches used stay in the lane dictionary but not in later batches.
    for (const char* t : {"old/x", "old/y"}) {
        ASSERT_TRUE(append_metric_row(buf, t, double_metric(0), "gone", 0, 0, 0));
        append_hierarchy_row(*buf.hierarchy, hierarchy::match_hierarchy(*spec, t, "gone"));
    }
    // This cut leaves old/x and old/y in the lane topic dictionary.
    ASSERT_TRUE(extract_batch(buf).ok());
    const char* topics[] = {"ddata/b", "ddata/a", "ddata/b"};
    for (const char* t : topics) {
        ASSERT_TRUE(append_metric_row(buf, t, double_metric(0), "m", 0, 0, 0));
        append_hierarchy_row(*buf.hierarchy, hierarchy::match_hierarchy(*spec, t, "m"));
    }
    auto b = std::move(extract_batch(buf)).value().value();
    const auto& f1 = testing::column(*b, "f1");
    EXPECT_EQ(f1->null_count(), 3);
    // A column whose rows are all null gets an empty batch dictionary.
    EXPECT_EQ(f1->dictionary()->length(), 0);
    // Batch dictionaries hold only this batch's texts, once each, in order of first use.
    EXPECT_EQ(dictionary_texts(testing::column(*b, "topic")),
              (std::vector<std::string>{"ddata/b", "ddata/a"}));
    EXPECT_EQ(decoded(testing::column(*b, "topic")),
              (std::vector<std::string>{"ddata/b", "ddata/a", "ddata/b"}));
    EXPECT_EQ(dictionary_texts(testing::column(*b, "metric_name")), (std::vector<std::string>{"m"}));
    EXPECT_EQ(dictionary_texts(testing::column(*b, "metric_path")), (std::vector<std::string>{"b/m", "a/m"}));
    // The lane dictionary still holds all four topics, the two old ones included.
    EXPECT_EQ(buf.topic_dict.size(), 4u);
}

TEST(Hierarchy, AFailedCutLeavesTheColumnsInStepWithTheSlab) {
    auto spec = testing::make_spec({"f0"}, {{"DDATA", "data"}});
    auto buf = testing::small_buffer();
    buf.hierarchy = new_hierarchy_columns(spec, 64);
    buf.hierarchy_capacity = 64;
    buf.schema = category_schema(&*buf.hierarchy);
    ASSERT_TRUE(append_metric_row(buf, "a/ddata", double_metric(0), "m", 0, 0, 0));
    buf.hierarchy->fields[0].append(12345);  // a key the dictionary never gave: this cut fails
    buf.hierarchy->data_category.append_null();
    buf.hierarchy->metric_path.append_null();
    EXPECT_FALSE(extract_batch(buf).ok());

    // The next cut is expected to hold only the new row, so the failed cut's row is gone from both
    // the slab and the hierarchy columns, which stay aligned.
    ASSERT_TRUE(append_metric_row(buf, "b/ddata", double_metric(1), "m", 0, 0, 0));
    append_hierarchy_row(*buf.hierarchy, hierarchy::match_hierarchy(*spec, "b/ddata", "m"));
    auto next = extract_batch(buf);
    ASSERT_TRUE(next.ok()) << next.error().display();
    const auto& b = next->value();
    EXPECT_EQ(b->num_rows(), 1);
    EXPECT_EQ(decoded(testing::column(*b, "f0")), (std::vector<std::string>{"b"}));
}

TEST(Extract, RefusedRowsLeaveNoTextInTheBatchDictionaries) {
    auto buf = testing::small_buffer();
    // One byte more than 64 * 64, a string the small buffer is expected to refuse.
    const std::string too_long(64 * 64 + 1, 'x');
    sparkplug::SparkplugMetric big;
    big.value = std::string_view(too_long);
    EXPECT_FALSE(append_metric_row(buf, "refused/topic", big, "refused-name", 0, 0, 0));
    sparkplug::SparkplugMetric none;  // no storable value
    EXPECT_FALSE(append_metric_row(buf, "none/topic", none, "none-name", 0, 0, 0));
    ASSERT_TRUE(append_metric_row(buf, "kept/topic", double_metric(1), "kept-name", 0, 0, 0));
    auto b = std::move(extract_batch(buf)).value().value();
    // Only the kept row's texts appear in the batch dictionaries.
    EXPECT_EQ(dictionary_texts(testing::column(*b, "topic")), (std::vector<std::string>{"kept/topic"}));
    EXPECT_EQ(dictionary_texts(testing::column(*b, "metric_name")), (std::vector<std::string>{"kept-name"}));
    EXPECT_EQ(b->num_rows(), 1);
}

TEST(Extract, EmptyBufferYieldsNothingAndKeepsState) {
    auto buf = testing::small_buffer();
    // sorted is set false to show that an empty cut leaves it as it was.
    buf.sorted = false;
    auto r = extract_batch(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(buf.current_slab, 0u);
    EXPECT_FALSE(buf.sorted);
}

TEST(Extract, WaitsForAFreeSlabAndThenCutsEveryWaitingRow) {
    auto buf = testing::small_buffer();
    buf.schema = METRIC_BATCH_SCHEMA;
    std::vector<arrow::RecordBatchPtr> in_flight;
    // Holding SLABS_PER_BUFFER - 1 batches leaves no free slab for the next cut.
    for (std::size_t i = 0; i < SLABS_PER_BUFFER - 1; ++i) {
        ASSERT_TRUE(append_metric_row(buf, "t", double_metric(double(i)), "m", 0, 0, 0));
        // The snapshot id is set before each cut, and the cut stamps it into the batch.
        buf.snapshot_id = i;
        in_flight.push_back(std::move(extract_batch(buf)).value().value());
    }
    // Every other slab is held: the rows wait and nothing changes.
    const std::size_t current = buf.current_slab;
    ASSERT_TRUE(append_metric_row(buf, "before", double_metric(100), "m", 5, 0, 0));
    buf.snapshot_id = 77;
    auto stalled = extract_batch(buf);
    ASSERT_TRUE(stalled.ok());
    EXPECT_FALSE(stalled->has_value());
    EXPECT_EQ(buf.current_slab, current);
    // The waiting row's timestamp argument 5 still shows in min_ts as 5'000'000.
    EXPECT_EQ(buf.min_ts, 5'000'000);
    ASSERT_TRUE(append_metric_row(buf, "after", double_metric(101), "m", 6, 0, 0));

    // Releasing this batch frees the slab it held; the test expects the next cut to use slab 3.
    in_flight[3].reset();  // the egress side lets one batch go
    buf.snapshot_id = 78;
    auto b = std::move(extract_batch(buf)).value().value();
    // Both waiting rows go into one batch, all stamped with 78, the id at cut time, not with 77.
    EXPECT_EQ(b->num_rows(), 2);
    EXPECT_EQ(buf.current_slab, 3u);
    // The cut resets min_ts to INT64_MAX and marks the buffer sorted.
    EXPECT_EQ(buf.min_ts, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(buf.sorted);
    for (std::int64_t i = 0; i < 2; ++i) EXPECT_EQ(b->column(0)->value<std::uint64_t>(i), 78u);
    EXPECT_EQ(b->column(9)->value<double>(1), 101.0);
    EXPECT_EQ(decoded(b->column(4)), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(dictionary_texts(b->column(4)), (std::vector<std::string>{"before", "after"}));
    // Older batches still read their own rows after the slab ring moved on.
    EXPECT_EQ(in_flight[14]->column(9)->value<double>(0), 14.0);
    EXPECT_EQ(in_flight[14]->column(0)->value<std::uint64_t>(0), 14u);
}

TEST(Extract, BatchOutlivesItsBuffer) {
    arrow::RecordBatchPtr batch;
    {
        auto buf = testing::small_buffer();
        ASSERT_TRUE(append_metric_row(buf, "topic", double_metric(3.5), "m", 0, 0, 0));
        batch = std::move(extract_batch(buf)).value().value();
    }
    // The batch's arrays share ownership of the slab memory, so they still read after the buffer
    // is destroyed.
    EXPECT_EQ(batch->column(9)->value<double>(0), 3.5);
    EXPECT_EQ(decoded(batch->column(4)), (std::vector<std::string>{"topic"}));
}

TEST(EgressTime, StampsOnlyTheEgressColumn) {
    auto buf = testing::small_buffer();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_metric_row(buf, "t", double_metric(i), "m", 0, 0, 0));
    auto b = std::move(extract_batch(buf)).value().value();
    // Stamps 1234 into a new batch and leaves the input batch unchanged.
    auto stamped = stamp_egress_time(b, 1'234);
    ASSERT_TRUE(stamped.ok());
    const auto egress = static_cast<std::size_t>(testing::column_index(**stamped, "sys_pelvaro_egress"));
    for (std::size_t c = 0; c < b->num_columns(); ++c) {
        if (c == egress) continue;
        // Every other column is the same array object, not a copy.
        EXPECT_EQ((*stamped)->column(c).get(), b->column(c).get()) << c;
    }
    for (std::int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*stamped)->column(egress)->value<std::int64_t>(i), 1'234);
        // The original egress column still reads 0.
        EXPECT_EQ(b->column(egress)->value<std::int64_t>(i), 0);
    }
}

// Lanes whose dictionaries start afresh every few texts send the very batches of a lane whose dictionaries
// never do: the same rows, the same compact dictionaries, the same bytes in the IPC stream. Rows that wait in
// the slab while a dictionary restarts keep their texts.
TEST(DictionaryRestart, BatchesAreTheSameBytesAsWithoutRestarts) {
    const auto spec = testing::make_spec({"site", "area"}, {{"DDATA", "data"}});
    struct Lane {
        const char* name;
        HierarchyBuffer buf;
        std::set<std::string> restarted;
    };
    const auto lane = [&](const char* name, DictionaryBounds bounds) {
        Lane l{name, testing::small_buffer(), {}};
        l.buf.hierarchy = new_hierarchy_columns(spec, 64);
        l.buf.hierarchy_capacity = 64;
        l.buf.schema = category_schema(&*l.buf.hierarchy);
        l.buf.dictionary_bounds = bounds;
        return l;
    };
    // Bounds are given as {entries, bytes}. The second lane has a bound of 2 entries and the third
    // a bound of 6 text bytes, so both restart often while lane 0 never does.
    Lane lanes[] = {lane("never", {}), lane("by entries", {2, 1 << 20}), lane("by bytes", {1000, 6})};
    using Rows = std::vector<std::pair<std::string, std::string>>;  // topic, metric name
    // A step with cut set extracts its rows together with those of earlier uncut steps; the second
    // step's rows wait through several restarts.
    const struct {
        Rows rows;
        bool cut;
    } steps[] = {
        {{{"p1/a/ddata/e1", "m1"}, {"p1/a/ddata/e1", "m2"}, {"p1/b/ddata/e2", "m1"}}, true},
        {{{"p2/a/ddata/e3", "m3"}, {"p1/a/ddata/e1", "m1"}}, false},  // waits across restarts
        {{{"p3/c/ddata/e4", "m4"}, {"p2/a/ddata/e3", "m3"}, {"p4/ddata", "m5"}}, true},
        {{{"p1/a/ddata/e1", "m1"}, {"p5/x/ddata/e5", "m6"}}, true},
    };
    // Rows appended since the last cut, which the next batch must hold in order.
    Rows waiting;
    for (const auto& step : steps) {
        waiting.insert(waiting.end(), step.rows.begin(), step.rows.end());
        // Each lane's IPC bytes for this step's cut; lane 0 runs first, so its bytes are there to
        // compare against.
        std::vector<std::uint8_t> wire[std::size(lanes)];
        for (std::size_t i = 0; i < std::size(lanes); ++i) {
            Lane& l = lanes[i];
            const auto restart = [&l] {
                // Records which dictionaries restart_full_dictionaries reports as restarted.
                for (const auto& r : restart_full_dictionaries(l.buf)) l.restarted.emplace(r.name);
            };
            for (const auto& [topic, name] : step.rows) {
                ASSERT_TRUE(append_metric_row(l.buf, topic, double_metric(1), name, 0, 0, 0));
                append_hierarchy_row(*l.buf.hierarchy, hierarchy::match_hierarchy(*spec, topic, name));
                // Restarts may happen after every row, even while rows wait in the slab.
                restart();
            }
            if (!step.cut) continue;
            auto b = std::move(extract_batch(l.buf)).value().value();
            restart();
            std::vector<std::string> topics, names, paths;
            for (const auto& [topic, name] : waiting) {
                topics.push_back(topic);
                names.push_back(name);
                // Expected path: what follows ddata in the topic, then the metric name.
                // p1/a/ddata/e1 with m1 gives /e1/m1, trimmed to e1/m1, and p4/ddata with m5 gives
                // m5.
                paths.push_back(topic.substr(topic.find("ddata") + 5) + "/" + name);
                if (paths.back()[0] == '/') paths.back().erase(0, 1);
            }
            EXPECT_EQ(decoded(testing::column(*b, "topic")), topics) << l.name;
            EXPECT_EQ(decoded(testing::column(*b, "metric_name")), names) << l.name;
            EXPECT_EQ(decoded(testing::column(*b, "metric_path")), paths) << l.name;
            auto ipc = arrow::IpcStream::encode(b);
            ASSERT_TRUE(ipc.ok());
            ipc->append_to(wire[i]);
            // Each lane's encoded batch must match lane 0 byte for byte.
            EXPECT_EQ(wire[i], wire[0]) << l.name;
        }
        if (step.cut) waiting.clear();
    }
    // Lane 0 never restarts; the other two restart the hierarchy, metric_name and topic
    // dictionaries at least once.
    EXPECT_TRUE(lanes[0].restarted.empty());
    const std::set<std::string> all = {"hierarchy", "metric_name", "topic"};
    EXPECT_EQ(lanes[1].restarted, all);
    EXPECT_EQ(lanes[2].restarted, all);
}

// Distinct names without end (a counter in the topic) keep each dictionary within its bounds plus what one
// flush adds.
TEST(DictionaryRestart, DictionariesStayWithinTheirBoundsOverManyDistinctTexts) {
    // Each case bounds one measure and allows one flush's worth above it. Each of the 50 rows per
    // cut adds one new topic and one new name, giving 100 + 50 entries. Texts here are under 30
    // bytes, giving 2000 + 50 * 30 bytes.
    const struct {
        const char* name;
        DictionaryBounds bounds;
        std::size_t most_entries;
        std::size_t most_bytes;
    } cases[] = {
        {"entries", {100, 1 << 20}, 150, 1 << 20},
        {"bytes", {1'000'000, 2000}, 1'000'000, 2000 + 50 * 30},
    };
    for (const auto& c : cases) {
        auto buf = testing::small_buffer();
        buf.dictionary_bounds = c.bounds;
        std::size_t restarts = 0, entries = 0, bytes = 0;
        // 20,000 rows, each with a topic and a name no other row uses.
        for (int i = 0; i < 20'000; ++i) {
            const std::string topic = "plant/line/" + std::to_string(i);
            const std::string name = "counter/" + std::to_string(i * 7);
            ASSERT_TRUE(append_metric_row(buf, topic, double_metric(i), name, 0, 0, 0));
            // The largest entry count and text byte size of either dictionary, checked after every
            // row.
            for (const StringDictionary* d : {&buf.topic_dict, &buf.metric_name_dict}) {
                entries = std::max(entries, d->size());
                bytes = std::max(bytes, d->text_bytes());
            }
            // Every 50th row cuts a batch and then restarts any dictionary past its bounds, so a
            // dictionary can outgrow its bound only by the texts of the 50 rows between checks.
            if (i % 50 != 49) continue;
            auto b = std::move(extract_batch(buf)).value().value();
            // The last row of each batch still decodes to its own texts across restarts.
            EXPECT_EQ(decoded(testing::column(*b, "topic")).back(), topic) << c.name;
            EXPECT_EQ(decoded(testing::column(*b, "metric_name")).back(), name) << c.name;
            restarts += restart_full_dictionaries(buf).size();
        }
        EXPECT_LE(entries, c.most_entries) << c.name;
        EXPECT_LE(bytes, c.most_bytes) << c.name;
        // 400 cuts in all, and the test expects at least 100 restarts over them.
        EXPECT_GE(restarts, 100u) << c.name;
    }
}

}  // namespace
}  // namespace pelvaro::buffers
