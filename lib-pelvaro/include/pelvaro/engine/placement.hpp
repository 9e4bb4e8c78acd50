// How each lane thread places itself (CPU pin, optional SCHED_FIFO) before it does anything else,
// and how it waits when a poll finds no work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/engine/topology.hpp"

namespace pelvaro::engine {

struct ThreadPlacementSettings {
    std::uint32_t lane = 0;
    std::optional<std::uint64_t> cpu;  // from the lane's LanePlacement; unset: unpinned
    bool pin = true;                   // threading.cpu_pin (unset counts as on)
    bool realtime = false;             // threading.scheduling is realtime
    std::optional<std::uint8_t> realtime_priority;
    std::string_view role;  // "mqtt", "consumer" or "egress"
};

// CPUs at or above this cannot be put into the affinity set.
inline constexpr std::uint64_t kAffinityCpuLimit = 1024;

// The SCHED_FIFO priority used: 20 when unset, clamped to 1..99.
constexpr int effective_realtime_priority(std::optional<std::uint8_t> configured) noexcept {
    const int p = configured ? *configured : 20;
    return p < 1 ? 1 : (p > 99 ? 99 : p);
}

// The operating-system calls placement makes on the calling thread; true on success.
struct PlacementOps {
    bool (*pin_to_cpu)(std::uint64_t cpu);
    bool (*set_fifo_priority)(int priority);
};
PlacementOps system_placement_ops() noexcept;

// Applies the settings to the calling thread. Failures never stop the thread; with realtime on,
// a failed pin or scheduler change writes one error line on standard error.
void place_lane_thread(const ThreadPlacementSettings& settings,
                       const PlacementOps& ops = system_placement_ops());

// The CPUs of a lane's persistence thread. It never takes a lane thread's core by inheritance (it is
// started from the egress thread): with pinning on and a placement that leaves cores over, those cores;
// otherwise `process_cpus`, the CPUs the process may use (unpinned).
std::vector<std::uint64_t> persistence_thread_cpus(const std::optional<LanePlacement>& placement, bool pin,
                                                   std::vector<std::uint64_t> process_cpus);
// The CPUs the calling thread may run on, ascending.
std::vector<std::uint64_t> calling_thread_cpus();
// Applies a persistence thread's CPUs to the calling thread and gives it ordinary scheduling (a thread
// started from a realtime egress thread would inherit SCHED_FIFO): best effort never outranks a lane
// thread. Failures are ignored; the thread then runs where it was started.
void place_persistence_thread(std::span<const std::uint64_t> cpus);
// "4-7", "1,3,5-6": a CPU list as /sys writes it.
std::string cpulist_text(std::span<const std::uint64_t> cpus);

enum class BackoffStep { Spin, Yield, Sleep };

// The wait for empty poll number n (1 = the first empty poll after a piece of work).
constexpr BackoffStep backoff_step(std::uint32_t n) noexcept {
    if (n <= 128) return BackoffStep::Spin;
    if (n <= 192) return BackoffStep::Yield;
    return BackoffStep::Sleep;
}

// One wait after an empty poll. `empty_polls` counts the consecutive empty polls before this one
// (0 after work); returns the count including this one, saturating at its maximum.
std::uint32_t idle_backoff(std::uint32_t empty_polls) noexcept;

}  // namespace pelvaro::engine
