// One record batch on its way out, the same record from the lane's tick flush (or BIRTH alias
// correction) through the egress queue and the sink to the connection, which keeps it until its
// acknowledgement arrives. The frame header is derived from it; the frame flag is the connection's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pelvaro/arrow/record_batch.hpp"

namespace pelvaro::ipc {

struct EgressBatch {
    std::string namespace_;  // the lane's namespace at the time of the flush
    arrow::RecordBatchPtr batch;
    std::uint64_t snapshot_id = 0;  // 0 for alias corrections
    std::int64_t min_ts = 0;        // ns
    std::int64_t max_ts = 0;        // ns
    bool sorted = false;            // rows in non-decreasing timestamp order
    bool alias_correction = false;  // pushed by the BIRTH alias correction; travels as ds_data
    std::uint8_t category = 0;      // data category 0 to 4

    std::uint64_t rows() const noexcept { return batch ? static_cast<std::uint64_t>(batch->num_rows()) : 0; }
};

}  // namespace pelvaro::ipc
