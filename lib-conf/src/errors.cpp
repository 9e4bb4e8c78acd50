/*
 * Builds the text forms of the configuration errors. `IoError` holds an optional OS code, a kind
 * name and a message. `ConfigError` and `ServiceError` are variants that wrap it or a message.
 * Each type has a display form for people and a debug form that mirrors its structure, with
 * messages quoted through `utf8::quote`. Errno codes map to fixed kind names through `errno_kind`.
 */
#include "pelvaro/conf/errors.hpp"

#include <cerrno>
#include <cstring>

#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::conf {

namespace {

// Any code not listed, including values that are not errno codes at all, falls to "Uncategorized".
// EACCES and EPERM share one kind.
const char* errno_kind(int code) {
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case EISDIR:
            return "IsADirectory";
        case ENOTDIR:
            return "NotADirectory";
        case ELOOP:
            return "FilesystemLoop";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case EINTR:
            return "Interrupted";
        case EAGAIN:
            return "WouldBlock";
        case ENOMEM:
            return "OutOfMemory";
        case ENOSPC:
            return "StorageFull";
        case EROFS:
            return "ReadOnlyFilesystem";
        case EEXIST:
            return "AlreadyExists";
        case EINVAL:
            return "InvalidInput";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ETIMEDOUT:
            return "TimedOut";
        case EADDRINUSE:
            return "AddrInUse";
        case EPIPE:
            return "BrokenPipe";
        default:
            return "Uncategorized";
    }
}

}  // namespace

IoError IoError::from_errno(int code) {
    char buf[256];
    // The GNU form is thread-safe and returns the description (maybe not in buf).
    const char* text = strerror_r(code, buf, sizeof buf);
    // `text` may point into `buf` or into static storage. It is turned into the string message
    // here, before `buf` leaves scope, so the returned error does not depend on either.
    return IoError{code, errno_kind(code), text};
}

// Errors made by `other` and `invalid_data` carry no OS code, so their display form is the bare
// message.
IoError IoError::other(std::string message) {
    return IoError{std::nullopt, "Other", std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
    return IoError{std::nullopt, "InvalidData", std::move(message)};
}

std::string IoError::display() const {
    // Example: code 13 with message "X" displays as "X (os error 13)".
    if (os_code) return message + " (os error " + std::to_string(*os_code) + ")";
    return message;
}

// The debug form quotes the message, unlike `display`, and shows the kind only in this form.
std::string IoError::debug() const {
    if (os_code) {
        return "Os { code: " + std::to_string(*os_code) + ", kind: " + kind +
               ", message: " + utf8::quote(message) + " }";
    }
    return "Error { kind: " + kind + ", message: " + utf8::quote(message) + " }";
}

// `FileRead` and `Parse` are tested first; any other value is taken as `Invalid` by `std::get`.
std::string ConfigError::display() const {
    if (const auto* f = std::get_if<FileRead>(&value))
        return "Failed to read config file: " + f->error.display();
    if (const auto* p = std::get_if<Parse>(&value))
        return "Failed to parse config file: " + p->error.display();
    return "Invalid configuration: " + std::get<Invalid>(value).message;
}

std::string ConfigError::debug() const {
    if (const auto* f = std::get_if<FileRead>(&value)) return "FileRead(" + f->error.debug() + ")";
    if (const auto* p = std::get_if<Parse>(&value)) return "Parse(" + p->error.debug() + ")";
    return "Invalid(" + utf8::quote(std::get<Invalid>(value).message) + ")";
}

// Any value not matched by the three tests gets the fixed waiting-for-config text, which carries
// no inner error.
std::string ServiceError::display() const {
    if (const auto* p = std::get_if<PelvaroError>(&value)) return "Pelvaro Error: " + p->display;
    if (const auto* c = std::get_if<Config>(&value)) return "Configuration Error: " + c->error.display();
    if (const auto* io = std::get_if<Io>(&value)) return "IO Error: " + io->error.display();
    return "Waiting for config: no broker/ingress defined";
}

std::string ServiceError::debug() const {
    if (const auto* p = std::get_if<PelvaroError>(&value)) return "PelvaroError(" + p->debug + ")";
    if (const auto* c = std::get_if<Config>(&value)) return "Config(" + c->error.debug() + ")";
    if (const auto* io = std::get_if<Io>(&value)) return "Io(" + io->error.debug() + ")";
    return "WaitingForConfig";
}

}  // namespace pelvaro::conf
