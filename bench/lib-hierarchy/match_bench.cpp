// Cost of finding a row's hierarchy keys on the consumer thread, against the bare split of the same
// topic and metric name (the floor any matcher pays).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "pelvaro/hierarchy/compiled.hpp"

namespace {

using namespace pelvaro::hierarchy;

// Builds a spec with four hierarchy fields and nine category markers, each with no second value,
// and dereferences the compile result directly, so every benchmark that calls this expects the
// spec to compile.
CompiledHierarchySpec make_compiled() {
    HierarchySpec spec;
    for (const char* f : {"namespace", "group", "node", "device"})
        spec.hierarchy_fields.push_back({f, std::nullopt});
    for (const char* t :
         {"NBIRTH", "NDEATH", "DBIRTH", "DDEATH", "NDATA", "DDATA", "NCMD", "DCMD", "STATE"}) {
        spec.category_markers.push_back({t, std::nullopt});
    }
    return std::move(*compile_hierarchy_spec(spec));
}

// kTopic holds DDATA, one of the markers, and kTopicNoMarker holds none of them, so the two match
// benchmarks compare a topic with and without a category marker.
constexpr std::string_view kTopic = "spBv1.0/PlantNorth/DDATA/Edge-07/Press-3";
constexpr std::string_view kName = "Hydraulics/Pump1/OutletPressure";
constexpr std::string_view kTopicNoMarker = "factory/hall2/line4/cell7/robot3/joint2";

// Counts the non-empty '/'-separated segments of both strings: kTopic gives 5 and kName gives 3,
// so n ends at 8.
void BM_SplitOnly(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t n = 0;
        for (std::string_view path : {kTopic, kName}) {
            std::size_t start = 0;
            // `<=` lets the last segment after the final slash be reached, and setting start to
            // size + 1 ends the loop; `end > start` skips empty segments from leading, trailing or
            // doubled slashes.
            while (start <= path.size()) {
                std::size_t end = path.find('/', start);
                if (end == std::string_view::npos) end = path.size();
                if (end > start) benchmark::DoNotOptimize(path.data() + start), ++n;
                start = end + 1;
            }
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SplitOnly);

void BM_MatchHierarchy(benchmark::State& state) {
    // The spec is compiled once, outside the timed loop, so only matching is measured.
    const auto spec = make_compiled();
    for (auto _ : state) {
        auto m = match_hierarchy(spec, kTopic, kName);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_MatchHierarchy);

void BM_MatchHierarchyNoMarker(benchmark::State& state) {
    const auto spec = make_compiled();
    for (auto _ : state) {
        auto m = match_hierarchy(spec, kTopicNoMarker, kName);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_MatchHierarchyNoMarker);

void BM_MatchAndJoinPath(benchmark::State& state) {
    const auto spec = make_compiled();
    // One string is declared outside the loop and passed to join_metric_path on every iteration.
    std::string path;
    for (auto _ : state) {
        auto m = match_hierarchy(spec, kTopic, kName);
        join_metric_path(m, '/', path);
        benchmark::DoNotOptimize(path.data());
    }
}
BENCHMARK(BM_MatchAndJoinPath);

}  // namespace
