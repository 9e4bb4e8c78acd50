/*
 * Reads machine, process and interface figures from text files under the configured roots, using
 * small helpers that split lines and words and parse numbers strictly. SystemReader keeps each
 * CPU's and each process's ticks from the previous reading, so every refresh yields usage over the
 * interval since. The first reading of a CPU set or of a process only records a baseline.
 * HostUsage does the same for host-wide percentages, NetworkList keeps latest and previous
 * counters per interface, and the free functions each read a single value.
 */
#include "pelvaro/sysinfo/sysinfo.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::sysinfo {

namespace {

// The whole string must be digits that fit in 64 bits: "12" parses, while "", "12 ", "-1" and
// too-large values give nothing.
std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// An all-whitespace string gives an empty view.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Runs of space, tab and newline separate words; a carriage return stays part of a word.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = s.find_first_not_of(" \t\n", i);
        if (b == std::string_view::npos) break;
        const auto e = s.find_first_of(" \t\n", b);
        out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
        if (e == std::string_view::npos) break;
        i = e;
    }
    return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::uint64_t page_size() {
    const long p = sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when sysconf reports no positive size.
    return p > 0 ? static_cast<std::uint64_t>(p) : 4096;
}

// "cpu" lines of /proc/stat: label and the busy/total ticks.
struct StatCpuLine {
    std::string_view label;
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

std::vector<StatCpuLine> stat_cpu_lines(std::string_view text) {
    std::vector<StatCpuLine> out;
    for_each_line(text, [&](std::string_view line) {
        // Matches the aggregate "cpu" line and each "cpuN" line alike. Lines with fewer than four
        // numbers are skipped.
        if (line.substr(0, 3) != "cpu") return;
        const auto w = words(line);
        if (w.size() < 5) return;
        StatCpuLine l{w[0], 0, 0};
        // user nice system idle iowait irq softirq steal (guest time is already in user)
        for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
            const auto v = to_u64(w[i]).value_or(0);
            l.total += v;
            if (i != 4 && i != 5) l.busy += v;
        }
        out.push_back(l);
    });
    return out;
}

}  // namespace

std::optional<std::string> read_text(const std::string& path) {
    // Binary mode passes the bytes through unchanged. A stream left bad by the copy turns into
    // nothing rather than a partial text.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // The command name may hold spaces and parentheses; the numeric fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // field(n) gives nothing when field n lies past the end of the line.
    const auto f = words(text.substr(close + 1));  // f[0] is field 3
    auto field = [&](std::size_t n) { return n - 3 < f.size() ? to_u64(f[n - 3]) : std::nullopt; };
    const auto utime = field(14), stime = field(15), threads = field(20), start = field(22),
               vsize = field(23), rss = field(24);
    // One missing or non-numeric field rejects the whole line.
    if (!utime || !stime || !threads || !start || !vsize || !rss) return std::nullopt;
    return ProcStat{*utime, *stime, *threads, *start, *vsize, *rss};
}

// Each reading taken here is a baseline only: CPU and process usage stay 0 until the next refresh.
SystemReader::SystemReader(Roots roots) : roots_(std::move(roots)) {
    refresh_memory();
    refresh_cpu();
    refresh_all_processes();
}

std::optional<MemoryReading> read_memory(const Roots& roots) {
    const auto text = read_text(roots.proc + "/meminfo");
    if (!text) return std::nullopt;
    MemoryReading m;
    for_each_line(*text, [&](std::string_view line) {
        const auto w = words(line);
        if (w.size() < 2) return;
        const auto kib = to_u64(w[1]);
        if (!kib) return;
        // The kB values are scaled by 1024; a missing line leaves its figure at 0.
        if (w[0] == "MemTotal:") m.total = *kib * 1024;
        if (w[0] == "MemAvailable:") m.available = *kib * 1024;
    });
    return m;
}

void SystemReader::refresh_memory() {
    // An unreadable meminfo keeps the previous values.
    if (const auto m = read_memory(roots_)) {
        total_memory_ = m->total;
        available_memory_ = m->available;
    }
}

