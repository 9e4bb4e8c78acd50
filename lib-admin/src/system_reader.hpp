// The host figures a heartbeat carries: mean CPU usage and memory in use, from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelvaro::admin::detail {

class SystemReader {
public:
    // Re-reads /proc/stat and /proc/meminfo.
    void refresh();
    // From given file contents (for tests).
    void refresh_from(std::string_view stat, std::string_view meminfo);

    // Sum of the per-CPU usage percentages over the CPU count; nothing when no CPU is listed. Usage is
    // measured since the previous reading, since boot at the first.
    std::optional<float> cpu_percent() const;
    // 100 × (total − available) ÷ total; nothing when the total reads 0.
    std::optional<float> memory_percent() const;

private:
    struct Times {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    std::vector<Times> previous_;
    std::vector<double> usage_;
    std::uint64_t mem_total_ = 0;
    std::uint64_t mem_available_ = 0;
};

}  // namespace pelvaro::admin::detail
