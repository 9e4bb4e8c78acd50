/*
 * Builds record batches that are checked against their schema, makes zero-row batches, and
 * deep-copies a batch into one allocated block. copy_size and copy_batch walk the columns and
 * dictionaries in the same order through extents_of, so the counted size equals the bytes written.
 * Each buffer is trimmed to the bytes its rows use and padded to 8. The copied arrays view the
 * block, sharing ownership of it, and the block keeps hold alive.
 */
#include "pelvaro/arrow/record_batch.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace pelvaro::arrow {

// Checks run in order: schema present, row count, column count, then per column presence, length,
// exact type including time zone, and nullability; the first failure is returned.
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
        // Nullable fields accept any null count; only non-nullable ones must have none.
        if (!f.nullable && c->null_count() != 0) {
            return invalid("column '" + f.name + "' is not nullable but has " +
                           std::to_string(c->null_count()) + " nulls");
        }
    }
    return std::make_shared<const RecordBatch>(std::move(schema), num_rows, std::move(columns));
}

// A null schema gives a batch with no columns; otherwise each column comes from arrow::make_empty.
std::shared_ptr<const RecordBatch> RecordBatch::make_empty(SchemaPtr schema) {
    std::vector<ArrayPtr> columns;
    if (schema) {
        columns.reserve(schema->num_fields());
        for (const Field& f : schema->fields()) columns.push_back(arrow::make_empty(f.type));
    }
    return std::make_shared<const RecordBatch>(std::move(schema), 0, std::move(columns));
}

namespace {

// Rounds up to a multiple of 8, e.g. padded(13) = 16, padded(16) = 16.
constexpr std::size_t padded(std::size_t n) noexcept {
    return (n + 7) & ~std::size_t{7};
}

// The bytes of each buffer that rows [0, length) use.
struct Extents {
    std::size_t validity = 0, values = 0, data = 0;
};

// Each extent is capped by the buffer's real size. For a binary array with 3 rows and last offset
// 11 the extents are 16 offset bytes and 11 data bytes. A negative last offset counts as 0, and
// the last offset is read only when the offsets buffer holds it.
Extents extents_of(const Array& a) {
    const auto n = static_cast<std::size_t>(a.length());
    Extents e;
    if (!a.validity().empty()) e.validity = std::min(a.validity().size(), (n + 7) / 8);
    if (a.type().is_binary_like()) {
        e.values = std::min(a.offsets().size(), (n + 1) * 4);
        std::size_t end = a.data().size();
        if (a.offsets().size() >= (n + 1) * 4) {
            std::int32_t last = 0;
            std::memcpy(&last, a.offsets().data() + n * 4, 4);
            end = std::min(end, static_cast<std::size_t>(std::max(last, 0)));
        }
        e.data = end;
    } else if (a.type().is_fixed_width()) {
        e.values = std::min(a.values().size(), n * a.type().byte_width());
    } else {
        // Reached by Boolean, whose byte_width is 0 and whose values are a bitmap.
        e.values = std::min(a.values().size(), (n + 7) / 8);
    }
    return e;
}

std::size_t array_copy_size(const Array& a) {
    const Extents e = extents_of(a);
    std::size_t n = padded(e.validity) + padded(e.values) + padded(e.data);
    // The dictionary's values are counted in full, recursively.
    if (a.dictionary()) n += array_copy_size(*a.dictionary());
    return n;
}

// Left uninitialised: every byte is written by the copy (the padding after each buffer explicitly), so
// zeroing it first would only double the work of the thread that makes the copy.
struct Block {
    // The raw bytes that every copied buffer views; hold rides along so its owner outlives them.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::shared_ptr<const void> hold;
};

// at is the write position in the block; buffers go in validity, values, data, dictionary order,
// the same order that array_copy_size counts.
ArrayPtr copy_array(const Array& a, const std::shared_ptr<Block>& block, std::size_t& at) {
    const Extents e = extents_of(a);
    auto take = [&](const Buffer& from, std::size_t size) {
        // Empty extents take no space in the block and stay empty buffers.
        if (size == 0) return Buffer{};
        std::uint8_t* to = block->bytes.get() + at;
        std::memcpy(to, from.data(), size);
        // Zeroes only the tail up to the next multiple of 8, so every byte of the block is
        // written.
        std::memset(to + size, 0, padded(size) - size);
        at += padded(size);
        // The view shares ownership of the block, so the block lives as long as any copied array.
        return Buffer::view(to, size, block);
    };
    Buffer validity = take(a.validity(), e.validity);
    Buffer values = take(a.values(), e.values);
    Buffer data = take(a.data(), e.data);
    ArrayPtr dictionary = a.dictionary() ? copy_array(*a.dictionary(), block, at) : nullptr;
    return std::make_shared<const Array>(Array::Parts{.type = a.type(),
                                                      .length = a.length(),
                                                      .null_count = a.null_count(),
                                                      .validity = std::move(validity),
                                                      .values = std::move(values),
                                                      .data = std::move(data),
                                                      .dictionary = std::move(dictionary)});
}

}  // namespace

// The exact byte count copy_batch allocates; it matches what copy_array advances at by.
std::size_t copy_size(const RecordBatch& batch) {
    std::size_t n = 0;
    for (const auto& c : batch.columns()) n += array_copy_size(*c);
    return n;
}

RecordBatchPtr copy_batch(const RecordBatch& batch, std::shared_ptr<const void> hold) {
    auto block = std::make_shared<Block>();
    block->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(copy_size(batch));
    block->hold = std::move(hold);
    std::vector<ArrayPtr> columns;
    columns.reserve(batch.num_columns());
    std::size_t at = 0;
    for (const auto& c : batch.columns()) columns.push_back(copy_array(*c, block, at));
    // The schema is shared with the source batch, not copied.
    return std::make_shared<const RecordBatch>(batch.schema(), batch.num_rows(), std::move(columns));
}

}  // namespace pelvaro::arrow
