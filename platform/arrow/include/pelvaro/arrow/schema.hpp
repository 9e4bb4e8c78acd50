// Fields and schemas with their key/value metadata.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvaro/arrow/type.hpp"

namespace pelvaro::arrow {

// Ordered key/value pairs, written in this order.
using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

// A column's name, type, whether nulls are allowed, and its own metadata.
struct Field {
    std::string name;
    DataType type;
    // RecordBatch::make refuses nulls in a field where this is false.
    bool nullable = true;
    KeyValueMetadata metadata;

    // Compares every member, so the same metadata pairs in another order are unequal.
    bool operator==(const Field&) const = default;
};

class Schema {
  public:
    explicit Schema(std::vector<Field> fields, KeyValueMetadata metadata = {})
        : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

    const std::vector<Field>& fields() const noexcept { return fields_; }
    // at() throws std::out_of_range for an index past the last field.
    const Field& field(std::size_t i) const { return fields_.at(i); }
    std::size_t num_fields() const noexcept { return fields_.size(); }
    const KeyValueMetadata& metadata() const noexcept { return metadata_; }

    // Fields and schema metadata are compared in order, element by element.
    bool operator==(const Schema&) const = default;

  private:
    std::vector<Field> fields_;
    KeyValueMetadata metadata_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

}  // namespace pelvaro::arrow
