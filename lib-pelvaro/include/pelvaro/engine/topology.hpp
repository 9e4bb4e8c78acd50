// CPU topology from /sys, the assignment of lane threads to whole physical cores, and memory
// mappings bound to a NUMA node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pelvaro::engine {

// One physical core: the logical CPUs sharing one (package, core) pair.
struct CoreInfo {
    std::vector<std::uint64_t> cpus;  // ascending
    std::uint64_t core_id = 0;
    std::uint64_t package_id = 0;
    std::uint64_t numa_node = 0;  // node of the core's first CPU
    friend bool operator==(const CoreInfo&, const CoreInfo&) = default;
};

// Cores sorted by package, then core id.
struct CpuTopology {
    std::vector<CoreInfo> cores;
};

// One lane's CPUs (unset: the thread runs unpinned) and the NUMA node of its arena.
struct LanePlacement {
    std::optional<std::uint64_t> mqtt_cpu;
    std::optional<std::uint64_t> consumer_cpu;
    std::optional<std::uint64_t> egress_cpu;
    std::uint64_t numa_node = 0;
    std::uint32_t lane_index = 0;
    // Where the lane's persistence thread may run: every CPU of the node's cores that no lane thread got
    // (CPU 0's core still left out); empty when none is left, and the thread then runs unpinned.
    std::vector<std::uint64_t> persistence_cpus;
    friend bool operator==(const LanePlacement&, const LanePlacement&) = default;
};

// An unsigned decimal number (optional leading '+') surrounded by optional white space.
std::optional<std::uint64_t> parse_sysfs_u64(std::string_view text);
// The number in a /sys file; none when the file cannot be read or does not hold one.
std::optional<std::uint64_t> read_sysfs_value(const std::filesystem::path& file);

// A /sys CPU list such as "0-3,8-11". Unparsable single numbers are skipped; a malformed range
// makes the whole list none, as does a range of more than 65,536 CPUs.
std::optional<std::vector<std::uint64_t>> parse_cpulist_text(std::string_view text);
std::optional<std::vector<std::uint64_t>> parse_cpulist(const std::filesystem::path& file);

// Reads <sysfs_root>/devices/system/cpu and .../node; none when no CPU topology can be read.
std::optional<CpuTopology> discover_cpu_topology(const std::filesystem::path& sysfs_root = "/sys");

// Exactly lane_count placements. The core holding CPU 0 is never used; lanes take the NUMA nodes
// in ascending order, round-robin, and up to three whole cores each (mqtt, consumer, egress).
// Lanes beyond a node's cores run unpinned with their arena still on that node. The cores a node has
// left after its lanes are shared by the persistence threads of those lanes.
std::vector<LanePlacement> plan_lane_cpus(const CpuTopology& topology, std::size_t lane_count);

// A new private anonymous read-write mapping of `length` bytes bound to `node`, every page
// faulted in; nullptr when the mapping fails. A refused binding is reported on standard error and
// the mapping is returned unbound. The caller owns the mapping and releases it with munmap.
void* numa_alloc(std::size_t length, std::uint64_t node) noexcept;

}  // namespace pelvaro::engine
