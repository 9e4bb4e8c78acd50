/*
 * Validates and assembles immutable Arrow arrays from caller buffers, and builds Utf8 or Binary
 * arrays row by row. make_primitive, make_binary and make_dictionary share one pattern: run
 * check_counts on the length, null count and validity bitmap, check that the value buffers hold
 * enough bytes for the rows, then move the buffers into an Array::Parts. make_empty yields a
 * zero-row array of any type, including the single zero offset that offset-based types need.
 * StringArrayBuilder collects offsets, bytes and a bitmap in vectors, and finish hands them over
 * as buffers and resets itself for reuse.
 */
#include "pelvaro/arrow/array.hpp"

#include <bit>
#include <limits>
#include <string>

namespace pelvaro::arrow {

namespace {

// Rounds up to whole bytes at one bit per row, e.g. 10 rows need (10 + 7) / 8 = 2 bytes.
constexpr std::uint64_t bitmap_bytes(std::int64_t length) {
    return (static_cast<std::uint64_t>(length) + 7) / 8;
}

// A bitmap is required only when some row is null; with null_count 0 it may be empty or short.
// Length 0 with null_count 0 passes.
ArrowResult<void> check_counts(std::int64_t length, const Buffer& validity, std::int64_t null_count) {
    if (length < 0) return invalid("negative array length");
    if (null_count < 0 || null_count > length) {
        return invalid("null count " + std::to_string(null_count) + " outside [0, " + std::to_string(length) +
                       "]");
    }
    if (null_count > 0 && validity.size() < bitmap_bytes(length)) {
        return invalid("validity bitmap of " + std::to_string(validity.size()) + " bytes is too short for " +
                       std::to_string(length) + " rows");
    }
    return Ok{};
}

// memcpy reads the i-th 32-bit offset in host order without needing the buffer to be 4-byte
// aligned; the caller must already have checked that the buffer holds index i.
std::int32_t offset_at(const Buffer& offsets, std::int64_t i) {
    std::int32_t o;
    std::memcpy(&o, offsets.data() + static_cast<std::size_t>(i) * 4, 4);
    return o;
}

// Storage for the single zero offset of an empty Utf8 / Binary array.
constexpr std::int32_t kZeroOffset = 0;

}  // namespace

ArrowResult<ArrayPtr> make_primitive(DataType type, std::int64_t length, Buffer values, Buffer validity,
                                     std::int64_t null_count) {
    // Boolean passes although its byte_width is 0, because its values are a bitmap; Dictionary is
    // refused even though it is fixed width.
    const bool boolean = type.id() == TypeId::Boolean;
    if (!boolean && (!type.is_fixed_width() || type.id() == TypeId::Dictionary)) {
        return invalid("make_primitive: " + type.to_string() + " is not a primitive type");
    }
    if (auto ok = check_counts(length, validity, null_count); !ok) return Err<ArrowError>{ok.error()};
    const std::uint64_t width = type.byte_width();
    // Boolean skips the overflow test, since its width of 0 would make the division meaningless
    // and its size comes from bitmap_bytes.
    if (!boolean && static_cast<std::uint64_t>(length) > std::numeric_limits<std::uint64_t>::max() / width) {
        return invalid("array length overflows");
    }
    // For example UInt32 with 5 rows needs 20 bytes, while Boolean with 10 rows needs 2.
    const std::uint64_t need = boolean ? bitmap_bytes(length) : static_cast<std::uint64_t>(length) * width;
    if (values.size() < need) {
        return invalid(type.to_string() + " values buffer of " + std::to_string(values.size()) +
                       " bytes is too short for " + std::to_string(length) + " rows");
    }
    return std::make_shared<const Array>(Array::Parts{
        std::move(type), length, null_count, std::move(validity), std::move(values), {}, nullptr});
}

ArrowResult<ArrayPtr> make_binary(DataType type, std::int64_t length, Buffer offsets, Buffer data,
                                  Buffer validity, std::int64_t null_count) {
    if (!type.is_binary_like()) return invalid("make_binary: " + type.to_string() + " is not utf8 or binary");
    if (auto ok = check_counts(length, validity, null_count); !ok) return Err<ArrowError>{ok.error()};
    // Offsets need length + 1 entries of 4 bytes, e.g. 3 rows need 16 bytes; the first test keeps
    // that product from overflowing.
    if (static_cast<std::uint64_t>(length) >= std::numeric_limits<std::uint64_t>::max() / 4 ||
        offsets.size() < (static_cast<std::uint64_t>(length) + 1) * 4) {
        return invalid("offsets buffer of " + std::to_string(offsets.size()) + " bytes is too short for " +
                       std::to_string(length) + " rows");
    }
    // The first offset must be non-negative and the last no smaller than the first and no larger
    // than the data size; the offsets in between are not read here.
    const std::int32_t first = offset_at(offsets, 0);
    const std::int32_t last = offset_at(offsets, length);
    if (first < 0 || last < first) return invalid("offsets are negative or decreasing");
    if (data.size() < static_cast<std::uint64_t>(last)) {
        return invalid("data buffer of " + std::to_string(data.size()) +
                       " bytes is shorter than its last offset " + std::to_string(last));
    }
    return std::make_shared<const Array>(Array::Parts{std::move(type), length, null_count,
                                                      std::move(validity), std::move(offsets),
                                                      std::move(data), nullptr});
}

ArrowResult<ArrayPtr> make_dictionary(std::int64_t length, Buffer indices, ArrayPtr dictionary,
                                      Buffer validity, std::int64_t null_count) {
    // Indices are Int32, so 4 bytes per row; the array always gets type dictionary_utf8 whatever
    // the caller has in mind.
    if (!dictionary || dictionary->type().id() != TypeId::Utf8)
        return invalid("dictionary values must be utf8");
    if (auto ok = check_counts(length, validity, null_count); !ok) return Err<ArrowError>{ok.error()};
    if (static_cast<std::uint64_t>(length) > std::numeric_limits<std::uint64_t>::max() / 4 ||
        indices.size() < static_cast<std::uint64_t>(length) * 4) {
        return invalid("indices buffer of " + std::to_string(indices.size()) + " bytes is too short for " +
                       std::to_string(length) + " rows");
    }
    return std::make_shared<const Array>(Array::Parts{DataType::dictionary_utf8(),
                                                      length,
                                                      null_count,
                                                      std::move(validity),
                                                      std::move(indices),
                                                      {},
                                                      std::move(dictionary)});
}

// All counts are zero, so no validity or values bytes are needed except as below.
ArrayPtr make_empty(const DataType& type) {
    Array::Parts parts{type, 0, 0, {}, {}, {}, nullptr};
    if (type.is_binary_like()) {
        // An empty Utf8 or Binary array still has one offset, which is the static kZeroOffset here
        // rather than a new allocation.
        parts.values = Buffer::view(&kZeroOffset, sizeof kZeroOffset, nullptr);
    } else if (type.id() == TypeId::Dictionary) {
        // The recursive call takes the binary-like branch, so the dictionary is itself a valid
        // empty Utf8 array.
        parts.dictionary = make_empty(DataType::utf8());
    }
    return std::make_shared<const Array>(std::move(parts));
}

// Counts set bits and subtracts them from length. Whole bytes go eight at a time through a 64-bit
// word, then one at a time, then the low bits of the last partial byte. For 10 rows: full = 1,
// rest = 2, and the last byte is masked with 0b11.
std::int64_t count_nulls(std::span<const std::uint8_t> validity, std::int64_t length) {
    if (length <= 0) return 0;
    const std::size_t full = static_cast<std::size_t>(length / 8);
    std::int64_t set = 0;
    std::size_t i = 0;
    for (; i + 8 <= full; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, validity.data() + i, 8);
        set += std::popcount(w);
    }
    for (; i < full; ++i) set += std::popcount(static_cast<unsigned>(validity[i]));
    if (const int rest = static_cast<int>(length % 8); rest != 0) {
        set += std::popcount(static_cast<unsigned>(validity[full] & ((1u << rest) - 1)));
    }
    return length - set;
}

