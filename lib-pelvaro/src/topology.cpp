/*
 * Reads a machine's CPU layout from a sysfs tree, plans which CPUs each lane's threads use, and
 * allocates memory bound to one NUMA node. discover_cpu_topology groups cpuN entries that report
 * the same package and core ids into one core, and gives each core the node whose cpulist holds
 * its lowest CPU. plan_lane_cpus then hands whole cores to lanes round-robin over nodes. The
 * parsers return nullopt for unreadable or malformed input, while numa_alloc still returns memory
 * when the binding fails.
 */
#include "pelvaro/engine/topology.hpp"

#include <linux/mempolicy.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "pelvaro/log/line.hpp"

namespace pelvaro::engine {

namespace fs = std::filesystem;

namespace {

// No machine has more CPUs in one range; a bigger range is a corrupt list, not a topology.
constexpr std::uint64_t kMaxCpuRange = 65'536;
// The kernel accepts node masks of at most this many bits.
constexpr std::uint64_t kMaxNodeMaskBits = 4096;
// Prefaulting writes one byte per this many, so every page of 4096 bytes or more is written at
// least once.
constexpr std::size_t kTouchStride = 4096;

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Unsigned decimal with an optional leading '+', nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing characters or a value past 2^64-1 give nullopt: "12abc" stops early, and
    // "18446744073709551616" is out of range.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// The number after `prefix` in an entry name such as "cpu12" or "node1".
std::optional<std::uint64_t> numbered(std::string_view name, std::string_view prefix) {
    // A bare "cpu" or a name like "cpufreq" leaves no number to parse and gives nullopt.
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    return parse_u64(name.substr(prefix.size()));
}

// Returns the first nodeN, in directory order, whose cpulist holds cpu; it returns 0 when the tree
// is missing or unreadable, or when no list holds the CPU.
std::uint64_t numa_node_of(const fs::path& node_dir, std::uint64_t cpu) {
    std::error_code ec;
    if (!fs::is_directory(node_dir, ec)) return 0;
    fs::directory_iterator it(node_dir, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return 0;
        const std::string name = it->path().filename().string();
        if (name.rfind("node", 0) != 0) continue;
        const auto node = numbered(name, "node");
        // A name that starts with "node" but has no number ends the whole scan with 0 rather than
        // being skipped.
        if (!node) return 0;
        const auto cpus = parse_cpulist(it->path() / "cpulist");
        if (cpus && std::find(cpus->begin(), cpus->end(), cpu) != cpus->end()) return *node;
    }
    return 0;
}

}  // namespace

std::optional<std::uint64_t> parse_sysfs_u64(std::string_view text) {
    return parse_u64(trim(text));
}

std::optional<std::uint64_t> read_sysfs_value(const fs::path& file) {
    const auto text = read_text(file);
    if (!text) return std::nullopt;
    return parse_sysfs_u64(*text);
}

// Parses a list such as "0-3,8,10-11" into 0,1,2,3,8,10,11, in written order with duplicates kept;
// empty text gives an empty vector. Bad single numbers and pieces with two dashes are skipped, and
// a reversed range like "5-3" adds nothing. An unparsable range end, or a span of kMaxCpuRange or
// more CPUs, fails the whole list.
std::optional<std::vector<std::uint64_t>> parse_cpulist_text(std::string_view text) {
    std::vector<std::uint64_t> cpus;
    text = trim(text);
    while (true) {
        const auto comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (piece.find('-') == std::string_view::npos) {
            if (const auto cpu = parse_u64(piece)) cpus.push_back(*cpu);  // empty or bad: skipped
        } else {
            const auto dash = piece.find('-');
            const std::string_view first = piece.substr(0, dash);
            const std::string_view second = piece.substr(dash + 1);
            if (second.find('-') == std::string_view::npos) {
                const auto lo = parse_u64(first);
                const auto hi = parse_u64(second);
                if (!lo || !hi) return std::nullopt;
                if (*hi >= *lo) {
                    if (*hi - *lo >= kMaxCpuRange) return std::nullopt;
                    // Pushing before the equality test ends the loop at hi even when hi is the
                    // largest u64, where a cpu <= hi condition would never turn false.
                    for (std::uint64_t cpu = *lo;; ++cpu) {
                        cpus.push_back(cpu);
                        if (cpu == *hi) break;
                    }
                }
            }
            // more than one '-': the piece is skipped
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return cpus;
}

std::optional<std::vector<std::uint64_t>> parse_cpulist(const fs::path& file) {
    const auto text = read_text(file);
    if (!text) return std::nullopt;
    return parse_cpulist_text(*text);
}

std::optional<CpuTopology> discover_cpu_topology(const fs::path& sysfs_root) {
    const fs::path cpu_dir = sysfs_root / "devices/system/cpu";
    std::error_code ec;
    if (!fs::is_directory(cpu_dir, ec)) return std::nullopt;
    fs::directory_iterator it(cpu_dir, ec);
    if (ec) return std::nullopt;

    // CPUs in ascending number, so that a core's first CPU does not depend on directory order.
    std::vector<std::pair<std::uint64_t, fs::path>> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        if (const auto cpu = numbered(it->path().filename().string(), "cpu")) {
            entries.emplace_back(*cpu, it->path());
        }
    }
    // Catches a failing increment that also left the iterator at end, since that exits the loop
    // before the check inside it.
    if (ec) return std::nullopt;
    std::sort(entries.begin(), entries.end());

    std::map<std::pair<std::uint64_t, std::uint64_t>, CoreInfo> cores;  // by (package, core)
    for (const auto& [cpu, path] : entries) {
        const fs::path topo = path / "topology";
        if (!fs::is_directory(topo, ec)) continue;
        // Missing ids read as 0, so all such CPUs join core 0 of package 0.
        const std::uint64_t core_id = read_sysfs_value(topo / "core_id").value_or(0);
        const std::uint64_t package_id = read_sysfs_value(topo / "physical_package_id").value_or(0);
        // Sorted entries make each core's list ascend: CPUs 0 and 4 on package 0, core 0 give {0,
        // 4}.
        CoreInfo& core = cores[{package_id, core_id}];
        core.core_id = core_id;
        core.package_id = package_id;
        core.cpus.push_back(cpu);
    }
    if (cores.empty()) return std::nullopt;

    CpuTopology topology;
    const fs::path node_dir = sysfs_root / "devices/system/node";
    for (auto& [key, core] : cores) {
        core.numa_node = numa_node_of(node_dir, core.cpus.front());
        topology.cores.push_back(std::move(core));
    }
    return topology;
}

std::vector<LanePlacement> plan_lane_cpus(const CpuTopology& topology, std::size_t lane_count) {
    std::map<std::uint64_t, std::vector<const CoreInfo*>> by_node;
    for (const CoreInfo& core : topology.cores) {
        // CPU 0's core is never given to a lane thread or to a persistence list.
        if (core.cpus.empty() || std::find(core.cpus.begin(), core.cpus.end(), 0) != core.cpus.end())
            continue;
        by_node[core.numa_node].push_back(&core);
    }

    std::vector<LanePlacement> plan(lane_count);
    for (std::size_t i = 0; i < lane_count; ++i) plan[i].lane_index = static_cast<std::uint32_t>(i);
    if (by_node.empty()) return plan;

    struct NodeCursor {
        std::uint64_t node;
        const std::vector<const CoreInfo*>* cores;
        std::size_t next = 0;
    };
    std::vector<NodeCursor> nodes;
    for (const auto& [node, cores] : by_node) nodes.push_back({node, &cores});

    // Lane i goes to node i mod node count, in ascending node order, and takes up to three unused
    // cores, the lowest CPU of each, for mqtt, consumer and egress. With two nodes of four cores
    // each, lane 0 takes three of the first node's cores, lane 2 finds one left and gets only
    // mqtt_cpu, and lane 4 gets none.
    for (std::size_t i = 0; i < lane_count; ++i) {
        NodeCursor& n = nodes[i % nodes.size()];
        LanePlacement& p = plan[i];
        p.numa_node = n.node;
        const std::size_t left = n.cores->size() - n.next;
        auto take = [&] { return (*n.cores)[n.next++]->cpus.front(); };
        if (left >= 1) p.mqtt_cpu = take();
        if (left >= 2) p.consumer_cpu = take();
        if (left >= 3) p.egress_cpu = take();
    }
    // The persistence thread is best effort and never on a core of a lane thread: it shares the cores
    // the node has left over, hyperthread siblings included.
    for (LanePlacement& p : plan) {
        // Each lane's numa_node came from an entry of nodes in the loop above, so this search
        // always finds one.
        const NodeCursor& n = *std::find_if(nodes.begin(), nodes.end(),
                                            [&](const NodeCursor& c) { return c.node == p.numa_node; });
        // Lanes on one node get identical lists: every CPU of the cores that no lane there took.
        for (std::size_t c = n.next; c < n.cores->size(); ++c) {
            const auto& cpus = (*n.cores)[c]->cpus;
            p.persistence_cpus.insert(p.persistence_cpus.end(), cpus.begin(), cpus.end());
        }
        std::sort(p.persistence_cpus.begin(), p.persistence_cpus.end());
    }
    return plan;
}

// Returns nullptr only when mmap fails; a failed or skipped binding is logged and the memory is
// returned unbound.
void* numa_alloc(std::size_t length, std::uint64_t node) noexcept {
    void* addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return nullptr;

    // The kernel reads maxnode - 1 bits of the mask, so one more than the mask holds is passed.
    long rc = -1;
    int bind_errno = EINVAL;
    if (node < kMaxNodeMaskBits) {
        unsigned long mask[kMaxNodeMaskBits / 64] = {};
        constexpr std::uint64_t kWordBits = 64;
        mask[node / kWordBits] = 1ul << (node % kWordBits);
        // For node 70, bit 6 of mask[1] is set and maxnode is (1 + 1) * 64 + 1 = 129, so the
        // kernel reads both words.
        const unsigned long maxnode = (node / kWordBits + 1) * kWordBits + 1;
        rc = syscall(SYS_mbind, addr, length, MPOL_BIND, mask, maxnode, MPOL_MF_MOVE);
        // errno is taken at once so the warning reports mbind's error; nodes past the mask keep
        // EINVAL.
        bind_errno = errno;
    }
    if (rc != 0) {
        log::linef("Warning: mbind failed for NUMA node %llu, errno=%d",
                   static_cast<unsigned long long>(node), bind_errno);
    }

    // Fault every page in now, under the binding, instead of on the data path.
    auto* bytes = static_cast<volatile unsigned char*>(addr);
    for (std::size_t off = 0; off < length; off += kTouchStride) bytes[off] = 0;

    madvise(addr, length, MADV_HUGEPAGE);
    return addr;
}

}  // namespace pelvaro::engine
