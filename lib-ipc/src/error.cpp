#include "pelvaro/ipc/error.hpp"

#include <cerrno>
#include <cstring>

#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::ipc {

IoError IoError::os(int errnum) {
    return {IoErrorKind::Os, errnum, {}};
}

std::string IoError::to_string() const {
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

namespace {

const char* io_kind_name(IoErrorKind k) {
    switch (k) {
        case IoErrorKind::Os:
            return "Os";
        case IoErrorKind::InvalidInput:
            return "InvalidInput";
        case IoErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case IoErrorKind::Resolve:
            return "Resolve";
        case IoErrorKind::InvalidData:
            return "InvalidData";
    }
    return "Other";
}

const char* arrow_kind_name(arrow::ArrowErrorKind k) {
    switch (k) {
        case arrow::ArrowErrorKind::Invalid:
            return "Invalid";
        case arrow::ArrowErrorKind::CapacityExceeded:
            return "CapacityExceeded";
        case arrow::ArrowErrorKind::Io:
            return "Io";
    }
    return "Other";
}

}  // namespace

std::string IpcError::debug_string() const {
    switch (v.index()) {
        case 0: {
            const auto& e = std::get<0>(v);
            std::string out = "Io(IoError { kind: ";
            out += io_kind_name(e.kind);
            if (e.kind == IoErrorKind::Os) out += ", code: " + std::to_string(e.code);
            out += ", message: " + utf8::quote_bytes(e.to_string()) + " })";
            return out;
        }
        case 1: {
            const auto& e = std::get<1>(v);
            return std::string("Arrow(ArrowError { kind: ") + arrow_kind_name(e.kind) +
                   ", message: " + utf8::quote_bytes(e.message) + " })";
        }
        case 2:
            return "ServerError(" + utf8::quote_bytes(std::get<2>(v).message) + ")";
        default:
            return "Disconnected";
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
    const auto& io = std::get<0>(e.v);
    if (io.kind == IoErrorKind::UnexpectedEof) return "io/eof";
    if (io.kind != IoErrorKind::Os) return "io/other";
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

std::string PipelineError::to_string() const {
    switch (kind) {
        case PipelineErrorKind::LaneConfiguration:
            return "Lane configuration error: " + text;
        case PipelineErrorKind::LaneThreadSpawn:
            return "Failed to spawn lane thread: " + text;
        case PipelineErrorKind::Ipc:
            return "IPC error: " + ipc.to_string();
    }
    return text;
}

std::string PipelineError::debug_string(bool pretty) const {
    std::string name;
    std::string payload;
    switch (kind) {
        case PipelineErrorKind::LaneConfiguration:
            name = "LaneConfiguration";
            payload = utf8::quote_bytes(text);
            break;
        case PipelineErrorKind::LaneThreadSpawn:
            name = "LaneThreadSpawn";
            payload = utf8::quote_bytes(text);
            break;
        case PipelineErrorKind::Ipc:
            name = "Ipc";
            payload = ipc.debug_string();
            break;
    }
    if (pretty) return name + "(\n    " + payload + ",\n)";
    return name + "(" + payload + ")";
}

}  // namespace pelvaro::ipc
