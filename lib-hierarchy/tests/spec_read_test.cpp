// Specs that are accepted, in both forms, and loading by file name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "pelvaro/hierarchy/spec.hpp"

namespace pelvaro::hierarchy {
namespace {

using Kind = FieldTransform::Kind;

// Builds a Replace transform from its pattern and replacement. full_spec uses it for "-" to "_"
// and for an empty pair, and the readers must keep that empty pair.
FieldTransform replace(std::string p, std::string r) {
    return {Kind::Replace, std::move(p), std::move(r)};
}
// Builds a transform of a kind that carries no strings (Lowercase, Uppercase, Trim), so both
// string members are left empty.
FieldTransform unit(Kind k) {
    return {k, {}, {}};
}

// The spec that the "defaults" texts and every file that loads must read back to: one field with
// no transform, one marker with no category, and everything else at its default.
HierarchySpec minimal_spec() {
    HierarchySpec s;
    s.hierarchy_fields = {{"site", std::nullopt}};
    s.category_markers = {{"DDATA", std::nullopt}};
    return s;
}

// Exercises every written form of every value.
HierarchySpec full_spec() {
    HierarchySpec s;
    // Both "site" and "Site" are expected as separate fields, so names that differ only in case
    // are not merged.
    s.hierarchy_fields = {
        {"site", unit(Kind::Lowercase)}, {"Site", unit(Kind::Uppercase)}, {"area", unit(Kind::Trim)},
        {"line", replace("-", "_")},     {"cell", replace("", "")},       {"unit", std::nullopt},
    };
    // A category of "" stays an empty string, unlike an absent one (nullopt). The texts write
    // absence as a missing key, null, a one-element array, or a table with only an unknown key.
    s.category_markers = {{"DDATA", "data"}, {"NBIRTH", std::nullopt}, {"state", ""}, {"x", std::nullopt}};
    // The delimiter is a char32_t here, but the texts write it as the one-character string ".".
    s.delimiter = U'.';
    // The texts spell this as "best_effort", {"best_effort":null} or, in TOML, { best_effort = {}
    // }.
    s.short_path_behavior = ShortPathBehavior::BestEffort;
    s.description = "plant layout";
    return s;
}

// One case: the text, the reader it goes to (json true selects the JSON reader, false the TOML
// reader), and the spec it must equal.
struct ReadCase {
    const char* label;
    bool json;
    std::string text;
    HierarchySpec expected;
};

// The JSON cases show that unknown keys ("extra", "note", "flags") are skipped. The array form is
// positional: version, fields, markers, delimiter, short-path behaviour, description. The TOML
// case also accepts uppercase = [] and trim = {} as empty bodies.
const ReadCase kCases[] = {
    {"json defaults", true,
     R"({"hierarchy_fields":[{"name":"site"}],"category_markers":[{"token":"DDATA"}]})", minimal_spec()},
    {"toml defaults", false,
     "[[hierarchy_fields]]\nname = \"site\"\n[[category_markers]]\ntoken = \"DDATA\"\n", minimal_spec()},
    {"json every form", true,
     R"({"version":1,"extra":{"deep":[1,2]},"hierarchy_fields":[
          {"name":"site","transform":"lowercase","note":1},
          {"name":"Site","transform":{"uppercase":null}},
          ["area","trim"],
          {"name":"line","transform":{"replace":{"pattern":"-","replacement":"_","flags":"g"}}},
          {"name":"cell","transform":{"replace":["",""]}},
          {"name":"unit","transform":null}],
        "category_markers":[["DDATA","data"],{"token":"NBIRTH","category":null},{"token":"state","category":""},["x"]],
        "delimiter":".","short_path_behavior":{"best_effort":null},"description":"plant layout"})",
     full_spec()},
    {"json spec as array", true,
     R"([1,[{"name":"site","transform":"lowercase"},["Site",{"uppercase":null}],["area","trim"],
          ["line",{"replace":["-","_"]}],["cell",{"replace":{"pattern":"","replacement":""}}],["unit",null]],
         [["DDATA","data"],["NBIRTH"],["state",""],["x",null]],".","best_effort","plant layout"])",
     full_spec()},
    {"toml every form", false,
     "version = 1\ndelimiter = \".\"\nshort_path_behavior = { best_effort = {} }\ndescription = \"plant "
     "layout\"\n"
     "unknown = { a = 1 }\n"
     "category_markers = [{ token = \"DDATA\", category = \"data\" }, { token = \"NBIRTH\" },\n"
     "  { token = \"state\", category = \"\" }, { token = \"x\", colour = \"red\" }]\n"
     "[[hierarchy_fields]]\nname = \"site\"\ntransform = \"lowercase\"\n"
     "[[hierarchy_fields]]\nname = \"Site\"\ntransform = { uppercase = [] }\n"
     "[[hierarchy_fields]]\nname = \"area\"\n[hierarchy_fields.transform]\ntrim = {}\n"
     "[[hierarchy_fields]]\nname = \"line\"\n[hierarchy_fields.transform.replace]\npattern = \"-\"\n"
     "replacement = \"_\"\n"
     "[[hierarchy_fields]]\nname = \"cell\"\ntransform = { replace = { pattern = \"\", replacement = \"\" } "
     "}\n"
     "[[hierarchy_fields]]\nname = \"unit\"\n",
     full_spec()},
};

