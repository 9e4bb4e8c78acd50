// Streams sample category batches to a batch-stream receiver through the client connection, for the
// independent-reader check in tests/e2e/stream.test.mjs: `ipc_send_fixture HOST:PORT COUNT` sends COUNT
// ds_data batches (snapshot ids 1..COUNT, batch i holding i rows of value_double i + 0.25) and one ds_states
// batch, then waits for every acknowledgement. Exit status 0 on success, 1 on a failed step, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/ipc/connection.hpp"

namespace {

using namespace pelvaro;
using namespace pelvaro::buffers;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "ipc_send_fixture: %s\n", what.c_str());
    std::exit(1);
}

arrow::RecordBatchPtr batch(std::uint64_t id, std::uint64_t rows) {
    auto b = new_category_buffer(64, "broker-a");
    if (!b) fail(b.error().display());
    HierarchyBuffer& buf = *b;
    buf.schema = category_schema(nullptr);
    buf.snapshot_id = id;
    for (std::uint64_t i = 0; i < rows; ++i) {
        sparkplug::SparkplugMetric m;
        m.value = static_cast<double>(id) + 0.25;
        m.datatype = 10;
        m.timestamp = 1'700'000'000'000 + i;
        if (!append_metric_row(buf, "spBv1.0/G/DDATA/E1", m, "temp/" + std::to_string(i), 0, 0,
                               static_cast<std::int64_t>(5000 + i)))
            fail("row refused");
    }
    auto cut = extract_batch(buf);
    if (!cut || !cut->has_value()) fail("no batch");
    auto stamped = stamp_egress_time(**cut, 1'800'000'000'000'000'000);
    if (!stamped) fail(stamped.error().to_string());
    return *stamped;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ipc_send_fixture HOST:PORT COUNT\n");
        return 2;
    }
    const auto count = std::strtoull(argv[2], nullptr, 10);
    auto cfg = ipc::new_client_config(argv[1], 0);
    if (!cfg) fail(cfg.error().to_string());
    ipc::IpcConnection conn(std::move(*cfg), "Strovik", "e2e", lane_schema(nullptr), 1);
    if (auto r = ipc::connect_with_retries(conn); !r) fail(r.error().to_string());
    for (std::uint64_t i = 1; i <= count; ++i) {
        auto r = ipc::send_batch(conn, ipc::EgressBatch{.namespace_ = "e2e",
                                                        .batch = batch(i, i),
                                                        .snapshot_id = i,
                                                        .min_ts = 1'700'000'000'000'000'000,
                                                        .max_ts = 1'700'000'000'000'000'000,
                                                        .sorted = true,
                                                        .category = 2});
        if (!r) fail(r.error().to_string());
    }
    if (auto r = ipc::send_batch(
            conn,
            ipc::EgressBatch{
                .namespace_ = "e2e", .batch = batch(count + 1, 1), .snapshot_id = count + 1, .category = 4});
        !r)
        fail(r.error().to_string());
    if (auto r = ipc::drain_acks(conn); !r) fail(r.error().to_string());
    return 0;
}
