#pragma once

// Lines on standard error. Each call hands its whole text and line end to the kernel in one system call,
// so lines of different threads do not mix (a pipe keeps a write of up to 4096 bytes whole). No lock: `line`
// and `lines` never allocate, `linef` only for a line past 1 KiB, `escaped_line` for its escaped copy. errno
// is kept as found, and a failed write is dropped (there is nowhere left to report it).

#include <string_view>

namespace pelvaro::log {

// `text` and a line end, written to `fd` (standard error by default).
void line(std::string_view text, int fd = 2) noexcept;

// A printf-style line: the format without its line end, which the writer adds.
void linef(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// One line whose text quotes names and peer texts: control characters are shown escaped, so a quoted
// text can neither start a line of its own nor drive the terminal.
void escaped_line(std::string_view text, int fd = 2);

// A block of whole lines that already end in '\n' (or nothing), written as given in one write.
void lines(std::string_view text, int fd = 2) noexcept;

}  // namespace pelvaro::log
