/*
 * Formats an ArrowError as a prefix naming its kind, followed by its message; any other kind
 * yields the bare message.
 */
#include "pelvaro/arrow/error.hpp"

namespace pelvaro::arrow {

std::string ArrowError::to_string() const {
    switch (kind) {
        case ArrowErrorKind::Invalid:
            return "invalid data: " + message;
        case ArrowErrorKind::CapacityExceeded:
            return "capacity exceeded: " + message;
        case ArrowErrorKind::Io:
            return "I/O error: " + message;
    }
    return message;
}

}  // namespace pelvaro::arrow
