// decode_payload with its row appends against libprotobuf's generated parser reading the same bytes into
// message objects. Payloads: a 20-metric DATA message by alias of a known node (the common case) and a
// 200-metric BIRTH with names and aliases.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/sparkplug/datatype.hpp"
#include "pelvaro/subscriber/decode.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"
#include "sparkplug_b.pb.h"

namespace {

using namespace pelvaro;
namespace dt = sparkplug::datatype;

// Twenty metrics carrying only aliases 0 to 19, with the type chosen by a % 4: 0 gives int32, 1
// gives boolean, 2 and 3 give float64, so 5, 5 and 10 of each; booleans are true for a = 1, 9 and
// 17.
std::string data_payload() {
    bench::Payload p;
    p.set_timestamp(1'700'000'000'000);
    p.set_seq(17);
    for (int a = 0; a < 20; ++a) {
        auto* m = p.add_metrics();
        m->set_alias(static_cast<std::uint64_t>(a));
        m->set_timestamp(1'700'000'000'000 + static_cast<std::uint64_t>(a));
        if (a % 4 == 0) {
            m->set_datatype(dt::int32), m->set_int_value(static_cast<std::uint32_t>(a * 1000));
        } else if (a % 4 == 1) {
            m->set_datatype(dt::boolean), m->set_boolean_value(a % 8 == 1);
        } else {
            m->set_datatype(dt::float64), m->set_double_value(a * 1.25);
        }
    }
    return p.SerializeAsString();
}

// Two hundred metrics, each with both a name and an alias; a % 3 == 0 gives a string (67 metrics)
// and the other 133 are float64; names group 20 to a line, so a = 45 is Plant/Line2/Cell/Metric45.
std::string birth_payload() {
    bench::Payload p;
    p.set_timestamp(1'700'000'000'000);
    p.set_seq(0);
    for (int a = 0; a < 200; ++a) {
        auto* m = p.add_metrics();
        m->set_name("Plant/Line" + std::to_string(a / 20) + "/Cell/Metric" + std::to_string(a));
        m->set_alias(static_cast<std::uint64_t>(a));
        m->set_timestamp(1'700'000'000'000);
        if (a % 3 == 0) {
            m->set_datatype(dt::string), m->set_string_value("unit-" + std::to_string(a % 7));
        } else {
            m->set_datatype(dt::float64), m->set_double_value(a * 0.5);
        }
    }
    return p.SerializeAsString();
}

// Per-benchmark state: a shared Sparkplug state linked to a fresh category buffer, with the
// BIRTH's aliases 0 to 199 registered under the Edge1 node topic, which covers the DATA payload's
// aliases 0 to 19.
struct Lane {
    std::shared_ptr<subscriber::SparkplugSharedState> state =
        std::make_shared<subscriber::SparkplugSharedState>();
    buffers::HierarchyBuffer buffer = std::move(buffers::new_category_buffer(16'384, "broker")).value();
    Lane() {
        buffer.sparkplug_state = state;
        // The node's aliases, as its BIRTH left them.
        const std::string birth = birth_payload();
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(birth.data()),
                                                  birth.size());
        (void)subscriber::register_birth_aliases(*state, "broker", "spBv1.0/Plant/NBIRTH/Edge1",
                                                 sparkplug::birth_metrics(*sparkplug::scan_payload(bytes)));
    }
};

// Decodes the same payload every iteration into one buffer; when fewer than 256 rows of capacity
// remain, the buffer is emptied with timing paused, so even the 200-row BIRTH always fits.
void decode_bench(benchmark::State& st, const std::string& payload, std::string_view topic) {
    Lane lane;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                              payload.size());
    std::uint64_t rows = 0;
    for (auto _ : st) {
        if (lane.buffer.row_count() + 256 > lane.buffer.current().row_capacity()) {
            st.PauseTiming();  // the tick flush's cut is not the decoder's work
            (void)buffers::extract_batch(lane.buffer);
            st.ResumeTiming();
        }
        // decode_payload returns the rows it appended, summed for the rows/s rate.
        rows += subscriber::decode_payload(lane.buffer, topic, bytes, 1);
    }
    st.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}

// The wire reader and name resolution alone, without the row sink: what the decoder itself costs.
void reader_bench(benchmark::State& st, const std::string& payload, std::string_view topic) {
    Lane lane;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                              payload.size());
    std::uint64_t rows = 0;
    for (auto _ : st) {
        const auto key = subscriber::node_key_parts("broker", topic);
        // key and aliases are dereferenced without a check, so this assumes both lookups succeed
        // for the benchmark topics.
        const auto aliases = subscriber::find_alias_map(*lane.state, *key);
        const auto header = sparkplug::read_payload_header(bytes);
        benchmark::DoNotOptimize(header);
        sparkplug::MetricReader reader(bytes);
        sparkplug::SparkplugMetric m;
        while (reader.next(m)) {
            const std::string* name = m.name ? nullptr : aliases->find(m.alias.value_or(0));
            benchmark::DoNotOptimize(name);
            benchmark::DoNotOptimize(m);
            ++rows;
        }
    }
    st.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}

// One message object is reused for every parse; a failed parse marks the run skipped, but the loop
// keeps going.
void protobuf_bench(benchmark::State& st, const std::string& payload) {
    bench::Payload message;
    std::uint64_t rows = 0;
    for (auto _ : st) {
        if (!message.ParseFromString(payload)) st.SkipWithError("parse failed");
        rows += static_cast<std::uint64_t>(message.metrics_size());
        benchmark::DoNotOptimize(message);
    }
    st.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * payload.size()));
}

void BM_Decode_Data20(benchmark::State& st) {
    decode_bench(st, data_payload(), "spBv1.0/Plant/DDATA/Edge1/Dev1");
}
void BM_Reader_Data20(benchmark::State& st) {
    reader_bench(st, data_payload(), "spBv1.0/Plant/DDATA/Edge1/Dev1");
}
void BM_Reader_Birth200(benchmark::State& st) {
    reader_bench(st, birth_payload(), "spBv1.0/Plant/NBIRTH/Edge1");
}
void BM_Protobuf_Data20(benchmark::State& st) {
    protobuf_bench(st, data_payload());
}
void BM_Decode_Birth200(benchmark::State& st) {
    decode_bench(st, birth_payload(), "spBv1.0/Plant/NBIRTH/Edge1");
}
void BM_Protobuf_Birth200(benchmark::State& st) {
    protobuf_bench(st, birth_payload());
}

// Registered in order decoder, reader, then protobuf for each payload, so each payload's three
// results are listed together.
BENCHMARK(BM_Decode_Data20);
BENCHMARK(BM_Reader_Data20);
BENCHMARK(BM_Protobuf_Data20);
BENCHMARK(BM_Decode_Birth200);
BENCHMARK(BM_Reader_Birth200);
BENCHMARK(BM_Protobuf_Birth200);

}  // namespace
