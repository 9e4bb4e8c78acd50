/*
 * Reads the program's own process figures from a proc tree rooted at root_ and appends them as
 * single-series families under the usual process_* names. Each figure is added only when its
 * source file reads and parses. A failure skips those families without any report, so a scrape may
 * carry any subset of the seven.
 */
#include "process_collector.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>

#include "pelvaro/sysinfo/sysinfo.hpp"

namespace pelvaro::prom {

namespace {

// Wraps one value as a family with a single unlabeled metric. Counters fill the counter field, and
// every other type fills the gauge field.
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

// Searching for the newline-prefixed key matches only a line that begins with "btime". The offset
// of 7 skips that newline, the key and the space. The value is the boot time in seconds since the
// epoch.
std::optional<double> boot_time(const std::string& proc_root) {
    const auto text = sysinfo::read_text(proc_root + "/stat");
    if (!text) return std::nullopt;
    const auto pos = text->find("\nbtime ");
    if (pos == std::string::npos) return std::nullopt;
    std::istringstream in(text->substr(pos + 7));
    std::uint64_t v = 0;
    if (!(in >> v)) return std::nullopt;
    return static_cast<double>(v);
}

}  // namespace

void ProcessCollector::collect(std::vector<prometheus::MetricFamily>& out) const {
    using prometheus::MetricType;
    // Ticks per second turn tick counts into seconds, and the page size turns resident pages into
    // bytes. For example, 250 user plus system ticks at 100 ticks per second give 2.5 s.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

    if (const auto text = sysinfo::read_text(root_ + "/self/stat")) {
        if (const auto st = sysinfo::parse_proc_stat(*text)) {
            add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                MetricType::Counter, static_cast<double>(st->utime_ticks + st->stime_ticks) / ticks);
            add(out, "process_threads", "Number of OS threads in the process.", MetricType::Gauge,
                static_cast<double>(st->threads));
            add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                static_cast<double>(st->virtual_bytes));
            add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                static_cast<double>(st->rss_pages) * page);
            // Start ticks count from boot. A boot time of 1000 s plus 500 ticks at 100 per second
            // gives 1005 s.
            if (const auto btime = boot_time(root_)) {
                add(out, "process_start_time_seconds",
                    "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                    *btime + static_cast<double>(st->start_ticks) / ticks);
            }
        }
    }

    std::error_code ec;
    std::uint64_t fds = 0;
    // Any error during the walk drops the metric, so a partial count is never reported.
    for (std::filesystem::directory_iterator it(root_ + "/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++fds;
    }
    if (!ec) {
        add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
            static_cast<double>(fds));
    }

    if (const auto limits = sysinfo::read_text(root_ + "/self/limits")) {
        const auto pos = limits->find("Max open files");
        if (pos != std::string::npos) {
            // The offset of 14 skips the "Max open files" label, and the first token is the soft
            // limit. A non-numeric token such as "unlimited" fails the full-token check, so the
            // family is left out.
            std::istringstream line(limits->substr(pos + 14));
            std::string soft;
            line >> soft;
            std::uint64_t v = 0;
            auto [p, perr] = std::from_chars(soft.data(), soft.data() + soft.size(), v);
            if (perr == std::errc{} && p == soft.data() + soft.size()) {
                add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                    static_cast<double>(v));
            }
        }
    }
}

}  // namespace pelvaro::prom
