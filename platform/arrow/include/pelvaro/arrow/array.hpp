// Immutable arrays: a type, a length, a validity bitmap with its null count, and the type's buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pelvaro/arrow/buffer.hpp"
#include "pelvaro/arrow/error.hpp"
#include "pelvaro/arrow/type.hpp"

namespace pelvaro::arrow {

class Array;
using ArrayPtr = std::shared_ptr<const Array>;

// Buffers by type (the IPC body order):
//   fixed width (UInt8 ... Timestamp): validity, values
//   Boolean:                            validity, value bits
//   Utf8 / Binary:                      validity, offsets (int32 × (length + 1)), data
//   Dictionary:                         validity, indices (int32 × length) + the Utf8 dictionary array
// Bitmaps are LSB first; a validity bit of 1 means the row holds a value. With null_count 0 the validity
// buffer may be empty.
class Array {
  public:
    const DataType& type() const noexcept { return type_; }
    std::int64_t length() const noexcept { return length_; }
    std::int64_t null_count() const noexcept { return null_count_; }

    const Buffer& validity() const noexcept { return validity_; }
    // Fixed-width values, Boolean value bits, or Dictionary indices.
    const Buffer& values() const noexcept { return values_; }
    // Utf8 / Binary only.
    const Buffer& offsets() const noexcept { return values_; }
    const Buffer& data() const noexcept { return data_; }
    // Dictionary only: the Utf8 values the indices point into.
    const ArrayPtr& dictionary() const noexcept { return dictionary_; }

    bool is_valid(std::int64_t i) const noexcept {
        return null_count_ == 0 || validity_.empty() || ((validity_.data()[i >> 3] >> (i & 7)) & 1) != 0;
    }
    bool is_null(std::int64_t i) const noexcept { return !is_valid(i); }

    // Element accessors for inspection; i must be below length().
    template <class T>
    T value(std::int64_t i) const noexcept {
        T v;
        std::memcpy(&v, values_.data() + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
        return v;
    }
    bool bool_value(std::int64_t i) const noexcept { return ((values_.data()[i >> 3] >> (i & 7)) & 1) != 0; }
    std::string_view string_value(std::int64_t i) const noexcept {
        const auto b = value_offset(i);
        const auto e = value_offset(i + 1);
        return {reinterpret_cast<const char*>(data_.data()) + b, static_cast<std::size_t>(e - b)};
    }
    std::int32_t index(std::int64_t i) const noexcept { return value<std::int32_t>(i); }

    // Use the make_* functions below.
    struct Parts {
        DataType type;
        std::int64_t length = 0;
        std::int64_t null_count = 0;
        Buffer validity;
        Buffer values;
        Buffer data;
        ArrayPtr dictionary;
    };
    explicit Array(Parts parts)
        : type_(std::move(parts.type)),
          length_(parts.length),
          null_count_(parts.null_count),
          validity_(std::move(parts.validity)),
          values_(std::move(parts.values)),
          data_(std::move(parts.data)),
          dictionary_(std::move(parts.dictionary)) {}

  private:
    std::int32_t value_offset(std::int64_t i) const noexcept {
        std::int32_t o;
        std::memcpy(&o, values_.data() + static_cast<std::size_t>(i) * 4, 4);
        return o;
    }

    DataType type_;
    std::int64_t length_;
    std::int64_t null_count_;
    Buffer validity_;
    Buffer values_;
    Buffer data_;
    ArrayPtr dictionary_;
};

// Each make_* checks that the buffers are large enough for length rows (cheap: no per-value work; offsets are
// checked at their first and last entry only), that null_count lies in [0, length] and that a non-zero
// null_count comes with a validity bitmap. Buffers may be larger than needed: a view over the first rows of a
// bigger region is the normal case.

// UInt8, UInt32, UInt64, Int64, Float64, Timestamp and Boolean.
ArrowResult<ArrayPtr> make_primitive(DataType type, std::int64_t length, Buffer values, Buffer validity = {},
                                     std::int64_t null_count = 0);
// Utf8 and Binary.
ArrowResult<ArrayPtr> make_binary(DataType type, std::int64_t length, Buffer offsets, Buffer data,
                                  Buffer validity = {}, std::int64_t null_count = 0);
// Dictionary(Int32, Utf8): dictionary must be a Utf8 array. Indices are not range-checked (no per-value
// work): the caller guarantees that every non-null index is below dictionary->length().
ArrowResult<ArrayPtr> make_dictionary(std::int64_t length, Buffer indices, ArrayPtr dictionary,
                                      Buffer validity = {}, std::int64_t null_count = 0);
// A zero-row array of any type (a dictionary type gets an empty dictionary).
ArrayPtr make_empty(const DataType& type);

// Rows in [0, length) whose validity bit is 0 (counts whole words, not values).
std::int64_t count_nulls(std::span<const std::uint8_t> validity, std::int64_t length);

// Builds a Utf8 or Binary array in owned buffers; used for per-batch dictionaries and tests.
class StringArrayBuilder {
  public:
    explicit StringArrayBuilder(DataType type = DataType::utf8());

    void reserve(std::size_t rows, std::size_t bytes);
    // Fails (and appends nothing) once the data would pass the 2,147,483,647 bytes that int32 offsets allow.
    ArrowResult<void> append(std::string_view value);
    ArrowResult<void> append(std::span<const std::uint8_t> value) {
        return append(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    void append_null();

    std::int64_t length() const noexcept { return static_cast<std::int64_t>(offsets_.size()) - 1; }
    // Hands over the buffers; the builder starts empty again.
    ArrayPtr finish();

  private:
    DataType type_;
    std::vector<std::int32_t> offsets_;
    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> validity_;
    std::int64_t null_count_ = 0;
};

}  // namespace pelvaro::arrow
