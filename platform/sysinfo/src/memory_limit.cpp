/*
 * Works out the memory limits this process is under. read_cgroup_memory_limits reads the process's
 * group list and mount table, keeps the cgroup2 mounts and the v1 mounts that carry the memory
 * controller, and for each matching group walks from its directory up to the mounted root, keeping
 * the smallest limit found. read_memory_limits adds the machine's total from meminfo and the soft
 * address-space limit less the space already in use. smallest_memory_limit then picks the least of
 * the four known values.
 */
#include "pelvaro/sysinfo/memory_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace pelvaro::sysinfo {

namespace {

// Empty fields are kept: "a,,b" gives three items, and an empty input gives one empty item.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// Only the single empty piece that a final newline leaves is dropped, so "x\n" gives {"x"} while
// blank lines in the middle stay.
std::vector<std::string_view> lines(std::string_view text) {
    auto out = split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Matches whole items only: "memory" is found in "cpu,memory" but not in "memoryx".
bool contains(std::string_view list, std::string_view item) {
    const auto items = split(list, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

// mountinfo writes a space, tab, newline and backslash of a path as \040, \011, \012 and \134.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash is decoded only when three octal digits follow it. For example, "\040" gives
        // 0, 4, then 4×8+0 = 32, a space. Otherwise the backslash is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                const char c = s[i + k];
                octal = octal && c >= '0' && c <= '7';
                v = v * 8 + (c - '0');
            }
            if (octal) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// A limit file's value: a count of bytes, or "max" (none).
std::optional<std::uint64_t> limit_value(const std::string& path) {
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    std::string_view v = *text;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    std::uint64_t bytes = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
    if (v.empty() || ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
    return bytes;
}

void keep_smaller(std::optional<std::uint64_t>& kept, std::optional<std::uint64_t> seen) {
    // An unknown value never replaces anything; an empty kept value takes any known one.
    if (seen && (!kept || *seen < *kept)) kept = seen;
}

struct Mount {
    std::string root;   // the directory of the hierarchy that is mounted
    std::string point;  // where, as this process sees it
    bool v2 = false;
    bool v1_memory = false;
};

// Before " - " the fields are mount id, parent id, device, root and mount point; after it come the
// filesystem type, the source and the super options. The super options are where a v1 hierarchy
// lists its controllers.
std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
    std::vector<Mount> out;
    for (const auto line : lines(mountinfo)) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        Mount m{unescape(before[3]), unescape(before[4]), after[0] == "cgroup2",
                after[0] == "cgroup" && contains(after[2], "memory")};
        if (m.v2 || m.v1_memory) out.push_back(std::move(m));
    }
    return out;
}

// The smallest limit in `file` from the group `group` up to the root of the hierarchy at `mount`.
std::optional<std::uint64_t> limit_along(const Mount& mount, std::string_view group, const Roots& roots,
                                         const char* file) {
    // Relative or empty group paths are rejected, as is any path containing "/..", so the walk
    // below stays under the mount.
    if (group.find("/..") != std::string_view::npos || group.empty() || group[0] != '/') return std::nullopt;
    // The group's path below the mounted directory; a group outside it cannot be seen from here.
    std::string_view rel = group;
    // With mount root "/a", the group "/a/b/c" leaves rel "/b/c". The group "/ab" leaves "b",
    // which does not start with '/', so it is rejected.
    if (mount.root != "/") {
        if (rel.substr(0, mount.root.size()) != mount.root) return std::nullopt;
        rel.remove_prefix(mount.root.size());
        if (!rel.empty() && rel[0] != '/') return std::nullopt;
    }
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    std::string base = mount.point;
    // Mount points under /sys are moved under roots.sys: "/sys/fs/cgroup" with roots.sys "/t"
    // becomes "/t/fs/cgroup".
    if (base == "/sys" || base.rfind("/sys/", 0) == 0) base = roots.sys + base.substr(4);
    std::optional<std::uint64_t> smallest;
    // For rel "/b/c" this reads base/b/c/file, then base/b/file, then base/file, where rfind of
    // "/b" returns 0 and leaves "". Missing files and "max" add nothing.
    for (;;) {
        keep_smaller(smallest, limit_value(base + std::string(rel) + "/" + file));
        if (rel.empty()) return smallest;
        rel = rel.substr(0, rel.rfind('/'));
    }
}

}  // namespace

std::optional<MemoryLimit> smallest_memory_limit(const MemoryLimits& limits) {
    // The comparison is strict, so on a tie the earlier entry of this array is kept.
    const std::pair<std::optional<std::uint64_t>, MemoryLimitKind> all[] = {
        {limits.mem_total, MemoryLimitKind::MemTotal},
        {limits.cgroup_v2, MemoryLimitKind::CgroupV2},
        {limits.cgroup_v1, MemoryLimitKind::CgroupV1},
        {limits.address_space, MemoryLimitKind::AddressSpace},
    };
    std::optional<MemoryLimit> smallest;
    for (const auto& [bytes, kind] : all) {
        if (bytes && (!smallest || *bytes < smallest->bytes)) smallest = MemoryLimit{*bytes, kind};
    }
    return smallest;
}

MemoryLimits read_cgroup_memory_limits(const Roots& roots) {
    MemoryLimits out;
    const auto groups = read_text(roots.proc + "/self/cgroup");
    const auto mountinfo = read_text(roots.proc + "/self/mountinfo");
    // When either file is unreadable, both cgroup fields stay empty.
    if (!groups || !mountinfo) return out;
    const auto mounts = cgroup_mounts(*mountinfo);
    // "0::/path" is the group of the unified hierarchy; "N:a,memory:/path" that of a v1 memory hierarchy.
    for (const auto line : lines(*groups)) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto id = line.substr(0, first);
        const auto controllers = line.substr(first + 1, second - first - 1);
        const auto group = line.substr(second + 1);
        // A unified-hierarchy line needs id "0" and an empty controller list. Across several lines
        // and mounts, each field keeps the smallest limit found.
        const bool v2 = id == "0" && controllers.empty();
        const bool v1 = contains(controllers, "memory");
        for (const Mount& m : mounts) {
            if (v2 && m.v2) keep_smaller(out.cgroup_v2, limit_along(m, group, roots, "memory.max"));
            if (v1 && m.v1_memory) {
                keep_smaller(out.cgroup_v1, limit_along(m, group, roots, "memory.limit_in_bytes"));
            }
        }
    }
    return out;
}

std::optional<std::uint64_t> address_space_limit() {
    rlimit rl{};
    // A getrlimit failure and an unlimited soft limit both give nothing.
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

MemoryLimits read_memory_limits(std::uint64_t address_space_in_use, const Roots& roots) {
    MemoryLimits out = read_cgroup_memory_limits(roots);
    // A MemTotal of 0, which is what a missing line reads as, is left unknown rather than becoming
    // a limit of 0.
    if (const auto m = read_memory(roots); m && m->total > 0) out.mem_total = m->total;
    if (const auto as = address_space_limit()) {
        // Clamped at 0: a limit of 8 GiB with 10 GiB in use gives 0, not a wrapped-around value.
        out.address_space = *as > address_space_in_use ? *as - address_space_in_use : 0;
    }
    return out;
}

}  // namespace pelvaro::sysinfo