void SystemReader::refresh_cpu() {
    const auto text = read_text(roots_.proc + "/stat");
    if (!text) return;
    std::vector<StatCpuLine> lines;
    for (const auto& l : stat_cpu_lines(*text)) {
        if (l.label != "cpu") lines.push_back(l);
    }
    if (cpus_.size() != lines.size()) {
        // CPU set changed (or first reading): new list with brands, usage from the next update on.
        std::vector<std::string> brands;
        // Brands are matched by position: the i-th "model name" line goes to CPU i, and CPUs
        // beyond the last one listed get an empty brand.
        if (const auto info = read_text(roots_.proc + "/cpuinfo")) {
            for_each_line(*info, [&](std::string_view line) {
                const auto colon = line.find(':');
                if (colon == std::string_view::npos) return;
                if (trim(line.substr(0, colon)) == "model name")
                    brands.emplace_back(trim(line.substr(colon + 1)));
            });
        }
        cpus_.assign(lines.size(), CpuInfo{});
        cpu_ticks_.assign(lines.size(), CpuTicks{});
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i < brands.size()) cpus_[i].brand = brands[i];
            cpu_ticks_[i] = {lines[i].busy, lines[i].total};
        }
        return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A counter that went back counts as no time elapsed, and busy is capped at dt. For
        // example, a total going from 1000 to 1200 while busy goes from 300 to 350 gives 50 ÷ 200
        // = 25%.
        const auto dt = lines[i].total >= cpu_ticks_[i].total ? lines[i].total - cpu_ticks_[i].total : 0;
        const auto db = lines[i].busy >= cpu_ticks_[i].busy ? lines[i].busy - cpu_ticks_[i].busy : 0;
        cpus_[i].usage =
            dt == 0
                ? 0.0F
                : static_cast<float>(100.0 * static_cast<double>(std::min(db, dt)) / static_cast<double>(dt));
        cpu_ticks_[i] = {lines[i].busy, lines[i].total};
    }
}

// Returns the total of the aggregate "cpu" line, or 0 when the file or that line is missing.
std::uint64_t SystemReader::cpu_total_ticks() const {
    const auto text = read_text(roots_.proc + "/stat");
    if (!text) return 0;
    for (const auto& l : stat_cpu_lines(*text)) {
        if (l.label == "cpu") return l.total;
    }
    return 0;
}

bool SystemReader::refresh_process(int pid, std::uint64_t cpu_total) {
    const auto text = read_text(roots_.proc + "/" + std::to_string(pid) + "/stat");
    if (!text) return false;
    const auto st = parse_proc_stat(*text);
    if (!st) return false;
    const std::uint64_t ticks = st->utime_ticks + st->stime_ticks;
    // A first sighting only records the baseline, so cpu_usage stays 0 until the process's next
    // update.
    auto [it, inserted] = processes_.try_emplace(pid);
    ProcessEntry& e = it->second;
    if (!inserted) {
        // Busy ticks of the process over the ticks that elapsed on one CPU (all CPUs' ticks / CPU count).
        const auto dp = ticks >= e.ticks ? ticks - e.ticks : 0;
        const auto dt = cpu_total >= e.cpu_total ? cpu_total - e.cpu_total : 0;
        const double ncpu = cpus_.empty() ? 1.0 : static_cast<double>(cpus_.size());
        // For example, 50 process ticks while the aggregate total rose 400 on 4 CPUs gives 100 ×
        // 50 × 4 ÷ 400 = 50%. A process running several threads can go above 100.
        e.info.cpu_usage =
            dt == 0 ? 0.0F
                    : static_cast<float>(100.0 * static_cast<double>(dp) * ncpu / static_cast<double>(dt));
    }
    e.ticks = ticks;
    e.cpu_total = cpu_total;
    e.info.rss_bytes = st->rss_pages * page_size();
    e.info.virtual_bytes = st->virtual_bytes;
    return true;
}

void SystemReader::refresh_processes(std::span<const int> pids) {
    // One aggregate reading is shared by every process in this pass, so all of them are measured
    // against the same interval.
    const auto total = cpu_total_ticks();
    for (int pid : pids) {
        // A pid whose stat cannot be read or parsed is erased, whether it had an entry or not.
        if (!refresh_process(pid, total)) processes_.erase(pid);
    }
}

