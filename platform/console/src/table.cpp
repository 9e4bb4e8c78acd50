/*
 * Measures text in terminal columns by decoding UTF-8 code points and looking each up in sorted
 * range tables, while skipping SGR colour sequences. The same SGR recogniser drives for_terminal,
 * which copies line breaks and SGR runs unchanged and escapes every stretch between them. Table
 * escapes cells as they are added; render makes each column as wide as the widest of its header,
 * its min_width and its cells, then draws the top rule, header, separator, rows and bottom rule.
 */
#include "pelvaro/console/table.hpp"

#include <algorithm>

#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::console {

namespace {

// A value above every Unicode code point, so it cannot collide with a decoded character; width_of
// counts it as one column.
constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

// A malformed sequence gives kInvalid and advances by one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    return utf8::decode(s, i).value_or(kInvalid);
}

struct Range {
    std::uint32_t first, last;
};

// Zero-width: combining marks, zero-width spaces and joiners, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Two columns: East Asian wide and full-width forms, and emoji shown as pictures.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},
    {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// The tables must be sorted by `first` and must not overlap. upper_bound finds the first range
// that starts after cp, so only the range before it can contain cp. For example, 0x4E2D lands
// after {0x4E00, 0x9FFF} and is at most 0x9FFF, so it is wide.
template <std::size_t N>
bool in(const Range (&ranges)[N], std::uint32_t cp) {
    const auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                     [](std::uint32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

std::size_t width_of(std::uint32_t cp) {
    if (cp == kInvalid) return 1;
    // C0 and C1 control characters take no column.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if (in(kZeroWidth, cp)) return 0;
    return in(kWide, cp) ? 2 : 1;
}

void repeat(std::string& out, std::string_view piece, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out += piece;
}

// Length of the SGR sequence (ESC [ digits and ';' m) at text[i], or 0 when none starts there.
std::size_t sgr_length(std::string_view text, std::size_t i) {
    // The caller must pass i < text.size(); both callers loop only while that holds.
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
    std::size_t j = i + 2;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
    // A sequence without its final 'm', such as ESC [31 at the end of the text, returns 0, so its
    // bytes are measured or escaped as ordinary text; ESC [1;31m returns 7.
    return j < text.size() && text[j] == 'm' ? j + 1 - i : 0;
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // An SGR run is skipped whole and adds no width.
        if (const std::size_t sgr = sgr_length(text, i)) {
            i += sgr;
            continue;
        }
        width += width_of(next_code_point(text, i));
    }
    return width;
}

std::string for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;  // of the stretch not yet copied
    // Escapes the stretch from `start` up to `end`, the part not yet copied.
    auto flush = [&](std::size_t end) { out += utf8::escape_control(text.substr(start, end - start)); };
    for (std::size_t i = 0; i < text.size();) {
        // Only '\n' and complete SGR runs are copied raw; every other byte waits to be escaped
        // with its stretch.
        std::size_t keep = text[i] == '\n' ? 1 : sgr_length(text, i);
        if (keep == 0) {
            ++i;
            continue;
        }
        flush(i);
        out.append(text.substr(i, keep));
        i += keep;
        start = i;
    }
    // Escapes whatever follows the last kept piece, or the whole text when nothing was kept.
    flush(text.size());
    return out;
}

void Table::add_row(std::vector<std::string> cells) {
    for (auto& cell : cells) {
        // Cells that utf8::shown_as_is rejects are stored in escaped form, so render measures the
        // text that is actually printed.
        if (!utf8::shown_as_is(cell)) cell = utf8::escape_control(cell);
    }
    rows_.push_back(std::move(cells));
}

std::string cut_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // With limit 0 the result is "…" alone. Otherwise limit − 1 bytes are kept before the
    // ellipsis, itself 3 bytes in UTF-8; for example, "abcdef" with limit 4 becomes "abc…".
    std::size_t keep = limit == 0 ? 0 : limit - 1;
    // Never end inside a multi-byte character: step back over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return std::string(text.substr(0, keep)) + "\u2026";
}

std::string Table::render() const {
    const std::size_t n = columns_.size();
    auto cell = [&](const std::vector<std::string>& row, std::size_t c) -> std::string_view {
        return c < row.size() ? std::string_view(row[c]) : std::string_view();
    };
    // Only the first n cells of a row are measured and drawn, so extra cells have no effect; a
    // missing cell reads as empty.
    std::vector<std::size_t> widths(n, 0);
    for (std::size_t c = 0; c < n; ++c) {
        widths[c] = std::max(display_width(columns_[c].header), columns_[c].min_width);
        for (const auto& row : rows_) widths[c] = std::max(widths[c], display_width(cell(row, c)));
    }
    auto rule = [&](std::string_view left, std::string_view join, std::string_view right) {
        std::string line(left);
        for (std::size_t c = 0; c < n; ++c) {
            if (c > 0) line += join;
            // Each column gets two extra rule segments to match the single space on either side of
            // its cell.
            repeat(line, "\u2500", widths[c] + 2);
        }
        line += right;
        return line;
    };
    auto row_line = [&](auto get) {
        std::string line = "\u2502";
        for (std::size_t c = 0; c < n; ++c) {
            std::string text(get(c));
            const std::size_t w = display_width(text);
            // A cell is first padded on the right up to min_width, and alignment then shares only
            // the remaining space. For example, with width 10, min_width 6 and a 3-column text
            // aligned Right, the text grows to 6 columns and all 4 remaining spaces go before it.
            if (w < columns_[c].min_width) text.append(columns_[c].min_width - w, ' ');
            const std::size_t pad = widths[c] - std::max(w, columns_[c].min_width);
            std::size_t before = 0;
            if (columns_[c].align == Align::Right) before = pad;
            // Centring puts the smaller half of the padding first; a pad of 5 gives 2 spaces
            // before and 3 after.
            if (columns_[c].align == Align::Center) before = pad / 2;
            line += ' ';
            line.append(before, ' ');
            line += text;
            line.append(pad - before, ' ');
            line += " \u2502";
        }
        return line;
    };
    std::string out = rule("\u256d", "\u252c", "\u256e");
    out += '\n';
    out += row_line([&](std::size_t c) { return std::string_view(columns_[c].header); });
    out += '\n';
    // The separator between the header and the first data row; with no rows it sits directly above
    // the bottom rule.
    out += rule("\u251c", "\u253c", "\u2524");
    for (const auto& row : rows_) {
        out += '\n';
        out += row_line([&](std::size_t c) { return cell(row, c); });
    }
    out += '\n';
    out += rule("\u2570", "\u2534", "\u256f");
    return out;
}

}  // namespace pelvaro::console
