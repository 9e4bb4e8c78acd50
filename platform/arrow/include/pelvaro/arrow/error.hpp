// The error every operation of the Arrow layer returns.
#pragma once

#include <string>

#include "pelvaro/result.hpp"

namespace pelvaro::arrow {

enum class ArrowErrorKind {
    Invalid,           // arrays, schemas or batches that do not fit together
    CapacityExceeded,  // a value that the format cannot represent (e.g. 32-bit offsets overflow)
    Io,                // a failed write
};

struct ArrowError {
    ArrowErrorKind kind = ArrowErrorKind::Invalid;
    std::string message;

    // "invalid data: {}", "capacity exceeded: {}", "I/O error: {}".
    std::string to_string() const;
    bool operator==(const ArrowError&) const = default;
};

template <class T>
using ArrowResult = pelvaro::Result<T, ArrowError>;

inline Err<ArrowError> invalid(std::string message) {
    return Err<ArrowError>{ArrowError{ArrowErrorKind::Invalid, std::move(message)}};
}

}  // namespace pelvaro::arrow
