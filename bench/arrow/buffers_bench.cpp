// Row append into a category buffer and the cut of a full batch into an IPC stream, each beside a plain
// baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/sparkplug/datatype.hpp"

namespace {

using namespace pelvaro;
using namespace pelvaro::buffers;

// DATA rows as a decoder hands them over: a few edge nodes and devices, each with repeating metric names.
struct Workload {
    std::vector<std::string> topics;
    std::vector<std::string> names;
    std::vector<sparkplug::SparkplugMetric> metrics;

    Workload() {
        for (int e = 0; e < 4; ++e) {
            for (int d = 0; d < 4; ++d) {
                topics.push_back("spBv1.0/Plant1/DDATA/Edge" + std::to_string(e) + "/Device" +
                                 std::to_string(d));
            }
        }
        for (int m = 0; m < 32; ++m)
            names.push_back("Line" + std::to_string(m % 4) + "/Sensor" + std::to_string(m));
        for (int i = 0; i < 64; ++i) {
            sparkplug::SparkplugMetric metric;
            metric.alias = static_cast<std::uint64_t>(i);
            metric.datatype = i % 4 == 0 ? sparkplug::datatype::int32 : sparkplug::datatype::float64;
            if (i % 4 == 0) {
                metric.value = static_cast<std::uint32_t>(i * 7);
            } else {
                metric.value = i * 0.25;
            }
            metrics.push_back(metric);
        }
    }
    // Row i: topic changes every 8 rows (one payload's metrics), names cycle.
    std::string_view topic(std::size_t i) const { return topics[(i / 8) % topics.size()]; }
    std::string_view name(std::size_t i) const { return names[i % names.size()]; }
    const sparkplug::SparkplugMetric& metric(std::size_t i) const { return metrics[i % metrics.size()]; }
};

HierarchyBuffer production_buffer() {
    auto b = new_category_buffer(SLAB_ROWS, "broker-a");
    if (!b) std::abort();
    return std::move(b).value();
}

void BM_AppendMetricRow(benchmark::State& state) {
    const Workload w;
    HierarchyBuffer b = production_buffer();
    std::size_t i = 0;
    for (auto _ : state) {
        if (!append_metric_row(b, w.topic(i), w.metric(i), w.name(i), 1'700'000'000'000 + i, 7, 1'000)) {
            reset_slab(b.current());  // full: start the slab over, as a cut would
            benchmark::DoNotOptimize(append_metric_row(b, w.topic(i), w.metric(i), w.name(i), 0, 7, 1'000));
        }
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AppendMetricRow);

// Baseline: the same row values pushed into plain vectors, texts copied per row.
void BM_PlainVectorColumns(benchmark::State& state) {
    const Workload w;
    struct Columns {
        std::vector<std::int64_t> timestamp, publisher_egress, ingress;
        std::vector<std::uint8_t> seq, data_type;
        std::vector<std::string> broker, topic, name;
        std::vector<std::uint32_t> alias;
        std::vector<std::int64_t> value_int;
        std::vector<double> value_double;
        void reserve(std::size_t n) {
            timestamp.reserve(n), publisher_egress.reserve(n), ingress.reserve(n), seq.reserve(n);
            data_type.reserve(n), broker.reserve(n), topic.reserve(n), name.reserve(n), alias.reserve(n);
            value_int.reserve(n), value_double.reserve(n);
        }
        void clear() {
            timestamp.clear(), publisher_egress.clear(), ingress.clear(), seq.clear(), data_type.clear();
            broker.clear(), topic.clear(), name.clear(), alias.clear(), value_int.clear(),
                value_double.clear();
        }
    } c;
    c.reserve(SLAB_ROWS);
    const std::string broker = "broker-a";
    std::size_t i = 0;
    for (auto _ : state) {
        if (c.timestamp.size() == SLAB_ROWS) c.clear();
        const auto& m = w.metric(i);
        const auto ts = static_cast<std::int64_t>((1'700'000'000'000 + i) * 1'000'000);
        c.timestamp.push_back(ts);
        c.publisher_egress.push_back(ts);
        c.ingress.push_back(1'000);
        c.seq.push_back(7);
        c.broker.push_back(broker);
        c.topic.emplace_back(w.topic(i));
        c.name.emplace_back(w.name(i));
        c.alias.push_back(static_cast<std::uint32_t>(*m.alias));
        if (const auto* v = std::get_if<std::uint32_t>(&m.value)) {
            c.data_type.push_back(3);
            c.value_int.push_back(static_cast<std::int32_t>(*v));
            c.value_double.push_back(0);
        } else {
            c.data_type.push_back(10);
            c.value_int.push_back(0);
            c.value_double.push_back(std::get<double>(m.value));
        }
        benchmark::ClobberMemory();
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainVectorColumns);

// Fills the current slab of b completely.
void fill(HierarchyBuffer& b, const Workload& w) {
    for (std::size_t i = 0; i < SLAB_ROWS; ++i) {
        if (!append_metric_row(b, w.topic(i), w.metric(i), w.name(i), 1'700'000'000'000 + i, 7, 1'000)) break;
    }
}

std::size_t full_stream_size() {
    const Workload w;
    HierarchyBuffer b = production_buffer();
    fill(b, w);
    auto batch = extract_batch(b);
    auto stream = arrow::IpcStream::encode(**batch);
    return stream->size();
}

// Extraction of a full 65,536-row batch plus its IPC encoding into a memory sink.
void BM_ExtractAndEncodeFullBatch(benchmark::State& state) {
    const Workload w;
    HierarchyBuffer b = production_buffer();
    std::vector<std::uint8_t> sink;
    sink.reserve(full_stream_size() + (1 << 20));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill(b, w);
        b.snapshot_id += 1;
        state.ResumeTiming();
        auto batch = extract_batch(b);
        if (!batch || !batch->has_value()) {
            state.SkipWithError("no batch");
            break;
        }
        auto stream = arrow::IpcStream::encode(**batch);
        if (!stream) {
            state.SkipWithError("encode failed");
            break;
        }
        sink.clear();
        stream->append_to(sink);
        bytes += static_cast<std::int64_t>(sink.size());
        benchmark::DoNotOptimize(sink.data());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ExtractAndEncodeFullBatch)->Unit(benchmark::kMicrosecond);

// Baseline: a plain memcpy of as many bytes as the full batch's stream, over and over (both sides stay in
// cache).
void BM_MemcpyStreamBytes(benchmark::State& state) {
    const std::size_t n = full_stream_size();
    std::vector<std::uint8_t> src(n, 1), dst(n, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyStreamBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Baseline under the cache conditions of BM_ExtractAndEncodeFullBatch: the same slab fill runs (untimed)
// before each copy, and the source is freshly written like the slab rows.
void BM_MemcpyStreamBytesAfterFill(benchmark::State& state) {
    const Workload w;
    HierarchyBuffer b = production_buffer();
    const std::size_t n = full_stream_size();
    std::vector<std::uint8_t> src(n, 1), dst(n, 0);
    std::uint8_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill(b, w);
        if (auto cut = extract_batch(b); !cut || !cut->has_value()) std::abort();  // released at once
        std::memset(src.data(), ++round, n);
        state.ResumeTiming();
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyStreamBytesAfterFill)->Unit(benchmark::kMicrosecond);

}  // namespace
