// Every way a spec text is refused, in both forms, with the text an operator sees.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pelvaro/hierarchy/columns.hpp"
#include "pelvaro/hierarchy/spec.hpp"

namespace pelvaro::hierarchy {
namespace {

// Selects which parser display_of runs.
enum class Fmt { Json, Toml };

// One refused input: the parser, the text, and the display text expected from its error.
struct ErrorCase {
    const char* label;
    Fmt fmt;
    std::string text;
    std::string expected;  // the whole display text, or its start when `prefix_only`
    bool prefix_only = false;
};

// Maps a successful parse to "<accepted>", so acceptance and each refusal compare as strings in
// one EXPECT_EQ.
std::string display_of(Fmt fmt, std::string_view text) {
    auto r = fmt == Fmt::Json ? parse_hierarchy_spec_json(text) : parse_hierarchy_spec_toml(text);
    if (r) return "<accepted>";
    return r.error().display();
}

// Wraps fields and markers into a JSON spec with optional extra members.
std::string json_spec(std::string_view fields, std::string_view markers, std::string_view extra = "") {
    // For example, json_spec(kF, kM) yields
    // {"hierarchy_fields":[{"name":"site"}],"category_markers":[{"token":"DDATA"}]}, which is 77
    // bytes long.
    std::string s =
        "{\"hierarchy_fields\":" + std::string(fields) + ",\"category_markers\":" + std::string(markers);
    // Extra members are joined after a comma and stay inside the one object, so a case can add a
    // key twice.
    if (!extra.empty()) s += "," + std::string(extra);
    return s + "}";
}
// A one-field list and a one-marker list that pass validation, used wherever a case tests
// something else.
const std::string kF = R"([{"name":"site"}])";
const std::string kM = R"([{"token":"DDATA"}])";

// TOML cases put their root keys before this body. Once the [[hierarchy_fields]] header appears,
// later plain keys would belong to that array's table instead of the root.
const std::string kTomlBody =
    "[[hierarchy_fields]]\nname = \"site\"\n[[category_markers]]\ntoken = \"DDATA\"\n";

const ErrorCase kJsonCases[] = {
    // Validation, in its order.
    {"version 2", Fmt::Json, json_spec(kF, kM, R"("version":2)"), "unsupported spec version: 2 (expected 1)"},
    {"version before fields", Fmt::Json, R"({"version":7,"hierarchy_fields":[],"category_markers":[]})",
     "unsupported spec version: 7 (expected 1)"},
    {"no fields, no markers", Fmt::Json, json_spec("[]", "[]"),
     "invalid hierarchy spec: hierarchy_fields cannot be empty"},
    {"empty name before duplicate", Fmt::Json, json_spec(R"([{"name":"a"},{"name":""},{"name":"a"}])", kM),
     "invalid hierarchy spec: field name cannot be empty"},
    {"duplicate name", Fmt::Json, json_spec(R"([{"name":"a"},{"name":"b"},{"name":"a"}])", kM),
     "invalid hierarchy spec: duplicate field name: a"},
    {"names differing in case, no markers", Fmt::Json,
     json_spec(R"([{"name":"Site"},{"name":"site"}])", "[]"),
     "invalid hierarchy spec: category_markers cannot be empty"},
    {"empty token", Fmt::Json, json_spec(kF, R"([{"token":"a"},{"token":""}])"),
     "invalid hierarchy spec: marker token cannot be empty"},
    {"non-ASCII token", Fmt::Json, json_spec(kF, R"([{"token":"d\u00e4ta"}])"),
     "invalid hierarchy spec: marker token must be ASCII: d\xc3\xa4ta"},
    {"non-ASCII delimiter", Fmt::Json, json_spec(kF, kM, R"("delimiter":"\u00b7")"),
     "invalid hierarchy spec: delimiter must be ASCII"},
    {"reserved name", Fmt::Json, json_spec(R"([{"name":"line"},{"name":"topic"}])", kM),
     "invalid hierarchy spec: field name 'topic' is reserved"},
    // Reader rules.
    {"empty object", Fmt::Json, "{}", "JSON parse error: missing field `hierarchy_fields`"},
    {"no markers key", Fmt::Json, R"({"hierarchy_fields":[{"name":"a"}]})",
     "JSON parse error: missing field `category_markers`"},
    {"field without name", Fmt::Json, json_spec(R"([{"transform":"trim"}])", kM),
     "JSON parse error: missing field `name`"},
    {"marker without token", Fmt::Json, json_spec(kF, R"([{"category":"data"}])"),
     "JSON parse error: missing field `token`"},
    {"replace without replacement", Fmt::Json,
     json_spec(R"([{"name":"a","transform":{"replace":{"pattern":"x"}}}])", kM),
     "JSON parse error: missing field `replacement`"},
    {"duplicate spec key", Fmt::Json, json_spec(kF, kM, R"("delimiter":"/","delimiter":".")"),
     "JSON parse error: duplicate field `delimiter`"},
    {"duplicate field key", Fmt::Json, json_spec(R"([{"name":"a","name":"b"}])", kM),
     "JSON parse error: duplicate field `name`"},
    {"unknown transform", Fmt::Json, json_spec(R"([{"name":"a","transform":"shout"}])", kM),
     "JSON parse error: unknown variant `shout`, expected one of `lowercase`, `uppercase`, `trim`, "
     "`replace`"},
    {"unknown transform key", Fmt::Json, json_spec(R"([{"name":"a","transform":{"Trim":null}}])", kM),
     "JSON parse error: unknown variant `Trim`, expected one of `lowercase`, `uppercase`, `trim`, `replace`"},
    {"unknown short path", Fmt::Json, json_spec(kF, kM, R"("short_path_behavior":"pad")"),
     "JSON parse error: unknown variant `pad`, expected one of `null_pad`, `error`, `best_effort`"},
    {"plain replace", Fmt::Json, json_spec(R"([{"name":"a","transform":"replace"}])", kM),
     "JSON parse error: invalid type: unit variant, expected struct variant FieldTransform::Replace"},
    {"unit with data", Fmt::Json, json_spec(R"([{"name":"a","transform":{"lowercase":1}}])", kM),
     "JSON parse error: invalid type: integer `1`, expected unit"},
    {"enum map with two keys", Fmt::Json,
     json_spec(kF, kM, R"("short_path_behavior":{"error":null,"null_pad":null})"),
     "JSON parse error: invalid length 2, expected map with a single key"},
    {"transform number", Fmt::Json, json_spec(R"([{"name":"a","transform":7}])", kM),
     "JSON parse error: invalid type: integer `7`, expected variant identifier"},
    {"replace data string", Fmt::Json, json_spec(R"([{"name":"a","transform":{"replace":"x"}}])", kM),
     "JSON parse error: invalid type: string \"x\", expected struct variant FieldTransform::Replace"},
    {"version text", Fmt::Json, json_spec(kF, kM, R"("version":"1")"),
     "JSON parse error: invalid type: string \"1\", expected u32"},
    {"version float", Fmt::Json, json_spec(kF, kM, R"("version":1.0)"),
     "JSON parse error: invalid type: floating point `1.0`, expected u32"},
    {"version negative", Fmt::Json, json_spec(kF, kM, R"("version":-1)"),
     "JSON parse error: invalid value: integer `-1`, expected u32"},
    {"version too large", Fmt::Json, json_spec(kF, kM, R"("version":4294967296)"),
     "JSON parse error: invalid value: integer `4294967296`, expected u32"},
    {"delimiter of two", Fmt::Json, json_spec(kF, kM, R"("delimiter":"ab")"),
     "JSON parse error: invalid value: string \"ab\", expected a character"},
    {"delimiter empty", Fmt::Json, json_spec(kF, kM, R"("delimiter":"")"),
     "JSON parse error: invalid value: string \"\", expected a character"},
    {"delimiter number", Fmt::Json, json_spec(kF, kM, R"("delimiter":5)"),
     "JSON parse error: invalid type: integer `5`, expected a character"},
    {"delimiter null", Fmt::Json, json_spec(kF, kM, R"("delimiter":null)"),
     "JSON parse error: invalid type: null, expected a character"},
    {"fields as map", Fmt::Json, json_spec("{}", kM),
     "JSON parse error: invalid type: map, expected a sequence"},
    {"field as text", Fmt::Json, json_spec(R"(["site"])", kM),
     "JSON parse error: invalid type: string \"site\", expected struct FieldSpec"},
    {"marker as number", Fmt::Json, json_spec(kF, "[3]"),
     "JSON parse error: invalid type: integer `3`, expected struct MarkerSpec"},
    {"spec as text", Fmt::Json, R"("x")",
     "JSON parse error: invalid type: string \"x\", expected struct HierarchySpec"},
    {"name as bool", Fmt::Json, json_spec(R"([{"name":true}])", kM),
     "JSON parse error: invalid type: boolean `true`, expected a string"},
    {"category as number", Fmt::Json, json_spec(kF, R"([{"token":"a","category":1}])"),
     "JSON parse error: invalid type: integer `1`, expected a string"},
    {"description as list", Fmt::Json, json_spec(kF, kM, R"("description":[])"),
     "JSON parse error: invalid type: sequence, expected a string"},
    {"escaped text in message", Fmt::Json, json_spec(R"(["a\"b\\c\n"])", kM),
     "JSON parse error: invalid type: string \"a\\\"b\\\\c\\n\", expected struct FieldSpec"},
    // Array forms.
    {"spec array empty", Fmt::Json, "[]",
     "JSON parse error: invalid length 1, expected struct HierarchySpec with 6 elements"},
    {"spec array without markers", Fmt::Json, R"([1,[["a"]]])",
     "JSON parse error: invalid length 2, expected struct HierarchySpec with 6 elements"},
    {"spec array too long", Fmt::Json, R"([1,[["a"]],[["b"]],"/","null_pad","d",0])",
     "JSON parse error: invalid length 7, expected struct HierarchySpec with 6 elements"},
    {"field array empty", Fmt::Json, json_spec("[[]]", kM),
     "JSON parse error: invalid length 0, expected struct FieldSpec with 2 elements"},
    {"marker array empty", Fmt::Json, json_spec(kF, "[[]]"),
     "JSON parse error: invalid length 0, expected struct MarkerSpec with 2 elements"},
    {"replace array short", Fmt::Json, json_spec(R"([{"name":"a","transform":{"replace":["x"]}}])", kM),
     "JSON parse error: invalid length 1, expected struct variant FieldTransform::Replace with 2 elements"},
    // Syntax.
    {"text after the spec", Fmt::Json, json_spec(kF, kM) + " x", "JSON parse error: ", true},
    {"second value", Fmt::Json, json_spec(kF, kM) + "{}", "JSON parse error: ", true},
    {"cut short", Fmt::Json, R"({"hierarchy_fields":)", "JSON parse error: ", true},
    {"empty text", Fmt::Json, "", "JSON parse error: ", true},
    {"deep nesting", Fmt::Json, std::string(100000, '[') + std::string(100000, ']'),
     "JSON parse error: recursion limit exceeded"},
    // A NUL outside a string is a stray byte like any other, not the end of the text.
    {"NUL then garbage", Fmt::Json, json_spec(kF, kM) + std::string("\0garbage", 8),
     "JSON parse error: parse error at line 1, column 78: syntax error while parsing value - unexpected NUL "
     "byte; expected end of input"},
    {"NUL at the end", Fmt::Json, json_spec(kF, kM) + "\n" + std::string(1, '\0'),
     "JSON parse error: parse error at line 2, column 1: syntax error while parsing value - unexpected NUL "
     "byte; expected end of input"},
    {"NUL inside the spec", Fmt::Json, std::string("{\"hierarchy_fields\":\0[]}", 24),
     "JSON parse error: ", true},
    {"NUL inside a string", Fmt::Json, json_spec(kF, kM, std::string("\"description\":\"a\0b\"", 20)),
     "JSON parse error: ", true},
};

// TOML cases run the same validation, with reader errors prefixed "TOML parse error: ".
// 9223372036854775808 exceeds int64 but fits 64 bits, so it reaches the decoder and is refused as
// no u32. 18446744073709551616 overflows while reading and is placed at column 11, just after the
// 10 bytes of "version = ". Likewise, 1e400 overflows a double at column 15, after "description =
// ". Several cases write root keys before the first header so that they stay at the root.
const ErrorCase kTomlCases[] = {
    {"version 2", Fmt::Toml, "version = 2\n" + kTomlBody, "unsupported spec version: 2 (expected 1)"},
    {"no fields", Fmt::Toml, "hierarchy_fields = []\ncategory_markers = []\n",
     "invalid hierarchy spec: hierarchy_fields cannot be empty"},
    {"empty name", Fmt::Toml,
     "hierarchy_fields = [{ name = \"\" }]\ncategory_markers = [{ token = \"x\" }]\n",
     "invalid hierarchy spec: field name cannot be empty"},
    {"duplicate name", Fmt::Toml,
     "[[hierarchy_fields]]\nname = \"a\"\n[[hierarchy_fields]]\nname = \"a\"\n[[category_markers]]\ntoken = "
     "\"x\"\n",
     "invalid hierarchy spec: duplicate field name: a"},
    {"no markers", Fmt::Toml, "category_markers = []\n[[hierarchy_fields]]\nname = \"a\"\n",
     "invalid hierarchy spec: category_markers cannot be empty"},
    {"empty token", Fmt::Toml,
     "hierarchy_fields = [{ name = \"a\" }]\ncategory_markers = [{ token = \"\" }]\n",
     "invalid hierarchy spec: marker token cannot be empty"},
    {"non-ASCII token", Fmt::Toml,
     "hierarchy_fields = [{ name = \"a\" }]\ncategory_markers = [{ token = \"\xc3\xa9t\xc3\xa9\" }]\n",
     "invalid hierarchy spec: marker token must be ASCII: \xc3\xa9t\xc3\xa9"},
    {"non-ASCII delimiter", Fmt::Toml, "delimiter = \"\xe2\x80\xa2\"\n" + kTomlBody,
     "invalid hierarchy spec: delimiter must be ASCII"},
    {"reserved name", Fmt::Toml,
     "hierarchy_fields = [{ name = \"metric_path\" }]\ncategory_markers = [{ token = \"x\" }]\n",
     "invalid hierarchy spec: field name 'metric_path' is reserved"},
    {"empty document", Fmt::Toml, "", "TOML parse error: missing field `hierarchy_fields`"},
    {"no markers key", Fmt::Toml, "[[hierarchy_fields]]\nname = \"a\"\n",
     "TOML parse error: missing field `category_markers`"},
    {"field without name", Fmt::Toml,
     "hierarchy_fields = [{ transform = \"trim\" }]\ncategory_markers = [{ token = \"x\" }]\n",
     "TOML parse error: missing field `name`"},
    {"unknown transform", Fmt::Toml,
     "hierarchy_fields = [{ name = \"a\", transform = { shout = {} } }]\ncategory_markers = [{ token = \"x\" "
     "}]\n",
     "TOML parse error: unknown variant `shout`, expected one of `lowercase`, `uppercase`, `trim`, "
     "`replace`"},
    {"plain replace", Fmt::Toml,
     "hierarchy_fields = [{ name = \"a\", transform = \"replace\" }]\ncategory_markers = [{ token = \"x\" "
     "}]\n",
     "TOML parse error: invalid type: unit variant, expected struct variant FieldTransform::Replace"},
    {"unit with data", Fmt::Toml,
     "hierarchy_fields = [{ name = \"a\", transform = { trim = 1 } }]\ncategory_markers = [{ token = \"x\" "
     "}]\n",
     "TOML parse error: invalid type: integer `1`, expected unit"},
    {"unit with non-empty table", Fmt::Toml,
     "hierarchy_fields = [{ name = \"a\", transform = { trim = { x = 1 } } }]\ncategory_markers = [{ token = "
     "\"x\" }]\n",
     "TOML parse error: invalid type: map, expected unit"},
    {"enum table without key", Fmt::Toml, "short_path_behavior = {}\n" + kTomlBody,
     "TOML parse error: invalid length 0, expected map with a single key"},
    {"enum as number", Fmt::Toml, "short_path_behavior = 1\n" + kTomlBody,
     "TOML parse error: invalid type: integer `1`, expected variant identifier"},
    {"unknown short path", Fmt::Toml, "short_path_behavior = \"NULL_PAD\"\n" + kTomlBody,
     "TOML parse error: unknown variant `NULL_PAD`, expected one of `null_pad`, `error`, `best_effort`"},
    {"version negative", Fmt::Toml, "version = -1\n" + kTomlBody,
     "TOML parse error: invalid value: integer `-1`, expected u32"},
    {"version float", Fmt::Toml, "version = 1.5\n" + kTomlBody,
     "TOML parse error: invalid type: floating point `1.5`, expected u32"},
    {"version date", Fmt::Toml, "version = 1979-05-27\n" + kTomlBody,
     "TOML parse error: invalid type: datetime, expected u32"},
    {"delimiter of two", Fmt::Toml, "delimiter = \"::\"\n" + kTomlBody,
     "TOML parse error: invalid value: string \"::\", expected a character"},
    {"fields as table", Fmt::Toml, "[hierarchy_fields]\nname = \"a\"\n[[category_markers]]\ntoken = \"x\"\n",
     "TOML parse error: invalid type: map, expected a sequence"},
    {"field as array", Fmt::Toml, "hierarchy_fields = [[\"a\"]]\ncategory_markers = [{ token = \"x\" }]\n",
     "TOML parse error: invalid type: sequence, expected struct FieldSpec"},
    {"replace without pattern", Fmt::Toml,
     "category_markers = [{ token = \"x\" }]\n[[hierarchy_fields]]\nname = \"a\"\n"
     "[hierarchy_fields.transform.replace]\nreplacement = \"y\"\n",
     "TOML parse error: missing field `pattern`"},
    {"version too large", Fmt::Toml, "version = 4294967296\n" + kTomlBody,
     "TOML parse error: invalid value: integer `4294967296`, expected u32"},
    {"version beyond i64", Fmt::Toml, "version = 9223372036854775808\n" + kTomlBody,
     "TOML parse error: invalid value: integer `9223372036854775808`, expected u32"},
    {"version beyond 64 bits", Fmt::Toml, "version = 18446744073709551616\n" + kTomlBody,
     "TOML parse error: integer number overflowed at line 1, column 11"},
    {"float beyond a double", Fmt::Toml, "description = 1e400\n" + kTomlBody,
     "TOML parse error: floating-point number overflowed at line 1, column 15"},
    {"repeated key", Fmt::Toml, "delimiter = \"/\"\ndelimiter = \".\"\n" + kTomlBody,
     "TOML parse error: ", true},
    {"syntax", Fmt::Toml, "hierarchy_fields = [\n", "TOML parse error: ", true},
    {"not UTF-8", Fmt::Toml, "description = \"\xff\"\n" + kTomlBody, "TOML parse error: ", true},
};

// About 64 KB nested some 32,000 levels deep, in every way TOML nests: refused while reading, with
// the place where the limit is passed, instead of exhausting the stack.
TEST(HierarchySpecErrors, DeeplyNestedTomlIsRefusedWhileReading) {
    // Concatenates n copies of unit, reserving the full size first.
    const auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        out.reserve(unit.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // 32,000 keys "a" joined by dots, 63,999 bytes on one line, far past the nesting limit.
    const std::string path = "a" + repeat(".a", 31999);
    // The message up to the place; each case supplies the place.
    const std::string too_deep = "TOML parse error: tables and arrays nested too deeply at ";
    const struct {
        const char* label;
        std::string text;
        const char* place;
    } cases[] = {
        {"table header", "[" + path + "]\nx = 1\n", "line 1, column 1"},
        {"array-of-tables header", "[[" + path + "]]\nx = 1\n", "line 1, column 1"},
        {"dotted key", path + " = 1\n", "line 1, column 1"},
        {"inline tables", repeat("a={", 21000) + repeat("}", 21000) + "\n", "line 1, column 385"},
        {"arrays", "a = " + repeat("[", 64000) + repeat("]", 64000) + "\n", "line 1, column 133"},
        {"under a header", "[x]\n" + path + " = 1\n", "line 2, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Checks the inputs themselves: each text is at least 42,000 bytes, so every case really
        // is large.
        EXPECT_GE(c.text.size(), 42000u);
        // kTomlBody is appended so that, apart from its depth, the document has the fields a spec
        // needs.
        const std::string got = display_of(Fmt::Toml, c.text + kTomlBody);
        EXPECT_EQ(got, too_deep + c.place);
    }
    // Up to the limit a document is read and its unknown keys ignored.
    EXPECT_EQ(display_of(Fmt::Toml, kTomlBody + "[x" + repeat(".a", 126) + "]\ny = 1\n"), "<accepted>");
}

void check(const ErrorCase& c) {
    // The label appears in any failure from this case.
    SCOPED_TRACE(c.label);
    const std::string got = display_of(c.fmt, c.text);
    if (c.prefix_only) {
        // rfind from position 0 can match only at the start, so this checks that got begins with
        // expected.
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
        EXPECT_GT(got.size(), c.expected.size()) << got;  // the reader says what went wrong
    } else {
        EXPECT_EQ(got, c.expected);
    }
}

TEST(HierarchySpecErrors, Json) {
    for (const auto& c : kJsonCases) check(c);
}

TEST(HierarchySpecErrors, Toml) {
    for (const auto& c : kTomlCases) check(c);
}

// Each name in kMetricBatchColumnNames, plus the data category and metric path columns, must be
// refused by both parsers with the same message.
TEST(HierarchySpecErrors, EveryReservedColumnNameIsRefusedInBothForms) {
    // The reserved names are copied into a vector so the two extra column names can be added.
    std::vector<std::string_view> names(kMetricBatchColumnNames.begin(), kMetricBatchColumnNames.end());
    names.push_back(kDataCategoryColumn);
    names.push_back(kMetricPathColumn);
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        const std::string expected =
            "invalid hierarchy spec: field name '" + std::string(name) + "' is reserved";
        EXPECT_EQ(display_of(Fmt::Json, json_spec(R"([{"name":")" + std::string(name) + R"("}])", kM)),
                  expected);
        EXPECT_EQ(display_of(Fmt::Toml, "hierarchy_fields = [{ name = \"" + std::string(name) +
                                            "\" }]\ncategory_markers = [{ token = \"x\" }]\n"),
                  expected);
    }
    // Names are compared byte for byte, as among the fields themselves.
    for (std::string_view name : {"Topic", "metric_path2", "data category", "ALIAS"}) {
        // Near misses are accepted: a change of case, a suffix or a space makes a name distinct
        // from every reserved one, as "Topic" is from "topic".
        EXPECT_EQ(display_of(Fmt::Json, json_spec(R"([{"name":")" + std::string(name) + R"("}])", kM)),
                  "<accepted>")
            << name;
    }
}

// validate_hierarchy_spec reports one error at a time, in a fixed order, and each step fixes the
// reported fault to expose the next. Version 0 is reported although the delimiter é is also
// invalid. Empty markers are reported once a field exists, and the delimiter only once a marker
// exists.
TEST(HierarchySpecErrors, ValidationOrderOnHandBuiltSpecs) {
    HierarchySpec spec;
    spec.version = 0;
    spec.delimiter = U'\u00e9';
    EXPECT_EQ(validate_hierarchy_spec(spec).error().display(), "unsupported spec version: 0 (expected 1)");
    spec.version = 1;
    spec.hierarchy_fields = {{"a", std::nullopt}};
    EXPECT_EQ(validate_hierarchy_spec(spec).error().display(),
              "invalid hierarchy spec: category_markers cannot be empty");
    spec.category_markers = {{"x", std::nullopt}};
    EXPECT_EQ(validate_hierarchy_spec(spec).error().display(),
              "invalid hierarchy spec: delimiter must be ASCII");
    spec.delimiter = U'.';
    // With version 1, one field, one marker and an ASCII delimiter, the spec passes.
    EXPECT_TRUE(validate_hierarchy_spec(spec).ok());
}

// A spec of more fields than a lane can hold is refused in both forms, with the count, before its names are
// looked at (a duplicate past the bound is not what the operator needs to hear about).
TEST(HierarchySpecErrors, FieldCountIsBounded) {
    // Builds n fields named f0, f1 and so on; with duplicate_last the last is named f0 again, so
    // for n = 3 the names are f0, f1, f0.
    const auto json_fields = [](std::size_t n, bool duplicate_last) {
        std::string f = "[";
        for (std::size_t i = 0; i < n; ++i) {
            f += (i ? ",{\"name\":\"f" : "{\"name\":\"f") +
                 std::to_string(duplicate_last && i + 1 == n ? 0 : i) + "\"}";
        }
        return f + "]";
    };
    // The TOML counterpart writes one [[hierarchy_fields]] table per field, with distinct names,
    // followed by one marker.
    const auto toml_fields = [](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i)
            t += "[[hierarchy_fields]]\nname = \"f" + std::to_string(i) + "\"\n";
        return t + "[[category_markers]]\ntoken = \"DDATA\"\n";
    };
    // The message names both the count received, one past the bound, and the bound itself.
    const std::string past = "invalid hierarchy spec: hierarchy_fields has " +
                             std::to_string(MAX_HIERARCHY_FIELDS + 1) + " fields, more than the " +
                             std::to_string(MAX_HIERARCHY_FIELDS) + " a lane can hold";
    // At the bound a duplicate is still reported. One past it, the count error wins whether or not
    // the last name repeats.
    const struct {
        std::size_t fields;
        bool duplicate_last;
        std::string expected;
    } cases[] = {
        {1, false, "<accepted>"},
        {MAX_HIERARCHY_FIELDS, false, "<accepted>"},
        {MAX_HIERARCHY_FIELDS, true, "invalid hierarchy spec: duplicate field name: f0"},
        {MAX_HIERARCHY_FIELDS + 1, false, past},
        {MAX_HIERARCHY_FIELDS + 1, true, past},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(display_of(Fmt::Json, json_spec(json_fields(c.fields, c.duplicate_last), kM)), c.expected);
        // toml_fields has no way to repeat a name, so the TOML form is checked only for cases
        // without a duplicate.
        if (!c.duplicate_last) {
            EXPECT_EQ(display_of(Fmt::Toml, toml_fields(c.fields)), c.expected);
        }
    }
}

// Malformed files must come back as errors: every cut of a valid spec, in both forms.
TEST(HierarchySpecErrors, EveryTruncationIsHandled) {
    // A valid JSON spec in both notations: the first field and marker as objects, the second field
    // ["b","trim"] and marker ["x",null] as positional lists, and the short path behavior as a map
    // with unit data.
    const std::string json =
        R"({"version":1,"hierarchy_fields":[{"name":"a","transform":{"replace":["x","y"]}},)"
        R"(["b","trim"]],"category_markers":[{"token":"DDATA","category":"data"},["x",null]],)"
        R"("delimiter":"/","short_path_behavior":{"error":null},"description":"d"})";
    // The TOML form gives best_effort's unit data as an empty array and writes the replace
    // transform as nested inline tables.
    const std::string toml =
        "version = 1\ndelimiter = \".\"\nshort_path_behavior = { best_effort = [] }\n"
        "[[hierarchy_fields]]\nname = \"a\"\ntransform = { replace = { pattern = \"x\", replacement = \"y\" "
        "} }\n"
        "[[category_markers]]\ntoken = \"DDATA\"\ncategory = \"data\"\n";
    // Both full texts must be accepted, or the cuts below would prove nothing.
    ASSERT_TRUE(parse_hierarchy_spec_json(json).ok());
    ASSERT_TRUE(parse_hierarchy_spec_toml(toml).ok());
    // Every JSON prefix must be refused, from the empty text to the text missing only its closing
    // brace.
    for (std::size_t n = 0; n < json.size(); ++n) {
        auto r = parse_hierarchy_spec_json(std::string_view(json).substr(0, n));
        EXPECT_FALSE(r.ok()) << n;
    }
    // A TOML prefix can be a complete document. The whole text without its final category line is
    // one example, and it is accepted. So only refused prefixes are checked, and each must be a
    // reader error of kind TomlParse, not a validation error.
    for (std::size_t n = 0; n < toml.size(); ++n) {
        auto r = parse_hierarchy_spec_toml(std::string_view(toml).substr(0, n));
        if (!r) {
            EXPECT_EQ(r.error().kind, HierarchySpecError::Kind::TomlParse)
                << n << ": " << r.error().display();
        }
    }
}

}  // namespace
}  // namespace pelvaro::hierarchy
