// Runs the live metrics server on a free port and feeds it lane events read from standard input, for the
// end-to-end tests of the feed (tests/e2e/metrics_feed.test.mjs).
//   T <lane> <msgs> <metrics> <snapshot> <tick_secs>   one throughput event
//   R <lane> <snapshot> <rows> <topic_bytes>           one sample-rows event
//   P <count> <lane> <topic_bytes>                     count throughput + 5-row events at once, their
//                                                      snapshots numbered on from the last P's
//   D                                                  one dropped batch
// End of input closes the lanes' channel, which ends the server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "metrics_server.hpp"

using namespace pelvaro;

int main(int argc, char** argv) {
    metrics::MetricsServerOptions options;
    options.port = 0;
    std::uint32_t lanes = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--max-clients") == 0)
            options.max_clients = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--stall-timeout-ms") == 0)
            options.stall_timeout = std::chrono::milliseconds(std::strtoul(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--lanes") == 0)
            lanes = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    auto [tx, rx] = broadcast::channel<engine::LaneMetricsEvent>(engine::METRICS_CHANNEL_CAPACITY);
    auto state = metrics::make_metrics_server_state(lanes);
    std::thread server([state, r = std::move(rx), options]() mutable {
        metrics::run_metrics_server(state, std::move(r), options);
    });

    auto rows = [](std::uint32_t lane, std::uint64_t snapshot, int n, std::size_t topic_bytes) {
        engine::SampleRows s;
        for (int i = 0; i < n; ++i) {
            s.rows.push_back({snapshot, static_cast<std::int64_t>(1000 + i), std::string(topic_bytes, 't'),
                              std::string("m").append(std::to_string(i)), std::to_string(i), lane});
        }
        return s;
    };
    std::string line;
    std::uint64_t last_p_snapshot = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        char op = 0;
        in >> op;
        if (op == 'T') {
            engine::LaneThroughput t;
            in >> t.lane_id >> t.msgs >> t.metrics >> t.snapshot_id >> t.tick_secs;
            tx.send(t);
        } else if (op == 'R') {
            std::uint32_t lane = 0;
            std::uint64_t snapshot = 0;
            int n = 0;
            std::size_t bytes = 0;
            in >> lane >> snapshot >> n >> bytes;
            tx.send(rows(lane, snapshot, n, bytes));
        } else if (op == 'P') {
            int count = 0;
            std::uint32_t lane = 0;
            std::size_t bytes = 0;
            in >> count >> lane >> bytes;
            // The test paces these bursts by what its reading client has received, never by time.
            for (int i = 0; i < count; ++i) {
                const std::uint64_t snapshot = ++last_p_snapshot;
                tx.send(engine::LaneThroughput{1, 5, snapshot, lane, 0.005F});
                tx.send(rows(lane, snapshot, 5, bytes));
            }
            std::printf("sent %d\n", count);
            std::fflush(stdout);
        } else if (op == 'D') {
            prom::inc_batches_dropped();
        }
    }
    { auto gone = std::move(tx); }
    server.join();
    return 0;
}
