// The TOML document reader: a hand-written recursive-descent parser over the UTF-8 text that keeps
// the byte span of every value and enforces the rules about defining tables and keys only once.
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::toml {

namespace {

using detail::kMaxDepth;

// Values live in map nodes, whose addresses never change (moving a map moves its nodes along); the
// reader keys its bookkeeping by those addresses, which requires moves rather than copies.
static_assert(std::is_nothrow_move_constructible_v<Value>);

// How a table or array came to exist; decides what later headers and dotted keys may do with it.
enum class Origin : std::uint8_t {
    Implicit,      // a parent named by a header, e.g. `a` of [a.b]; a header may still define it
    Header,        // defined by [header] or as an element of [[header]]
    Dotted,        // made by dotted keys; may gain keys through dotted keys, never a header
    Frozen,        // an inline table, a static array or a plain value: complete as written
    ArrayOfTables  // made by [[header]]; headers append to it
};

// One segment of a dotted key: its unescaped name and the byte span of the segment as written,
// quotes included for a quoted segment.
struct KeyPart {
    std::string name;
    Span span;
};

// Takes an int so that the -1 that peek() returns at the end of input is simply rejected.
bool is_bare_key_char(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Characters that may continue a number, boolean or date-time literal.
bool is_literal_char(int c) {
    // The scan only finds where a literal ends, so `1979-05-27T07:32:00.5+01:00` or `-0x1F` is
    // taken as one run; detail::parse_scalar decides whether the run is valid.
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

// Tab is the only byte below 0x20 let through; LF and CR count as control too, so callers test for
// newlines before calling this.
bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Reads the text in one pass: pos_ walks s_, parse_value builds each value on its own, then keyval
// or header places it under root_, while origins_ records how each table or array came to exist so
// that a redefinition is caught. Every reader returns false on the first error, after fail()
// stored it in error_; nothing resumes after that.
class Parser {
  public:
    // owned_ is declared before s_, so it is set first and s_ views the string that owned_ keeps
    // alive.
    explicit Parser(std::shared_ptr<const std::string> text) : owned_(std::move(text)), s_(*owned_) {}

    Result<Table, TomlError> run() {
        // The whole text is checked up front, so the byte-level scans below can rely on
        // well-formed sequences, as here_span does.
        if (auto bad = invalid_utf8(s_)) {
            fail("invalid UTF-8", *bad);
            return err(std::move(error_));
        }
        if (s_.starts_with(detail::kByteOrderMark)) pos_ = detail::kByteOrderMark.size();
        if (!document()) return err(std::move(error_));
        // root_ is moved out, so run is meant to be called once per Parser.
        return std::move(root_);
    }

  private:
    // ---- errors -------------------------------------------------------------------------------

    bool fail(std::string message, Span span) {
        // The error shares owned_ and copies path_, so it can show the line and the key after the
        // parser is gone.
        error_ = TomlError{std::move(message), owned_, path_, span};
        return false;
    }

    // Adds what sits at pos_, e.g. "expected `=` after a key, found newline".
    bool fail_here(std::string what) {
        what += ", found ";
        what += describe_here();
        return fail(std::move(what), here_span());
    }

    // Covers the whole UTF-8 character at pos_ by running over its continuation bytes; at the end
    // of input it is the empty span at the text's size.
    Span here_span() const {
        if (pos_ >= s_.size()) return {s_.size(), s_.size()};
        std::size_t end = pos_ + 1;
        while (end < s_.size() && (static_cast<unsigned char>(s_[end]) & 0xC0) == 0x80) ++end;
        return {pos_, end};
    }

    // A byte below 0x20 or DEL is named by code point: 0x1B gives "control character U+001b", and
    // a lone CR gives U+000d because only CRLF counts as a newline.
    std::string describe_here() const {
        if (pos_ >= s_.size()) return "end of input";
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '\n' || (c == '\r' && peek(1) == '\n')) return "newline";
        if (c >= 0x20 && c < 0x7F) return std::string("`") + static_cast<char>(c) + "`";
        if (c >= 0x80) {
            std::string quoted = "`";
            quoted += s_.substr(pos_, here_span().end - pos_);
            return quoted += '`';
        }
        static constexpr char kHex[] = "0123456789abcdef";
        return std::string("control character U+00") + kHex[c >> 4] + kHex[c & 15];
    }

    // ---- characters ---------------------------------------------------------------------------

    bool eof() const { return pos_ >= s_.size(); }
    // Bytes pass through unsigned char, so 0x80 to 0xFF come out positive and cannot be mistaken
    // for the -1 returned past the end.
    int peek(std::size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? static_cast<unsigned char>(s_[pos_ + ahead]) : -1;
    }
    // A carriage return alone is not a newline anywhere in this reader.
    bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    // substr clamps at the end, so a short tail compares unequal instead of throwing.
    bool starts_with(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

    void skip_ws() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }

    // From '#' to the end of the line, which stays unconsumed.
    bool comment() {
        // Steps over the '#'; the loop stops at LF or CRLF, and a lone CR fails as a control
        // character.
        ++pos_;
        while (!eof() && !at_newline()) {
            if (is_control(static_cast<unsigned char>(s_[pos_])))
                return fail_here("invalid character in comment");
            ++pos_;
        }
        return true;
    }

    // Precondition at_newline(); consumes LF or CRLF. Always returns true, so line_end can return
    // its result directly.
    bool newline() {
        if (peek() == '\r') ++pos_;
        ++pos_;
        return true;
    }

    // Blanks, comments and newlines, as allowed between the elements of an array.
    bool skip_ws_comments_newlines() {
        // Loops until a byte that is none of these; only a bad comment makes it fail.
        for (;;) {
            skip_ws();
            if (peek() == '#') {
                if (!comment()) return false;
            } else if (at_newline()) {
                newline();
            } else {
                return true;
            }
        }
    }

    // After a key-value pair or a header: blanks, an optional comment, then a newline or the end.
    bool line_end() {
        skip_ws();
        if (peek() == '#' && !comment()) return false;
        // The last line of a document needs no trailing newline.
        if (eof()) return true;
        if (at_newline()) return newline();
        return fail_here("expected a newline");
    }

    // ---- document -----------------------------------------------------------------------------

    bool document() {
        while (!eof()) {
            skip_ws();
            if (eof()) break;
            if (peek() == '#') {
                // comment() leaves the newline unconsumed, so line_end consumes it.
                if (!comment() || !line_end()) return false;
            } else if (at_newline()) {
                newline();
            } else if (peek() == '[') {
                if (!header()) return false;
            } else {
                // path_ restarts from the keys of the last header, so an error names the full key,
                // e.g. [server] then `port = x` reports server.port.
                path_ = current_path_;
                if (!keyval(*current_, current_depth_) || !line_end()) return false;
            }
        }
        return true;
    }

    // Appends segments to parts until one is not followed by a dot; blanks around dots are
    // allowed, so `a . "b.c" . d` gives a, b.c and d.
    bool key(std::vector<KeyPart>& parts) {
        for (;;) {
            skip_ws();
            KeyPart part;
            part.span.start = pos_;
            if (is_bare_key_char(peek())) {
                while (is_bare_key_char(peek())) ++pos_;
                part.name.assign(s_.substr(part.span.start, pos_ - part.span.start));
            } else if (peek() == '"' || peek() == '\'') {
                if (starts_with("\"\"\"") || starts_with("'''")) {
                    // The error spans just the three opening quotes.
                    return fail("a multi-line string cannot be a key", {pos_, pos_ + 3});
                }
                // A quoted segment is unescaped into its name; an empty quoted name is accepted.
                if (!(peek() == '"' ? basic_string(part.name) : literal_string(part.name))) return false;
            } else {
                return fail_here("expected a key");
            }
            part.span.end = pos_;
            parts.push_back(std::move(part));
            skip_ws();
            if (peek() != '.') return true;
            ++pos_;
        }
    }

    static Span key_span(const std::vector<KeyPart>& parts, std::size_t upto) {
        // Needs a non-empty parts, which a successful key() guarantees.
        return {parts.front().span.start, parts[upto].span.end};
    }

    bool duplicate(const std::vector<KeyPart>& parts, std::size_t upto) {
        // Names the clashing key: for a.b.c clashing at b, path_ gains a and b.
        for (std::size_t k = 0; k <= upto; ++k) path_.push_back(parts[k].name);
        return fail("duplicate key", key_span(parts, upto));
    }

    Origin origin(const Value& v) const {
        const auto it = origins_.find(&v);
        // Any value without an entry counts as complete; this covers every value inside a static
        // array.
        return it == origins_.end() ? Origin::Frozen : it->second;
    }

    Value& insert(Table& t, const KeyPart& part, Value&& v, Origin o) {
        // Callers look the key up first and only insert when it is absent.
        Value& slot = t.emplace(part.name, std::move(v)).first->second;
        origins_[&slot] = o;
        return slot;
    }

    static Value table_value(Span span) {
        Value v;
        v.kind = Kind::Table;
        v.span = span;
        return v;
    }

    // `key = value` into `table`, which sits `depth` levels below the root.
    bool keyval(Table& table, std::size_t depth) {
        std::vector<KeyPart> parts;
        if (!key(parts)) return false;
        // For example, a table at depth 1 holding `a.b.c = 1` puts the value at depth 4.
        const std::size_t value_depth = depth + parts.size();
        // Checked before the value is read, so nesting that is too deep fails before any descent
        // into it.
        if (value_depth > kMaxDepth)
            return fail("tables and arrays nested too deeply", key_span(parts, parts.size() - 1));
        if (peek() != '=') return fail_here("expected `=` after a key");
        ++pos_;
        skip_ws();

        const std::size_t path_size = path_.size();
        // While the value is read, path_ ends with this pair's keys, so errors inside it name
        // them.
        for (const auto& part : parts) path_.push_back(part.name);
        Value value;
        // The value is read in full before any table on its key path is created or marked.
        if (!parse_value(value, value_depth)) return false;
        path_.resize(path_size);

        Table* t = &table;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            const auto it = t->find(parts[k].name);
            if (it == t->end()) {
                // A missing segment becomes a new table that later dotted keys may extend.
                t = &insert(*t, parts[k], table_value(parts[k].span), Origin::Dotted).table;
                continue;
            }
            Value& existing = it->second;
            const Origin o = origin(existing);
            // Only tables made by dotted keys or named implicitly by a header may be extended: `a
            // = 2` then `a.b = 1` fails at k = 0, as does a key reaching into a header, inline or
            // array-of-tables value.
            if (existing.kind != Kind::Table || (o != Origin::Dotted && o != Origin::Implicit)) {
                return duplicate(parts, k);
            }
            origins_[&existing] = Origin::Dotted;  // now defined, so no header may define it again
            t = &existing.table;
        }
        // The last segment must be new, whatever kind of value already holds it.
        if (t->find(parts.back().name) != t->end()) return duplicate(parts, parts.size() - 1);
        // Recorded as complete, so neither dotted keys nor headers can add to this value, inline
        // tables included.
        insert(*t, parts.back(), std::move(value), Origin::Frozen);
        return true;
    }

    // [a.b] or [[a.b]]: makes the named table the current one.
    bool header() {
        // start keeps the opening bracket, so the header's span covers `[` through `]` or `]]`.
        const std::size_t start = pos_;
        const bool array = starts_with("[[");
        pos_ += array ? 2 : 1;
        std::vector<KeyPart> parts;
        // Errors in this key name nothing from the previous table.
        path_.clear();
        if (!key(parts)) return false;
        // key() already skipped trailing blanks, so `[ a ]` is accepted; `[[a]` fails here.
        if (array ? !starts_with("]]") : peek() != ']') {
            return fail_here(array ? "expected `]]` after a table name" : "expected `]` after a table name");
        }
        pos_ += array ? 2 : 1;
        const Span span{start, pos_};
        // An early check on the segment count alone; the exact depth is checked at 299.
        if (parts.size() > kMaxDepth) return fail("tables and arrays nested too deeply", span);

        Table* t = &root_;
        std::size_t depth = 0;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            const auto it = t->find(parts[k].name);
            if (it == t->end()) {
                // A missing parent is created Implicit, so a later header may still define it
                // once.
                t = &insert(*t, parts[k], table_value(parts[k].span), Origin::Implicit).table;
                depth += 1;
            } else if (it->second.kind == Kind::Table && origin(it->second) != Origin::Frozen) {
                t = &it->second.table;
                depth += 1;
            } else if (it->second.kind == Kind::Array && origin(it->second) == Origin::ArrayOfTables) {
                // Descends into the latest element, so [[fruit]] then [fruit.variety] lands in the
                // fruit just added; +2 counts both the array and the element table.
                t = &it->second.array.back().table;
                depth += 2;
            } else {
                return duplicate(parts, k);
            }
        }

        const KeyPart& last = parts.back();
        // The last level adds 1 for a table, 2 for an array of tables and its new element: [[a.b]]
        // with new parents reaches depth 1 + 2 = 3.
        depth += array ? 2 : 1;
        if (depth > kMaxDepth) return fail("tables and arrays nested too deeply", span);
        const auto it = t->find(last.name);
        if (!array) {
            if (it == t->end()) {
                t = &insert(*t, last, table_value(span), Origin::Header).table;
            } else if (it->second.kind == Kind::Table && origin(it->second) == Origin::Implicit) {
                origins_[&it->second] = Origin::Header;
                it->second.span = span;
                t = &it->second.table;
            } else {
                return duplicate(parts, parts.size() - 1);
            }
        } else {
            Value* list = nullptr;
            if (it == t->end()) {
                Value v;
                v.kind = Kind::Array;
                v.span = span;
                list = &insert(*t, last, std::move(v), Origin::ArrayOfTables);
            } else if (it->second.kind == Kind::Array && origin(it->second) == Origin::ArrayOfTables) {
                list = &it->second;
            } else {
                return duplicate(parts, parts.size() - 1);
            }
            // The element table has no origins_ entry of its own; headers reach it only through
            // its array at 290.
            list->array.push_back(table_value(span));
            t = &list->array.back().table;
        }

        // The following key-value lines go into t until the next header.
        current_ = t;
        current_depth_ = depth;
        current_path_.clear();
        for (const auto& part : parts) current_path_.push_back(part.name);
        path_ = current_path_;
        // A header must end its line, so `[a] b = 1` fails.
        return line_end();
    }

    // ---- values -------------------------------------------------------------------------------

    // A value that sits `depth` levels below the root (counting the tables and arrays around it).
    bool parse_value(Value& out, std::size_t depth) {
        const std::size_t start = pos_;
        const int c = peek();
        bool ok = false;
        if (c == '"') {
            out.kind = Kind::String;
            // The triple-quote test comes first, so `""` is still an empty basic string.
            ok = starts_with("\"\"\"") ? ml_string(out.string, '"') : basic_string(out.string);
        } else if (c == '\'') {
            out.kind = Kind::String;
            ok = starts_with("'''") ? ml_string(out.string, '\'') : literal_string(out.string);
        } else if (c == '[') {
            ok = array(out, depth);
        } else if (c == '{') {
            ok = inline_table(out, depth);
        } else if (is_literal_char(c)) {
            // Covers numbers, booleans, inf, nan and date-times alike; unknown words are rejected
            // by detail::parse_scalar.
            ok = scalar(out);
        } else {
            return fail_here("expected a value");
        }
        // The span runs from the first byte of the value to just past it, and is set even when
        // reading failed.
        out.span = {start, pos_};
        return ok;
    }

    bool scalar(Value& out) {
        const std::size_t start = pos_;
        while (is_literal_char(peek())) {
            ++pos_;
            // A date and a time may be separated by one blank: `1979-05-27 07:32:00`.
            if (pos_ - start == 10 && peek() == ' ' && s_[start + 4] == '-' && s_[start + 7] == '-' &&
                pos_ + 3 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])) &&
                std::isdigit(static_cast<unsigned char>(s_[pos_ + 2])) && s_[pos_ + 3] == ':') {
                // For `1979-05-27 07:32:00`: after ten bytes positions 4 and 7 hold '-', and the
                // blank is followed by two digits and ':', so the blank joins the run.
                ++pos_;
            }
        }
        // A returned message means failure, reported over the whole literal.
        if (auto message = detail::parse_scalar(s_.substr(start, pos_ - start), out)) {
            return fail(*message, {start, pos_});
        }
        return true;
    }

    bool array(Value& out, std::size_t depth) {
        const std::size_t start = pos_;
        // The span is the one byte at the opening bracket.
        if (depth > kMaxDepth) return fail("tables and arrays nested too deeply", {pos_, pos_ + 1});
        out.kind = Kind::Array;
        ++pos_;
        for (;;) {
            // Run before each element, so a trailing comma followed by newlines, as in `[1,
            // 2,\n]`, ends cleanly at the bracket.
            if (!skip_ws_comments_newlines()) return false;
            if (peek() == ']') break;
            if (eof()) return fail("unterminated array", {start, pos_});
            Value element;
            // Elements sit one level deeper than the array.
            if (!parse_value(element, depth + 1)) return false;
            out.array.push_back(std::move(element));
            if (!skip_ws_comments_newlines()) return false;
            if (peek() == ']') break;
            if (eof()) return fail("unterminated array", {start, pos_});
            if (peek() != ',') return fail_here("expected `,` or `]` in an array");
            ++pos_;
        }
        // Steps over the closing ']'.
        ++pos_;
        return true;
    }

    bool inline_table(Value& out, std::size_t depth) {
        const std::size_t start = pos_;
        // The span is the one byte at the opening brace.
        if (depth > kMaxDepth) return fail("tables and arrays nested too deeply", {pos_, pos_ + 1});
        out.kind = Kind::Table;
        ++pos_;
        skip_ws();
        // `{}` is an empty table.
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        const std::size_t path_size = path_.size();
        for (;;) {
            // Keys inside count from the table's own depth, and dotted keys here obey the same
            // origin rules as at top level.
            if (!keyval(out.table, depth)) return false;
            // Back to the inline table's own keys before the next pair.
            path_.resize(path_size);
            skip_ws();
            if (peek() == '}') break;
            if (eof()) return fail("unterminated inline table", {start, pos_});
            if (at_newline()) return fail_here("an inline table must be on one line: expected `,` or `}`");
            if (peek() != ',') return fail_here("expected `,` or `}` in an inline table");
            // The comma's position is kept so a trailing comma is pointed at exactly.
            const std::size_t comma = pos_++;
            skip_ws();
            // `{a = 1, }` is rejected, unlike a trailing comma in an array.
            if (peek() == '}') return fail("trailing comma in an inline table", {comma, comma + 1});
        }
        ++pos_;
        return true;
    }

    // ---- strings ------------------------------------------------------------------------------

    bool unterminated(std::size_t start) { return fail("unterminated string", {start, pos_}); }

    bool control_in_string() { return fail_here("invalid character in string"); }

    // A backslash escape of a basic string; pos_ is at the backslash.
    bool escape(std::string& out) {
        const std::size_t start = pos_;
        // At the end of input this is -1, which falls to the default case.
        const int c = peek(1);
        std::size_t digits = 0;
        switch (c) {
            case 'b':
                out += '\b';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'u':
                digits = 4;
                break;
            case 'U':
                digits = 8;
                break;
            default: {
                ++pos_;
                // The span covers the backslash and the whole character after it, or just the
                // backslash at the end of input.
                Span span{start, eof() ? pos_ : here_span().end};
                return fail("invalid escape sequence", span);
            }
        }
        // Steps over the backslash and the escape letter.
        pos_ += 2;
        if (digits == 0) return true;
        char32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            const int h = peek();
            int d = -1;
            if (h >= '0' && h <= '9') d = h - '0';
            if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            // The span runs from the backslash to the first non-hex byte.
            if (d < 0)
                return fail("invalid unicode escape: expected " + std::to_string(digits) + " hex digits",
                            {start, pos_});
            cp = cp * 16 + static_cast<char32_t>(d);
            ++pos_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return fail("invalid unicode escape: not a Unicode scalar value", {start, pos_});
        }
        utf8::append(out, cp);
        return true;
    }

    bool basic_string(std::string& out) {
        const std::size_t start = pos_;
        ++pos_;
        for (;;) {
            if (eof() || at_newline() || peek() == '\r') {
                // A lone carriage return is reported as a bad character; a newline or the end of
                // input as an unterminated string.
                if (peek() == '\r' && !at_newline()) return control_in_string();
                return unterminated(start);
            }
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (is_control(c)) return control_in_string();
            // Tabs and bytes from 0x80 up are copied as written; the text's UTF-8 was checked
            // before parsing.
            out += static_cast<char>(c);
            ++pos_;
        }
    }

    bool literal_string(std::string& out) {
        const std::size_t start = pos_;
        ++pos_;
        for (;;) {
            // A literal string has no escapes, so a backslash is ordinary content.
            if (eof() || at_newline()) return unterminated(start);
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '\'') {
                ++pos_;
                return true;
            }
            if (is_control(c)) return control_in_string();
            out += static_cast<char>(c);
            ++pos_;
        }
    }

    // The closing delimiter of a multi-line string may be preceded by one or two more quotes, which
    // belong to the content; pos_ is at a run of `q`. Returns 1 when the string closed, 0 when the
    // run was content, -1 on error.
    int quote_run(char q, std::string& out) {
        // With five quotes, as in `a"""""`, two go into the content and the string closes; one or
        // two are content, six or more are an error.
        std::size_t run = 0;
        while (peek(run) == q) ++run;
        if (run < 3) {
            out.append(run, q);
            pos_ += run;
            return 0;
        }
        if (run > 5) {
            fail("too many quotes in a multi-line string", {pos_, pos_ + run});
            return -1;
        }
        out.append(run - 3, q);
        pos_ += run;
        return 1;
    }

    // A newline right after the opening delimiter is not part of the content.
    void skip_first_newline() {
        // Either LF or CRLF is skipped, but only right after the opening delimiter.
        if (at_newline()) newline();
    }

    // Raw newlines inside multi-line strings are kept as written (LF or CRLF).
    bool ml_newline(std::string& out) {
        // The CR of a CRLF is kept, so a CRLF line ending stays two bytes in the value.
        if (!at_newline()) return control_in_string();  // a carriage return alone
        if (peek() == '\r') out += '\r';
        out += '\n';
        newline();
        return true;
    }

    // A multi-line string, basic (""") or literal ('''): only the basic form reads escapes.
    bool ml_string(std::string& out, char delimiter) {
        const std::size_t start = pos_;
        // Steps over the three-quote opening delimiter.
        pos_ += 3;
        skip_first_newline();
        for (;;) {
            if (eof()) return fail("unterminated multi-line string", {start, pos_});
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == static_cast<unsigned char>(delimiter)) {
                const int r = quote_run(delimiter, out);
                if (r < 0) return false;
                if (r > 0) return true;
                continue;
            }
            if (c == '\\' && delimiter == '"') {
                if (!ml_escape(out)) return false;
                continue;
            }
            // A carriage return alone reaches ml_newline, which rejects it.
            if (c == '\n' || c == '\r') {
                if (!ml_newline(out)) return false;
                continue;
            }
            if (is_control(c)) return control_in_string();
            out += static_cast<char>(c);
            ++pos_;
        }
    }

    // A backslash in a multi-line basic string: one ending a line trims every blank and newline up to
    // the next character; any other starts an escape.
    bool ml_escape(std::string& out) {
        std::size_t k = 1;
        while (peek(k) == ' ' || peek(k) == '\t') ++k;
        if (peek(k) == '\n' || (peek(k) == '\r' && peek(k + 1) == '\n')) {
            pos_ += k;
            for (;;) {
                // Blank lines are swallowed too; the loop stops at the first other byte or the
                // end, which ml_string then reports as unterminated.
                skip_ws();
                if (!at_newline()) break;
                newline();
            }
            return true;
        }
        // A backslash followed by blanks but no newline goes to escape, which rejects the blank.
        return escape(out);
    }

    // Keeps the text alive for s_ and for any TomlError made from it.
    std::shared_ptr<const std::string> owned_;
    std::string_view s_;
    // A byte offset into s_.
    std::size_t pos_ = 0;

    Table root_;
    // Points at root_ or at a table held in a node under it, and is moved only by header().
    Table* current_ = &root_;
    // The depth of current_, so keys under it are checked against kMaxDepth.
    std::size_t current_depth_ = 0;
    // The keys of the last header, copied into path_ before each key-value line.
    std::vector<std::string> current_path_;
    std::vector<std::string> path_;  // keys of the value being read, for error reports
    // Keyed by address, which holds because values stay in their map nodes while the document
    // grows.
    std::unordered_map<const Value*, Origin> origins_;
    // Set by fail() and moved out by run().
    TomlError error_;
};

}  // namespace

Result<Table, TomlError> parse(std::string_view text) {
    // Copies the text into a shared string, so an error can still point into it after this
    // returns.
    return parse(std::make_shared<const std::string>(text));
}

Result<Table, TomlError> parse(std::shared_ptr<const std::string> text) {
    // A null pointer is read as an empty document.
    if (!text) text = std::make_shared<const std::string>();
    return Parser(std::move(text)).run();
}

}  // namespace pelvaro::toml