// The whole spec is compared with operator==. If reading fails, the reader's error display is
// printed instead.
TEST(HierarchySpecRead, AcceptedTexts) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        auto r = c.json ? parse_hierarchy_spec_json(c.text) : parse_hierarchy_spec_toml(c.text);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(*r, c.expected);
    }
}

// Each extra key is spliced into a body with one field and one marker. The version-only case shows
// that NullPad is used when short_path_behavior is absent.
TEST(HierarchySpecRead, ShortPathNamesAndVersionBounds) {
    const std::string body = R"("hierarchy_fields":[{"name":"a"}],"category_markers":[{"token":"x"}])";
    const struct {
        std::string extra;
        ShortPathBehavior expected;
    } cases[] = {{R"("short_path_behavior":"null_pad")", ShortPathBehavior::NullPad},
                 {R"("short_path_behavior":"error")", ShortPathBehavior::Error},
                 {R"("short_path_behavior":{"best_effort":null})", ShortPathBehavior::BestEffort},
                 {R"("version":1)", ShortPathBehavior::NullPad}};
    for (const auto& c : cases) {
        auto r = parse_hierarchy_spec_json("{" + body + "," + c.extra + "}");
        ASSERT_TRUE(r.ok()) << c.extra << ": " << r.error().display();
        EXPECT_EQ(r->short_path_behavior, c.expected) << c.extra;
    }
    // The largest u32 is read (and then refused as a version), not rejected by the reader.
    auto big = parse_hierarchy_spec_json("{" + body + R"(,"version":4294967295})");
    // The text reports both the version read and the only one accepted.
    EXPECT_EQ(big.error().display(), "unsupported spec version: 4294967295 (expected 1)");
}

// Each test gets a fresh directory from mkdtemp, and TearDown removes it with rm -rf, so the
// files, FIFOs and links made inside it never outlive the test.
class SpecFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pelvaro-hier-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl holds the created path once the call
        // succeeds.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // Binary mode writes the bytes unchanged, including the invalid UTF-8 and the space
        // padding that later cases rely on.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

// The minimal spec in each syntax, so any file that loads must equal minimal_spec().
const std::string kJsonText =
    R"({"hierarchy_fields":[{"name":"site"}],"category_markers":[{"token":"DDATA"}]})";
const std::string kTomlText =
    "[[hierarchy_fields]]\nname = \"site\"\n[[category_markers]]\ntoken = \"DDATA\"\n";

