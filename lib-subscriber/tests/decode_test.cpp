/*
 * Tests for decode_payload, which turns a Sparkplug B payload into rows appended to a subscriber
 * buffer, writes a "[DECODE ERROR]" line to stderr when the bytes are malformed, and updates the
 * buffer's needs_rebirth flag. Each table case builds a payload from the pb field helpers, decodes
 * it into a fresh small buffer and compares the returned count, the captured stderr, the flag and
 * the rows read back through take_rows. Later tests register BIRTH alias maps in a
 * SparkplugSharedState and check several things: how names resolve per node and broker prefix,
 * that the one-pass decoder and detail::decode_in_two_passes leave identical batches, that names
 * survive dictionary restarts, that hierarchy columns follow stored rows, and how error lines
 * escape topics.
 */
#include "pelvaro/subscriber/decode.hpp"

#include <gtest/gtest.h>

#include "pb.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"
#include "rows.hpp"

namespace pelvaro::subscriber {
namespace {

using namespace pb;
using testing::take_rows;

// Group G, edge node E: with shared state the decoder resolves aliases through this node's map,
// which no table case fills, so aliases there show as their digits.
constexpr std::string_view kNodeTopic = "spBv1.0/G/NDATA/E";

// Rows read back are written as name=value/datatype@timestamp#seq; for example "a=7/3@1000#2"
// comes from seq 258, of which only 2 shows, and an int value with no datatype field shows type 3.
struct DecodeCase {
    const char* name;
    Bytes payload;
    std::vector<std::string> rows;  // what the buffer holds afterwards
    std::string error;              // the debug form in the "[DECODE ERROR]" line, "" for no line
    std::uint8_t flag;              // needs_rebirth afterwards (set to 1 before the call)
    // When false the buffer gets no SparkplugSharedState, and an alias-only metric is then named
    // "unknown" instead of by its digits.
    bool shared_state = true;
    // The topic goes into the error line and picks the node whose alias map applies; the STATE and
    // empty-edge-node cases name no node, so their aliases fall back to digits.
    std::string_view topic = kNodeTopic;
};

// Followed by 0x01 these bytes make an eleven-byte varint, one byte more than protobuf allows, so
// the decoder must report VarintOverflow whether it reads the field or skips it.
Bytes ten_ff() {
    return Bytes(10, 0xFF);
}

// In these cases an empty payload leaves the flag at 1, while every other payload that decodes,
// even one with no metrics, clears it unless a metric name carries the full placeholder prefix;
// every error case clears it too.
TEST(DecodePayload, PayloadsToRowsErrorsAndMark) {
    // a encodes as seven bytes (metric tag 0x12, length 5, name "a", int 1), so bytes appended
    // after it start at offset 7, and the top-level errors that give a position report 8, the byte
    // after their tag.
    const Bytes a = metric({s(1, "a"), u(10, 1)});
    const std::vector<DecodeCase> cases = {
        {"empty payload", {}, {}, "", 1},
        {"timestamp and seq only", cat({u(1, 1000), u(3, 5)}), {}, "", 0},
        {"timestamp and seq after the metrics",
         cat({metric({s(1, "a"), u(10, 7)}), u(1, 1000), u(3, 258)}),
         {"a=7/3@1000#2"},
         "",
         0},
        {"metric timestamp wins",
         cat({u(1, 1000), metric({s(1, "a"), u(3, 9), u(10, 7)})}),
         {"a=7/3@9#0"},
         "",
         0},
        {"null metric passes over, mark included",
         metric({s(1, "__korvo_alias::x"), u(7, 1), f64(13, 1.5)}),
         {},
         "",
         0},
        {"later value replaces an earlier kind",
         metric({s(1, "a"), u(10, 7), f64(13, 2.5)}),
         {"a=2.5/10@0#0"},
         "",
         0},
        {"data set stores no row", metric({s(1, "a"), ld(17, raw({0x08, 0x01}))}), {}, "", 0},
        {"alias without a node map: digits", metric({u(2, 42), u(10, 1)}), {"42=1/3@0#0"}, "", 0},
        {"alias without shared state: unknown",
         metric({u(2, 42), u(10, 1)}),
         {"unknown=1/3@0#0"},
         "",
         0,
         false},
        {"neither name nor alias: unknown", metric({u(10, 1)}), {"unknown=1/3@0#0"}, "", 0},
        {"empty name counts as a name", metric({s(1, ""), u(2, 3), u(10, 1)}), {"=1/3@0#0"}, "", 0},
        {"64-bit alias in full",
         metric({u(2, ~std::uint64_t{0}), u(10, 1)}),
         {"18446744073709551615=1/3@0#0"},
         "",
         0},
        {"STATE topic has no node",
         metric({u(2, 42), u(10, 1)}),
         {"42=1/3@0#0"},
         "",
         0,
         true,
         "spBv1.0/STATE/E"},
        {"empty edge node has no node",
         metric({u(2, 42), u(10, 1)}),
         {"42=1/3@0#0"},
         "",
         0,
         true,
         "spBv1.0/G/NDATA/"},
        {"placeholder prefix marks",
         metric({s(1, "__korvo_alias::"), u(10, 1)}),
         {"__korvo_alias::=1/3@0#0"},
         "",
         1},
        {"a mark without a row still marks", metric({s(1, "__korvo_alias::9")}), {}, "", 1},
        {"14-byte prefix does not mark",
         metric({s(1, "__korvo_alias:"), u(10, 1)}),
         {"__korvo_alias:=1/3@0#0"},
         "",
         0},
        {"UInt32 in long_value keeps its type",
         metric({s(1, "u"), u(4, 7), u(11, 4'000'000'000)}),
         {"u=4000000000/7@0#0"},
         "",
         0},
        // Errors in the second pass keep the rows before them, return 0 and clear the mark.
        {"third metric cut short",
         cat({metric({s(1, "__korvo_alias::1"), u(10, 1)}), metric({s(1, "b"), u(10, 2)}),
              metric({s(1, "c"), raw({0x69, 0, 0, 0})})}),
         {"__korvo_alias::1=1/3@0#0", "b=2/3@0#0"},
         "BufferUnderflow { needed: 8, available: 3, context: \"fixed64\" }",
         0},
        {"cut float",
         metric({s(1, "a"), raw({0x65, 0, 0})}),
         {},
         "BufferUnderflow { needed: 4, available: 2, context: \"fixed32\" }",
         0},
        {"top-level field 1 with wire type 3: read in the first pass, fails in the second",
         cat({a, raw({0x0B, 0x05})}),
         {"a=1/3@5#0"},
         "InvalidWireType { wire_type: 3, position: 8 }",
         0},
        {"wire type 3 inside a metric",
         metric({s(1, "a"), raw({0xC3, 0x01})}),
         {},
         "InvalidWireType { wire_type: 3, position: 5 }",
         0},
        {"eleven-byte varint read",
         ld(2, cat({raw({0x10}), ten_ff(), raw({0x01})})),
         {},
         "VarintOverflow { position: 1 }",
         0},
        {"name not UTF-8",
         metric({s(1, "\xC3\x28"), u(10, 1)}),
         {},
         "InvalidUtf8 { position: 1, field: \"metric.name\" }",
         0},
        {"surrogate in a string value",
         metric({s(1, "a"), s(15, "\xED\xA0\x80")}),
         {},
         "InvalidUtf8 { position: 4, field: \"metric.string_value\" }",
         0},
        {"name length near 2^32 inside a metric",
         metric({raw({0x0A, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F})}),
         {},
         "InvalidLength { declared: 4294967280, available: 0, position: 1 }",
         0},
        // Errors in the first pass leave the buffer untouched.
        {"last byte is the tag of seq",
         cat({a, raw({0x18})}),
         {},
         "BufferUnderflow { needed: 1, available: 0, context: \"varint\" }",
         0},
        {"top-level field 4 with wire type 3",
         cat({a, raw({0x23})}),
         {},
         "InvalidWireType { wire_type: 3, position: 8 }",
         0},
        {"eleven-byte varint skipped",
         cat({a, raw({0x28}), ten_ff(), raw({0x01})}),
         {},
         "VarintOverflow { position: 8 }",
         0},
        {"metric length past the payload",
         cat({a, raw({0x12, 0x05, 0x0A})}),
         {},
         "InvalidLength { declared: 5, available: 1, position: 8 }",
         0},
        {"metric length near 2^32",
         cat({a, raw({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x0A})}),
         {},
         "InvalidLength { declared: 4294967295, available: 1, position: 8 }",
         0},
        {"tag cut after one byte",
         cat({a, raw({0x80})}),
         {},
         "BufferUnderflow { needed: 2, available: 1, context: \"varint32\" }",
         0},
        {"timestamp cut after one byte",
         raw({0x08, 0x80}),
         {},
         "BufferUnderflow { needed: 2, available: 1, context: \"varint\" }",
         0},
        {"three-byte varint cut",
         raw({0x08, 0x80, 0x80}),
         {},
         "BufferUnderflow { needed: 1, available: 0, context: \"varint continuation\" }",
         0},
        {"skipped fixed64 cut",
         raw({0x21, 1, 2, 3}),
         {},
         "BufferUnderflow { needed: 8, available: 3, context: \"skip fixed64\" }",
         0},
        {"skipped fixed32 cut",
         raw({0x25, 1}),
         {},
         "BufferUnderflow { needed: 4, available: 1, context: \"skip fixed32\" }",
         0},
        {"skipped varint cut",
         raw({0x28, 0x80, 0x80}),
         {},
         "BufferUnderflow { needed: 1, available: 0, context: \"skip varint\" }",
         0},
    };
    // One state shared by all cases with no BIRTH registered, so alias-only metrics fall back to
    // digits; cases with shared_state false leave the buffer without it.
    const auto state = std::make_shared<SparkplugSharedState>();
    for (const auto& c : cases) {
        // A fresh buffer per case, so the rows read back belong to this payload alone.
        auto buf = testing::small_buffer();
        if (c.shared_state) buf.sparkplug_state = state;
        // Starting at 1 shows whether decoding clears the flag, keeps it (empty payload) or sets
        // it again (placeholder prefix).
        buf.needs_rebirth = 1;
        ::testing::internal::CaptureStderr();
        const auto appended = decode_payload(buf, c.topic, c.payload, 77);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Expected stderr: nothing for cases with no error, otherwise one line whose bytes= field
        // is the payload's full size.
        const std::string line = c.error.empty() ? ""
                                                 : "[DECODE ERROR] topic=" + std::string(c.topic) +
                                                       " bytes=" + std::to_string(c.payload.size()) +
                                                       " err=" + c.error + "\n";
        EXPECT_EQ(err, line) << c.name;
        // On any error the return is 0, even when rows from before the error stay in the buffer,
        // as the second-pass cases expect.
        EXPECT_EQ(appended, c.error.empty() ? c.rows.size() : 0u) << c.name;
        EXPECT_EQ(buf.needs_rebirth, c.flag) << c.name;
        EXPECT_EQ(take_rows(buf), c.rows) << c.name;
    }
}

// The usual payload is decoded in one pass, which stores rows as it reads and takes them back when the
// payload turns out to need the two passes. Between two good messages, each case below goes both ways into
// buffers that already hold rows: the results, lines and batches (every byte) must be the same, and a message
// taken back leaves nothing of its own behind.
TEST(DecodePayload, OnePassAndTwoPassesAgreeAndTakenBackRowsLeaveNoTrace) {
    // Good message before the middle one: timestamp 1000 first, then int, string and boolean
    // metrics, giving rows a, b and c.
    const Bytes before = cat({u(1, 1000), metric({s(1, "a"), u(10, 1)}), metric({s(1, "b"), s(15, "xyz")}),
                              metric({s(1, "c"), u(14, 1)})});
    // Good message after the middle one: its timestamp 3000 and seq 9 apply to the bytes metric d,
    // even though seq comes after that metric.
    const Bytes after = cat({u(1, 3000), metric({s(1, "d"), ld(16, raw({1, 2}))}), u(3, 9)});
    const Bytes x = metric({s(1, "x"), f64(13, 2.5)});
    const Bytes y = metric({s(1, "y"), s(15, "zz")});
    // x without its one-byte tag 0x12, so a case can put the two-byte tag 0x92 0x00 (still field
    // 2, length-delimited) in front of it and keep the same length and contents.
    const Bytes x_after_tag(x.begin() + 1, x.end());
    struct Case {
        const char* name;
        Bytes middle;
        std::vector<std::string> rows;  // of the middle message
    };
    // Each middle message either decodes fully, fails after metrics whose rows stay, or fails in a
    // way that leaves none of its rows.
    const Case cases[] = {
        {"usual", cat({u(1, 2000), x, y, u(3, 4)}), {"x=2.5/10@2000#4", "y='zz'/12@2000#4"}},
        {"timestamp after the metrics", cat({x, y, u(1, 2000)}), {"x=2.5/10@2000#0", "y='zz'/12@2000#0"}},
        {"seq, another field and a two-byte metric tag",
         cat({u(3, 7), ld(4, raw({1})), raw({0x92, 0x00}), x_after_tag, y}),
         {"x=2.5/10@0#7", "y='zz'/12@0#7"}},
        {"error in the top level after the metrics", cat({x, y, raw({0x23})}), {}},
        {"metric length past the payload", cat({x, y, raw({0x12, 0x09, 0x0A})}), {}},
        {"field 2 skipped as a varint by the first pass",
         cat({x, raw({0x10, 0x02, 0x0A, 0x00})}),
         {"x=2.5/10@0#0"}},
        {"field 1 with wire type 2", cat({x, ld(1, raw({1}))}), {}},
        {"error in a metric after two",
         cat({x, y, metric({s(1, "z"), raw({0x69, 1})})}),
         {"x=2.5/10@0#0", "y='zz'/12@0#0"}},
        {"name not UTF-8 in the first metric", cat({metric({s(1, "\xC3\x28"), u(10, 1)}), x}), {}},
    };
    const auto state = std::make_shared<SparkplugSharedState>();
    for (const auto& c : cases) {
        struct Run {
            std::vector<std::uint64_t> counts;
            std::string lines;
            std::uint8_t flag;
            testing::TakenBatch batch;
        };
        // Decodes before, middle and after into one buffer, either through decode_payload or
        // straight through decode_in_two_passes with the alias map for the node topic, then
        // collects the counts, stderr, flag and cut batch.
        const auto run = [&](bool usual) {
            auto buf = testing::small_buffer();
            buf.sparkplug_state = state;
            Run r;
            ::testing::internal::CaptureStderr();
            for (const Bytes* p : {&before, &c.middle, &after}) {
                r.counts.push_back(
                    usual ? decode_payload(buf, kNodeTopic, *p, 5)
                          : detail::decode_in_two_passes(buf, kNodeTopic, *p, 5,
                                                         detail::message_alias_map(buf, kNodeTopic)));
            }
            r.lines = ::testing::internal::GetCapturedStderr();
            r.flag = buf.needs_rebirth;
            r.batch = testing::take_batch(buf);
            return r;
        };
        // The same case runs both ways on separate buffers sharing one state, and every field of
        // Run must match.
        const Run one = run(true);
        const Run two = run(false);
        EXPECT_EQ(one.counts, two.counts) << c.name;
        EXPECT_EQ(one.lines, two.lines) << c.name;
        EXPECT_EQ(one.flag, two.flag) << c.name;
        EXPECT_EQ(one.batch.rows, two.batch.rows) << c.name;
        // The batches' ipc bytes are compared with ==, so a taken-back message must leave no trace
        // in the encoded batch, not merely in its rows.
        EXPECT_TRUE(one.batch.ipc == two.batch.ipc) << c.name;
        // The full expected batch holds the three rows of before, whatever the middle keeps, and d
        // from after, so a failing middle message drops none of its neighbours' rows.
        std::vector<std::string> rows = {"a=1/3@1000#0", "b='xyz'/12@1000#0", "c=true/11@1000#0"};
        rows.insert(rows.end(), c.rows.begin(), c.rows.end());
        rows.push_back("d=b2/17@3000#9");
        EXPECT_EQ(one.batch.rows, rows) << c.name;
    }
}

// Aliases resolve through the map of the topic's node under the buffer's key prefix b1; the map
// registered for the same node under another prefix is not used, and an alias the map lacks shows
// its digits.
TEST(DecodePayload, AliasOnlyMetricsTakeTheNamesOfTheirNodesLastBirth) {
    const auto state = std::make_shared<SparkplugSharedState>();
    const std::vector<sparkplug::BirthAlias> birth = {{1, "Temp"}, {2, "Line/Speed"}};
    (void)register_birth_aliases(*state, "b1", "spBv1.0/G/NBIRTH/E", birth);
    (void)register_birth_aliases(*state, "other", "spBv1.0/G/NBIRTH/E",
                                 std::vector<sparkplug::BirthAlias>{{1, "X"}});
    struct Case {
        std::string_view topic;
        std::vector<std::string> rows;
    };
    // Three alias-only metrics between timestamp 5 and seq 1, so each row reads @5#1.
    const Bytes payload = cat({u(1, 5), metric({u(2, 1), u(10, 1)}), metric({u(2, 2), u(10, 2)}),
                               metric({u(2, 3), u(10, 3)}), u(3, 1)});
    // Group G2 has no registered node E, so every alias there shows its digits.
    const Case cases[] = {
        {"spBv1.0/G/NDATA/E", {"Temp=1/3@5#1", "Line/Speed=2/3@5#1", "3=3/3@5#1"}},
        // A device shares its node's map.
        {"spBv1.0/G/DDATA/E/dev", {"Temp=1/3@5#1", "Line/Speed=2/3@5#1", "3=3/3@5#1"}},
        {"spBv1.0/G2/NDATA/E", {"1=1/3@5#1", "2=2/3@5#1", "3=3/3@5#1"}},
    };
    for (const auto& c : cases) {
        auto buf = testing::small_buffer("b1");
        buf.sparkplug_state = state;
        // All three metrics store rows, whether or not their names resolve.
        EXPECT_EQ(decode_payload(buf, c.topic, payload, 0), 3u) << c.topic;
        EXPECT_EQ(take_rows(buf), c.rows) << c.topic;
    }
}

// One buffer hears several topics while BIRTHs replace maps: every message takes the names its node has
// when the message is decoded, whatever the buffer looked up before.
TEST(DecodePayload, NamesFollowTheCurrentMapAcrossMessagesOfOneBuffer) {
    // Starts with no map at all, so the first step shows alias 1 as digits.
    const auto state = std::make_shared<SparkplugSharedState>();
    using Pairs = std::vector<sparkplug::BirthAlias>;
    const Bytes payload = cat({metric({u(2, 1), u(10, 1)})});
    struct Step {
        const char* birth;  // a BIRTH of node G/E on broker b1 naming alias 1 first, or null
        std::string_view prefix;
        std::string_view topic;
        std::string row;
    };
    const Step steps[] = {
        {nullptr, "b1", "spBv1.0/G/NDATA/E", "1=1/3@0#0"},
        {"Temp", "b1", "spBv1.0/G/NDATA/E", "Temp=1/3@0#0"},
        {nullptr, "b1", "spBv1.0/G/DDATA/E/dev", "Temp=1/3@0#0"},
        {"Pressure", "b1", "spBv1.0/G/DDATA/E/dev", "Pressure=1/3@0#0"},
        {nullptr, "b1", "spBv1.0/G/NDATA/E", "Pressure=1/3@0#0"},
        {nullptr, "b1", "spBv1.0/G2/NDATA/E", "1=1/3@0#0"},
        {nullptr, "b1", "spBv1.0/STATE/E", "1=1/3@0#0"},
        {nullptr, "b2", "spBv1.0/G/NDATA/E", "1=1/3@0#0"},
        {nullptr, "b1", "spBv1.0/G/NDATA/E", "Pressure=1/3@0#0"},
    };
    auto buf = testing::small_buffer("b1");
    buf.sparkplug_state = state;
    for (const auto& st : steps) {
        // Each BIRTH replaces node E's map on b1, so alias 1 names Temp and later Pressure, and
        // the DDATA steps for device dev follow the same map.
        if (st.birth != nullptr)
            (void)register_birth_aliases(*state, "b1", "spBv1.0/G/NBIRTH/E", Pairs{{1, st.birth}});
        // The prefix changes on the same buffer: under b2 no map exists, and back under b1 the
        // Pressure name returns, so nothing looked up earlier sticks to the buffer.
        buffers::set_key_prefix(buf, st.prefix);
        EXPECT_EQ(decode_payload(buf, st.topic, payload, 0), 1u) << st.topic;
        EXPECT_EQ(take_rows(buf), std::vector<std::string>{st.row}) << st.prefix << " " << st.topic;
    }
}

// The decoder remembers name keys from message to message (by metric position, by node alias): a buffer
// whose dictionaries start afresh between messages sends the very batches of one whose dictionaries never do.
TEST(DecodePayload, RememberedNamesSurviveADictionaryRestart) {
    const auto state = std::make_shared<SparkplugSharedState>();
    (void)register_birth_aliases(*state, "b1", "spBv1.0/G/NBIRTH/E",
                                 std::vector<sparkplug::BirthAlias>{{1, "Temp"}, {2, "Line/Speed"}});
    const Bytes by_alias = cat({u(1, 5), metric({u(2, 1), u(10, 1)}), metric({u(2, 2), u(10, 2)})});
    const Bytes by_name = cat({metric({s(1, "a"), u(10, 3)}), metric({s(1, "b"), u(10, 4)})});
    const Bytes renamed = cat({metric({s(1, "c"), u(10, 5)}), metric({s(1, "a"), u(10, 6)})});
    // never keeps its dictionaries; often gets dictionary_bounds under which
    // restart_full_dictionaries restarts them, which the restart count checks.
    auto never = testing::small_buffer("b1");
    auto often = testing::small_buffer("b1");
    often.dictionary_bounds = {1, 1 << 20};
    never.sparkplug_state = often.sparkplug_state = state;
    // The messages go by alias, by name, and with names in a new order plus a new name c, over
    // node and device topics; cut marks where both buffers' batches are taken and compared.
    const struct {
        std::string_view topic;
        const Bytes& payload;
        bool cut;
    } messages[] = {
        {"spBv1.0/G/NDATA/E", by_alias, false},  {"spBv1.0/G/NDATA/E", by_name, true},
        {"spBv1.0/G/DDATA/E/d", by_alias, true}, {"spBv1.0/G/NDATA/E", renamed, false},
        {"spBv1.0/G/NDATA/E", by_name, false},   {"spBv1.0/G/NDATA/E", by_alias, true},
        {"spBv1.0/G/DDATA/E/d", renamed, true},
    };
    std::size_t restarts = 0;
    for (const auto& m : messages) {
        EXPECT_EQ(decode_payload(never, m.topic, m.payload, 0), 2u);
        EXPECT_EQ(decode_payload(often, m.topic, m.payload, 0), 2u);
        // Restarts are requested after every message and again after every cut, so dictionaries
        // start afresh both in mid-batch and at batch starts.
        restarts += buffers::restart_full_dictionaries(often).size();
        if (!m.cut) continue;
        const auto want = testing::take_batch(never);
        const auto got = testing::take_batch(often);
        // Rows and ipc bytes must match exactly, so keys the decoder remembers across messages
        // must still hold in the restarted dictionaries.
        EXPECT_EQ(got.rows, want.rows) << m.topic;
        EXPECT_EQ(got.ipc, want.ipc) << m.topic;
        restarts += buffers::restart_full_dictionaries(often).size();
    }
    // At least 8 restarts, so the comparisons really did cross restarted dictionaries.
    EXPECT_GE(restarts, 8u);
}

TEST(DecodePayload, HierarchyKeysFollowEveryStoredRow) {
    hierarchy::HierarchySpec spec;
    spec.hierarchy_fields = {{"site", std::nullopt}, {"area", std::nullopt}};
    // The NDATA marker maps to the text data, and '/' is the delimiter for splitting paths.
    spec.category_markers = {{"NDATA", std::string("data")}};
    spec.delimiter = U'/';
    auto compiled = hierarchy::compile_hierarchy_spec(spec);
    // Compilation can fail, so the test stops here rather than take the value of an error.
    ASSERT_TRUE(compiled.ok());
    auto shared_spec = std::make_shared<const hierarchy::CompiledHierarchySpec>(std::move(compiled).value());
    auto buf = testing::small_buffer();
    // Hierarchy columns built from the shared compiled spec, and a schema that includes them, so
    // cut batches carry site and metric_path.
    buf.hierarchy = buffers::new_hierarchy_columns(shared_spec, 64);
    buf.schema = buffers::category_schema(&*buf.hierarchy);
    // The middle metric stores no row and so gets no hierarchy entry.
    const Bytes payload =
        cat({metric({s(1, "L/T"), u(10, 1)}), metric({s(1, "x")}), metric({s(1, "y"), u(10, 2)})});
    EXPECT_EQ(decode_payload(buf, "spBv1.0/G/NDATA/E", payload, 0), 2u);
    // One hierarchy entry per stored row: two, not three.
    EXPECT_EQ(buf.hierarchy->metric_path.size(), 2u);
    auto cut = buffers::extract_batch(buf);
    ASSERT_TRUE(cut.ok() && cut->has_value());
    const auto& b = ***cut;
    // metric_path joins the edge node E with the metric name, and site takes the first topic
    // segment.
    EXPECT_EQ(testing::text_at(testing::column(b, "metric_path"), 0), "E/L/T");
    EXPECT_EQ(testing::text_at(testing::column(b, "metric_path"), 1), "E/y");
    EXPECT_EQ(testing::text_at(testing::column(b, "site"), 0), "spBv1.0");
}

TEST(DecodePayload, ErrorLinesEscapeTheTopic) {
    struct Case {
        std::string topic;
        std::string shown;
    };
    const Case cases[] = {
        {"a/b", "a/b"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("x\0y\x7F", 4), "x\\x00y\\x7f"},
        {"\xC2\x85next", "\\u{85}next"},
        {"bad\xFF\xC3", "bad\\xff\\xc3"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    // One error serves every case; bytes=9 comes from the size argument, not from the topic's
    // length.
    const auto e = sparkplug::SparkplugDecodeError::varint_overflow(3);
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error_line(c.topic, 9, e),
                  "[DECODE ERROR] topic=" + c.shown + " bytes=9 err=VarintOverflow { position: 3 }\n");
    }
}

}  // namespace
}  // namespace pelvaro::subscriber
