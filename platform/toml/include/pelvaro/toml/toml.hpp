// Our TOML 1.0 reader: a document tree whose every value keeps the byte span of its text, integers
// kept to 128 bits, tables ordered by key bytes, and errors carrying message, text, key path and span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/result.hpp"

namespace pelvaro::toml {

// 128-bit integers are a compiler extension; the alias keeps -Wpedantic quiet where they are used.
__extension__ using uint128 = unsigned __int128;

// Byte range [start, end) in the document text.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

// The error of the reader and of everything that turns a document into a configuration.
struct TomlError {
    std::string message;
    std::shared_ptr<const std::string> input;  // the whole document text, when known
    std::vector<std::string> keys;             // path from the root to the offending value
    std::optional<Span> span;

    // The report shown to people: the caret report when input and span are set, otherwise the
    // message and the key path. `password` values of the document are shown as "***", and so is
    // every quoted part of a message about a key named `password`. Line and column are those of the
    // real text; the carets stay within the shown (masked) line.
    std::string display() const;
    // Error { message: "...", input: Some("..."), keys: [...], span: Some(a..b) } with the same masking.
    std::string debug() const;
};

enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };

struct Datetime {
    // Which parts the literal had: offset date-time, local date-time, local date, local time.
    bool has_date = false;
    bool has_time = false;
    bool has_offset = false;
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // when has_offset; 0 for "Z"
};

struct Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;  // ascending byte order of keys

struct Value {
    Kind kind = Kind::Table;
    // The value's own text. A table: its `[header]` or inline braces, or, when a dotted key or a header
    // below it made it, that key part; an array of tables: its first `[[header]]`.
    Span span;

    std::string string;  // String

    // Integer: sign and magnitude; the literal is within i128..u128 unless `overflowed` (then the
    // magnitude is 0). -0 reads as 0, so `negative` implies a non-zero magnitude.
    bool negative = false;
    uint128 magnitude = 0;

    double floating = 0.0;  // Float; an overflowed one holds +-infinity, one too small for a double 0
    bool boolean = false;   // Boolean
    Datetime datetime;      // Datetime
    Array array;            // Array
    Table table;            // Table

    // An Integer literal beyond 128 bits or a Float literal beyond the range of a double. The reader
    // keeps such literals; whoever walks the value reports "integer number overflowed" /
    // "floating-point number overflowed".
    bool overflowed = false;
};

// Parses a whole document. Syntax errors, and a key defined twice in one table ("duplicate key"),
// come back as TomlError with `input` set to `text` and `span` on the offending text. Every way of
// defining something twice (a key, a table header, a header over a table made by dotted keys, adding
// to an inline table or a static array) is "duplicate key" with the span on the key. `keys` holds the
// key path of the offending value (no array positions). The tree is at most 128 tables and arrays
// deep (deeper documents fail), so recursive walkers over it stay shallow.
Result<Table, TomlError> parse(std::string_view text);

// Same, sharing an already allocated copy of the text (so errors can point at it).
Result<Table, TomlError> parse(std::shared_ptr<const std::string> text);

// Replaces the text of every `password = ...` value in a TOML text by "***" (for anything that shows
// configuration text to people): the whole value, quotes included, also a multi-line string, array or
// inline table; under dotted (`x.password`) and quoted keys, inside inline tables, and in comments.
// Works on broken documents too (an unterminated string is masked to the end of its line).
std::string mask_passwords(std::string_view text);

}  // namespace pelvaro::toml
