// The compiled spec: marker lookup, matching of topic and metric name, and the metric path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/hierarchy/compiled.hpp"

namespace pelvaro::hierarchy {
namespace {

// Builds a spec without transforms from field names, markers in insertion order and a delimiter,
// for tests that compile specs directly instead of parsing them.
HierarchySpec make_spec(std::vector<std::string> fields, std::vector<MarkerSpec> markers,
                        char32_t delimiter = U'/') {
    HierarchySpec s;
    for (auto& f : fields) s.hierarchy_fields.push_back({std::move(f), std::nullopt});
    s.category_markers = std::move(markers);
    s.delimiter = delimiter;
    return s;
}

// Compiles a spec the test expects to be valid, and shows the error text if it is not.
CompiledHierarchySpec compile_ok(const HierarchySpec& spec) {
    auto r = compile_hierarchy_spec(spec);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return std::move(*r);
}

// Joins segments with "|" so a whole segment list compares as one string; {"a","b"} gives "a|b".
std::string joined(std::span<const std::string_view> segments) {
    std::string out;
    for (auto s : segments) out += (out.empty() ? "" : "|") + std::string(s);
    return out;
}

// One lookup: the markers inserted in order into a fresh trie, the segment looked up, and the
// expected category, or nullopt for no match.
struct LookupCase {
    std::vector<MarkerSpec> markers;
    std::string segment;
    std::optional<std::string> category;
};

// Lookup folds ASCII letter case and needs the whole segment. A later marker that folds to the
// same key replaces the earlier one. A marker without a category returns its token as written, and
// an empty category stays empty instead of falling back to the token. A token holding '/' still
// matches, because the trie knows nothing of delimiters. The last two cases show that
// insert_marker takes the byte 0xC1 from a hand-built marker and that only 'a' folds: 0xC1 and
// 0xE1 differ by the same 0x20 yet stay distinct.
TEST(MarkerTrie, Lookup) {
    const LookupCase cases[] = {
        {{{"Line", "first"}, {"LINE", "second"}}, "line", "second"},
        {{{"LINE", "second"}, {"Line", "first"}}, "lInE", "first"},
        {{{"line", std::nullopt}}, "LINE", "line"},
        {{{"NBirth", std::nullopt}}, "nbirth", "NBirth"},
        {{{"line", std::nullopt}}, "lin", std::nullopt},
        {{{"line", std::nullopt}}, "lines", std::nullopt},
        {{{"line", std::nullopt}, {"li", "short"}}, "LI", "short"},
        {{{"line", std::nullopt}, {"li", "short"}}, "lin", std::nullopt},
        {{{"state", ""}}, "STATE", ""},
        {{{"a/b", "slash"}}, "a/b", "slash"},
        {{{"x", std::nullopt}}, "", std::nullopt},
        {{{"[x]", std::nullopt}}, "[X]", "[x]"},
        // Only ASCII letters fold: 0x5B..0x60 and 0x7B..0x7F are not letters.
        {{{"@", "at"}}, "`", std::nullopt},
        {{{"a\xc1", "hand built"}}, "A\xc1", "hand built"},
        {{{"a\xc1", "hand built"}}, "a\xe1", std::nullopt},
    };
    // Each case gets its own trie, so markers from one case never reach another.
    for (const auto& c : cases) {
        MarkerTrie trie;
        for (const auto& m : c.markers) ASSERT_TRUE(insert_marker(trie, m).ok());
        auto got = trie.lookup(c.segment);
        SCOPED_TRACE(c.segment);
        // Presence is compared first, so the value is read only when both sides have one.
        ASSERT_EQ(got.has_value(), c.category.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.category);
        }
    }
}

// A segment whose first byte is 0x80 or above lies outside the 128-entry root table: no match, and no
// read outside the table, whichever markers are present.
TEST(MarkerTrie, HighFirstByteMatchesNothing) {
    // Fills the root entries for bytes 1 to 127, each with a one-byte marker and a two-byte
    // marker; byte 0 is left out.
    MarkerTrie trie;
    for (int b = 0; b < 128; ++b) {
        if (b == 0) continue;
        ASSERT_TRUE(insert_marker(trie, {std::string(1, static_cast<char>(b)), "low"}).ok());
        ASSERT_TRUE(insert_marker(trie, {std::string(1, static_cast<char>(b)) + "x", "low"}).ok());
    }
    // Every byte from 0x80 to 0xFF, alone or followed by 'x', must miss.
    for (int b = 0x80; b <= 0xff; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_FALSE(trie.lookup(one).has_value()) << b;
        EXPECT_FALSE(trie.lookup(one + "x").has_value()) << b;
    }
    // The same trie still matches a low first byte, so the misses above come from the high first
    // byte and not from an empty trie.
    EXPECT_EQ(trie.lookup("Ax").value_or("none"), "low");
}

// compile_hierarchy_spec checks tokens and the delimiter itself, in its own wording ("non-ASCII
// marker token"), so a spec built in code without validation is still refused. A valid UTF-8 token
// and a lone 0x80 byte both count as non-ASCII.
TEST(CompileHierarchySpec, RefusesBadTokensOfHandBuiltSpecs) {
    const struct {
        std::vector<MarkerSpec> markers;
        const char* expected;
    } cases[] = {
        {{{"ok", std::nullopt}, {"", std::nullopt}}, "invalid hierarchy spec: empty marker token"},
        {{{"\xc3\xa9x", std::nullopt}}, "invalid hierarchy spec: non-ASCII marker token: \xc3\xa9x"},
        {{{"\x80", "c"}}, "invalid hierarchy spec: non-ASCII marker token: \x80"},
    };
    for (const auto& c : cases) {
        auto r = compile_hierarchy_spec(make_spec({"a"}, c.markers));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.expected);
    }
    // U+00B7 is a single character but not ASCII, so it cannot become the one-byte delimiter.
    auto wide = compile_hierarchy_spec(make_spec({"a"}, {{"x", std::nullopt}}, U'\u00b7'));
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().display(), "invalid hierarchy spec: delimiter must be ASCII");
}

