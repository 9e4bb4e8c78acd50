// Whether a configuration can run here: what a lane build, a broker handshake or this machine would
// refuse, found before the configuration is started or saved, so that a value the checks of its
// forms let through never keeps the service down at a later start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/result.hpp"
#include "pelvaro/sysinfo/memory_limit.hpp"

namespace pelvaro::engine {

// Memory one lane holds with these pipeline settings: the slabs of its category buffers, its payload
// arena with one record per ring slot, its ring and its egress queue. Saturates instead of wrapping.
std::uint64_t lane_memory_bytes(std::uint64_t ring_size, std::uint64_t egress_queue_depth);

// Memory a lane's hierarchy columns can hold on top of that, for a spec of `field_count` fields (0: none).
std::uint64_t lane_hierarchy_bytes(std::uint64_t field_count);

// The memory this process's lanes may take: the smallest of the machine's memory, the cgroup memory
// limit and the address-space limit less what the process held before its first lane (the first call
// takes that measure, so the start calls this before any lane is built); nothing when none is known.
std::optional<sysinfo::MemoryLimit> process_memory_limit();

// A lane's hierarchy spec file, loaded and compiled, or the lane build's error text for it.
Result<std::shared_ptr<const hierarchy::CompiledHierarchySpec>, std::string> load_lane_spec(
    const std::string& path);

// `config` as a start would run it (the effective configuration, validated). The first problem as a
// message: a tick of 0, a QoS above 2, a hierarchy spec file that does not load or compile, lanes whose
// memory (with their hierarchy columns) exceeds `memory_limit` (not checked when nothing is given; the
// message names the limit and the widest spec's field count),
// a client id, user name, password or topic that does not fit the handshake's packets.
Result<void, std::string> check_runnable(const conf::Config& config,
                                         std::optional<sysinfo::MemoryLimit> memory_limit);

}  // namespace pelvaro::engine
