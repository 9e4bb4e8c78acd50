/*
 * Parses the embedded FIGlet font once, on first use, into glyphs for codes 32 to 126, each
 * `height` rows tall, then renders text row by row by concatenating every character's row.
 * parse_font reads the "flf2a" header, skips the comment lines it declares and reads the glyphs in
 * code order. Any malformed header or short data leaves `ok` false, and figlet_standard then
 * returns nothing.
 */
#include "pelvaro/console/figlet.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace pelvaro::console {

namespace detail {
extern const unsigned char kStandardFont[];
extern const std::size_t kStandardFontSize;
}  // namespace detail

namespace {

// The printable ASCII glyphs of a FIGlet font (codes 32 to 126), each `height` rows.
struct Font {
    std::size_t height = 0;
    std::array<std::vector<std::string>, 95> glyphs;
    bool ok = false;
};

Font parse_font(std::string_view data) {
    Font font;
    std::size_t pos = 0;
    auto next_line = [&](std::string_view& line) {
        if (pos >= data.size()) return false;
        std::size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) end = data.size();
        line = data.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        return true;
    };
    std::string_view header;
    if (!next_line(header) || header.size() < 6 || header.substr(0, 5) != "flf2a") return font;
    // The hardblank is the character right after "flf2a"; it marks a space inside glyph rows and
    // is replaced by a real space below.
    const char hardblank = header[5];
    // Header fields after the signature: height, baseline, max length, old layout, comment lines, ...
    std::vector<long> fields;
    std::size_t i = 6;
    while (i < header.size() && fields.size() < 5) {
        while (i < header.size() && header[i] == ' ') ++i;
        bool negative = false;
        if (i < header.size() && header[i] == '-') negative = true, ++i;
        long v = 0;
        bool any = false;
        while (i < header.size() && header[i] >= '0' && header[i] <= '9') {
            v = v * 10 + (header[i] - '0');
            any = true;
            ++i;
            // Caps each number so a long digit run cannot overflow `long`; the font is then
            // rejected.
            if (v > 100000) return font;
        }
        if (!any) return font;
        fields.push_back(negative ? -v : v);
    }
    // fields[0] is the glyph height and fields[4] the number of comment lines to skip; a zero or
    // negative height or a negative comment count rejects the font.
    if (fields.size() < 5 || fields[0] <= 0 || fields[4] < 0) return font;
    font.height = static_cast<std::size_t>(fields[0]);
    std::string_view line;
    for (long c = 0; c < fields[4]; ++c) {
        if (!next_line(line)) return font;
    }
    for (auto& glyph : font.glyphs) {
        for (std::size_t row = 0; row < font.height; ++row) {
            if (!next_line(line)) return font;
            // The last character is the end mark; the final row of a glyph doubles it.
            if (!line.empty()) {
                // Strips every trailing copy of the row's last character, so both "|_|@" and
                // "|_|@@" become "|_|".
                const char mark = line.back();
                while (!line.empty() && line.back() == mark) line.remove_suffix(1);
            }
            std::string text(line);
            for (char& ch : text) {
                if (ch == hardblank) ch = ' ';
            }
            glyph.push_back(std::move(text));
        }
    }
    font.ok = true;
    return font;
}

const Font& standard_font() {
    // A function-local static, so the font is parsed once and the initialisation is thread-safe
    // under C++11 rules.
    static const Font font = parse_font(
        std::string_view(reinterpret_cast<const char*>(detail::kStandardFont), detail::kStandardFontSize));
    return font;
}

}  // namespace

std::optional<std::string> figlet_standard(std::string_view text) {
    const Font& font = standard_font();
    if (!font.ok || text.empty()) return std::nullopt;
    for (char ch : text) {
        // Rejects bytes outside printable ASCII; bytes from 0x80 up fail this test whether char is
        // signed (negative) or unsigned (above 126).
        if (ch < 32 || ch > 126) return std::nullopt;
    }
    std::string out;
    for (std::size_t row = 0; row < font.height; ++row) {
        // The glyph index is the code minus 32; for example, 'A' (65) is glyph 33.
        for (char ch : text) out += font.glyphs[static_cast<std::size_t>(ch - 32)][row];
        out += '\n';
    }
    return out;
}

}  // namespace pelvaro::console
