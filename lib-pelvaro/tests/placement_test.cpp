/*
 * Checks how lane threads are placed: how a configured realtime priority is clamped, which pin and
 * SCHED_FIFO calls place_lane_thread makes through injected operations, and when it prints its
 * error line. It also checks that real pinning leaves a thread on exactly one CPU, how CPUs the
 * lane plan leaves free go to persistence threads, how CPU lists are printed, and how idle backoff
 * moves from spinning to sleeping. The fake operations record their arguments in static members
 * that each case resets, so the table cases must run one after another. The tests that use the
 * real system calls do their placing inside new threads, so the test thread's own affinity stays
 * as it was.
 */
#include "pelvaro/engine/placement.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelvaro::engine {
namespace {

using std::nullopt;

// No setting gives 20, and any configured value is clamped into 1-99: 0 becomes 1, while 100 and
// 255 become 99.
TEST(Placement, RealtimePriority) {
    struct Case {
        std::optional<std::uint8_t> configured;
        int used;
    };
    const Case cases[] = {{nullopt, 20}, {0, 1}, {1, 1}, {50, 50}, {99, 99}, {100, 99}, {255, 99}};
    for (const Case& c : cases) EXPECT_EQ(effective_realtime_priority(c.configured), c.used);
}

// Recording stand-ins for the system calls.
struct FakeOs {
    // Each call records its argument, replacing the last one, and returns the configured result;
    // the loop resets both records between cases so that a call never made reads as nullopt.
    static inline bool pin_ok = true;
    static inline bool fifo_ok = true;
    static inline std::optional<std::uint64_t> pinned_cpu;
    static inline std::optional<int> fifo_priority;
    static bool pin(std::uint64_t cpu) {
        pinned_cpu = cpu;
        return pin_ok;
    }
    static bool fifo(int priority) {
        fifo_priority = priority;
        return fifo_ok;
    }
};

// The error line appears only when realtime was asked for and either the pin failed or could not
// be made, or SCHED_FIFO was refused; with realtime off, a failed pin prints nothing. The
// scheduler is still tried after a failed pin, at the clamped priority.
TEST(Placement, FallbacksAndErrorLine) {
    struct Case {
        std::string name;
        ThreadPlacementSettings settings;
        bool pin_ok, fifo_ok;
        std::optional<std::uint64_t> pin_call;
        std::optional<int> fifo_call;
        bool error_line;
    };
    // Lane 4 and role consumer are the values the expected error line names.
    auto s = [](std::optional<std::uint64_t> cpu, bool pin, bool realtime,
                std::optional<std::uint8_t> prio = nullopt) {
        return ThreadPlacementSettings{.lane = 4,
                                       .cpu = cpu,
                                       .pin = pin,
                                       .realtime = realtime,
                                       .realtime_priority = prio,
                                       .role = "consumer"};
    };
    const Case cases[] = {
        {"pinned, default scheduling", s(3, true, false), true, true, 3, nullopt, false},
        {"pin failed, realtime off: silent", s(3, true, false), false, true, 3, nullopt, false},
        {"pin failed, realtime on, scheduler ok", s(3, true, true), false, true, 3, 20, true},
        {"pinned, scheduler refused", s(3, true, true, 50), true, false, 3, 50, true},
        {"pinned and realtime", s(3, true, true, 0), true, true, 3, 1, false},
        {"pinning off: no pin call, not a failure", s(3, false, true), false, true, nullopt, 20, false},
        {"no CPU assigned", s(nullopt, true, true, 200), false, true, nullopt, 99, false},
        {"CPU 1023 is pinned", s(1023, true, false), true, true, 1023, nullopt, false},
        {"CPU 1024 cannot be pinned, realtime off", s(1024, true, false), true, true, nullopt, nullopt,
         false},
        {"CPU 1024 cannot be pinned, realtime on", s(1024, true, true), true, true, nullopt, 20, true},
    };
    // No pin call is made when pinning is off, when no CPU is assigned, or for CPU 1024 and above;
    // CPU 1023 is still passed through.
    const PlacementOps fake{&FakeOs::pin, &FakeOs::fifo};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOs::pin_ok = c.pin_ok;
        FakeOs::fifo_ok = c.fifo_ok;
        FakeOs::pinned_cpu.reset();
        FakeOs::fifo_priority.reset();
        // stderr is captured around a single call, so the whole output must equal either the one
        // line or nothing.
        testing::internal::CaptureStderr();
        place_lane_thread(c.settings, fake);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(FakeOs::pinned_cpu, c.pin_call);
        EXPECT_EQ(FakeOs::fifo_priority, c.fifo_call);
        EXPECT_EQ(err, c.error_line
                           ? "ERROR: realtime scheduling failed for lane 4 consumer thread. Thread is "
                             "running at default OS priority — realtime guarantees are void. Linux: "
                             "process requires CAP_SYS_NICE or root for SCHED_FIFO. macOS: check "
                             "THREAD_TIME_CONSTRAINT_POLICY parameters (computation ≤ constraint).\n"
                           : "");
    }
}

