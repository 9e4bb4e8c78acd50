// Writes the batch streams the service sends (a full category batch, a hierarchy batch and a handshake
// stream) into the directory given on the command line, for the independent-reader check in
// tests/e2e/batches.test.mjs. Exit status 0 on success, 1 on a failed step, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/hierarchy/compiled.hpp"

namespace {

using namespace pelvaro;
using namespace pelvaro::buffers;

// Ends the process with status 1 straight away, so any later stream is not written.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "batch_fixture: %s\n", what.c_str());
    std::exit(1);
}

// Encodes the batch as an IPC stream and writes it to dir/name.arrows. The stream state is checked
// only after the write, so a directory that cannot be opened and a failed write both end here.
void write_stream(const std::string& dir, const char* name, const arrow::RecordBatchPtr& batch) {
    auto stream = arrow::IpcStream::encode(batch);
    if (!stream) fail(std::string(name) + ": " + stream.error().to_string());
    std::vector<std::uint8_t> bytes;
    stream->append_to(bytes);
    std::ofstream out(dir + "/" + name + ".arrows", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail(std::string("cannot write ") + name);
}

HierarchyBuffer buffer(std::string_view broker) {
    auto b = new_category_buffer(64, broker);
    if (!b) fail(b.error().display());
    return std::move(b).value();
}

// extract_batch can fail, or succeed with nothing to cut. Both cases stop the tool, so callers
// always get a batch.
arrow::RecordBatchPtr extract(HierarchyBuffer& b) {
    auto r = extract_batch(b);
    if (!r) fail(r.error().display());
    if (!r->has_value()) fail("no batch");
    return **r;
}

// 64 rows, the whole slab: every value kind in turn, so every value column holds values and nulls.
arrow::RecordBatchPtr full_category_batch() {
    HierarchyBuffer b = buffer("broker-a");
    b.schema = category_schema(nullptr);
    b.snapshot_id = 0x0123'4567'89AB'CDEFull;
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint8_t>> blobs;
    // Texts and blobs are kept in vectors that are filled before any row is made. The string and
    // byte views the metrics hold therefore point into storage that lives until the batch is cut.
    for (std::uint64_t i = 0; i < 64; ++i) {
        texts.push_back(std::string("s").append(std::to_string(i)));
        blobs.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1)});
    }
    for (std::uint64_t i = 0; i < 64; ++i) {
        sparkplug::SparkplugMetric m;
        // i % 6 cycles through six value kinds. For example, i = 7 takes case 1 and stores 7000
        // with the top bit set, a value beyond the signed 64-bit range.
        switch (i % 6) {
            case 0:
                // The negated index is cast to uint32, so i = 6 is stored as 4294967290.
                m.value = static_cast<std::uint32_t>(-static_cast<std::int32_t>(i)),
                m.datatype = sparkplug::datatype::int32;
                break;
            case 1:
                m.value = std::uint64_t{i * 1000} | (1ull << 63), m.datatype = sparkplug::datatype::uint64;
                break;
            case 2:
                m.value = static_cast<double>(i) + 0.5, m.datatype = sparkplug::datatype::float64;
                break;
            case 3:
                // True only when i % 12 == 3, so row 3 is true and row 9 is false.
                m.value = (i % 12 == 3), m.datatype = sparkplug::datatype::boolean;
                break;
            case 4:
                m.value = std::string_view(texts[i]), m.datatype = sparkplug::datatype::string;
                break;
            default:
                m.value = sparkplug::MetricBytes{blobs[i]}, m.datatype = sparkplug::datatype::bytes;
                break;
        }
        m.timestamp = 1'700'000'000'000 + i;
        // Odd rows carry alias i and even rows carry none, so the alias column holds both values
        // and nulls.
        if (i % 2 == 1) m.alias = i;
        // Three topics (E0..E2) and five names (m0..m4) repeat across the 64 rows, so their
        // dictionary columns hold repeated texts.
        const std::string topic = "spBv1.0/G/DDATA/E" + std::to_string(i % 3);
        const std::string name = std::string("m").append(std::to_string(i % 5));
        if (!append_metric_row(b, topic, m, name, 1'700'000'000'000, static_cast<std::uint8_t>(i),
                               static_cast<std::int64_t>(5000 + i))) {
            fail("row refused");
        }
    }
    // The egress time is stamped on the extracted batch, and a stamping error ends the tool.
    auto stamped = stamp_egress_time(extract(b), 1'800'000'000'000'000'000);
    if (!stamped) fail(stamped.error().to_string());
    return *stamped;
}

std::shared_ptr<const hierarchy::CompiledHierarchySpec> plant_spec() {
    hierarchy::HierarchySpec spec;
    for (const char* f : {"enterprise", "site", "area"}) spec.hierarchy_fields.push_back({f, std::nullopt});
    // DDATA maps to "data" and NBIRTH has no mapped name.
    spec.category_markers = {{"DDATA", "data"}, {"NBIRTH", std::nullopt}};
    auto compiled = hierarchy::compile_hierarchy_spec(spec);
    if (!compiled) fail(compiled.error().display());
    return std::make_shared<const hierarchy::CompiledHierarchySpec>(std::move(compiled).value());
}

arrow::RecordBatchPtr hierarchy_batch() {
    const auto spec = plant_spec();
    HierarchyBuffer b = buffer("broker-h");
    // The hierarchy columns get the same 64-row capacity as the slab, and the schema is built from
    // them so the batch carries the hierarchy columns.
    b.hierarchy = new_hierarchy_columns(spec, 64);
    b.hierarchy_capacity = 64;
    b.schema = category_schema(&*b.hierarchy);
    b.snapshot_id = 9;
    // The fourth topic is the first one with the category in lower case. The second topic does not
    // start with the Sparkplug prefix.
    const char* rows[][2] = {
        {"spBv1.0/Acme/DDATA/Edge1", "Line/Temp"},
        {"Acme/Plant1/Area2/x", "y"},
        {"spBv1.0/Acme/NBIRTH/Edge2", "bdSeq"},
        {"spBv1.0/Acme/ddata/Edge1", "Line/Temp"},
    };
    double v = 1.0;
    // Values run 1.0, 2.0, 3.0, 4.0. Every metric row gets a hierarchy row right after it, so the
    // two stay aligned row by row.
    for (const auto& r : rows) {
        sparkplug::SparkplugMetric m;
        m.value = v;
        v += 1.0;
        if (!append_metric_row(b, r[0], m, r[1], 1'700'000'000'000, 0, 1)) fail("row refused");
        append_hierarchy_row(*b.hierarchy, hierarchy::match_hierarchy(*spec, r[0], r[1]));
    }
    return extract(b);
}

}  // namespace

// Anything other than exactly one argument gives status 2. The output directory is not created, so
// a missing one fails at the first write. The two handshake streams are empty batches carrying the
// lane schema with and without the plant spec.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: batch_fixture <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    write_stream(dir, "category_full", full_category_batch());
    write_stream(dir, "hierarchy", hierarchy_batch());
    write_stream(dir, "handshake", arrow::RecordBatch::make_empty(lane_schema(plant_spec())));
    write_stream(dir, "handshake_plain", arrow::RecordBatch::make_empty(lane_schema(nullptr)));
    return 0;
}
