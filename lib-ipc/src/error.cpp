/*
 * Turns IPC errors into text. to_string gives a readable message, chosen by which alternative the
 * IpcError variant holds. error_kind_label gives a short label for health records, and splits I/O
 * errors further by their kind and errno.
 */
#include "pelvaro/ipc/error.hpp"

#include <cerrno>
#include <cstring>

namespace pelvaro::ipc {

IoError IoError::os(int errnum) {
    return {IoErrorKind::Os, errnum, {}};
}

std::string IoError::to_string() const {
    // An OS error keeps only its errno, so its text comes from strerror; other I/O kinds carry
    // their own message.
    if (kind == IoErrorKind::Os) return std::strerror(code);
    return message;
}

std::string IpcError::to_string() const {
    switch (v.index()) {
        case 0:
            return "I/O error: " + std::get<0>(v).to_string();
        case 1:
            return "Arrow error: " + std::get<1>(v).to_string();
        case 2:
            return "Server error: " + std::get<2>(v).message;
        default:
            return "Disconnected from server";
    }
}

const char* error_kind_label(const IpcError& e) noexcept {
    switch (e.v.index()) {
        case 1:
            return "arrow";
        case 2:
            return "server-rejected";
        case 3:
            return "disconnected";
        default:
            break;
    }
    // Only index 0, the I/O alternative, reaches this point, so get<0> matches the held
    // alternative.
    const auto& io = std::get<0>(e.v);
    if (io.kind == IoErrorKind::UnexpectedEof) return "io/eof";
    if (io.kind != IoErrorKind::Os) return "io/other";
    // Connection-related errnos get their own labels, e.g. ECONNRESET gives "io/conn-reset"; any
    // errno not listed gives "io/other".
    switch (io.code) {
        case ECONNREFUSED:
            return "io/conn-refused";
        case ECONNRESET:
            return "io/conn-reset";
        case ECONNABORTED:
            return "io/conn-aborted";
        case ENOTCONN:
            return "io/not-connected";
        case EADDRNOTAVAIL:
            return "io/addr-not-available";
        case EPIPE:
            return "io/broken-pipe";
        case EAGAIN:
            return "io/would-block";
        case ETIMEDOUT:
            return "io/timeout";
        default:
            return "io/other";
    }
}

}  // namespace pelvaro::ipc
