// Producer -> consumer throughput of a lane's message ring and egress queue on two pinned cores,
// each beside a mutex-protected std::deque carrying the same records with the same bound.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "pelvaro/engine/egress_channel.hpp"
#include "pelvaro/engine/ring.hpp"

namespace pe = pelvaro::engine;

namespace {

constexpr std::int64_t kItems = 1 << 20;  // moved per iteration
constexpr std::int64_t kConsumerBatch = 256;
constexpr int kProducerCpu = 2;
constexpr int kConsumerCpu = 4;

void pin(int cpu) {
    if (cpu >= static_cast<int>(std::thread::hardware_concurrency())) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs `consume` on a pinned thread while the (pinned) benchmark thread runs `produce`.
template <class Produce, class Consume>
void two_cores(benchmark::State& state, Produce produce, Consume consume) {
    pin(kProducerCpu);
    for (auto _ : state) {
        std::thread consumer([&] {
            pin(kConsumerCpu);
            consume();
        });
        produce();
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void fill_slot(pe::RingSlot& s, std::int64_t i) {
    static constexpr char kTopic[] = "spBv1.0/plant/DDATA/edge-07/dev";
    s.payload_len = static_cast<std::uint32_t>(i & 1023);
    s.arena_offset = static_cast<std::uint32_t>(i * 64);
    s.ingress_ns = static_cast<std::uint64_t>(i);
    s.topic_len = sizeof kTopic - 1;
    std::memcpy(s.topic, kTopic, sizeof kTopic - 1);
}

std::uint64_t read_slot(const pe::RingSlot& s) {
    return s.payload_len + s.arena_offset + s.topic[s.topic_len - 1];
}

void BM_LaneRing(benchmark::State& state) {
    auto ends = pe::make_lane_ring(static_cast<std::uint64_t>(state.range(0)));
    if (!ends.ok()) return state.SkipWithError(ends.error().c_str());
    pe::RingProducer& prod = ends->producer;
    pe::RingConsumer& cons = ends->consumer;
    const std::atomic<bool> stop{false};
    two_cores(
        state,
        [&] {
            for (std::int64_t i = 0; i < kItems; ++i) {
                fill_slot(*prod.claim(stop), i);
                prod.publish();
            }
        },
        [&] {
            std::uint64_t sum = 0;
            for (std::int64_t done = 0; done < kItems;) {
                const pe::RingBatch b = cons.poll();
                if (b.empty()) {
                    pe::spin_hint();
                    continue;
                }
                // Release in bounded batches so that the producer refills while the rest is read.
                const std::int64_t last = std::min(b.last, b.first + kConsumerBatch - 1);
                for (std::int64_t q = b.first; q <= last; ++q) sum += read_slot(cons.slot(q));
                cons.release(last);
                done += last - b.first + 1;
            }
            benchmark::DoNotOptimize(sum);
        });
}

// Baseline: the same slots through a bounded std::deque under one mutex.
void BM_MutexDequeSlots(benchmark::State& state) {
    const auto bound = static_cast<std::size_t>(state.range(0));
    std::mutex mu;
    std::deque<pe::RingSlot> q;
    two_cores(
        state,
        [&] {
            for (std::int64_t i = 0; i < kItems;) {
                pe::RingSlot s;
                fill_slot(s, i);
                std::lock_guard lock(mu);
                if (q.size() < bound) {
                    q.push_back(s);
                    ++i;
                }
            }
        },
        [&] {
            std::uint64_t sum = 0;
            for (std::int64_t done = 0; done < kItems;) {
                std::lock_guard lock(mu);
                while (!q.empty()) {
                    sum += read_slot(q.front());
                    q.pop_front();
                    ++done;
                }
            }
            benchmark::DoNotOptimize(sum);
        });
}

// Batches as the tick flush makes them: each with its own share count, made on the producer's core
// and let go on the consumer's.
struct BatchPool {
    BatchPool() {
        for (auto& b : batches) {
            auto owner = std::make_shared<int>(0);
            b = {owner, reinterpret_cast<const pelvaro::arrow::RecordBatch*>(owner.get())};
        }
    }
    std::shared_ptr<const pelvaro::arrow::RecordBatch> batches[4096];
};

pe::EgressEntry make_entry(std::int64_t i, const BatchPool& pool) {
    pe::EgressEntry e;
    e.namespace_ = "plant-a";
    e.batch = pool.batches[i & 4095];
    e.snapshot_id = static_cast<std::uint64_t>(i);
    e.min_ts = i;
    e.max_ts = i + 5;
    e.sorted = true;
    e.category = 2;
    return e;
}

void BM_EgressChannel(benchmark::State& state) {
    auto ends = pe::make_egress_channel(static_cast<std::uint64_t>(state.range(0)));
    if (!ends.ok()) return state.SkipWithError(ends.error().c_str());
    pe::EgressProducer& prod = ends->producer;
    pe::EgressConsumer& cons = ends->consumer;
    const BatchPool pool;
    two_cores(
        state,
        [&] {
            for (std::int64_t i = 0; i < kItems; ++i) {
                pe::EgressEntry e = make_entry(i, pool);
                while (!pe::egress_push(prod, std::move(e))) pe::spin_hint();
            }
        },
        [&] {
            std::uint64_t sum = 0;
            for (std::int64_t done = 0; done < kItems;) {
                if (auto e = pe::egress_pop(cons)) {
                    sum += e->snapshot_id;
                    ++done;
                } else {
                    pe::spin_hint();
                }
            }
            benchmark::DoNotOptimize(sum);
        });
}

// Baseline: the same entries through a bounded std::deque under one mutex.
void BM_MutexDequeEntries(benchmark::State& state) {
    const auto bound = static_cast<std::size_t>(state.range(0));
    const BatchPool pool;
    std::mutex mu;
    std::deque<pe::EgressEntry> q;
    two_cores(
        state,
        [&] {
            for (std::int64_t i = 0; i < kItems;) {
                pe::EgressEntry e = make_entry(i, pool);
                std::lock_guard lock(mu);
                if (q.size() < bound) {
                    q.push_back(std::move(e));
                    ++i;
                }
            }
        },
        [&] {
            std::uint64_t sum = 0;
            for (std::int64_t done = 0; done < kItems;) {
                std::lock_guard lock(mu);
                while (!q.empty()) {
                    sum += q.front().snapshot_id;
                    q.pop_front();
                    ++done;
                }
            }
            benchmark::DoNotOptimize(sum);
        });
}

}  // namespace

BENCHMARK(BM_LaneRing)->Arg(16384)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDequeSlots)->Arg(16384)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EgressChannel)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDequeEntries)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
