// Machine, process and network-interface readings from /proc, /sys and /etc. Every reader takes the root
// directories it reads, so tests run it over a small fixture tree.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelvaro::sysinfo {

struct Roots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string etc = "/etc";
};

// The fields of /proc/<pid>/stat that the readers use.
struct ProcStat {
    std::uint64_t utime_ticks = 0;
    std::uint64_t stime_ticks = 0;
    std::uint64_t threads = 0;
    std::uint64_t start_ticks = 0;  // since boot
    std::uint64_t virtual_bytes = 0;
    std::uint64_t rss_pages = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::string& path);

// MemTotal and MemAvailable of <proc>/meminfo in bytes (0 when a line is missing); nothing when the
// file cannot be read.
struct MemoryReading {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
std::optional<MemoryReading> read_memory(const Roots& roots = {});

struct CpuInfo {
    std::string brand;
    float usage = 0.0F;  // busy share between the last two CPU updates, percent
};

struct ProcessInfo {
    std::uint64_t rss_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    float cpu_usage = 0.0F;  // percent of one CPU between the last two updates of this process
};

class SystemReader {
  public:
    // Reads memory, CPUs and every process once.
    explicit SystemReader(Roots roots = {});

    void refresh_memory();
    void refresh_cpu();
    // Updates the listed processes; a listed process that no longer exists leaves the table.
    void refresh_processes(std::span<const int> pids);
    // Updates every process of the machine; ended processes leave the table.
    void refresh_all_processes();

    std::uint64_t total_memory() const { return total_memory_; }
    std::uint64_t available_memory() const { return available_memory_; }
    const std::vector<CpuInfo>& cpus() const { return cpus_; }
    const ProcessInfo* process(int pid) const;

  private:
    struct CpuTicks {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    struct ProcessEntry {
        ProcessInfo info;
        std::uint64_t ticks = 0;      // utime + stime at the last update
        std::uint64_t cpu_total = 0;  // all CPUs' ticks at the last update
    };
    bool refresh_process(int pid, std::uint64_t cpu_total);
    std::uint64_t cpu_total_ticks() const;

    Roots roots_;
    std::uint64_t total_memory_ = 0;
    std::uint64_t available_memory_ = 0;
    std::vector<CpuInfo> cpus_;
    std::vector<CpuTicks> cpu_ticks_;
    std::map<int, ProcessEntry> processes_;
};

// Host-wide CPU and memory use in percent, as a status report gives them.
class HostUsage {
  public:
    explicit HostUsage(Roots roots = {}) : roots_(std::move(roots)) {}

    // Re-reads <proc>/stat and <proc>/meminfo. CPU usage is measured since the previous reading; at the
    // first reading, and for a CPU whose counters went back, since boot.
    void refresh();

    // The mean of the per-CPU usage percentages; nothing when no CPU is listed.
    std::optional<float> cpu_percent() const;
    // 100 × (total − available) ÷ total; nothing when the total reads 0.
    std::optional<float> memory_percent() const;

  private:
    struct Ticks {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    Roots roots_;
    std::vector<Ticks> previous_;
    std::vector<double> usage_;
    std::uint64_t mem_total_ = 0;
    std::uint64_t mem_available_ = 0;
};

// The six counters of an interface, in this order.
enum Counter : std::size_t {
    RX_BYTES,
    TX_BYTES,
    RX_PACKETS,
    TX_PACKETS,
    RX_ERRORS,
    TX_ERRORS,
    COUNTER_KINDS
};

struct Interface {
    std::string name;
    std::array<std::uint64_t, COUNTER_KINDS> latest{};
    std::array<std::uint64_t, COUNTER_KINDS> previous{};
    // latest minus previous, 0 when the counter went down
    std::uint64_t delta(Counter c) const { return latest[c] >= previous[c] ? latest[c] - previous[c] : 0; }
};

// The interfaces under <sys>/class/net with their statistics counters.
class NetworkList {
  public:
    explicit NetworkList(Roots roots = {});
    // Reads every interface anew (latest becomes previous); drops vanished interfaces, adds new ones with
    // previous equal to latest.
    void refresh();
    const std::vector<Interface>& interfaces() const { return interfaces_; }

  private:
    Roots roots_;
    std::vector<Interface> interfaces_;
};

// "NAME=" of <etc>/os-release, else "DISTRIB_ID=" of <etc>/lsb-release, quotation marks removed.
std::optional<std::string> os_name(const Roots& roots = {});
// The host name, when it is valid UTF-8.
std::optional<std::string> host_name();
// Whole seconds since boot from <proc>/uptime.
std::optional<std::uint64_t> uptime_secs(const Roots& roots = {});

}  // namespace pelvaro::sysinfo