// With the real system calls the thread ends up on exactly the CPU it was given.
TEST(Placement, PinsCallingThread) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Scans down from CPU_SETSIZE - 1 and stops at the highest CPU the process may use.
    int target = -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && target < 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) target = cpu;
    }
    ASSERT_GE(target, 0);
    cpu_set_t after;
    CPU_ZERO(&after);
    // place_lane_thread is called without ops, so the real system calls do the work, and only this
    // new thread is pinned.
    std::thread([&] {
        place_lane_thread({0, static_cast<std::uint64_t>(target), true, false, nullopt, "egress"});
        sched_getaffinity(0, sizeof(after), &after);
    }).join();
    EXPECT_EQ(CPU_COUNT(&after), 1);
    EXPECT_TRUE(CPU_ISSET(target, &after));
}

// Cores of one hyperthread pair each: core i holds CPUs i and i + n; nodes[i] is core i's node.
CpuTopology smt_topology(std::vector<std::uint64_t> nodes) {
    // With eight cores, core i holds CPUs i and i + 8, so CPUs 0-15 cover every core.
    CpuTopology t;
    const std::uint64_t n = nodes.size();
    for (std::uint64_t i = 0; i < n; ++i) t.cores.push_back(CoreInfo{{i, i + n}, i, 0, nodes[i]});
    return t;
}