StringArrayBuilder::StringArrayBuilder(DataType type) : type_(std::move(type)) {
    // Offsets always hold one more entry than there are rows, starting at 0, so length() can be
    // derived from them.
    offsets_.push_back(0);
}

void StringArrayBuilder::reserve(std::size_t rows, std::size_t bytes) {
    offsets_.reserve(offsets_.size() + rows);
    data_.reserve(data_.size() + bytes);
    // The bitmap needs one byte per eight rows, counting the rows already built.
    validity_.reserve((offsets_.size() + rows + 7) / 8);
}

ArrowResult<void> StringArrayBuilder::append(std::string_view value) {
    // Offsets are int32, so the total data must stay within INT32_MAX. For example, with
    // 2147483640 bytes already stored, a 10-byte value is refused with CapacityExceeded and the
    // builder is left unchanged.
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - data_.size()) {
        return Err<ArrowError>{
            ArrowError{ArrowErrorKind::CapacityExceeded, "string data would exceed 2147483647 bytes"}};
    }
    const auto row = static_cast<std::size_t>(length());
    data_.insert(data_.end(), value.begin(), value.end());
    offsets_.push_back(static_cast<std::int32_t>(data_.size()));
    // A new bitmap byte starts at zero whenever the row crosses into the next group of eight.
    if (validity_.size() <= row / 8) validity_.push_back(0);
    validity_[row / 8] = static_cast<std::uint8_t>(validity_[row / 8] | (1u << (row % 8)));
    return Ok{};
}

void StringArrayBuilder::append_null() {
    const auto row = static_cast<std::size_t>(length());
    // A null repeats the previous offset, so it takes no data bytes; its bit stays zero from the
    // push that created its byte.
    offsets_.push_back(offsets_.back());
    if (validity_.size() <= row / 8) validity_.push_back(0);
    ++null_count_;
}

ArrayPtr StringArrayBuilder::finish() {
    const std::int64_t n = length();
    Array::Parts parts{type_,
                       n,
                       null_count_,
                       {},
                       Buffer::from_vector(std::move(offsets_)),
                       Buffer::from_vector(std::move(data_)),
                       nullptr};
    // The bitmap is kept only when some row is null, matching check_counts, which needs none
    // otherwise.
    if (null_count_ > 0) parts.validity = Buffer::from_vector(std::move(validity_));
    // Resets to the state the constructor leaves, including the leading zero offset, so the
    // builder can start a new array.
    offsets_ = {0};
    data_ = {};
    validity_ = {};
    null_count_ = 0;
    return std::make_shared<const Array>(std::move(parts));
}

}  // namespace pelvaro::arrow
