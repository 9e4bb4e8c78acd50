// The standard process metrics (process_cpu_seconds_total and the rest), read from /proc at every gather.
#pragma once

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace pelvaro::prom {

class ProcessCollector {
  public:
    // proc_root: the /proc directory (tests pass a fixture tree); the own process is proc_root/self.
    explicit ProcessCollector(std::string proc_root) : root_(std::move(proc_root)) {}
    // Appends the families whose figures could be read; a figure that cannot be read is left out.
    void collect(std::vector<prometheus::MetricFamily>& out) const;

  private:
    std::string root_;
};

}  // namespace pelvaro::prom
