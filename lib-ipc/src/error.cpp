#include "pelvaro/ipc/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

namespace {

void append_escaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\0':
            out += "\\0";
            return;
        default:
            break;
    }
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

}  // namespace

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            append_escaped(out, c);
        else
            out += ch;
    }
    return out;
}

}  // namespace pelvaro::ipc
