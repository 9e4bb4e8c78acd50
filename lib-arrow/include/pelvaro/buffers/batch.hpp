// Batch schemas and the cutting of a category buffer into one record batch per tick.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/arrow/schema.hpp"
#include "pelvaro/buffers/errors.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::buffers {

// Field metadata of the columns that identify a series.
inline constexpr const char* KEY_METADATA_NAME = "pelvaro:key";
inline constexpr const char* KEY_METADATA_VALUE = "1";

// The 17 base fields, built once per process on first use.
arrow::SchemaPtr build_metric_schema();

// The schema of every batch of a lane without a hierarchy spec; usable as a SchemaPtr.
struct MetricBatchSchema {
    const arrow::SchemaPtr& get() const;
    operator const arrow::SchemaPtr&() const { return get(); }
    const arrow::Schema* operator->() const { return get().get(); }
};
inline constexpr MetricBatchSchema METRIC_BATCH_SCHEMA{};

// One field per spec hierarchy field, then data_category and metric_path.
std::vector<arrow::Field> hierarchy_fields(const HierarchyColumns& columns);
arrow::SchemaPtr category_schema(const HierarchyColumns* columns);
// The schema a lane announces in its handshake: that of every category buffer of the lane.
arrow::SchemaPtr lane_schema(const std::shared_ptr<const hierarchy::CompiledHierarchySpec>& spec);

// The 17 base arrays of the current slab, with the buffer moved on to the next free slab; nothing when no
// other slab is free (the buffer is then unchanged).
Result<std::optional<std::vector<arrow::ArrayPtr>>, BufferError> rotate_slab(HierarchyBuffer& buffer);

// One dictionary array per hierarchy field, then data_category, then metric_path. The columns are left empty.
Result<std::vector<arrow::ArrayPtr>, BufferError> hierarchy_arrays(HierarchyColumns& columns);

// Nothing when the current slab is empty or no slab is free; otherwise the batch of the buffer's rows,
// stamped with buffer.snapshot_id. A successful cut resets min_ts, max_ts, last_ts and sorted.
Result<std::optional<arrow::RecordBatchPtr>, BufferError> extract_batch(HierarchyBuffer& buffer);

// The batch with its sys_pelvaro_egress column (found by name) set to send_time_ns in every row; the other
// columns are the same arrays. A batch without that column is returned as it is.
arrow::ArrowResult<arrow::RecordBatchPtr> stamp_egress_time(const arrow::RecordBatchPtr& batch,
                                                            std::int64_t send_time_ns);

}  // namespace pelvaro::buffers
