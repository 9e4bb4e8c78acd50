#include "pelvaro/conf/errors.hpp"

#include "toml_internal.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pelvaro::conf {

namespace {

// Decodes one UTF-8 sequence at `i`; a malformed one (cut short, overlong, a surrogate, beyond
// U+10FFFF) decodes as U+FFFD and advances by one byte, so the quoted text is always UTF-8.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (toml::detail::invalid_utf8(s.substr(i, len))) {
        ++i;
        return 0xFFFD;
    }
    std::uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += len;
    return cp;
}

bool printable(std::uint32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
    if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
    return true;
}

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

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint32_t cp = next_code_point(text, i);
        switch (cp) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (printable(cp)) {
                    toml::detail::append_utf8(out, static_cast<char32_t>(cp));
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                }
        }
    }
    out += '"';
    return out;
}

IoError IoError::from_errno(int code) {
    char buf[256];
    // The GNU form is thread-safe and returns the description (maybe not in buf).
    const char* text = strerror_r(code, buf, sizeof buf);
    return IoError{code, errno_kind(code), text};
}

IoError IoError::other(std::string message) {
    return IoError{std::nullopt, "Other", std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
    return IoError{std::nullopt, "InvalidData", std::move(message)};
}

std::string IoError::display() const {
    if (os_code) return message + " (os error " + std::to_string(*os_code) + ")";
    return message;
}

std::string IoError::debug() const {
    if (os_code) {
        return "Os { code: " + std::to_string(*os_code) + ", kind: " + kind +
               ", message: " + debug_quote(message) + " }";
    }
    return "Error { kind: " + kind + ", message: " + debug_quote(message) + " }";
}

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
    return "Invalid(" + debug_quote(std::get<Invalid>(value).message) + ")";
}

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
