#include "pelvaro/log/line.hpp"

#include "pelvaro/utf8/escape.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace pelvaro::log {

namespace {

// One writev for the whole line; a pipe or terminal may still take it in parts, and the rest follows at
// once. Writes to a pipe up to PIPE_BUF bytes are atomic, which is what keeps threads' lines apart.
void write_all(int fd, std::string_view text, std::string_view end) noexcept {
    const int saved = errno;
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                      {const_cast<char*>(end.data()), end.size()}};
    iovec* at = parts;
    int count = end.empty() ? 1 : 2;
    while (count > 0) {
        const ssize_t n = ::writev(fd, at, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
    errno = saved;
}

// Each of the block's lines escaped as `line` does, its '\n' ends kept.
std::string escaped_block(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view piece = text.substr(0, end);
        out += utf8::escape_control(piece);
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

bool block_shown_as_is(std::string_view text) noexcept {
    while (true) {
        const std::size_t end = text.find('\n');
        if (!utf8::shown_as_is(text.substr(0, end))) return false;
        if (end == std::string_view::npos) return true;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

// Lines quote topics, ids, metric names, file names and peers' texts, often through printf arguments: the
// writer escapes whatever control characters and malformed bytes reach it, so no call site can let one
// drive the terminal or forge a line. A clean line (the usual case) is written without a copy.
void line(std::string_view text, int fd) noexcept {
    if (utf8::shown_as_is(text)) {
        write_all(fd, text, "\n");
        return;
    }
    try {
        write_all(fd, utf8::escape_control(text), "\n");
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
}

void linef(const char* format, ...) noexcept {
    // Most lines fit here; a longer one is formatted again into a buffer of its size.
    char small[1024];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        line(std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    try {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        big.pop_back();
        line(big);
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
    va_end(again);
}

void escaped_line(std::string_view text, int fd) {
    line(text, fd);
}

void lines(std::string_view text, int fd) noexcept {
    if (text.empty()) return;
    if (block_shown_as_is(text)) {
        write_all(fd, text, {});
        return;
    }
    try {
        write_all(fd, escaped_block(text), {});
    } catch (...) {
        // Out of memory: the block is lost, the caller goes on.
    }
}

}  // namespace pelvaro::log
