// Console text helpers: a table renderer with a rounded box-drawing frame whose widths are measured in
// display columns, and the form in which text goes to standard output. Outside text is escaped before it
// is echoed (pelvaro/utf8/escape.hpp): a table escapes its cells itself, and `for_terminal` lets nothing
// through but our colour sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelvaro::console {

// Columns a text takes on a terminal: wide East Asian characters and emoji count 2, combining marks,
// zero-width characters and ANSI SGR sequences (ESC [ ... m) count 0, everything else 1. Bytes that are
// not well-formed UTF-8 count 1 each (a terminal shows a replacement character).
std::size_t display_width(std::string_view text);

// The first `limit` bytes of a longer text as its first limit - 1 bytes (never splitting a UTF-8
// character) followed by "…"; a text of at most `limit` bytes unchanged.
std::string cut_text(std::string_view text, std::size_t limit);

// `text` as standard output shows it: line ends and ANSI SGR sequences (ESC [ digits and ';' m, the
// colours our styles write) stay; every other control character and malformed byte is escaped as
// utf8::escape_control does, so no text written can clear the screen, move the cursor, set the title or
// overwrite a line.
std::string for_terminal(std::string_view text);

enum class Align { Left, Right, Center };

struct Column {
    std::string header;
    Align align = Align::Left;
    std::size_t min_width = 0;  // in display columns; narrower cells are padded on the right first
};

class Table {
  public:
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    // Missing cells are empty; extra cells are ignored. Cells are plain text, often configuration values:
    // their control characters are escaped here (utf8::escape_control), so no caller has to.
    void add_row(std::vector<std::string> cells);
    // Lines joined by line breaks, with no line break at the end.
    std::string render() const;

  private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace pelvaro::console
