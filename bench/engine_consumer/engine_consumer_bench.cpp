// What a lane's consumer thread spends per Sparkplug B DATA message of 10 metrics: slot handling, decoding
// into the category buffer and the tick flush that cuts batches (one flush per 1000 messages, about one
// 5 ms tick at 200k msg/s). The baseline is the decoder writing the same rows without the consumer around it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "../support/sparkplug_payloads.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/engine/consumer.hpp"
#include "pelvaro/engine/lane.hpp"
#include "pelvaro/subscriber/decode.hpp"

namespace {

using namespace pelvaro;
using namespace pelvaro::engine;

constexpr std::uint64_t kFlushEvery = 1000;
constexpr std::string_view kTopic = "spBv1.0/G1/NDATA/E1";

std::vector<std::uint8_t> data_payload() {
    return bench::float64_metrics(
        3, 10, [](int i, sparkplug::Payload::Metric& m) { m.name = "metric_" + std::to_string(i); });
}

std::uint64_t clock_now() {
    return 0;
}

void BM_ConsumerSlot_Data10(benchmark::State& state) {
    const auto payload = data_payload();
    auto arena = new_arena(1 << 20, 1024, 0).value();
    const auto off = arena_alloc(*arena, payload.size(), 0).value();
    std::memcpy(arena->data() + off, payload.data(), payload.size());
    RingSlot slot{};
    slot.payload_len = static_cast<std::uint32_t>(payload.size());
    slot.topic_len = static_cast<std::uint16_t>(kTopic.size());
    slot.arena_offset = off;
    slot.ingress_ns = 1;
    std::memcpy(slot.topic, kTopic.data(), kTopic.size());

    auto egress = make_egress_channel(64).value();
    ConsumerArgs args;
    args.arena = arena;
    args.identity = std::make_shared<LaneIdentityCell>(LaneIdentity{"ns", "broker"});
    args.egress.emplace(std::move(egress.producer));
    args.stats = std::make_shared<LaneStats>();
    args.sparkplug_state = new_sparkplug_state();
    args.clock = {&clock_now, 1'000'000'000};
    ConsumerState st = new_consumer_state(args, "broker").value();
    st.messages = 1;  // keeps the arena record of the one payload: released only up to slot 0
    std::uint64_t n = 0;
    for (auto _ : state) {
        consume_slot(st, args.decoders, nullptr, slot, 0);
        if (++n % kFlushEvery == 0) {
            flush_tick(st);
            while (egress_pop(egress.consumer)) {
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n * 10), benchmark::Counter::kIsRate);
}

void BM_DecoderOnly_Data10(benchmark::State& state) {
    const auto payload = data_payload();
    auto buffer = buffers::new_category_buffer(kCategoryBufferRows, "broker").value();
    auto shared = new_sparkplug_state();
    buffer.sparkplug_state = shared;
    buffer.schema = buffers::category_schema(nullptr);
    std::uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(subscriber::decode_payload(buffer, kTopic, payload, 1));
        if (++n % kFlushEvery == 0) benchmark::DoNotOptimize(buffers::extract_batch(buffer));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n * 10), benchmark::Counter::kIsRate);
}

// kB of a /proc/self/status line ("VmRSS", "VmLck").
double status_kb(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    }
    return 0;
}

void wait_flag(const std::atomic<bool>& f) {
    while (!f.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Start-up of one lane with the service's sizes: the 256 MiB arena and the five category buffers of
// 16 slabs of 65,536 rows, every page touched and locked before the lane counts as built. The mqtt
// and egress threads are idle stand-ins (no broker, no Strovik server).
void BM_LaneStart(benchmark::State& state) {
    LaneRunners runners;
    runners.egress = [](EgressArgs a) {
        wait_flag(*a.stop);
        wait_flag(*a.consumer_done);
    };
    runners.consumer = [](ConsumerArgs a) { run_consumer(std::move(a)); };
    runners.mqtt = [](MqttWorkerArgs a) { wait_flag(*a.stop_flag); };
    runners.spawn = &spawn_lane_thread;
    EngineSettings settings;
    settings.threading.cpu_pin = false;
    conf::LaneConfig entry;
    entry.namespace_ = "ns";
    entry.key_prefix = "broker";
    entry.host = "127.0.0.1";
    double rss = 0, locked = 0;
    for (auto _ : state) {
        const double rss0 = status_kb("VmRSS"), lck0 = status_kb("VmLck");
        const auto t0 = std::chrono::steady_clock::now();
        auto lane =
            build_lane(entry, settings, 0, std::nullopt, new_sparkplug_state(), {"127.0.0.1", "0"}, runners);
        const auto t1 = std::chrono::steady_clock::now();
        if (!lane) {
            state.SkipWithError(lane.error().display().c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        rss = status_kb("VmRSS") - rss0;
        locked = status_kb("VmLck") - lck0;
    }
    state.counters["rss_MiB"] = rss / 1024;
    state.counters["locked_MiB"] = locked / 1024;
}

BENCHMARK(BM_LaneStart)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsumerSlot_Data10);
BENCHMARK(BM_DecoderOnly_Data10);

}  // namespace
