/*
 * Maps each type id to its fixed per-row width in bytes and to a short text name. Both switch on
 * the id alone, except that a timestamp's name also shows its time zone when one is set.
 */
#include "pelvaro/arrow/type.hpp"

namespace pelvaro::arrow {

std::size_t DataType::byte_width() const noexcept {
    switch (id_) {
        case TypeId::UInt8:
            return 1;
        case TypeId::UInt32:
        // A dictionary column's rows are its 4-byte indices, so its width is the index width, not
        // the width of the strings it points to.
        case TypeId::Dictionary:
            return 4;
        case TypeId::UInt64:
        case TypeId::Int64:
        case TypeId::Float64:
        case TypeId::Timestamp:
            return 8;
        // Zero marks types with no whole-byte width per row: booleans are packed as bits, and utf8
        // and binary rows vary in length.
        case TypeId::Boolean:
        case TypeId::Utf8:
        case TypeId::Binary:
            return 0;
    }
    // Reached only for an id value outside the enumerators listed above.
    return 0;
}

std::string DataType::to_string() const {
    switch (id_) {
        case TypeId::UInt8:
            return "uint8";
        case TypeId::UInt32:
            return "uint32";
        case TypeId::UInt64:
            return "uint64";
        case TypeId::Int64:
            return "int64";
        case TypeId::Float64:
            return "float64";
        case TypeId::Boolean:
            return "bool";
        case TypeId::Utf8:
            return "utf8";
        case TypeId::Binary:
            return "binary";
        case TypeId::Timestamp:
            return timezone_ ? "timestamp[ns, tz=" + *timezone_ + "]" : "timestamp[ns]";
        case TypeId::Dictionary:
            return "dictionary<int32, utf8>";
    }
    return "?";
}

}  // namespace pelvaro::arrow
