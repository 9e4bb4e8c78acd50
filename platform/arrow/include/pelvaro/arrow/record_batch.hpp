// A record batch: a schema, one array per field, and the row count they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pelvaro/arrow/array.hpp"
#include "pelvaro/arrow/error.hpp"
#include "pelvaro/arrow/schema.hpp"

namespace pelvaro::arrow {

class RecordBatch {
  public:
    // Checks one column per field, each of num_rows rows and of its field's type, and no nulls in a
    // non-nullable field.
    static ArrowResult<std::shared_ptr<const RecordBatch>> make(SchemaPtr schema, std::int64_t num_rows,
                                                                std::vector<ArrayPtr> columns);
    // Zero rows of every field (dictionary fields with empty dictionaries): the schema handshake's batch.
    static std::shared_ptr<const RecordBatch> make_empty(SchemaPtr schema);

    const SchemaPtr& schema() const noexcept { return schema_; }
    std::int64_t num_rows() const noexcept { return num_rows_; }
    std::size_t num_columns() const noexcept { return columns_.size(); }
    const ArrayPtr& column(std::size_t i) const { return columns_.at(i); }
    const std::vector<ArrayPtr>& columns() const noexcept { return columns_; }

    // Use make() / make_empty().
    RecordBatch(SchemaPtr schema, std::int64_t num_rows, std::vector<ArrayPtr> columns)
        : schema_(std::move(schema)), num_rows_(num_rows), columns_(std::move(columns)) {}

  private:
    SchemaPtr schema_;
    std::int64_t num_rows_;
    std::vector<ArrayPtr> columns_;
};

using RecordBatchPtr = std::shared_ptr<const RecordBatch>;

// A copy of the batch that shares no memory with it: the rows' part of every buffer (dictionaries included)
// is copied into one block, so the copy keeps nothing of the original alive. `hold`, when given, lives as
// long as the block (a caller can count the bytes it holds). copy_size gives the block's size.
RecordBatchPtr copy_batch(const RecordBatch& batch, std::shared_ptr<const void> hold = nullptr);
std::size_t copy_size(const RecordBatch& batch);

}  // namespace pelvaro::arrow
