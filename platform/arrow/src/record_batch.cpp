#include "pelvaro/arrow/record_batch.hpp"

#include <string>

namespace pelvaro::arrow {

ArrowResult<std::shared_ptr<const RecordBatch>> RecordBatch::make(SchemaPtr schema, std::int64_t num_rows,
                                                                  std::vector<ArrayPtr> columns) {
    if (!schema) return invalid("record batch without a schema");
    if (num_rows < 0) return invalid("negative row count");
    if (columns.size() != schema->num_fields()) {
        return invalid("record batch has " + std::to_string(columns.size()) + " columns for " +
                       std::to_string(schema->num_fields()) + " fields");
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Field& f = schema->field(i);
        const ArrayPtr& c = columns[i];
        if (!c) return invalid("column '" + f.name + "' is missing");
        if (c->length() != num_rows) {
            return invalid("column '" + f.name + "' has " + std::to_string(c->length()) + " rows, expected " +
                           std::to_string(num_rows));
        }
        if (c->type() != f.type) {
            return invalid("column '" + f.name + "' is " + c->type().to_string() + ", field is " +
                           f.type.to_string());
        }
        if (!f.nullable && c->null_count() != 0) {
            return invalid("column '" + f.name + "' is not nullable but has " +
                           std::to_string(c->null_count()) + " nulls");
        }
    }
    return std::make_shared<const RecordBatch>(std::move(schema), num_rows, std::move(columns));
}

std::shared_ptr<const RecordBatch> RecordBatch::make_empty(SchemaPtr schema) {
    std::vector<ArrayPtr> columns;
    if (schema) {
        columns.reserve(schema->num_fields());
        for (const Field& f : schema->fields()) columns.push_back(arrow::make_empty(f.type));
    }
    return std::make_shared<const RecordBatch>(std::move(schema), 0, std::move(columns));
}

}  // namespace pelvaro::arrow
