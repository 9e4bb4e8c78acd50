// The texts of TomlError: the caret report shown to people and the debug record.
#include <algorithm>
#include <string>
#include <string_view>

#include "internal.hpp"
#include "pelvaro/toml/text.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::toml {

namespace {

bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t count_chars(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return !continuation_byte(c); }));
}

// The line [begin, end) of `text` as it may be shown: password values replaced by "***", also when
// only part of one (a multi-line string) falls on the line.
std::string shown_line(std::string_view text, std::size_t begin, std::size_t end) {
    std::string out;
    std::size_t at = begin;
    for (const Span& s : detail::password_spans(text)) {
        if (s.end <= begin || s.start >= end) continue;
        const std::size_t from = std::max(s.start, begin);
        out.append(text.substr(at, from - at));
        out += "***";
        at = std::min(s.end, end);
    }
    out.append(text.substr(at, end - at));
    return out;
}

// A message about a `password` value may quote that value (say, "integer `1234`"): every quoted
// part of it is masked too.
std::string shown_message(const TomlError& e) {
    if (e.keys.empty() || e.keys.back() != "password") return e.message;
    std::string out;
    const std::string& m = e.message;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const char q = m[i];
        if (q != '`' && q != '"') {
            out += q;
            continue;
        }
        std::size_t j = i + 1;
        while (j < m.size() && m[j] != q) j += (q == '"' && m[j] == '\\') ? 2 : 1;
        if (j >= m.size()) {
            out.append(m, i, std::string::npos);
            break;
        }
        out += q;
        out += "***";
        out += q;
        i = j;
    }
    return out;
}

}  // namespace

std::string TomlError::display() const {
    const std::string shown = shown_message(*this);
    if (!input || !span) {
        std::string out = shown + "\n";
        if (!keys.empty()) {
            std::string joined;
            for (const auto& k : keys) joined += (joined.empty() ? "" : ".") + k;
            out += "in `" + joined + "`\n";
        }
        return out;
    }
    const std::string_view text = *input;
    const std::size_t start = std::min(span->start, text.size());
    const std::size_t end = std::clamp(span->end, start, text.size());

    std::size_t line_begin = 0;
    if (start > 0) {
        const std::size_t nl = text.rfind('\n', start - 1);
        if (nl != std::string_view::npos) line_begin = nl + 1;
    }
    std::size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::size_t line_no =
        1 + static_cast<std::size_t>(
                std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    const std::size_t column = count_chars(text.substr(line_begin, start - line_begin)) + 1;

    // Line and column come from the real text; the shown line may be shorter where a password was
    // masked, and the carets never run past what is shown.
    const std::string line = shown_line(text, line_begin, line_end);
    const std::size_t shown_chars = count_chars(line);
    const std::size_t rest = shown_chars >= column - 1 ? shown_chars - (column - 1) : 0;
    const std::size_t carets = std::max<std::size_t>(1, std::min(end - start, rest));

    const std::string number = std::to_string(line_no);
    const std::string gutter(number.size() + 1, ' ');
    std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + line + "\n";
    out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    out += shown + "\n";
    return out;
}

std::string TomlError::debug() const {
    std::string out = "Error { message: " + utf8::quote(shown_message(*this)) + ", input: ";
    out += input ? "Some(" + utf8::quote(mask_passwords(*input)) + ")" : std::string("None");
    out += ", keys: [";
    for (std::size_t k = 0; k < keys.size(); ++k) out += (k ? ", " : "") + utf8::quote(keys[k]);
    out += "], span: ";
    out += span ? "Some(" + std::to_string(span->start) + ".." + std::to_string(span->end) + ")"
                : std::string("None");
    out += " }";
    return out;
}

}  // namespace pelvaro::toml