void SystemReader::refresh_all_processes() {
    const auto total = cpu_total_ticks();
    std::set<int> seen;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(roots_.proc, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        int pid = 0;
        auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only directory names made entirely of digits and above 0 are taken as pids.
        if (perr != std::errc{} || p != name.data() + name.size() || pid <= 0) continue;
        if (refresh_process(pid, total)) seen.insert(pid);
    }
    // Every entry not refreshed successfully in this pass is dropped, including those seen before.
    std::erase_if(processes_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

const ProcessInfo* SystemReader::process(int pid) const {
    const auto it = processes_.find(pid);
    // Points into the map, so the pointer stays valid until a refresh erases that pid.
    return it == processes_.end() ? nullptr : &it->second.info;
}

void HostUsage::refresh() {
    std::vector<Ticks> now;
    if (const auto text = read_text(roots_.proc + "/stat")) {
        for (const auto& l : stat_cpu_lines(*text)) {
            if (l.label != "cpu") now.push_back({l.busy, l.total});
        }
    }
    usage_.clear();
    for (std::size_t i = 0; i < now.size(); ++i) {
        Ticks d = now[i];
        // CPUs are matched by position. With no earlier reading for an index, or when either
        // counter went back, the usage covers everything since boot.
        if (i < previous_.size() && previous_[i].total <= now[i].total && previous_[i].busy <= now[i].busy) {
            d.total -= previous_[i].total;
            d.busy -= previous_[i].busy;
        }
        usage_.push_back(d.total == 0 ? 0.0
                                      : 100.0 * static_cast<double>(d.busy) / static_cast<double>(d.total));
    }
    previous_ = std::move(now);

    // An unreadable meminfo sets the total to 0, so memory_percent then gives nothing.
    const auto m = read_memory(roots_).value_or(MemoryReading{});
    mem_total_ = m.total;
    mem_available_ = m.available;
}

std::optional<float> HostUsage::cpu_percent() const {
    if (usage_.empty()) return std::nullopt;
    float sum = 0;
    // Each CPU weighs the same in the mean.
    for (double u : usage_) sum += static_cast<float>(u);
    return sum / static_cast<float>(usage_.size());
}

std::optional<float> HostUsage::memory_percent() const {
    if (mem_total_ == 0) return std::nullopt;
    const double total = static_cast<double>(mem_total_);
    // For example, a total of 8 GiB with 2 GiB available gives 6 ÷ 8 × 100 = 75.
    const double used = total - static_cast<double>(mem_available_);
    return static_cast<float>(used / total * 100.0);
}

NetworkList::NetworkList(Roots roots) : roots_(std::move(roots)) {
    refresh();
}

void NetworkList::refresh() {
    // These file names are listed in the order of the Counter enum, which the loop below indexes
    // by.
    static constexpr std::array<const char*, COUNTER_KINDS> FILES = {"rx_bytes",   "tx_bytes",  "rx_packets",
                                                                     "tx_packets", "rx_errors", "tx_errors"};
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(roots_.sys + "/class/net", ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Sorting by name keeps the list in the same order from one refresh to the next.
    std::sort(names.begin(), names.end());
    std::vector<Interface> next;
    next.reserve(names.size());
    for (const auto& name : names) {
        Interface iface{name, {}, {}};
        const std::string dir = roots_.sys + "/class/net/" + name + "/statistics/";
        for (std::size_t c = 0; c < COUNTER_KINDS; ++c) {
            // An unreadable or non-numeric counter reads as 0.
            if (const auto text = read_text(dir + FILES[c]))
                iface.latest[c] = to_u64(trim(*text)).value_or(0);
        }
        const auto old = std::find_if(interfaces_.begin(), interfaces_.end(),
                                      [&](const Interface& i) { return i.name == name; });
        // A newly seen interface starts with previous equal to latest, so all its deltas begin at
        // 0.
        iface.previous = old == interfaces_.end() ? iface.latest : old->latest;
        next.push_back(std::move(iface));
    }
    interfaces_ = std::move(next);
}

std::optional<std::string> os_name(const Roots& roots) {
    auto from = [&](const std::string& file, std::string_view key) -> std::optional<std::string> {
        const auto text = read_text(roots.etc + "/" + file);
        if (!text) return std::nullopt;
        std::optional<std::string> found;
        for_each_line(*text, [&](std::string_view line) {
            // The first line that starts with the key wins. Every quotation mark in the value is
            // removed, not only the outer ones.
            if (found || line.substr(0, key.size()) != key) return;
            std::string v(line.substr(key.size()));
            std::erase(v, '"');
            found = std::move(v);
        });
        return found;
    };
    // lsb-release is read only when os-release is missing or has no NAME= line.
    if (auto n = from("os-release", "NAME=")) return n;
    return from("lsb-release", "DISTRIB_ID=");
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer leaves its last byte zero, so the name is terminated
    // even when it is cut short.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (!utf8::valid(name)) return std::nullopt;
    return name;
}

std::optional<std::uint64_t> uptime_secs(const Roots& roots) {
    const auto text = read_text(roots.proc + "/uptime");
    if (!text) return std::nullopt;
    const auto w = words(*text);
    if (w.empty()) return std::nullopt;
    const auto dot = w[0].find('.');
    // The fractional part is dropped: "12345.67 …" gives 12345.
    return to_u64(w[0].substr(0, dot));
}

}  // namespace pelvaro::sysinfo
