/*
 * Compares the service's console texts with fixed expected strings: the runtime status box with
 * its colour removed by plain, the periodic [stats] lines with their rates and loss suffixes,
 * format_rate, and the [config] report of a pushed update. The stats and rate tests run tables of
 * cases in loops. Each case runs under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include "plain_text.hpp"
#include "status.hpp"

namespace pelvaro::service {
namespace {

// The hierarchy row counts all four entries but names each spec file once, under the first
// namespace that uses it. So "b" is left out and the repeated "läne" entry shows once. The rows
// line up only if ä, é, → and the box characters each count as one column rather than by their
// bytes.
TEST(RuntimeStatus, GoldenReport) {
    StatusInputs in;
    in.process_id = 17;
    in.process_id_source = "CLI";
    in.active_lanes = 3;
    in.cpu_pin = false;
    in.hierarchy_specs = {{"l\u00e4ne", "sp\u00e9c.toml"},
                          {"l\u00e4ne", "sp\u00e9c.toml"},
                          {"b", "sp\u00e9c.toml"},
                          {"c", "c.json"}};
    // The raw string begins with a newline, so the report is expected to start with one.
    EXPECT_EQ(plain(runtime_status_text(in)), R"(
╭────────────────────────────────────────────────────────────────────────────────╮
│                                RUNTIME STATUS                                  │
╰────────────────────────────────────────────────────────────────────────────────╯
╭───────────────────────────┬─────────────────────────────────────────────────────╮
│ Parameter                 │ Value                                               │
├───────────────────────────┼─────────────────────────────────────────────────────┤
│ Process ID                │ 17 (from CLI)                                       │
│ Active Lanes              │ 3                                                   │
│ CPU Pinning               │ ○ disabled                                          │
│ Hierarchy Parsing         │ ● enabled (4 lane(s): läne → spéc.toml, c → c.json) │
╰───────────────────────────┴─────────────────────────────────────────────────────╯

  Compile-time Features:
╭─────────────┬─────────────────────────────────────────┬───────────╮
│ Feature     │ Description                             │  Status   │
├─────────────┼─────────────────────────────────────────┼───────────┤
│ metrics     │ Live metrics WebSocket feed (port 9877) │ ✓ enabled │
│ prometheus  │ Prometheus endpoint (port 9878)         │ ✓ enabled │
│ sys-records │ System timing columns                   │ ✓ enabled │
╰─────────────┴─────────────────────────────────────────┴───────────╯

╭────────────────────────────────────────────────────────────────────────────────╮
│                                    READY                                       │
╰────────────────────────────────────────────────────────────────────────────────╯

  ▶ Subscribed to Sparkplug topics, waiting for messages...
  ▶ Press Ctrl+C to initiate graceful shutdown

)");
    // With no specs and pinning on, the two markers flip. Each search includes the padded label
    // and a trailing space, so the value is checked in its own column.
    in.hierarchy_specs.clear();
    in.cpu_pin = true;
    const std::string p = plain(runtime_status_text(in));
    EXPECT_NE(p.find("\u2502 Hierarchy Parsing         \u2502 \u25cb disabled (no lanes) "),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("\u2502 CPU Pinning               \u2502 \u25cf enabled "), std::string::npos) << p;
}

// Rows and sent_rows are set equal, the batch count is fixed at 7 and the key is b1/ns/<id>. The
// expected lines below therefore differ only in what each case changes.
engine::LaneStatus lane(std::uint32_t id, std::uint64_t messages, std::uint64_t sent_rows) {
    engine::LaneStatus s;
    s.lane_id = id;
    s.lane_key = "b1/ns/" + std::to_string(id);
    s.messages = messages;
    s.rows = sent_rows;
    s.sent_rows = sent_rows;
    s.batches = 7;
    return s;
}

TEST(StatsLines, RatesSuffixesAndArena) {
    using List = std::vector<engine::LaneStatus>;
    auto half = lane(0, 1500, 1'000'000);
    // These five values show in the lane line as arena=50%, in_flight=3 and wraps=2.
    half.arena = {200, 100, 3, 2, 0};
    auto dropping = lane(1, 10, 0);
    dropping.dropped_batches = 4;
    auto erring = lane(2, 0, 0);
    erring.send_errors = 3;
    auto losing = lane(4, 0, 0);
    losing.dropped_rows = 120;
    losing.dropped_messages = 5;
    losing.send_retries = 2;
    auto hostile = lane(3, 0, 0);
    hostile.lane_key = "b\n[stats] forged";
    auto persisting = lane(5, 0, 0);
    persisting.persistence_dropped_batches = 6;
    persisting.persistence_dropped_rows = 40;
    struct Case {
        const char* name;
        List current;
        std::optional<List> previous;
        std::string expected;
        engine::FailureCounts ended{};  // of lanes removed or stopped before
    };
    // Rates are twice the growth since previous. With an empty previous list, 1500 msgs give
    // msg/s=3.0K and 1,000,000 rows give row/s=2.0M. Msgs growing from 5 to 10 give msg/s=10.
    // Totals that fell, from 500 to 0, give a rate of 0 rather than a negative number. With no
    // previous at all, every rate is 0.
    const Case cases[] = {
        {"first block: rates 0",
         {half},
         std::nullopt,
         "[stats] msgs=1.5K rows_flushed=1.0M rows_sent=1.0M msg/s=0 row/s=0\n"
         "[stats] lane 0 [b1/ns/0] msgs=1.5K batches=7 arena=50% in_flight=3 wraps=2\n"},
        {"empty previous: twice the sums",
         {half},
         List{},
         "[stats] msgs=1.5K rows_flushed=1.0M rows_sent=1.0M msg/s=3.0K row/s=2.0M\n"
         "[stats] lane 0 [b1/ns/0] msgs=1.5K batches=7 arena=50% in_flight=3 wraps=2\n"},
        {"small rate, dropped suffix",
         {dropping},
         List{lane(1, 10 - 5, 0)},
         "[stats] msgs=10 rows_flushed=0 rows_sent=0 msg/s=10 row/s=0 dropped=4 errors=0\n"
         "[stats] lane 1 [b1/ns/1] msgs=10 batches=7 arena=0% in_flight=0 wraps=0 dropped=4\n"},
        {"totals went down: rate 0; errors alone bring the suffix",
         {erring},
         List{lane(9, 500, 500)},
         "[stats] msgs=0 rows_flushed=0 rows_sent=0 msg/s=0 row/s=0 dropped=0 errors=3\n"
         "[stats] lane 2 [b1/ns/2] msgs=0 batches=7 arena=0% in_flight=0 wraps=0\n"},
        {"lost rows, messages and retries alone bring the suffix",
         {losing},
         std::nullopt,
         "[stats] msgs=0 rows_flushed=0 rows_sent=0 msg/s=0 row/s=0 dropped=0 errors=0 dropped_rows=120 "
         "dropped_msgs=5 retries=2\n"
         "[stats] lane 4 [b1/ns/4] msgs=0 batches=7 arena=0% in_flight=0 wraps=0 dropped_rows=120 "
         "dropped_msgs=5\n"},
        {"persistence losses apart from the Strovik road's",
         {persisting},
         std::nullopt,
         "[stats] msgs=0 rows_flushed=0 rows_sent=0 msg/s=0 row/s=0 persistence_dropped=6 "
         "persistence_dropped_rows=40\n"
         "[stats] lane 5 [b1/ns/5] msgs=0 batches=7 arena=0% in_flight=0 wraps=0\n"},
        {"a removed lane's losses stay in the total line, in no lane line",
         {lane(0, 10, 0)},
         std::nullopt,
         "[stats] msgs=10 rows_flushed=0 rows_sent=0 msg/s=0 row/s=0 dropped=15 errors=0 dropped_rows=877 "
         "dropped_msgs=406 persistence_dropped=30 persistence_dropped_rows=120\n"
         "[stats] lane 0 [b1/ns/0] msgs=10 batches=7 arena=0% in_flight=0 wraps=0\n",
         {.dropped_batches = 15,
          .dropped_rows = 877,
          .dropped_messages = 406,
          .persistence_dropped_batches = 30,
          .persistence_dropped_rows = 120}},
        {"running and ended lanes add up",
         {losing, dropping},
         std::nullopt,
         "[stats] msgs=10 rows_flushed=0 rows_sent=0 msg/s=0 row/s=0 dropped=5 errors=4 dropped_rows=122 "
         "dropped_msgs=8 retries=7\n"
         "[stats] lane 4 [b1/ns/4] msgs=0 batches=7 arena=0% in_flight=0 wraps=0 dropped_rows=120 "
         "dropped_msgs=5\n"
         "[stats] lane 1 [b1/ns/1] msgs=10 batches=7 arena=0% in_flight=0 wraps=0 dropped=4\n",
         {.dropped_batches = 1,
          .dropped_rows = 2,
          .dropped_messages = 3,
          .send_errors = 4,
          .send_retries = 5}},
        {"lane key cannot forge a line",
         {hostile},
         std::nullopt,
         "[stats] msgs=0 rows_flushed=0 rows_sent=0 msg/s=0 row/s=0\n"
         "[stats] lane 3 [b\\u{a}[stats] forged] msgs=0 batches=7 arena=0% in_flight=0 wraps=0\n"},
    };
    // In the total line, dropped= and errors= appear together whenever the lane-side losses in
    // these cases are non-zero, even if one of them is 0. Dropped_rows=, dropped_msgs=, retries=
    // and the persistence pair each appear only when non-zero. Lane lines show their own non-zero
    // dropped, dropped_rows and dropped_msgs, and in these cases never errors or retries.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Ended counts go into the total line only. In the mixed case that gives 4+1 dropped, 0+4
        // errors, 120+2 rows, 5+3 messages and 2+5 retries. Lane lines follow the input order, 4
        // then 1.
        EXPECT_EQ(stats_lines(tc.current, tc.previous, tc.ended), tc.expected);
    }
}

// A million or more prints with one decimal and M, and a thousand or more with K. Smaller rates
// print as whole numbers. M is the largest unit, so 5e9 prints as 5000.0M.
TEST(StatsLines, FormatRate) {
    const std::pair<double, const char*> cases[] = {
        {2'000'000.0, "2.0M"}, {2'000.0, "2.0K"}, {998.0, "998"}, {0.0, "0"}, {5'000'000'000.0, "5000.0M"},
    };
    for (const auto& [r, text] : cases) EXPECT_EQ(format_rate(r), text);
}

TEST(ConfigUpdateText, ListsOnlyNonEmptyDiffListsEscaped) {
    conf::ConfigReload reload;
    reload.diff.lanes_to_add = {"a", "b\x1b[2J"};
    reload.diff.hot_reloadable = {"ingress.broker_name"};
    reload.lanes.resize(3);
    EXPECT_EQ(config_update_text(reload),
              "[config] Received config update from admin:\n"
              "[config]   lanes to add: [\"a\", \"b\\u{1b}[2J\"]\n"
              "[config]   hot-reloadable: [\"ingress.broker_name\"]\n"
              "[config]   ingress sources: 3\n");
    // A default reload has no lists, so only the header and a count of 0 remain.
    EXPECT_EQ(config_update_text(conf::ConfigReload{}),
              "[config] Received config update from admin:\n[config]   ingress sources: 0\n");
}

}  // namespace
}  // namespace pelvaro::service
