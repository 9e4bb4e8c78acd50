/*
 * Computes a heartbeat's host figures from the text of /proc/stat and /proc/meminfo. Each refresh
 * turns the per-CPU lines into busy and total tick counts, then subtracts the counts kept from the
 * previous refresh to get one usage percentage per CPU, and stores the memory totals. The getters
 * only average or divide what the last refresh stored, so both give nothing before the first
 * refresh.
 */
#include "system_reader.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace pelvaro::admin::detail {

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

void SystemReader::refresh() { refresh_from(slurp("/proc/stat"), slurp("/proc/meminfo")); }

void SystemReader::refresh_from(std::string_view stat, std::string_view meminfo) {
    std::vector<Times> now;
    std::istringstream lines{std::string(stat)};
    for (std::string line; std::getline(lines, line);) {
        // Per-CPU lines only: "cpu0 ...", not the aggregate "cpu ...".
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        std::uint64_t v[8] = {};
        for (auto& x : v) {
            if (!(fields >> x)) break;
        }
        Times t;
        for (auto x : v) t.total += x;
        // Counters missing from the line stay 0; for example, "cpu0 10 0 5 80 5" gives a total of
        // 100 and busy 15.
        t.busy = t.total - v[3] - v[4];  // idle and iowait
        now.push_back(t);
    }
    usage_.clear();
    for (std::size_t i = 0; i < now.size(); ++i) {
        Times d = now[i];
        // Counts that went down, or a CPU not seen before, use the figures since boot; otherwise a
        // previous 100/15 and a current 200/45 give 30 busy of 100, which is 30%.
        if (i < previous_.size() && previous_[i].total <= now[i].total && previous_[i].busy <= now[i].busy) {
            d.total -= previous_[i].total;
            d.busy -= previous_[i].busy;
        }
        usage_.push_back(d.total == 0 ? 0.0 : 100.0 * static_cast<double>(d.busy) / static_cast<double>(d.total));
    }
    previous_ = std::move(now);

    mem_total_ = mem_available_ = 0;
    std::istringstream mem{std::string(meminfo)};
    for (std::string line; std::getline(mem, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t value = 0;
        fields >> key >> value;
        if (key == "MemTotal:") mem_total_ = value;
        if (key == "MemAvailable:") mem_available_ = value;
    }
}

std::optional<float> SystemReader::cpu_percent() const {
    if (usage_.empty()) return std::nullopt;
    float sum = 0;
    for (double u : usage_) sum += static_cast<float>(u);
    return sum / static_cast<float>(usage_.size());
}

std::optional<float> SystemReader::memory_percent() const {
    if (mem_total_ == 0) return std::nullopt;
    const double total = static_cast<double>(mem_total_);
    const double used = total - static_cast<double>(mem_available_);
    return static_cast<float>(used / total * 100.0);
}

}  // namespace pelvaro::admin::detail