TEST(CompileHierarchySpec, CarriesNamesDelimiterAndShortPath) {
    // "site" and "Site" differ only in case, and both are kept, in order.
    HierarchySpec spec = make_spec({"site", "Site", "area"}, {{"DDATA", "data"}}, U'.');
    spec.short_path_behavior = ShortPathBehavior::Error;
    spec.hierarchy_fields[0].transform = FieldTransform{FieldTransform::Kind::Uppercase, {}, {}};
    const auto c = compile_ok(spec);
    ASSERT_NE(c.field_names, nullptr);
    EXPECT_EQ(*c.field_names, (std::vector<std::string>{"site", "Site", "area"}));
    EXPECT_EQ(c.field_count, 3u);
    EXPECT_EQ(c.delimiter, '.');
    // ShortPathBehavior::Error is carried into the compiled spec as 1.
    EXPECT_EQ(c.short_path, 1);
    // Transforms and the short-path value change no segment.
    const auto m = match_hierarchy(c, "plant.x", "");
    // Without a marker, "plant.x" splits on '.' into two segments, which fill two of the three
    // fields.
    EXPECT_EQ(joined(m.segments()), "plant|x");
    EXPECT_EQ(m.short_path, 1);
    EXPECT_EQ(m.filled_field_count(), 2u);
}

// One match expectation: the segments joined with "|", whether a marker was found, its segment
// index, its category, how many fields are filled, and the path joined with '/'.
struct MatchCase {
    const char* label;
    std::string topic;
    std::string name;
    std::string segments;  // joined with "|"
    bool matched;
    std::size_t marker_index;
    std::string category;
    std::size_t filled;
    std::string metric_path;
};

// "s0{sep}s1{sep}...": a long path and its expected segment list.
std::string numbered(int count, const char* sep) {
    std::string s;
    // For example, numbered(3, "/") gives "s0/s1/s2".
    for (int i = 0; i < count; ++i) s += (i ? sep : "") + ("s" + std::to_string(i));
    return s;
}

