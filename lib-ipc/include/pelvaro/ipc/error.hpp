// Errors of the batch-stream client, with their display texts and kind labels for log lines.
#pragma once

#include <string>
#include <variant>

#include "pelvaro/arrow/error.hpp"

namespace pelvaro::ipc {

enum class IoErrorKind {
    Os,             // an operating-system error number in `code`
    InvalidInput,   // a value refused before any I/O ("No address", over-long names)
    UnexpectedEof,  // the peer closed before the expected bytes arrived
    Resolve,        // the system resolver failed; `message` holds its text
    InvalidData,    // the peer sent bytes the protocol does not allow
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Os;
    int code = 0;  // errno for Os (ETIMEDOUT for a wait that ran out), 0 otherwise
    std::string message;

    static IoError os(int errnum);
    static IoError invalid_input(std::string text) { return {IoErrorKind::InvalidInput, 0, std::move(text)}; }
    static IoError eof() { return {IoErrorKind::UnexpectedEof, 0, "unexpected end of stream"}; }
    static IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, 0, std::move(text)}; }

    // The system's text for an errno ("Connection refused"), else `message`.
    std::string to_string() const;
    bool operator==(const IoError&) const = default;
};

struct IpcDisconnected {
    bool operator==(const IpcDisconnected&) const = default;
};
struct IpcServerError {
    std::string message;
    bool operator==(const IpcServerError&) const = default;
};

// Variants in declared order: Io, Arrow, ServerError, Disconnected.
struct IpcError {
    std::variant<IoError, arrow::ArrowError, IpcServerError, IpcDisconnected> v;

    static IpcError io(IoError e) { return {std::move(e)}; }
    static IpcError arrow(arrow::ArrowError e) { return {std::move(e)}; }
    static IpcError server(std::string message) { return {IpcServerError{std::move(message)}}; }
    static IpcError disconnected() { return {IpcDisconnected{}}; }

    bool is_io() const noexcept { return v.index() == 0; }
    bool is_arrow() const noexcept { return v.index() == 1; }
    bool is_server() const noexcept { return v.index() == 2; }
    bool is_disconnected() const noexcept { return v.index() == 3; }

    // "I/O error: {}", "Arrow error: {}", "Server error: {}", "Disconnected from server".
    std::string to_string() const;
    bool operator==(const IpcError&) const = default;
};

// "io/conn-refused", ..., "io/eof", "io/other", "arrow", "server-rejected", "disconnected".
const char* error_kind_label(const IpcError& e) noexcept;

}  // namespace pelvaro::ipc