// The persistence thread's CPUs: the cores of its lane's node that no lane thread got, with pinning on;
// where the process may run otherwise (never the egress thread's one CPU).
TEST(Placement, PersistenceThreadCpus) {
    using Cpus = std::vector<std::uint64_t>;
    const Cpus process = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    struct Case {
        std::string name;
        std::optional<CpuTopology> topology;  // none: discovery failed, no placement
        std::size_t lanes;
        bool pin;
        std::vector<Cpus> expected;  // per lane
    };
    const auto one_node = smt_topology({0, 0, 0, 0, 0, 0, 0, 0});
    const auto two_nodes = smt_topology({0, 0, 0, 0, 1, 1, 1, 1});
    // The expectations show each lane taking three cores of its node, leaving out CPU 0's core. Of
    // cores 1-7, one lane leaves 4-7, two leave only core 7, and three would need nine, so every
    // lane falls back to the process set.
    const Case cases[] = {
        {"one lane, four cores left over, siblings too", one_node, 1, true, {{4, 5, 6, 7, 12, 13, 14, 15}}},
        {"two lanes share the one core left", one_node, 2, true, {{7, 15}, {7, 15}}},
        {"no core left: unpinned", one_node, 3, true, {process, process, process}},
        {"pinning off", one_node, 1, false, {process}},
        {"no topology", std::nullopt, 1, true, {process}},
        // Node 0 has cores 1-3 (CPU 0's core is never used), node 1 has cores 4-7.
        {"each lane on its own node's cores", two_nodes, 2, true, {process, {7, 15}}},
        {"two nodes, pinning off", two_nodes, 2, false, {process, process}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LanePlacement> plan;
        // Without a topology no plan is made, and each lane is passed nullopt.
        if (c.topology) plan = plan_lane_cpus(*c.topology, c.lanes);
        ASSERT_EQ(c.expected.size(), c.lanes);
        for (std::size_t i = 0; i < c.lanes; ++i) {
            std::optional<LanePlacement> lane;
            if (i < plan.size()) lane = plan[i];
            EXPECT_EQ(persistence_thread_cpus(lane, c.pin, process), c.expected[i]) << "lane " << i;
            // When a lane has an egress CPU and pinning is on, a pinned list must leave that CPU
            // out, while the process fallback, which holds every CPU 0-15, contains it.
            if (lane && lane->egress_cpu && c.pin) {
                const Cpus& got = c.expected[i];
                EXPECT_EQ(std::find(got.begin(), got.end(), *lane->egress_cpu) == got.end(), got != process);
            }
        }
    }
}

// A thread started from a thread pinned to one CPU, as the persistence thread is from the egress thread,
// ends up on the CPUs it is given, at ordinary scheduling.
TEST(Placement, PersistenceThreadLeavesTheEgressCpu) {
    // The inner thread starts inside the pinned one, so it inherits that single CPU before
    // place_persistence_thread widens it to the full allowed set under ordinary SCHED_OTHER
    // scheduling.
    const std::vector<std::uint64_t> allowed = calling_thread_cpus();
    ASSERT_FALSE(allowed.empty());
    std::vector<std::uint64_t> inherited, placed;
    std::thread([&] {
        place_lane_thread({0, allowed.front(), true, false, nullopt, "egress"});
        std::thread([&] {
            inherited = calling_thread_cpus();
            place_persistence_thread(allowed);
            placed = calling_thread_cpus();
            EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        }).join();
    }).join();
    EXPECT_EQ(inherited, std::vector<std::uint64_t>{allowed.front()});
    EXPECT_EQ(placed, allowed);
}

// Runs of consecutive CPUs print as first-last, single CPUs stand alone, and all are joined by
// commas; an empty list prints as an empty string.
TEST(Placement, CpuListText) {
    struct Case {
        std::vector<std::uint64_t> cpus;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""}, {{5}, "5"}, {{4, 5, 6, 7}, "4-7"}, {{1, 3, 5, 6, 12, 13, 14}, "1,3,5-6,12-14"}};
    for (const Case& c : cases) EXPECT_EQ(cpulist_text(c.cpus), c.text);
}

// idle_backoff takes the number of empty polls so far and returns one more, staying at the uint32
// maximum once it gets there. backoff_step of the new count is Spin up to 128, Yield from 129 to
// 192, and Sleep from 193 on.
TEST(IdleBackoff, Steps) {
    struct Case {
        std::uint32_t before;  // empty polls so far
        std::uint32_t after;
        BackoffStep step;
    };
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {0, 1, BackoffStep::Spin},
        {127, 128, BackoffStep::Spin},
        {128, 129, BackoffStep::Yield},
        {191, 192, BackoffStep::Yield},
        {192, 193, BackoffStep::Sleep},
        {1000, 1001, BackoffStep::Sleep},
        {kMax - 1, kMax, BackoffStep::Sleep},
        {kMax, kMax, BackoffStep::Sleep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        EXPECT_EQ(backoff_step(c.after), c.step);
        // Only a Sleep step is timed, and it must wait at least 100 µs; spin and yield steps have
        // no timing bound here.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(idle_backoff(c.before), c.after);
        const auto waited = std::chrono::steady_clock::now() - t0;
        if (c.step == BackoffStep::Sleep) {
            EXPECT_GE(waited, std::chrono::microseconds(100));
        }
    }
}

}  // namespace
}  // namespace pelvaro::engine
