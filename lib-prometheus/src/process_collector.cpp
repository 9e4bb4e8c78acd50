#include "process_collector.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace pelvaro::prom {

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
         prometheus::MetricType type, double value) {
    prometheus::MetricFamily fam;
    fam.name = name;
    fam.help = help;
    fam.type = type;
    prometheus::ClientMetric m;
    if (type == prometheus::MetricType::Counter) {
        m.counter.value = value;
    } else {
        m.gauge.value = value;
    }
    fam.metric.push_back(std::move(m));
    out.push_back(std::move(fam));
}

}  // namespace

void ProcessCollector::collect(std::vector<prometheus::MetricFamily>& out) const {
    using prometheus::MetricType;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

    if (auto stat = read_file(root_ + "/self/stat")) {
        // The command name may hold spaces and parentheses; the fields follow the last ')'.
        const auto close = stat->rfind(')');
        if (close != std::string::npos) {
            std::vector<std::string_view> f;  // f[0] is field 3 (state)
            std::string_view rest(*stat);
            rest.remove_prefix(close + 1);
            while (!rest.empty()) {
                const auto start = rest.find_first_not_of(" \n");
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                const auto end = rest.find_first_of(" \n");
                f.push_back(rest.substr(0, end));
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end);
            }
            auto field = [&](std::size_t n) -> std::optional<std::uint64_t> {
                return n - 3 < f.size() ? to_u64(f[n - 3]) : std::nullopt;
            };
            const auto utime = field(14);
            const auto stime = field(15);
            if (utime && stime) {
                add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    MetricType::Counter, static_cast<double>(*utime + *stime) / ticks);
            }
            if (auto threads = field(20)) {
                add(out, "process_threads", "Number of OS threads in the process.", MetricType::Gauge,
                    static_cast<double>(*threads));
            }
            if (auto vsize = field(23)) {
                add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                    static_cast<double>(*vsize));
            }
            if (auto rss = field(24)) {
                add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                    static_cast<double>(*rss) * page);
            }
            if (auto start = field(22)) {
                if (auto pstat = read_file(root_ + "/stat")) {
                    const auto pos = pstat->find("\nbtime ");
                    if (pos != std::string::npos) {
                        const auto b = pos + 7;
                        const auto e = pstat->find('\n', b);
                        if (auto btime = to_u64(std::string_view(*pstat).substr(b, e - b))) {
                            add(out, "process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                                static_cast<double>(*btime) + static_cast<double>(*start) / ticks);
                        }
                    }
                }
            }
        }
    }

    std::error_code ec;
    std::filesystem::directory_iterator it(root_ + "/self/fd", ec);
    if (!ec) {
        std::uint64_t fds = 0;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            ++fds;
        }
        if (!ec) {
            add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                static_cast<double>(fds));
        }
    }

    if (auto limits = read_file(root_ + "/self/limits")) {
        const auto pos = limits->find("Max open files");
        if (pos != std::string::npos) {
            std::istringstream line(limits->substr(pos + 14));
            std::string soft;
            line >> soft;
            if (auto v = to_u64(soft)) {
                add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                    static_cast<double>(*v));
            }
        }
    }
}

}  // namespace pelvaro::prom
