// One engine of one lane (or the lanes of one shared subscription) between a broker and a batch-stream
// receiver, for the end-to-end lane benchmark: no banner, no administration, no metrics servers.
//   lane_driver BROKER_PORT SINK_PORT [SHARED_COUNT] [TOPIC] [QOS]
// Prints "lane start N ms" and "READY"; on SIGINT or SIGTERM prints each lane's counters and stops the
// lanes the way the service does (nothing accepted is lost).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/engine/pipeline.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char** argv) {
    using namespace pelvaro;
    if (argc < 3) {
        std::fprintf(stderr, "usage: lane_driver BROKER_PORT SINK_PORT [SHARED_COUNT] [TOPIC] [QOS]\n");
        return 2;
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    conf::LaneConfig lane;
    lane.namespace_ = "bench";
    lane.key_prefix = "local";
    lane.host = "127.0.0.1";
    lane.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    lane.client_id = "lane-driver";
    lane.topic = argc > 4 ? argv[4] : "spBv1.0/#";
    lane.qos = argc > 5 ? static_cast<std::uint8_t>(std::atoi(argv[5])) : 1;
    if (argc > 3) lane.shared_count = static_cast<std::uint16_t>(std::atoi(argv[3]));

    engine::RuntimePlan plan;
    plan.strovik_endpoint = std::string("127.0.0.1:") + argv[2];
    plan.persistence_endpoint = "127.0.0.1:50053";
    auto lanes = conf::expand_lanes({lane});
    if (!lanes) {
        std::fprintf(stderr, "%s\n", lanes.error().c_str());
        return 1;
    }
    plan.lanes = std::move(lanes).value();
    plan.process_id = 1;
    plan.threading.cpu_pin = false;
    engine::Pipeline pipeline(std::move(plan));
    const auto t0 = std::chrono::steady_clock::now();
    if (auto r = engine::start_pipeline(pipeline); !r) {
        std::fprintf(stderr, "Error: %s\n", r.error().debug().c_str());
        return 1;
    }
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("lane start %.0f ms\nREADY\n", ms);
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& s : engine::lane_statuses(pipeline)) {
        std::fprintf(stderr, "[stats] %s msgs=%llu rows=%llu batches=%llu dropped=%llu sent_rows=%llu\n",
                     s.lane_key.c_str(), static_cast<unsigned long long>(s.messages),
                     static_cast<unsigned long long>(s.rows), static_cast<unsigned long long>(s.batches),
                     static_cast<unsigned long long>(s.dropped_batches),
                     static_cast<unsigned long long>(s.sent_rows));
    }
    engine::shutdown_pipeline(pipeline);
    return 0;
}
