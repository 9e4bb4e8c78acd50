// Small builders from value lists (std::nullopt = null) for the fixture program and the unit tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelvaro/arrow/array.hpp"

namespace pelvaro::arrow::testing {

// Packs one bit per flag, least significant bit first within each byte, into (size + 7) / 8 bytes,
// and counts the false flags into null_count after resetting it. For example, flags {true, false,
// true} give one byte 0b101 = 5 and null_count 1. An empty list gives no bytes and 0.
inline std::vector<std::uint8_t> validity_of(const std::vector<bool>& valid, std::int64_t& null_count) {
    std::vector<std::uint8_t> bits((valid.size() + 7) / 8, 0);
    null_count = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (valid[i]) {
            bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
        } else {
            ++null_count;
        }
    }
    return bits;
}

template <class T>
ArrayPtr primitive(DataType type, const std::vector<std::optional<T>>& values) {
    // Null slots still get a value, T{}, so the value buffer has one entry per row and row i stays
    // at index i.
    std::vector<T> raw;
    std::vector<bool> valid;
    for (const auto& v : values) {
        raw.push_back(v.value_or(T{}));
        valid.push_back(v.has_value());
    }
    std::int64_t nulls = 0;
    auto bits = validity_of(valid, nulls);
    const auto n = static_cast<std::int64_t>(values.size());
    // A validity buffer is passed only when some value is null; otherwise an empty Buffer{} goes
    // with a null count of 0.
    return make_primitive(std::move(type), n, Buffer::from_vector(std::move(raw)),
                          nulls ? Buffer::from_vector(std::move(bits)) : Buffer{}, nulls)
        .value();
}

inline ArrayPtr booleans(const std::vector<std::optional<bool>>& values) {
    std::vector<bool> bits;
    std::vector<bool> valid;
    for (const auto& v : values) {
        bits.push_back(v.value_or(false));
        valid.push_back(v.has_value());
    }
    std::int64_t unused = 0;
    std::int64_t nulls = 0;
    // The values themselves are packed with the same bit routine; its count of false values means
    // nothing here and is dropped into `unused`.
    auto value_bits = validity_of(bits, unused);
    auto valid_bits = validity_of(valid, nulls);
    return make_primitive(DataType::boolean(), static_cast<std::int64_t>(values.size()),
                          Buffer::from_vector(std::move(value_bits)),
                          nulls ? Buffer::from_vector(std::move(valid_bits)) : Buffer{}, nulls)
        .value();
}

inline ArrayPtr strings(const std::vector<std::optional<std::string>>& values,
                        DataType type = DataType::utf8()) {
    StringArrayBuilder b(std::move(type));
    for (const auto& v : values) {
        if (v) {
            (void)b.append(std::string_view(*v));
        } else {
            b.append_null();
        }
    }
    return b.finish();
}

inline ArrayPtr dictionary(const std::vector<std::optional<std::int32_t>>& indices,
                           const std::vector<std::string>& values) {
    // The dictionary values become optional strings with none absent, so strings() builds them
    // with no nulls.
    std::vector<std::optional<std::string>> vs(values.begin(), values.end());
    std::vector<std::int32_t> raw;
    std::vector<bool> valid;
    for (const auto& v : indices) {
        // A null index is stored as 0 so the index buffer keeps one entry per row; the validity
        // bitmap marks it null.
        raw.push_back(v.value_or(0));
        valid.push_back(v.has_value());
    }
    std::int64_t nulls = 0;
    auto bits = validity_of(valid, nulls);
    return make_dictionary(static_cast<std::int64_t>(indices.size()), Buffer::from_vector(std::move(raw)),
                           strings(vs), nulls ? Buffer::from_vector(std::move(bits)) : Buffer{}, nulls)
        .value();
}

}  // namespace pelvaro::arrow::testing
