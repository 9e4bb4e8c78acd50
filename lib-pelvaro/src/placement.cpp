/*
 * Places threads on CPUs and scheduling classes. A lane thread is pinned to one CPU and may be
 * switched to SCHED_FIFO through a PlacementOps pair of function pointers, of which
 * system_placement_ops supplies the sched_* based ones. A persistence thread instead gets a set of
 * CPUs and is put back on the normal scheduler. cpulist_text formats CPU numbers as ranges, and
 * idle_backoff spins, yields or sleeps by the count of empty polls and returns the raised count.
 */
#include "pelvaro/engine/placement.hpp"

#include <sched.h>
#include <time.h>

#include <limits>
#include <string>

#include "pelvaro/log/line.hpp"
#include "pelvaro/tsc/counter.hpp"

namespace pelvaro::engine {

namespace {

// Ties the set's bit count to kAffinityCpuLimit, so every CPU number below that limit can be set
// without going past the set.
static_assert(sizeof(cpu_set_t) * 8 == kAffinityCpuLimit, "the affinity set holds CPUs 0 to 1023");

bool pin_calling_thread(std::uint64_t cpu) {
    // A CPU number the fixed-size set cannot hold is refused here rather than handed to CPU_SET.
    if (cpu >= kAffinityCpuLimit) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<int>(cpu), &set);
    // Pid 0 applies the mask to the calling thread.
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

bool fifo_calling_thread(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    // Returns false when the change is refused; place_lane_thread turns that into a log line.
    return sched_setscheduler(0, SCHED_FIFO, &param) == 0;
}

constexpr long kIdleSleepNs = 100'000;

}  // namespace

PlacementOps system_placement_ops() noexcept {
    return PlacementOps{&pin_calling_thread, &fifo_calling_thread};
}

void place_lane_thread(const ThreadPlacementSettings& settings, const PlacementOps& ops) {
    bool pinned = true;
    // With no pin asked for or no CPU given, pinned stays true, so only a realtime failure can be
    // reported.
    if (settings.pin && settings.cpu) {
        pinned = *settings.cpu < kAffinityCpuLimit && ops.pin_to_cpu(*settings.cpu);
    }
    if (!settings.realtime) return;  // a failed pin alone is not worth a line
    const bool fifo = ops.set_fifo_priority(effective_realtime_priority(settings.realtime_priority));
    // A failed pin counts against realtime: a FIFO thread that is not on its CPU is reported just
    // like one whose priority change failed.
    if (!fifo || !pinned) {
        const std::string line = "ERROR: realtime scheduling failed for lane " +
                                 std::to_string(settings.lane) + " " + std::string(settings.role) +
                                 " thread. Thread is running at default OS priority — realtime guarantees "
                                 "are void. Linux: process "
                                 "requires CAP_SYS_NICE or root for SCHED_FIFO. macOS: check "
                                 "THREAD_TIME_CONSTRAINT_POLICY parameters "
                                 "(computation ≤ constraint).";
        log::line(line);
    }
}

std::vector<std::uint64_t> persistence_thread_cpus(const std::optional<LanePlacement>& placement, bool pin,
                                                   std::vector<std::uint64_t> process_cpus) {
    // Only a pinned placement with its own persistence CPUs replaces the process CPU set;
    // otherwise the given set passes through unchanged.
    if (pin && placement && !placement->persistence_cpus.empty()) return placement->persistence_cpus;
    return process_cpus;
}

std::vector<std::uint64_t> calling_thread_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<std::uint64_t> cpus;
    // If the affinity cannot be read, the list comes back empty.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (std::uint64_t c = 0; c < kAffinityCpuLimit; ++c)
        if (CPU_ISSET(static_cast<int>(c), &set)) cpus.push_back(c);
    return cpus;
}

void place_persistence_thread(std::span<const std::uint64_t> cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    for (const std::uint64_t c : cpus) {
        if (c >= kAffinityCpuLimit) continue;
        CPU_SET(static_cast<int>(c), &set);
        any = true;
    }
    // When no listed CPU fits the set, the affinity is left as it is rather than set to an empty
    // mask.
    if (any) (void)sched_setaffinity(0, sizeof(set), &set);
    // Any policy other than SCHED_OTHER is replaced by SCHED_OTHER at priority 0; the results of
    // both calls are ignored.
    if (sched_getscheduler(0) != SCHED_OTHER) {
        const sched_param normal{};
        (void)sched_setscheduler(0, SCHED_OTHER, &normal);
    }
}

std::string cpulist_text(std::span<const std::uint64_t> cpus) {
    std::string text;
    // Runs are found only between neighbours that go up by one; e.g. {0,1,2,5,7,8} gives
    // "0-2,5,7-8".
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) text += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

std::uint32_t idle_backoff(std::uint32_t empty_polls) noexcept {
    // The count stops at the uint32 maximum instead of wrapping back to 0.
    const std::uint32_t n =
        empty_polls == std::numeric_limits<std::uint32_t>::max() ? empty_polls : empty_polls + 1;
    switch (backoff_step(n)) {
        case BackoffStep::Spin:
            tsc::spin_hint();
            break;
        case BackoffStep::Yield:
            sched_yield();
            break;
        case BackoffStep::Sleep: {
            // A 100 µs sleep on the monotonic clock; an interrupted sleep is not resumed.
            const timespec ts{0, kIdleSleepNs};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
            break;
        }
    }
    // The returned count is the value the next call expects as empty_polls.
    return n;
}

}  // namespace pelvaro::engine
