// Runs the Prometheus exporter on a free port, prints "port <n>" and serves until standard input ends, for
// the end-to-end test of its clients (tests/e2e/exporter.test.mjs).
//   --series <n>   first registers n topic series, for an exposition as large as a busy service's
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "pelvaro/prometheus/exporter.hpp"
#include "pelvaro/prometheus/metrics.hpp"

int main(int argc, char** argv) {
    std::size_t series = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--series") == 0) series = std::strtoul(argv[i + 1], nullptr, 10);
    }
    std::vector<std::unique_ptr<pelvaro::prom::LanePublishedCounter>> lanes;
    for (std::size_t i = 0; i < series; ++i) {
        if (i % pelvaro::prom::MAX_TOPICS_PER_LANE == 0) {
            lanes.push_back(std::make_unique<pelvaro::prom::LanePublishedCounter>(
                "broker", "lane-" + std::to_string(lanes.size())));
        }
        lanes.back()->increment("plant/area-" + std::to_string(i % 97) + "/machine/sensor-" +
                                std::to_string(i));
    }
    auto handle = pelvaro::prom::start_exporter(0);
    if (!handle) {
        std::fprintf(stderr, "Error: %s\n", handle.error().display().c_str());
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(handle->port));
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    pelvaro::prom::stop_exporter(*handle);
    return 0;
}
