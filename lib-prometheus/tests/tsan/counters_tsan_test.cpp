// Lane threads increment while the exporter gathers: counts stay exact and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pelvaro/prometheus/metrics.hpp"

namespace pelvaro::prom {
namespace {

// Parses the number after an exact series name; an absent series returns 0, which the checks then
// report as a wrong count.
std::uint64_t series_value(const std::string& text, const std::string& series) {
    const auto pos = text.find("\n" + series + " ");
    if (pos == std::string::npos) return 0;
    return std::stoull(text.substr(pos + series.size() + 2));
}

TEST(CountersUnderThreads, LanesIncrementWhileScrapesGather) {
    constexpr int LANES = 4;
    constexpr int TOPICS = 100;
    constexpr int ROUNDS = 50;
    std::atomic<bool> done{false};
    // Encodes continuously while the lanes increment, so a thread-sanitizer run sees reads
    // overlapping writes.
    std::thread scraper([&] {
        while (!done.load()) (void)encode_metrics();
    });
    std::vector<std::thread> lanes;
    for (int l = 0; l < LANES; ++l) {
        // Threads 0 and 1 use lane label 0, and threads 2 and 3 use label 1, so each series
        // gathers two threads' counts.
        lanes.emplace_back([l] {
            // Lanes 0 and 1 share a lane label, as an old and a new worker of one lane may around a restart.
            LanePublishedCounter c("tsan-broker", std::to_string(l / 2));
            for (int r = 0; r < ROUNDS; ++r) {
                for (int t = 0; t < TOPICS; ++t) c.increment("t/" + std::to_string(t));
                inc_batches_sent();
                inc_messages_dropped();
            }
        });
    }
    for (auto& t : lanes) t.join();
    done = true;
    scraper.join();

    const std::string text = encode_metrics();
    // Every thread increments each global counter once per round, giving 4 × 50 = 200.
    EXPECT_EQ(series_value(text, "pelvaro_batches_sent_total"), std::uint64_t{LANES * ROUNDS});
    EXPECT_EQ(series_value(text, "pelvaro_messages_dropped_total"), std::uint64_t{LANES * ROUNDS});
    for (int lane = 0; lane < LANES / 2; ++lane) {
        // Samples topics 0, 33, 66 and 99, each expected at 2 × 50 = 100.
        for (int t = 0; t < TOPICS; t += 33) {
            const std::string series = "pelvaro_lane_published_total{broker=\"tsan-broker\",lane=\"" +
                                       std::to_string(lane) + "\",topic=\"t/" + std::to_string(t) + "\"}";
            EXPECT_EQ(series_value(text, series), std::uint64_t{2 * ROUNDS}) << series;
        }
    }
}

}  // namespace
}  // namespace pelvaro::prom
