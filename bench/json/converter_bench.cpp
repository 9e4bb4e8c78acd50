// Converter cost on the mqtt thread: declining binary Sparkplug B payloads, converting small JSON
// payloads, and nlohmann's DOM parse of the same JSON bytes as a baseline.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pelvaro/json/converter.hpp"
#include "pelvaro/sparkplug/datatype.hpp"

namespace {

using pelvaro::sparkplug::ByteBuffer;
using pelvaro::sparkplug::Payload;

// A binary DDATA payload of exactly 500 bytes: timestamp, seq and a run of double metrics.
std::string sparkplug_payload_500() {
    Payload p;
    p.timestamp = 1700000000123;
    p.seq = 42;
    ByteBuffer out;
    for (int i = 0;; ++i) {
        Payload::Metric m;
        m.name = "line1/sensor" + std::to_string(i);
        m.alias = static_cast<std::uint64_t>(i);
        m.timestamp = 1700000000123;
        m.datatype = pelvaro::sparkplug::datatype::float64;
        m.value = 21.5 + i;
        p.metrics.push_back(m);
        if (pelvaro::sparkplug::payload_encoded_len(p) > 500) {
            p.metrics.pop_back();
            break;
        }
    }
    // Pad the last metric's name so the payload is exactly 500 bytes.
    while (pelvaro::sparkplug::payload_encoded_len(p) < 500) *p.metrics.back().name += "x";
    (void)pelvaro::sparkplug::encode_payload(p, out);
    return {out.begin(), out.end()};
}

// 150 bytes: one flat metric with a quality code.
const std::string kFlat =
    R"({"name":"plant/line1/boiler/temperature","value":"231.75","timestamp":1700000000123,)"
    R"("dataType":"double","qualityCode":192,"unit":"degC","src":"plc-7"})";

// 300 bytes: a generic object with 8 leaves.
const std::string kGeneric =
    R"({"device":{"id":"boiler-07","site":"north-plant-building-4"},)"
    R"("readings":{"temperature_c":231.75,"pressure_kpa":1013.25,"flow_l_min":48},"status":{"online":true},)"
    R"("meta":{"firmware":"4.12.3-build.118+sha.9f3c2a1d",)"
    R"("note":"steady state after the morning ramp-up cycle, no alarms raised today or since"}})";

const std::string kTopic = "plant/line1/boiler";
const std::string kSparkplugTopic = "spBv1.0/plant/DDATA/edge1/boiler";

void BM_DeclineSparkplugB500(benchmark::State& state) {
    const std::string payload = sparkplug_payload_500();
    state.SetLabel(std::to_string(payload.size()) + " bytes");
    for (auto _ : state) {
        auto r = pelvaro::json::convert_json_payload(kSparkplugTopic, payload);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeclineSparkplugB500);

void convert(benchmark::State& state, const std::string& payload) {
    state.SetLabel(std::to_string(payload.size()) + " bytes");
    for (auto _ : state) {
        auto r = pelvaro::json::convert_json_payload(kTopic, payload);
        if (!r) state.SkipWithError("not converted");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void nlohmann_dom(benchmark::State& state, const std::string& payload) {
    state.SetLabel(std::to_string(payload.size()) + " bytes");
    for (auto _ : state) {
        auto j = nlohmann::json::parse(payload, nullptr, false);
        benchmark::DoNotOptimize(j);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConvertFlatMetric(benchmark::State& state) {
    convert(state, kFlat);
}
void BM_NlohmannDomFlatMetric(benchmark::State& state) {
    nlohmann_dom(state, kFlat);
}
void BM_ConvertGenericObject(benchmark::State& state) {
    convert(state, kGeneric);
}
void BM_NlohmannDomGenericObject(benchmark::State& state) {
    nlohmann_dom(state, kGeneric);
}
BENCHMARK(BM_ConvertFlatMetric);
BENCHMARK(BM_NlohmannDomFlatMetric);
BENCHMARK(BM_ConvertGenericObject);
BENCHMARK(BM_NlohmannDomGenericObject);

}  // namespace
