// Scrape sampling: the system, process and network gauges, set afresh just before each scrape is encoded.
#pragma once

#include <mutex>
#include <optional>

#include "pelvaro/sysinfo/sysinfo.hpp"

namespace pelvaro::prom {

// The reader and network list kept between scrapes, so usages and network changes cover the time
// between two consecutive scrapes. Both are created at the first scrape.
class ScrapeSampler {
  public:
    explicit ScrapeSampler(sysinfo::Roots roots = {}) : roots_(std::move(roots)) {}
    // Sets the fourteen gauges from the readings; `pid` is the process whose figures are reported.
    void collect(int pid);

  private:
    sysinfo::Roots roots_;
    std::mutex system_mutex_;
    std::optional<sysinfo::SystemReader> system_;
    std::mutex network_mutex_;
    std::optional<sysinfo::NetworkList> network_;
};

// The process-wide sampler over the real /proc and /sys, for the own process.
void collect_process_metrics();

}  // namespace pelvaro::prom
