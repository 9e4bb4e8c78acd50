// Cost of reading the counter clock and of a tick's snapshot id, beside the wall clock read.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "pelvaro/engine/snapshot_sync.hpp"
#include "pelvaro/tsc/counter.hpp"

namespace {

using namespace pelvaro;

void calibrate(std::uint64_t tick_us) {
    auto r = engine::init_snapshot_clock({engine::TickInterval::from_micros(tick_us), 42});
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        std::exit(1);
    }
}

void BM_ClockGettimeRealtime(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeRealtime);

void BM_CounterNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tsc::counter_now());
}
BENCHMARK(BM_CounterNow);

#if defined(__x86_64__)
// For comparison only: the x86 time-stamp counter register, which the stand-in does not use.
void BM_Rdtsc(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(__builtin_ia32_rdtsc());
}
BENCHMARK(BM_Rdtsc);
#endif

void BM_CounterFrequency(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tsc::counter_frequency());
}
BENCHMARK(BM_CounterFrequency);

// The tick flush's call: almost every call falls in the tick already made (5 ms default).
void BM_CurrentSnapshotId(benchmark::State& state) {
    if (state.thread_index() == 0) calibrate(5000);
    for (auto _ : state) benchmark::DoNotOptimize(engine::current_snapshot_id());
}
BENCHMARK(BM_CurrentSnapshotId)->Threads(1)->Threads(4);

// The id logic alone, at a counter value inside the tick already made (no clock read).
void BM_SnapshotIdAtCounter(benchmark::State& state) {
    calibrate(5000);
    auto& clock = engine::process_snapshot_clock();
    std::uint64_t counter = clock.state().base_counter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(counter);
        benchmark::DoNotOptimize(clock.id_at_counter(counter));
    }
}
BENCHMARK(BM_SnapshotIdAtCounter);

// Worst case: a 1 µs tick, so most calls make a new tick and raise the sequence.
void BM_CurrentSnapshotIdNewTick(benchmark::State& state) {
    if (state.thread_index() == 0) calibrate(1);
    for (auto _ : state) benchmark::DoNotOptimize(engine::current_snapshot_id());
}
BENCHMARK(BM_CurrentSnapshotIdNewTick)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
