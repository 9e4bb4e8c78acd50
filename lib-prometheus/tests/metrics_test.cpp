/*
 * Checks the process-wide metric registry through the text of encode_metrics. It covers which
 * counter families exist before and after their first increment, the lane-published series with
 * escaped and UTF-8-sanitised labels, and the per-lane topic bound with its "other" series. The
 * registry is shared by every test in the binary, so each test uses its own broker or lane labels.
 * The first test has to run before anything else increments the global counters.
 */
#include "pelvaro/prometheus/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelvaro::prom {
namespace {

// Also counts overlapping hits, since each search restarts one byte past the previous match.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// One test drives the process-wide registry in order: what exists before and after the first increments.
TEST(MetricSet, CountersAppearAtFirstIncrementAndStandardProcessMetricsAlways) {
    // An increment of zero must not create a series, so these families stay absent from the text
    // taken before any real increment.
    inc_batches_dropped(0);  // a stop that lost nothing creates no series
    inc_messages_dropped(0);
    const std::string before = encode_metrics();
    for (const char* name :
         {"pelvaro_batches_sent_total", "pelvaro_batches_dropped_total", "pelvaro_messages_dropped_total",
          "pelvaro_messages_oversized_total", "pelvaro_lane_published_total"}) {
        EXPECT_EQ(before.find(name), std::string::npos) << name;
    }
    for (const char* name : {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ",
                             "process_virtual_memory_bytes ", "process_resident_memory_bytes ",
                             "process_start_time_seconds ", "process_threads "}) {
        // The leading newline and trailing space match an unlabelled sample line, not a HELP or
        // TYPE line that also holds the name.
        EXPECT_NE(before.find(std::string("\n") + name), std::string::npos) << name;
    }
    EXPECT_EQ(batches_dropped(), 0u);

    inc_batches_sent();
    inc_batches_dropped();
    // 1 + 4 gives the 5 checked below, both in the text and through batches_dropped().
    inc_batches_dropped(4);
    inc_messages_dropped();
    inc_messages_oversized();
    const std::string after = encode_metrics();
    EXPECT_NE(after.find("# HELP pelvaro_batches_sent_total Batches successfully sent to Flight server\n"
                         "# TYPE pelvaro_batches_sent_total counter\npelvaro_batches_sent_total 1\n"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("\npelvaro_batches_dropped_total 5\n"), std::string::npos);
    EXPECT_EQ(batches_dropped(), 5u);
    EXPECT_NE(after.find("\npelvaro_messages_dropped_total 1\n"), std::string::npos);
    EXPECT_NE(after.find("\npelvaro_messages_oversized_total 1\n"), std::string::npos);
}

TEST(MetricSet, LanePublishedSeriesPerLaneAndTopicWithEscapedLabels) {
    LanePublishedCounter a("broker-x", "0");
    LanePublishedCounter b("broker-x", "1");
    // Each topic with its expected label: quote, backslash and newline escaped; each invalid byte
    // becomes one U+FFFD (EF BF BD); a truncated sequence becomes one U+FFFD; a complete multibyte
    // sequence passes unchanged.
    const struct {
        std::string_view topic;
        std::string label;
    } cases[] = {
        {"spBv1.0/g/DDATA/n/d", "spBv1.0/g/DDATA/n/d"}, {"a\"b\\c\nd", R"(a\"b\\c\nd)"},
        {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD"}, {"cut\xE2\x82", "cut\xEF\xBF\xBD"},
        {"euro\xE2\x82\xAC", "euro\xE2\x82\xAC"},
    };
    // Lane 0 counts each topic twice and lane 1 once, so the expected values differ by lane.
    for (const auto& c : cases) {
        a.increment(c.topic);
        a.increment(c.topic);
        b.increment(c.topic);
    }
    const std::string text = encode_metrics();
    for (const auto& c : cases) {
        for (const char* lane : {"0", "1"}) {
            const std::string line = std::string("pelvaro_lane_published_total{broker=\"broker-x\",lane=\"") +
                                     lane + "\",topic=\"" + c.label + "\"} " + (lane[0] == '0' ? "2" : "1") +
                                     "\n";
            // Exactly one match, so a topic yields a single series under its sanitised label.
            EXPECT_EQ(count(text, line), 1u) << line << text;
        }
    }
}

TEST(MetricSet, TopicsBeyondTheLaneBoundCountUnderOther) {
    LanePublishedCounter lane("bounded", "7");
    // The first MAX_TOPICS_PER_LANE distinct topics get their own series, and the 50 beyond the
    // bound go to "other".
    for (std::size_t i = 0; i < MAX_TOPICS_PER_LANE + 50; ++i) lane.increment("t/" + std::to_string(i));
    // A topic that already has a series keeps counting there, so t/3 reaches 2.
    lane.increment("t/3");
    // A new topic past the bound adds to "other", giving 50 + 1 = 51.
    lane.increment("t/late");
    const std::string text = encode_metrics();
    // MAX_TOPICS_PER_LANE named series plus the single "other" series.
    EXPECT_EQ(count(text, "{broker=\"bounded\""), MAX_TOPICS_PER_LANE + 1);
    EXPECT_EQ(count(text, "{broker=\"bounded\",lane=\"7\",topic=\"other\"} 51\n"), 1u);
    EXPECT_EQ(count(text, "{broker=\"bounded\",lane=\"7\",topic=\"t/3\"} 2\n"), 1u);
    // Another lane has a bound of its own.
    LanePublishedCounter other("bounded", "8");
    // The new lane starts with an empty bound of its own, so t/late gets a series of its own
    // there.
    other.increment("t/late");
    EXPECT_EQ(count(encode_metrics(), "{broker=\"bounded\",lane=\"8\",topic=\"t/late\"} 1\n"), 1u);
}

}  // namespace
}  // namespace pelvaro::prom