TEST(MatchHierarchy, Cases) {
    // Three fields and three markers: DDATA with category "data", NBirth with none, and state with
    // an empty category.
    const auto spec = compile_ok(
        make_spec({"group", "node", "device"}, {{"DDATA", "data"}, {"NBirth", std::nullopt}, {"state", ""}}));
    // Topic and metric name are split on '/' into one list, dropping empty pieces, and the first
    // segment that is a marker sets marker_index; the metric path is what follows it. Without a
    // marker, marker_index equals the segment count (six for a/b/c/d/e plus m) and the path is
    // empty. Filled fields are min(marker_index, 3): ddata at index 2 fills two, DDATA at index 20
    // fills three. A marker in the name keeps counting on from the topic's segments.
    const MatchCase cases[] = {
        {"marker in topic", "spBv1.0/Plant/ddata/Edge1", "Line/Temp", "spBv1.0|Plant|ddata|Edge1|Line|Temp",
         true, 2, "data", 2, "Edge1/Line/Temp"},
        {"category is the token as written", "spBv1.0/G/NBIRTH/E", "", "spBv1.0|G|NBIRTH|E", true, 2,
         "NBirth", 2, "E"},
        {"empty category", "x/STATE/y", "", "x|STATE|y", true, 1, "", 1, "y"},
        {"empty pieces dropped", "//a//b/", "c//", "a|b|c", false, 3, "", 3, ""},
        {"no marker, fields capped", "a/b/c/d/e", "m", "a|b|c|d|e|m", false, 6, "", 3, ""},
        {"marker last", "a/b", "DDATA", "a|b|DDATA", true, 2, "data", 2, ""},
        {"marker first", "ddata/x", "", "ddata|x", true, 0, "data", 0, "x"},
        {"prefix and extension are no markers", "DDATA2/DDAT/dData", "v", "DDATA2|DDAT|dData|v", true, 2,
         "data", 2, "v"},
        {"non-ASCII first byte",
         "\x80"
         "data/\xff/\xc3\x84rger/ddata",
         "t",
         "\x80"
         "data|\xff|\xc3\x84rger|ddata|t",
         true, 3, "data", 3, "t"},
        {"first marker wins", "a/nbirth/b/DDATA", "", "a|nbirth|b|DDATA", true, 1, "NBirth", 1, "b/DDATA"},
        {"marker in metric name", "a/b", "c/DDATA/t/u", "a|b|c|DDATA|t|u", true, 3, "data", 3, "t/u"},
        {"nothing at all", "", "", "", false, 0, "", 0, ""},
        {"only delimiters", "///", "/", "", false, 0, "", 0, ""},
        {"marker after 16 segments", numbered(20, "/"), "DDATA/v", numbered(20, "|") + "|DDATA|v", true, 20,
         "data", 3, "v"},
        {"no marker in 40 segments", numbered(30, "/"), numbered(10, "/"),
         numbered(30, "|") + "|" + numbered(10, "|"), false, 40, "", 3, ""},
        {"marker at 16", numbered(16, "/"), "DDATA/v/w", numbered(16, "|") + "|DDATA|v|w", true, 16, "data",
         3, "v/w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto m = match_hierarchy(spec, c.topic, c.name);
        EXPECT_EQ(joined(m.segments()), c.segments);
        EXPECT_EQ(m.segment_count(), m.segments().size());
        EXPECT_EQ(m.matched, c.matched);
        EXPECT_EQ(m.marker_index, c.marker_index);
        // Category is compared only on a match; otherwise the test leaves it unchecked.
        if (c.matched) {
            EXPECT_EQ(m.category, c.category);
        }
        // field_count is the spec's three fields, whatever the segment count.
        EXPECT_EQ(m.field_count, 3u);
        EXPECT_EQ(m.filled_field_count(), c.filled);
        EXPECT_EQ(join_metric_path(m, '/'), c.metric_path);
    }
}

// Covers a short topic and one of 23 segments, counting the name, so copies and moves are checked
// at both sizes.
TEST(MatchHierarchy, CopiesAndMovesKeepTheSegments) {
    const auto spec = compile_ok(make_spec({"a"}, {{"DDATA", "data"}}));
    const std::string topic_short = "x/DDATA/y";
    const std::string topic_long = numbered(20, "/") + "/DDATA/z";
    for (const std::string* topic : {&topic_short, &topic_long}) {
        const auto original = match_hierarchy(spec, *topic, "m");
        const std::string expected = joined(original.segments());
        HierarchyMatch copy(original);
        HierarchyMatch assigned;
        assigned = original;
        // The move takes from the copy, which leaves original untouched for the comparisons below.
        HierarchyMatch moved(std::move(copy));
        EXPECT_EQ(joined(assigned.segments()), expected);
        EXPECT_EQ(joined(moved.segments()), expected);
        EXPECT_EQ(join_metric_path(moved, '/'), join_metric_path(original, '/'));
        EXPECT_EQ(moved.category, "data");
        // The source's own segments stay readable through it after a copy.
        EXPECT_EQ(joined(original.segments()), expected);
    }
}

TEST(MatchHierarchy, OtherDelimiterStillJoinsWithTheGivenSeparator) {
    // With '.' as delimiter, '/' is ordinary text, so "x/y" stays one segment and the marker lands
    // at index 1.
    const auto spec = compile_ok(make_spec({"a", "b"}, {{"DDATA", "data"}}, U'.'));
    const auto m = match_hierarchy(spec, "x/y.DDATA.z", "m.n");
    EXPECT_EQ(joined(m.segments()), "x/y|DDATA|z|m|n");
    EXPECT_EQ(m.marker_index, 1u);
    // join_metric_path joins with the separator it is given, not with the spec's delimiter.
    EXPECT_EQ(join_metric_path(m, '/'), "z/m/n");
    EXPECT_EQ(join_metric_path(m, '.'), "z.m.n");
    // A token holding the delimiter never equals a segment.
    const auto dotted = compile_ok(make_spec({"a"}, {{"a.b", std::nullopt}}, U'.'));
    EXPECT_FALSE(match_hierarchy(dotted, "a.b", "").matched);
}

// The overload with an output string replaces its content on each call: "stale" is gone after the
// first call, and a match with no marker, or with the marker last, leaves the string empty.
TEST(MatchHierarchy, ReusedPathStringIsCleared) {
    const auto spec = compile_ok(make_spec({"a"}, {{"DDATA", "data"}}));
    std::string out = "stale";
    join_metric_path(match_hierarchy(spec, "DDATA/x/y", ""), '/', out);
    EXPECT_EQ(out, "x/y");
    join_metric_path(match_hierarchy(spec, "x/y", ""), '/', out);
    EXPECT_EQ(out, "");
    join_metric_path(match_hierarchy(spec, "x/DDATA", ""), '/', out);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace pelvaro::hierarchy
