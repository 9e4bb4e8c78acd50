// Runs the Prometheus exporter on a free port, prints "port <n>" and serves until standard input ends, for
// the end-to-end test of its clients (tests/e2e/exporter.test.mjs).
#include <cstdio>
#include <iostream>
#include <string>

#include "pelvaro/prometheus/exporter.hpp"

int main() {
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
