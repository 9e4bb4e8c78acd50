// The logical types the service writes: a closed set, each with its physical layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelvaro::arrow {

enum class TypeId : std::uint8_t {
    UInt8,
    UInt32,
    UInt64,
    Int64,
    Float64,
    Boolean,
    Utf8,
    Binary,
    Timestamp,   // nanoseconds since the Unix epoch, 64-bit, optional time zone
    Dictionary,  // Int32 indices into Utf8 values
};

class DataType {
  public:
    static DataType uint8() { return DataType(TypeId::UInt8); }
    static DataType uint32() { return DataType(TypeId::UInt32); }
    static DataType uint64() { return DataType(TypeId::UInt64); }
    static DataType int64() { return DataType(TypeId::Int64); }
    static DataType float64() { return DataType(TypeId::Float64); }
    static DataType boolean() { return DataType(TypeId::Boolean); }
    static DataType utf8() { return DataType(TypeId::Utf8); }
    static DataType binary() { return DataType(TypeId::Binary); }
    static DataType timestamp_ns(std::optional<std::string> timezone = std::nullopt) {
        DataType t(TypeId::Timestamp);
        t.timezone_ = std::move(timezone);
        return t;
    }
    // Dictionary(Int32, Utf8): the only dictionary type the service uses.
    static DataType dictionary_utf8() { return DataType(TypeId::Dictionary); }

    TypeId id() const noexcept { return id_; }
    const std::optional<std::string>& timezone() const noexcept { return timezone_; }

    // Bytes per value of a fixed-width type (Timestamp 8, Dictionary 4 for its indices);
    // 0 for Boolean (bit-packed), Utf8 and Binary.
    std::size_t byte_width() const noexcept;
    bool is_fixed_width() const noexcept { return byte_width() != 0; }
    bool is_binary_like() const noexcept { return id_ == TypeId::Utf8 || id_ == TypeId::Binary; }

    // "uint8", "timestamp[ns]", "timestamp[ns, tz=UTC]", "dictionary<int32, utf8>", ...
    std::string to_string() const;

    bool operator==(const DataType&) const = default;

  private:
    explicit DataType(TypeId id) : id_(id) {}

    TypeId id_;
    std::optional<std::string> timezone_;
};

}  // namespace pelvaro::arrow