// The reader is picked by the text after the last dot, case-insensitively, and is reported in
// lower case ("YAML" gives "yaml"). ".json" gets an empty format, but "..json" loads. The content
// is never sniffed: "toml.json" fails as JSON. The UTF-8 check runs before the extension check, so
// "bad.yaml" fails as IO.
TEST_F(SpecFiles, ChoosesTheReaderByExtension) {
    const struct {
        const char* name;
        std::string text;
        const char* expected;  // "" when accepted
    } cases[] = {
        {"spec.json", kJsonText, ""},
        {"spec.JSON", kJsonText, ""},
        {"spec.Toml", kTomlText, ""},
        {"a.b.toml", kTomlText, ""},
        {"..json", kJsonText, ""},
        {"spec", kJsonText, "unsupported file format:  (expected json or toml)"},
        {".json", kJsonText, "unsupported file format:  (expected json or toml)"},
        {"spec.", kJsonText, "unsupported file format:  (expected json or toml)"},
        {"spec.YAML", kJsonText, "unsupported file format: yaml (expected json or toml)"},
        {"spec.json.bak", kJsonText, "unsupported file format: bak (expected json or toml)"},
        {"toml.json", kTomlText, "JSON parse error: "},
        {"json.toml", kJsonText, "TOML parse error: "},
        {"bad.json", "{\"description\":\"\xc3\x28\"}", "IO error: stream did not contain valid UTF-8"},
        {"bad.yaml", "\xff", "IO error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_hierarchy_spec_file(write(c.name, c.text));
        if (std::string(c.expected).empty()) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, minimal_spec());
        } else {
            ASSERT_FALSE(r.ok());
            // rfind(prefix, 0) == 0 means the display starts with the expected text, so parse
            // errors are matched by prefix only.
            EXPECT_EQ(r.error().display().rfind(c.expected, 0), 0u) << r.error().display();
        }
    }
}

// Open failures win over the extension: "missing.yaml" reports ENOENT, not an unsupported format.
// An embedded NUL is refused with its own text, so the path is never cut short to dir.json.
TEST_F(SpecFiles, ReadFailuresComeBeforeTheExtension) {
    ASSERT_EQ(::mkdir((dir_ + "/dir.json").c_str(), 0700), 0);
    const struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {dir_ + "/missing.yaml", "IO error: No such file or directory"},
        {dir_ + "/missing.json", "IO error: No such file or directory"},
        {dir_ + "/missing", "IO error: No such file or directory"},
        {dir_ + "/dir.json", "IO error: Is a directory"},
        {"", "IO error: No such file or directory"},
        {dir_ + "/dir.json" + std::string(1, '\0') + "x.yaml",
         "IO error: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = load_hierarchy_spec_file(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().kind, HierarchySpecError::Kind::Io) << c.path;
        EXPECT_EQ(r.error().display(), c.expected) << c.path;
    }
}

// The bound is inclusive: 64 << 20 = 67108864 bytes. padded is exactly that size and loads, with
// JSON accepting the trailing spaces, while big is one byte more and is refused. Symlinks are
// followed, but FIFOs and character devices are refused as not regular.
TEST_F(SpecFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
    ASSERT_EQ(::mkfifo((dir_ + "/fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir_ + "/dir.toml").c_str(), 0700), 0);
    // Sparse: its size alone refuses it, nothing of it is read.
    const std::string big = write("big.json", "");
    // The shift is done in off_t, and truncate grows the empty file to 67108865 bytes without
    // writing any data.
    ASSERT_EQ(::truncate(big.c_str(), (off_t{64} << 20) + 1), 0);
    const std::string padded =
        write("padded.json", kJsonText + std::string((64u << 20) - kJsonText.size(), ' '));
    ASSERT_EQ(::symlink(padded.c_str(), (dir_ + "/link.json").c_str()), 0);
    const struct {
        std::string path;
        const char* expected;  // "" when it loads
    } cases[] = {
        {padded, ""},
        {dir_ + "/link.json", ""},
        {dir_ + "/fifo.json", "IO error: Is a FIFO, not a regular file"},
        {dir_ + "/dir.toml", "IO error: Is a directory"},
        {"/dev/null", "IO error: Is a character device, not a regular file"},
        {big, "IO error: file is larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A FIFO without a writer blocked the reader: the load must come back without one.
        auto loading = std::async(std::launch::async, [&] { return load_hierarchy_spec_file(c.path); });
        if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Opening the FIFO for writing with O_NONBLOCK gives a blocked reader a peer, so the
            // future's destructor, which waits for the thread, can return after FAIL. With no
            // reader waiting, the open fails and nothing needs closing.
            const int unblock = ::open((dir_ + "/fifo.json").c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
            FAIL() << "the load blocked";
        }
        auto r = loading.get();
        if (std::string(c.expected).empty()) {
            EXPECT_TRUE(r.ok()) << r.error().display();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.expected);
        }
    }
}

}  // namespace
}  // namespace pelvaro::hierarchy
