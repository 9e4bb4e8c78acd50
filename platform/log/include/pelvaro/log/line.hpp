#pragma once

// Lines on standard error. Each call hands its whole text and line end to the kernel in one system call,
// so lines of different threads do not mix (a pipe keeps a write of up to 4096 bytes whole). errno is kept
// as found, and a failed write is dropped (there is nowhere left to report it).
//
// Every writer here shows control characters (C0 but a block's line ends, DEL, C1) as \u{..} escapes and
// each malformed UTF-8 byte as U+FFFD (utf8::escape_control), so outside text quoted in a line can neither
// start a line of its own nor drive the terminal, whichever call quotes it. Text already escaped has no
// such character and passes unchanged. No lock: a clean line is written without allocating (`linef` copies
// only a line past 1 KiB); one that needs escaping is copied once.

#include <string_view>

namespace pelvaro::log {

// `text` and a line end, written to `fd` (standard error by default).
void line(std::string_view text, int fd = 2) noexcept;

// A printf-style line: the format without its line end, which the writer adds.
void linef(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The same as `line`; call sites that quote names and peer texts say so with it.
void escaped_line(std::string_view text, int fd = 2);

// A block of whole lines that already end in '\n' (or nothing), written in one write; within each line
// control characters are escaped as in `line`, and the '\n' ends are kept.
void lines(std::string_view text, int fd = 2) noexcept;

}  // namespace pelvaro::log
