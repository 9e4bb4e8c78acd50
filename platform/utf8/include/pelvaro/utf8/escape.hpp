// Outside text made safe for a log line, a terminal or an error message, and the bodies of JSON and
// TOML strings. Three families: escapes of the form \u{..} (lowercase hex, no leading zeros), the log
// form that writes C0 controls and DEL as \xHH, and the string literals' \u00XX. The styles differ on purpose
// where their readers differ (a terminal, a debug form that must round-trip bytes, a log line) and each keeps
// the output its callers have always produced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvaro::utf8 {

// For a terminal: C0 controls, DEL and C1 controls become \u{..} escapes and each malformed byte
// becomes U+FFFD, so nothing echoed can move the cursor, recolour the terminal or forge a line.
std::string escape_control(std::string_view text);

// True when escape_control leaves `text` as it is: well-formed UTF-8 without a C0 control, DEL or C1
// control. Never allocates, so a writer can check a line before it decides to copy it.
bool shown_as_is(std::string_view text) noexcept;

// escape_control of a text that may be of any length, for one line: at most `max_bytes` bytes of the
// escaped text (never half a character or half an escape), then "… ({n} bytes)" with the whole text's
// length when anything was left out.
std::string escape_control_cut(std::string_view text, std::size_t max_bytes);

// A debug form in double quotes: \\ \" \n \r \t \0, \u{..} for the other characters that print as
// nothing or move the cursor (controls, soft hyphen, zero-width and direction marks, line and paragraph
// separators, byte order mark); each malformed byte shows as U+FFFD, so the result is always UTF-8.
std::string quote(std::string_view text);

// Byte by byte, bytes from 0x80 up as they are: \n \r \t \0, and \u{..} for the other C0 controls and
// DEL.
std::string escape_control_bytes(std::string_view text);

// escape_control_bytes in double quotes, with \" and \\, but NUL as \u{0} like any other control
// character.
std::string quote_bytes_coded_nul(std::string_view text);

// For a log line: \n \r \t, \xHH for the other C0 controls and DEL, \u{HH} for C1 controls, and \xHH
// for each byte that is not part of well-formed UTF-8.
std::string escape_log(std::string_view text);

// As escape_log, but bytes that are not well-formed UTF-8 pass as they are.
std::string escape_log_keeping_malformed(std::string_view text);

// The body of a JSON string: \" \\ \b \f \n \r \t, \u00xx for the other C0 controls, all else as it is.
std::string escape_json(std::string_view text);

// The body of a TOML basic string: \" \\ \n \r \t, \u00XX for the other C0 controls and DEL, all else
// as it is.
std::string escape_toml(std::string_view text);

}  // namespace pelvaro::utf8
