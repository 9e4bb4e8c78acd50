#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/prometheus/sampling.hpp"

namespace {

using namespace pelvaro::prom;

std::vector<std::string> topics(std::size_t n) {
    std::vector<std::string> t;
    t.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        t.push_back("spBv1.0/plant/DDATA/edge-" + std::to_string(i % 50) + "/dev-" + std::to_string(i));
    return t;
}

// The whole metric set: every counter, 10,000 topic series on one lane, the sampled gauges.
void fill_metric_set() {
    static bool done = false;
    if (done) return;
    done = true;
    inc_batches_sent();
    inc_batches_dropped();
    inc_messages_dropped();
    inc_messages_oversized();
    static LanePublishedCounter lane("broker.example", "0");
    for (const auto& t : topics(MAX_TOPICS_PER_LANE)) lane.increment(t);
    collect_process_metrics();
}

void BM_EncodeMetrics10kTopics(benchmark::State& state) {
    fill_metric_set();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = encode_metrics();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeMetrics10kTopics)->Unit(benchmark::kMillisecond);

// What the exporter does per scrape: sample the gauges, then encode.
void BM_SampleAndEncode10kTopics(benchmark::State& state) {
    fill_metric_set();
    std::size_t bytes = 0;
    for (auto _ : state) {
        collect_process_metrics();
        const std::string text = encode_metrics();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SampleAndEncode10kTopics)->Unit(benchmark::kMillisecond);

// One published message: the lane's series lookup by topic and the increment (topics cycle over 64).
void BM_LanePublishedIncrement(benchmark::State& state) {
    static LanePublishedCounter lane("broker.example", "1");
    const auto t = topics(64);
    for (const auto& s : t) lane.increment(s);
    std::size_t i = 0;
    for (auto _ : state) {
        lane.increment(t[i++ & 63]);
    }
}
BENCHMARK(BM_LanePublishedIncrement);

void BM_BatchCounterIncrement(benchmark::State& state) {
    for (auto _ : state) inc_batches_sent();
}
BENCHMARK(BM_BatchCounterIncrement);

// Baseline: a relaxed increment of a plain atomic counter.
void BM_PlainAtomicIncrement(benchmark::State& state) {
    static std::atomic<std::uint64_t> counter{0};
    for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_PlainAtomicIncrement);

}  // namespace
