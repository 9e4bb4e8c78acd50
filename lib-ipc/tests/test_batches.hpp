// Small batches for the batch-stream tests: one uint64 column whose every row holds the batch's id.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pelvaro/arrow/array.hpp"
#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/arrow/schema.hpp"

namespace pelvaro::testing {

inline arrow::SchemaPtr id_schema() {
    static const auto schema = std::make_shared<const arrow::Schema>(
        std::vector<arrow::Field>{{"v", arrow::DataType::uint64(), false, {}}});
    return schema;
}

inline arrow::RecordBatchPtr id_batch(std::uint64_t id, std::int64_t rows = 1) {
    std::vector<std::uint64_t> values(static_cast<std::size_t>(rows), id);
    auto col =
        arrow::make_primitive(arrow::DataType::uint64(), rows, arrow::Buffer::from_vector(std::move(values)));
    return arrow::RecordBatch::make(id_schema(), rows, {std::move(col).value()}).value();
}

}  // namespace pelvaro::testing
