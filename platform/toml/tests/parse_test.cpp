/*
 * Tests `parse` end to end, from document text to values, spans and errors. Values are turned into
 * compact strings by render and located by a path of keys and array indexes in find, and each
 * value's span is checked against the exact source text under it. Table-driven cases cover valid
 * documents, 128-bit integer limits, float overflow, and invalid input with its message, span and
 * key path. Further tests reject documents whose nesting goes past the limit, parse every
 * truncation and many single-byte mutations of one document, and check that a shared input text is
 * the one attached to an error.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "pelvaro/toml/toml.hpp"

namespace pelvaro::toml {
namespace {

using namespace std::string_literals;

// Builds the decimal text by prepending the last digit each round; for example, 493 gives "3",
// then "93", then "493". Zero is handled first because the loop would not run for it.
std::string u128_text(uint128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v != 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

// Zero-pads to two digits, so 7 gives "07". Date-time fields and offsets use it so that render
// matches ISO-style text.
std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// A compact, unambiguous rendering of a value for comparisons.
std::string render(const Value& v) {
    // Each kind has a distinct shape, such as floats prefixed with "f:" and strings in quotes.
    // This keeps integer 1, float 1.0, string "1" and boolean true from ever rendering alike.
    switch (v.kind) {
        case Kind::String:
            return "\"" + v.string + "\"";
        case Kind::Integer:
            // An overflowed integer renders as a fixed marker, so the stored magnitude is never
            // compared.
            if (v.overflowed) return "int-overflow";
            return (v.negative ? "-" : "") + u128_text(v.magnitude);
        case Kind::Float: {
            if (v.overflowed) return v.floating < 0 ? "float-overflow-" : "float-overflow+";
            char buf[64];
            // to_chars without a format gives the shortest text that reads back to the same
            // double. So 1.0 renders as "f:1" and 1e06 as "f:1e+06".
            auto r = std::to_chars(buf, buf + sizeof buf, v.floating);
            return "f:" + std::string(buf, r.ptr);
        }
        case Kind::Boolean:
            return v.boolean ? "true" : "false";
        case Kind::Datetime: {
            const Datetime& d = v.datetime;
            std::string s;
            if (d.has_date) s += std::to_string(d.year) + "-" + two(d.month) + "-" + two(d.day);
            if (d.has_date && d.has_time) s += "T";
            if (d.has_time) {
                s += two(d.hour) + ":" + two(d.minute) + ":" + two(d.second);
                // The fraction is shown as the raw nanosecond count with "ns" appended, so ".5"
                // shows as ".500000000ns". A fraction of zero is omitted.
                if (d.nanosecond) s += "." + std::to_string(d.nanosecond) + "ns";
            }
            if (d.has_offset) {
                const int m = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
                // The sign is printed separately from the absolute minutes, so -420 renders as
                // "-07:00". An offset of zero renders as "+00:00", which is how 'Z' and 'z' appear
                // in the expected strings.
                s += (d.offset_minutes < 0 ? "-" : "+") + two(m / 60) + ":" + two(m % 60);
            }
            return s;
        }
        case Kind::Array: {
            std::string s = "[";
            for (std::size_t i = 0; i < v.array.size(); ++i) {
                if (i) s += ",";
                s += render(v.array[i]);
            }
            return s + "]";
        }
        case Kind::Table: {
            std::string s = "{";
            bool first = true;
            // Entries appear in the table's own iteration order, which TableKeysComeInByteOrder
            // shows is byte order, so expected strings list keys sorted.
            for (const auto& [k, e] : v.table) {
                s += (first ? "" : ",") + k + "=" + render(e);
                first = false;
            }
            return s + "}";
        }
    }
    // Reached only if `kind` holds a value outside the enumerators handled above.
    return "?";
}

// Path steps are keys, or "#n" for the n-th element of an array.
const Value* find(const Table& root, const std::vector<std::string>& path) {
    // The walk starts at the root table with no current value. Each step then moves `v`, and a key
    // step first switches `t` to the table held in `v`.
    const Table* t = &root;
    const Value* v = nullptr;
    for (const auto& step : path) {
        // A step of "#" plus digits indexes into the current value, which must be an array. A lone
        // "#" counts as a key. For example, {"a","#1","#0"} in a = [[1], ["x"]] reaches the array
        // ["x"] and then "x".
        if (step.size() > 1 && step[0] == '#') {
            if (!v || v->kind != Kind::Array) return nullptr;
            const auto i = std::stoul(step.substr(1));
            if (i >= v->array.size()) return nullptr;
            v = &v->array[i];
        } else {
            // A key after a non-table value, such as an array or an integer, ends the walk with
            // nullptr.
            if (v) t = v->kind == Kind::Table ? &v->table : nullptr;
            if (!t) return nullptr;
            const auto it = t->find(step);
            if (it == t->end()) return nullptr;
            v = &it->second;
        }
    }
    return v;
}

// Describes one valid document: the path to a value, the render() text expected for it, and the
// exact source text its span must cover.
struct ValidCase {
    const char* doc;
    std::vector<std::string> path;
    const char* value;      // render() of the value
    const char* span_text;  // the document text under the value's span
};

TEST(TomlParse, ValidDocumentsGiveValuesAndSpans) {
    // For tables, the span is the text that first created them: the header for [a], or the first
    // key segment "a" when a table comes from dotted keys. A case with an empty path checks only
    // that the document parses.
    const ValidCase cases[] = {
        // comments, keys
        {"# top\na = 1 # after\n", {"a"}, "1", "1"},
        {"bare-key_1 = true", {"bare-key_1"}, "true", "true"},
        {"\"a.b\" = 1", {"a.b"}, "1", "1"},
        {"'lit key' = 2", {"lit key"}, "2", "2"},
        {"\"\" = 3", {""}, "3", "3"},
        {"\"\\u00e9t\\u00e9\" = 4", {"\xC3\xA9t\xC3\xA9"}, "4", "4"},
        {"a.b.c = 1\na.d = 2", {"a"}, "{b={c=1},d=2}", "a"},
        {"a . \"b\" . 'c' = 1", {"a", "b", "c"}, "1", "1"},
        {"a = 1\r\nb = 2\r\n", {"b"}, "2", "2"},
        {"\xEF\xBB\xBF"
         "a = 1",
         {"a"},
         "1",
         "1"},
        // strings
        {R"(s = "tab\there \"q\" \\ \u00e9 \U0001F600 \b\f\n\r")",
         {"s"},
         "\"tab\there \"q\" \\ \xC3\xA9 \xF0\x9F\x98\x80 \b\f\n\r\"",
         R"("tab\there \"q\" \\ \u00e9 \U0001F600 \b\f\n\r")"},
        {R"(s = 'C:\path\n')", {"s"}, R"("C:\path\n")", R"('C:\path\n')"},
        {"s = \"\xE2\x82\xAC\t\"", {"s"}, "\"\xE2\x82\xAC\t\"", "\"\xE2\x82\xAC\t\""},
        {"s = \"\"\"\nline1\nline2\"\"\"", {"s"}, "\"line1\nline2\"", "\"\"\"\nline1\nline2\"\"\""},
        {"s = \"\"\"a \\  \n\n   b \\\r\n c\"\"\"",
         {"s"},
         "\"a b c\"",
         "\"\"\"a \\  \n\n   b \\\r\n c\"\"\""},
        {"s = \"\"\"a\"\"b\"\"\"\"\"", {"s"}, "\"a\"\"b\"\"\"", "\"\"\"a\"\"b\"\"\"\"\""},
        {"s = \"\"\"x\r\ny\"\"\"", {"s"}, "\"x\r\ny\"", "\"\"\"x\r\ny\"\"\""},
        {"s = '''\nraw \\n\n text'''", {"s"}, "\"raw \\n\n text\"", "'''\nraw \\n\n text'''"},
        {"s = ''''x'''''", {"s"}, "\"'x''\"", "''''x'''''"},
        // integers
        {"n = +99", {"n"}, "99", "+99"},
        {"n = -17", {"n"}, "-17", "-17"},
        {"n = -0", {"n"}, "0", "-0"},
        {"n = 1_000_000", {"n"}, "1000000", "1_000_000"},
        {"n = 0xDEAD_beef", {"n"}, "3735928559", "0xDEAD_beef"},
        {"n = 0o755", {"n"}, "493", "0o755"},
        {"n = 0b1101", {"n"}, "13", "0b1101"},
        {"n = 0x00ff", {"n"}, "255", "0x00ff"},
        // floats
        {"f = +1.0", {"f"}, "f:1", "+1.0"},
        {"f = -0.01", {"f"}, "f:-0.01", "-0.01"},
        {"f = 5e+22", {"f"}, "f:5e+22", "5e+22"},
        {"f = 1e06", {"f"}, "f:1e+06", "1e06"},
        {"f = -2E-2", {"f"}, "f:-0.02", "-2E-2"},
        {"f = 9_224_617.445_991", {"f"}, "f:9224617.445991", "9_224_617.445_991"},
        {"f = 1.7976931348623157e308", {"f"}, "f:1.7976931348623157e+308", "1.7976931348623157e308"},
        {"f = 1e-400", {"f"}, "f:0", "1e-400"},
        {"f = -inf", {"f"}, "f:-inf", "-inf"},
        {"f = +inf", {"f"}, "f:inf", "+inf"},
        {"f = nan", {"f"}, "f:nan", "nan"},
        // booleans and date-times
        {"b = false # no", {"b"}, "false", "false"},
        {"d = 1979-05-27T07:32:00Z", {"d"}, "1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00Z"},
        {"d = 1979-05-27T00:32:00.999999-07:00",
         {"d"},
         "1979-05-27T00:32:00.999999000ns-07:00",
         "1979-05-27T00:32:00.999999-07:00"},
        {"d = 1979-05-27 07:32:00z # c", {"d"}, "1979-05-27T07:32:00+00:00", "1979-05-27 07:32:00z"},
        {"d = 1979-05-27t07:32:00.1234567891",
         {"d"},
         "1979-05-27T07:32:00.123456789ns",
         "1979-05-27t07:32:00.1234567891"},
        {"d = 1979-05-27 # date only", {"d"}, "1979-05-27", "1979-05-27"},
        {"d = 2000-02-29", {"d"}, "2000-02-29", "2000-02-29"},
        {"d = 07:32:00", {"d"}, "07:32:00", "07:32:00"},
        {"d = [00:32:00.5]", {"d", "#0"}, "00:32:00.500000000ns", "00:32:00.5"},
        // arrays
        {"a = [ 1, 2, ]", {"a"}, "[1,2]", "[ 1, 2, ]"},
        {"a = [1, \"x\", [2.5], {k = true}]",
         {"a"},
         "[1,\"x\",[f:2.5],{k=true}]",
         "[1, \"x\", [2.5], {k = true}]"},
        {"a = [\n  1, # one\n  2 # two\n  # more\n]\nb = 1",
         {"a"},
         "[1,2]",
         "[\n  1, # one\n  2 # two\n  # more\n]"},
        {"a = []", {"a"}, "[]", "[]"},
        {"a = [[1], [\"x\"]]", {"a", "#1", "#0"}, "\"x\"", "\"x\""},
        // inline tables
        {"p = { x = 1, y.z = 2 }", {"p"}, "{x=1,y={z=2}}", "{ x = 1, y.z = 2 }"},
        {"p = {}", {"p"}, "{}", "{}"},
        {"p = { a = { b = [ 1 ] } }", {"p", "a", "b", "#0"}, "1", "1"},
        // headers
        {"[a]\nx = 1\n[a.b]\ny = 2", {"a"}, "{b={y=2},x=1}", "[a]"},
        {"[a]\nx = 1\n[a.b]\ny = 2", {"a", "b"}, "{y=2}", "[a.b]"},
        {"[ a . \"b c\" ] # t\nk = 1", {"a", "b c"}, "{k=1}", "[ a . \"b c\" ]"},
        {"[a.b]\nx = 1\n[a]\ny = 2", {"a"}, "{b={x=1},y=2}", "[a]"},
        {"[a.b.c]\n[a]\nb.d = 1", {"a", "b"}, "{c={},d=1}", "b"},
        {"[fruit]\napple.color = \"red\"\n[fruit.apple.texture]\nsmooth = true",
         {"fruit"},
         "{apple={color=\"red\",texture={smooth=true}}}",
         "[fruit]"},
        {"top = 0\n[t]\n[[t.list]]\nn = 1\n[[t.list]]\nn = 2", {"t", "list"}, "[{n=1},{n=2}]", "[[t.list]]"},
        {"[[p]]\nn = 1\n[[p]]\nn = 2", {"p", "#1"}, "{n=2}", "[[p]]"},
        {"[[f]]\n[f.v]\nx = 1\n[[f]]\n[f.v]\nx = 2", {"f"}, "[{v={x=1}},{v={x=2}}]", "[[f]]"},
        {"[[f]]\n[[f.g]]\nx = 1\n[[f.g]]\n[[f]]\n[[f.g]]", {"f"}, "[{g=[{x=1},{}]},{g=[{}]}]", "[[f]]"},
        {"a = 1\n\n\n[b]", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = parse(c.doc);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        // An empty path means the case only needs the parse to succeed.
        if (c.path.empty()) continue;
        const Value* v = find(*r, c.path);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(render(*v), c.value);
        const std::string doc = c.doc;
        // Checks the end bound first, so substr never starts or runs past the end of the document.
        ASSERT_LE(v->span.end, doc.size());
        EXPECT_EQ(doc.substr(v->span.start, v->span.end - v->span.start), c.span_text);
    }
}

TEST(TomlParse, TableKeysComeInByteOrder) {
    // The document mixes an uppercase key, an underscore key and a two-byte UTF-8 key, so the
    // order reveals byte-wise comparison.
    auto r = parse("b = 1\nB = 2\n\"\xC3\xA9\" = 3\na = 4\n_ = 5\n");
    ASSERT_TRUE(r.ok());
    std::string keys;
    for (const auto& [k, v] : *r) keys += k + " ";
    // The expected order follows the first bytes: 'B' 0x42 < '_' 0x5F < 'a' 0x61 < 'b' 0x62 <
    // 0xC3, the lead byte of the UTF-8 key.
    EXPECT_EQ(keys, "B _ a b \xC3\xA9 ");
}

// Each case gives a literal, whether it should overflow, and the sign and magnitude render()
// should give when it does not.
struct IntegerCase {
    const char* literal;
    bool overflowed;
    const char* value;  // sign and magnitude, when not overflowed
};

TEST(TomlParse, IntegersReachToOneHundredTwentyEightBits) {
    // The cases step just past each common width limit. 2^64-1 and 2^64 both fit, as does
    // -(2^63+1). The limits are then 2^128-1 against 2^128 for positive values, and -2^127 against
    // -(2^127+1) for negative ones. Hex with 32 f digits is 2^128-1, while 0x1 followed by 32
    // zeros and 0b1 followed by 128 zeros are 2^128.
    const IntegerCase cases[] = {
        {"18446744073709551615", false, "18446744073709551615"},
        {"18446744073709551616", false, "18446744073709551616"},
        {"-9223372036854775808", false, "-9223372036854775808"},
        {"-9223372036854775809", false, "-9223372036854775809"},
        {"340282366920938463463374607431768211455", false, "340282366920938463463374607431768211455"},
        {"340282366920938463463374607431768211456", true, ""},
        {"3402823669209384634633746074317682114550", true, ""},
        {"-170141183460469231731687303715884105728", false, "-170141183460469231731687303715884105728"},
        {"-170141183460469231731687303715884105729", true, ""},
        {"0xffff_ffff_ffff_ffff_ffff_ffff_ffff_ffff", false, "340282366920938463463374607431768211455"},
        {"0x1_0000_0000_0000_0000_0000_0000_0000_0000", true, ""},
        {"0b"
         "1"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000",
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        auto r = parse(std::string("x = ") + c.literal + "\n");
        // Overflow is not a parse error: the document still parses and only the flag differs.
        ASSERT_TRUE(r.ok()) << r.error().debug();
        const Value& v = r->at("x");
        EXPECT_EQ(v.kind, Kind::Integer);
        EXPECT_EQ(v.overflowed, c.overflowed);
        if (!c.overflowed) {
            EXPECT_EQ(render(v), c.value);
        }
        // The span covers the whole literal, including prefix and underscores, even when the value
        // overflowed.
        EXPECT_EQ(v.span.end - v.span.start, std::string(c.literal).size());
    }
}

TEST(TomlParse, FloatsBeyondDoubleRangeAreKeptAsOverflowed) {
    // Each literal sits inside an array under a table header, so overflow is handled the same way
    // within nested values. The last case's exponent has more digits than a long long can hold,
    // yet the all-zero mantissa still reads as zero.
    const std::pair<const char*, const char*> cases[] = {
        {"1e400", "float-overflow+"}, {"-1e400", "float-overflow-"},        {"1_0.5e30_8", "float-overflow+"},
        {"0.000001e-400", "f:0"},     {"0.0e999999999999999999999", "f:0"},
    };
    for (const auto& [literal, expected] : cases) {
        SCOPED_TRACE(literal);
        auto r = parse(std::string("[t]\nx = [") + literal + "]");
        ASSERT_TRUE(r.ok()) << r.error().debug();
        EXPECT_EQ(render(r->at("t").table.at("x").array.at(0)), expected);
    }
}

// Describes an invalid document: the exact message, the byte range the error points at, and the
// key path being defined when the error was found.
struct InvalidCase {
    std::string doc;
    std::string message;
    Span span;
    std::vector<std::string> keys;
};

TEST(TomlParse, InvalidDocumentsReportMessageSpanAndKeys) {
    // Spans are byte offsets into `doc`. For example, in "a = 1\na = 2" the range {6, 7} is the
    // second 'a'. For invalid UTF-8, the range is the bytes that cannot form a character, such as
    // {2, 4} for a three-byte sequence cut short by the end of the text.
    const InvalidCase cases[] = {
        // a key or table defined twice
        {"a = 1\na = 2", "duplicate key", {6, 7}, {"a"}},
        {"a.b = 1\na . b = 2", "duplicate key", {8, 13}, {"a", "b"}},
        {"a = 1\na.b = 2", "duplicate key", {6, 7}, {"a"}},
        {"[t]\nx = 1\n\"x\" = 2", "duplicate key", {10, 13}, {"t", "x"}},
        {"[a]\n[a]", "duplicate key", {5, 6}, {"a"}},
        {"[a]\nb = 1\n[a.b]", "duplicate key", {11, 14}, {"a", "b"}},
        {"[a]\nb = 1\n[a.b.c]", "duplicate key", {11, 14}, {"a", "b"}},
        {"[fruit]\napple.color = 1\n[fruit.apple]", "duplicate key", {25, 36}, {"fruit", "apple"}},
        {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1", "duplicate key", {18, 21}, {"a", "b", "c"}},
        {"[a.b]\n[a]\nb = 1", "duplicate key", {10, 11}, {"a", "b"}},
        {"a = {x = 1}\n[a.y]", "duplicate key", {13, 14}, {"a"}},
        {"a = {x = 1}\na.y = 2", "duplicate key", {12, 13}, {"a"}},
        {"a = { b = {c = 1}, b.d = 2 }", "duplicate key", {19, 20}, {"a", "b"}},
        {"a = { x = 1, x = 2 }", "duplicate key", {13, 14}, {"a", "x"}},
        {"a = []\n[[a]]", "duplicate key", {9, 10}, {"a"}},
        {"a = [{}]\n[a.b]", "duplicate key", {10, 11}, {"a"}},
        {"[[a]]\n[a]", "duplicate key", {7, 8}, {"a"}},
        {"[a]\n[[a]]", "duplicate key", {6, 7}, {"a"}},
        // strings
        {R"(s = "\x41")", "invalid escape sequence", {5, 7}, {"s"}},
        {R"(s = "a\ b")", "invalid escape sequence", {6, 8}, {"s"}},
        {R"(s = "\uD800")", "invalid unicode escape: not a Unicode scalar value", {5, 11}, {"s"}},
        {R"(s = "\U00110000")", "invalid unicode escape: not a Unicode scalar value", {5, 15}, {"s"}},
        {R"(s = "\u12")", "invalid unicode escape: expected 4 hex digits", {5, 9}, {"s"}},
        {"s = \"\"\"\\q\"\"\"", "invalid escape sequence", {7, 9}, {"s"}},
        {"s = \"abc", "unterminated string", {4, 8}, {"s"}},
        {"s = 'abc\nx = 1", "unterminated string", {4, 8}, {"s"}},
        {"s = \"\"\"abc\n", "unterminated multi-line string", {4, 11}, {"s"}},
        {"s = '''abc", "unterminated multi-line string", {4, 10}, {"s"}},
        {"s = \"\"\"x\"\"\"\"\"\"", "too many quotes in a multi-line string", {8, 14}, {"s"}},
        {"s = \"a\x01\"", "invalid character in string, found control character U+0001", {6, 7}, {"s"}},
        {"s = 'a\x7f'", "invalid character in string, found control character U+007f", {6, 7}, {"s"}},
        {"s = \"\"\"a\rb\"\"\"",
         "invalid character in string, found control character U+000d",
         {8, 9},
         {"s"}},
        {"s = \"\"\"a\x00\"\"\""s,
         "invalid character in string, found control character U+0000",
         {8, 9},
         {"s"}},
        {"\"\"\"k\"\"\" = 1", "a multi-line string cannot be a key", {0, 3}, {}},
        // numbers, booleans, date-times
        {"n = 01", "invalid number: leading zeros are not allowed", {4, 6}, {"n"}},
        {"n = 00.5", "invalid number: leading zeros are not allowed", {4, 8}, {"n"}},
        {"n = 1__0", "invalid number", {4, 8}, {"n"}},
        {"n = _1", "invalid number", {4, 6}, {"n"}},
        {"n = 1_", "invalid number", {4, 6}, {"n"}},
        {"n = +0x1", "invalid number: a sign is not allowed before 0x, 0o or 0b", {4, 8}, {"n"}},
        {"n = 0X1", "invalid number", {4, 7}, {"n"}},
        {"n = 0b12", "invalid number", {4, 8}, {"n"}},
        {"n = 0x", "invalid number", {4, 6}, {"n"}},
        {"n = 1.", "invalid number", {4, 6}, {"n"}},
        {"n = .5", "invalid number", {4, 6}, {"n"}},
        {"n = 1.e5", "invalid number", {4, 8}, {"n"}},
        {"n = 1e", "invalid number", {4, 6}, {"n"}},
        {"n = 1e_1", "invalid number", {4, 8}, {"n"}},
        {"n = 1.5.3", "invalid number", {4, 9}, {"n"}},
        {"n = --1", "invalid number", {4, 7}, {"n"}},
        {"n = infinity", "invalid value", {4, 12}, {"n"}},
        {"b = True", "invalid value", {4, 8}, {"b"}},
        {"b = yes", "invalid value", {4, 7}, {"b"}},
        {"d = 1979-02-29", "invalid date-time", {4, 14}, {"d"}},
        {"d = 1979-13-01", "invalid date-time", {4, 14}, {"d"}},
        {"d = 1979-05-27T24:00:00", "invalid date-time", {4, 23}, {"d"}},
        {"d = 1979-05-27T07:32", "invalid date-time", {4, 20}, {"d"}},
        {"d = 1979-05-27T07:32:00+7:00", "invalid date-time", {4, 28}, {"d"}},
        {"d = 07:32", "invalid date-time", {4, 9}, {"d"}},
        {"d = 07:32:00.", "invalid date-time", {4, 13}, {"d"}},
        // structure
        {"a = ", "expected a value, found end of input", {4, 4}, {"a"}},
        {"a =\nb = 1", "expected a value, found newline", {3, 4}, {"a"}},
        {"a = 1 b = 2", "expected a newline, found `b`", {6, 7}, {}},
        {"a = 1\rb = 2", "expected a newline, found control character U+000d", {5, 6}, {}},
        {"= 1", "expected a key, found `=`", {0, 1}, {}},
        {"a 1", "expected `=` after a key, found `1`", {2, 3}, {}},
        {"a.= 1", "expected a key, found `=`", {2, 3}, {}},
        {"a = [1 2]", "expected `,` or `]` in an array, found `2`", {7, 8}, {"a"}},
        {"a = [,]", "expected a value, found `,`", {5, 6}, {"a"}},
        {"a = [1,", "unterminated array", {4, 7}, {"a"}},
        {"a = {x = 1,}", "trailing comma in an inline table", {10, 11}, {"a"}},
        {"a = {x = 1\n}",
         "an inline table must be on one line: expected `,` or `}`, found newline",
         {10, 11},
         {"a"}},
        {"a = {\nx = 1}", "expected a key, found newline", {5, 6}, {"a"}},
        {"a = {x = 1", "unterminated inline table", {4, 10}, {"a"}},
        {"[a", "expected `]` after a table name, found end of input", {2, 2}, {}},
        {"[[a]\n", "expected `]]` after a table name, found `]`", {3, 4}, {}},
        {"[a] b = 1", "expected a newline, found `b`", {4, 5}, {"a"}},
        {"[]", "expected a key, found `]`", {1, 2}, {}},
        {"# ok\n# bad \x01", "invalid character in comment, found control character U+0001", {11, 12}, {}},
        {"a = \xE2\x82\xAC", "expected a value, found `\xE2\x82\xAC`", {4, 7}, {"a"}},
        // invalid UTF-8
        {"a = \"\xff\"", "invalid UTF-8", {5, 6}, {}},
        {"a = \"\xC0\x80\"", "invalid UTF-8", {5, 6}, {}},
        {"a = \"\xED\xA0\x80\"", "invalid UTF-8", {5, 6}, {}},
        {"a = \"\xF4\x90\x80\x80\"", "invalid UTF-8", {5, 6}, {}},
        {"# \xE2\x82", "invalid UTF-8", {2, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = parse(c.doc);
        ASSERT_FALSE(r.ok());
        const TomlError& e = r.error();
        EXPECT_EQ(e.message, c.message);
        // Every case here expects a span, so a missing one fails at once rather than reading
        // through an empty optional.
        ASSERT_TRUE(e.span.has_value());
        EXPECT_EQ(e.span->start, c.span.start);
        EXPECT_EQ(e.span->end, c.span.end);
        EXPECT_EQ(e.keys, c.keys);
        // The error also carries the text it was found in, and that text must equal the document.
        ASSERT_TRUE(e.input);
        EXPECT_EQ(*e.input, c.doc);
    }
}

TEST(TomlParse, HostileNestingFailsCleanly) {
    // Five documents nested far past the limit: 100000 nested arrays, 5000 nested inline tables,
    // and headers and dotted keys of 5001 segments. The last one, built below, nests a 101-segment
    // header under a 101-segment key.
    const std::string deep_array = "a = " + std::string(100000, '[') + std::string(100000, ']');
    std::string deep_inline = "a = ";
    for (int i = 0; i < 5000; ++i) deep_inline += "{b = ";
    std::string long_header = "[a";
    for (int i = 0; i < 5000; ++i) long_header += ".a";
    long_header += "]";
    std::string long_key = "a";
    for (int i = 0; i < 5000; ++i) long_key += ".a";
    long_key += " = 1";
    // A header and a key each within the limit, together beyond it.
    std::string stacked = "[t";
    for (int i = 0; i < 100; ++i) stacked += ".t";
    stacked += "]\nk";
    for (int i = 0; i < 100; ++i) stacked += ".k";
    stacked += " = 1";

    // Every document must be rejected with the same message about nesting depth.
    for (const std::string& doc : {deep_array, deep_inline, long_header, long_key, stacked}) {
        SCOPED_TRACE(doc.substr(0, 40));
        auto r = parse(doc);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "tables and arrays nested too deeply");
    }

    // Nesting up to the limit still reads.
    const std::string ok = "a = " + std::string(127, '[') + std::string(127, ']');
    // 127 nested arrays still parse. Together with the stacked case, this shows that header and
    // key segments count toward one shared depth.
    EXPECT_TRUE(parse(ok).ok());
}

TEST(TomlParse, TruncatedAndMutatedDocumentsAreHandled) {
    const std::string doc =
        "# settings\n"
        "title = \"T\\u00e9st \\\"x\\\"\"\n"
        "[pipeline]\n"
        "tick_us = 5_000\n"
        "ratio = -1.5e-3\n"
        "when = 1979-05-27 07:32:00.5+01:00\n"
        "[[broker]]\n"
        "name = 'a'\n"
        "password = \"\"\"\nse\\\n  cret\"\"\"\n"
        "opts = { x = [1, 0x1f, 'y'], y.z = true }\n"
        "[[broker]]\n"
        "list = [\n  1, # c\n  2,\n]\n"
        "note = '''x\n''y'''\n";
    ASSERT_TRUE(parse(doc).ok());
    // Parses every prefix of a valid document, from empty to whole, so the text is cut inside
    // strings, escapes, numbers, date-times, arrays and inline tables.
    for (std::size_t n = 0; n <= doc.size(); ++n) {
        auto r = parse(doc.substr(0, n));
        if (!r.ok()) {
            // An error's span must stay inside the prefix and never point at bytes past the cut.
            EXPECT_LE(r.error().span->end, n);
            EXPECT_FALSE(r.error().display().empty());
        }
        (void)mask_passwords(doc.substr(0, n));
    }
    // Every byte replaced in turn by characters that steer the reader elsewhere.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        // The s suffix makes a std::string, so the loop covers exactly these 16 characters and not
        // a terminating '\0'. They include quotes, brackets, separators, escapes, line breaks, a
        // lone UTF-8 continuation byte (0x80) and a control character (0x01).
        for (char c : "\"'[]{}=.,#\\\n\r\t\x80\x01"s) {
            std::string mutated = doc;
            mutated[n] = c;
            auto r = parse(mutated);
            if (!r.ok()) {
                // Every failure here must carry a span within the mutated text and produce
                // non-empty display and debug text.
                ASSERT_TRUE(r.error().span.has_value());
                EXPECT_LE(r.error().span->end, mutated.size());
                EXPECT_FALSE(r.error().display().empty());
                EXPECT_FALSE(r.error().debug().empty());
            }
        }
    }
}

TEST(TomlParse, SharedTextIsTheErrorInput) {
    // The same shared_ptr instance is passed in, so the later check compares pointers, not just
    // text.
    auto text = std::make_shared<const std::string>("a = 1\na = 2\n");
    auto r = parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().input, text);
    // A null shared text is also accepted and parses successfully.
    EXPECT_TRUE(parse(std::shared_ptr<const std::string>()).ok());
}

}  // namespace
}  // namespace pelvaro::toml
