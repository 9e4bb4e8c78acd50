// Producer -> consumer throughput of a lane's message ring and egress queue on two pinned cores,
// each beside a mutex-protected std::deque carrying the same records with the same bound.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pelvaro/engine/egress_channel.hpp"
#include "pelvaro/engine/ring.hpp"

namespace pe = pelvaro::engine;

namespace {

constexpr std::int64_t kItems = 1 << 20;  // moved per iteration
constexpr std::int64_t kConsumerBatch = 256;
// Producer and consumer CPUs; LANE_QUEUES_CPUS="p,c" picks others.
int kProducerCpu = 2;
int kConsumerCpu = 4;

void pin(pthread_t thread, int cpu) {
    if (cpu >= static_cast<int>(std::thread::hardware_concurrency())) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(thread, sizeof set, &set);
}

// The consumer is moved to its core by its creator: a new thread starts on its creator's core, where
// a spinning producer at realtime priority would never let it run.
std::thread start_consumer(const std::function<void()>& body) {
    std::thread t(body);
    pin(t.native_handle(), kConsumerCpu);
    return t;
}

// Runs `consume` on a pinned thread while the (pinned) benchmark thread runs `produce`.
template <class Produce, class Consume, class Setup>
void two_cores(benchmark::State& state, Produce produce, Consume consume, Setup setup) {
    pin(pthread_self(), kProducerCpu);
    for (auto _ : state) {
        state.PauseTiming();
        setup();
        state.ResumeTiming();
        std::thread consumer = start_consumer(consume);
        produce();
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class Produce, class Consume>
void two_cores(benchmark::State& state, Produce produce, Consume consume) {
    two_cores(state, produce, consume, [] {});
}

// Every waiting side (queue full or empty) waits the same few spin hints before it looks again, so
// that polling does not steal the cache lines the other side is working on.
void backoff() {
    for (int k = 0; k < 16; ++k) pe::spin_hint();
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
                    backoff();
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

// Baseline: items through a bounded std::deque under one mutex. `make(i)` builds item i on the
// producer's core, `read(item)` is what the consumer takes from it, `setup` runs untimed before each run.
template <class T, class Make, class Read, class Setup>
void mutex_deque(benchmark::State& state, Make make, Read read, Setup setup) {
    const auto bound = static_cast<std::size_t>(state.range(0));
    std::mutex mu;
    std::deque<T> q;
    two_cores(
        state,
        [&] {
            for (std::int64_t i = 0; i < kItems;) {
                T item = make(i);
                bool pushed = false;
                {
                    std::lock_guard lock(mu);
                    pushed = q.size() < bound;
                    if (pushed) q.push_back(std::move(item));
                }
                if (pushed) {
                    ++i;
                } else {
                    backoff();
                }
            }
        },
        [&] {
            std::uint64_t sum = 0;
            for (std::int64_t done = 0; done < kItems;) {
                std::int64_t got = 0;
                {
                    std::lock_guard lock(mu);
                    for (; !q.empty(); ++got) {
                        sum += read(q.front());
                        q.pop_front();
                    }
                }
                if (got == 0) backoff();
                done += got;
            }
            benchmark::DoNotOptimize(sum);
        },
        setup);
}

// Baseline: the same slots through a bounded std::deque under one mutex.
void BM_MutexDequeSlots(benchmark::State& state) {
    mutex_deque<pe::RingSlot>(
        state,
        [](std::int64_t i) {
            pe::RingSlot s;
            fill_slot(s, i);
            return s;
        },
        read_slot, [] {});
}

// Entries as the tick flush queues them. range(1) = 1: each entry carries a share of its own batch,
// made on the producer's core before the run and dropped on the consumer's (the batches stay alive,
// so the run counts the share's cache line, not the allocator); 0: entries without a batch.
struct Batches {
    bool enabled;
    std::vector<std::shared_ptr<std::int64_t>> owners;
    std::vector<std::shared_ptr<const pelvaro::arrow::RecordBatch>> items;

    explicit Batches(const benchmark::State& state) : enabled(state.range(1) != 0) {}
    void refill() {
        if (!enabled) return;
        owners.resize(kItems);
        items.resize(kItems);
        for (std::size_t i = 0; i < owners.size(); ++i) {
            owners[i] = std::make_shared<std::int64_t>(0);
            items[i] = {owners[i], reinterpret_cast<const pelvaro::arrow::RecordBatch*>(owners[i].get())};
        }
    }
    pelvaro::ipc::EgressBatch entry(std::int64_t i) {
        pelvaro::ipc::EgressBatch e;
        e.namespace_ = "plant-a";
        if (enabled) e.batch = std::move(items[static_cast<std::size_t>(i)]);
        e.snapshot_id = static_cast<std::uint64_t>(i);
        e.min_ts = i;
        e.max_ts = i + 5;
        e.sorted = true;
        e.category = 2;
        return e;
    }
};

void BM_EgressChannel(benchmark::State& state) {
    auto ends = pe::make_egress_channel(static_cast<std::uint64_t>(state.range(0)));
    if (!ends.ok()) return state.SkipWithError(ends.error().c_str());
    pe::EgressProducer& prod = ends->producer;
    pe::EgressConsumer& cons = ends->consumer;
    Batches batches(state);
    std::uint64_t fulls = 0, empties = 0;
    two_cores(
        state,
        [&] {
            for (std::int64_t i = 0; i < kItems; ++i) {
                pelvaro::ipc::EgressBatch e = batches.entry(i);
                while (!pe::egress_push(prod, std::move(e))) {
                    ++fulls;
                    backoff();
                }
            }
        },
        [&] {
            std::uint64_t sum = 0;
            for (std::int64_t done = 0; done < kItems;) {
                if (auto e = pe::egress_pop(cons)) {
                    sum += e->snapshot_id;
                    ++done;
                } else {
                    ++empties;
                    backoff();
                }
            }
            benchmark::DoNotOptimize(sum);
        },
        [&] { batches.refill(); });
    // Failed pushes and pops per entry: which side waited on the other.
    const auto moved = static_cast<double>(state.iterations() * kItems);
    state.counters["fulls"] = static_cast<double>(fulls) / moved;
    state.counters["empties"] = static_cast<double>(empties) / moved;
}

// Baseline: the same entries through a bounded std::deque under one mutex.
void BM_MutexDequeEntries(benchmark::State& state) {
    Batches batches(state);
    mutex_deque<pelvaro::ipc::EgressBatch>(
        state, [&](std::int64_t i) { return batches.entry(i); },
        [](const pelvaro::ipc::EgressBatch& e) { return e.snapshot_id; }, [&] { batches.refill(); });
}

}  // namespace

BENCHMARK(BM_LaneRing)->Arg(16384)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDequeSlots)->Arg(16384)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EgressChannel)
    ->ArgsProduct({{64, 1024}, {0, 1}})
    ->ArgNames({"depth", "batch"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDequeEntries)
    ->ArgsProduct({{64, 1024}, {0, 1}})
    ->ArgNames({"depth", "batch"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (const char* cpus = std::getenv("LANE_QUEUES_CPUS"))
        std::sscanf(cpus, "%d,%d", &kProducerCpu, &kConsumerCpu);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
}
