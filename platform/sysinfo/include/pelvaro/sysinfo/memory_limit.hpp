// The memory this process may take: the machine's memory, its control group's memory limit and its
// address-space limit, whichever is smallest. A container or `ulimit -v` gives a process far less than
// the machine has.
#pragma once

#include <cstdint>
#include <optional>

#include "pelvaro/sysinfo/sysinfo.hpp"

namespace pelvaro::sysinfo {

enum class MemoryLimitKind {
    MemTotal,      // the machine's memory
    CgroupV2,      // memory.max
    CgroupV1,      // memory.limit_in_bytes
    AddressSpace,  // RLIMIT_AS, less what the process held already
};

struct MemoryLimit {
    std::uint64_t bytes = 0;
    MemoryLimitKind kind = MemoryLimitKind::MemTotal;
    bool operator==(const MemoryLimit&) const = default;
};

// Each limit in bytes; nothing when it is unknown or there is none.
struct MemoryLimits {
    std::optional<std::uint64_t> mem_total;
    std::optional<std::uint64_t> cgroup_v2;
    std::optional<std::uint64_t> cgroup_v1;
    std::optional<std::uint64_t> address_space;
};

// The smallest known limit, the earlier in the order of MemoryLimitKind on a tie; nothing when none is
// known.
std::optional<MemoryLimit> smallest_memory_limit(const MemoryLimits& limits);

// The memory limits of the process's own control groups: <proc>/self/cgroup names them,
// <proc>/self/mountinfo tells where their hierarchies are mounted (mount points under /sys are read
// below roots.sys). A group is bound by its ancestors' limits too, so the smallest limit from the group
// up to the hierarchy's root counts. "max" is no limit. Only the two cgroup fields are filled.
MemoryLimits read_cgroup_memory_limits(const Roots& roots = {});

// RLIMIT_AS (the soft limit) in bytes; nothing when unlimited.
std::optional<std::uint64_t> address_space_limit();

// All four limits. The address-space limit is counted less `address_space_in_use`: the mappings the
// process holds that the memory being weighed does not replace.
MemoryLimits read_memory_limits(std::uint64_t address_space_in_use, const Roots& roots = {});

}  // namespace pelvaro::sysinfo
