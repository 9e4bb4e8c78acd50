/*
 * Checks how a Config turns into TOML text and JSON values and back, and how save_config writes it
 * to disk. Four sample configs are each sent out and back through TOML text and through JSON text,
 * and the result must equal the original: the defaults, a full one with quotes, control bytes and
 * non-ASCII text, an empty one, and a sparse one with tables present but keys unset. Other tests
 * pin the exact TOML and JSON output, the UTF-8 check on text fields, and both JSON shapes
 * config_from_json accepts, with its error texts. The last tests check that saving keeps
 * permission bits and leaves the target untouched when it fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "config_builders.hpp"
#include "pelvaro/conf/forms.hpp"
#include "pelvaro/toml/toml.hpp"
#include "scoped_env.hpp"

namespace pelvaro::conf {
namespace {

using testing::broker;
using testing::ingress;

using json = nlohmann::json;

// Fills the fields that are hard to serialize: quotes and a backslash in the broker name and host,
// a password with a newline and control bytes, non-ASCII namespace text, a space in a path and a
// tab in a topic. It also sets ring_size to the largest signed 64-bit value, which TOML can still
// carry as an integer.
Config full_config() {
    Config c = default_config();
    c.threading->realtime_priority = 42;
    c.threading->scheduling = SchedulingPolicy::Realtime;
    auto b = broker("plant \"A\"", "mqtt.example\\local");
    b.port = 8883;
    b.username = "op";
    b.password = "p\"ss\nw\x01rd\x7f";
    b.qos = 1;
    b.keepalive_s = 30;
    // A second broker, so the second ingress entry has b2 to refer to.
    c.broker = {b, broker("b2", "h2")};
    auto in = ingress("läne ✓", "plant \"A\"", "spBv1.0/#");
    in.shared_count = 3;
    in.hierarchy_spec_file = "/etc/specs/a b.toml";
    c.ingress = {in, ingress("default", "b2", "x/\ty")};
    c.persistence->enabled = true;
    c.pipeline->ring_size = 9223372036854775807ULL;
    return c;
}

// Every optional table is absent and both lists are empty; the TOML form still writes the two
// empty lists.
Config empty_config() {
    return Config{};
}

// Each table here is present but holds no keys, or only some. Serialization must then write a bare
// [pipeline] header and only the keys that hold values.
Config sparse_config() {
    Config c;
    c.pipeline = PipelineConfig{};  // present with every key unset
    c.broker = {broker("b", "h")};
    c.ingress = {ingress("default", "b", "t")};
    // Host unset and port 1, so only the port line appears under [admin].
    c.admin = AdminConfig{std::nullopt, 1};
    return c;
}

// Parses text as TOML and builds a Config from the document; a parse failure is returned as its
// own TomlError. The same shared text is handed to config_from_toml along with the parsed
// document.
Result<Config, toml::TomlError> read_toml(const std::string& text) {
    auto input = std::make_shared<const std::string>(text);
    auto document = toml::parse(input);
    if (!document) return err(std::move(document).error());
    return config_from_toml(*document, input);
}

// For each sample, going out and back through TOML must give an equal Config, and so must JSON
// written to a string and parsed again. Equality after the TOML pass shows that absent tables,
// unset keys and escaped characters all survive.
TEST(Forms, TomlAndJsonRoundTrips) {
    const std::pair<const char*, Config> cases[] = {
        {"defaults", default_config()},
        {"full", full_config()},
        {"empty", empty_config()},
        {"sparse", sparse_config()},
    };
    for (const auto& [name, config] : cases) {
        SCOPED_TRACE(name);
        auto text = config_to_toml(config);
        // Failure messages print the produced text, so a mismatch can be read directly.
        ASSERT_TRUE(text.ok()) << text.error();
        auto back = read_toml(*text);
        ASSERT_TRUE(back.ok()) << back.error().display() << "\n" << *text;
        EXPECT_EQ(*back, config) << *text;

        // Through text, as the administration channel carries it.
        auto from_json = config_from_json(json::parse(config_to_json(config)->dump()));
        ASSERT_TRUE(from_json.ok()) << from_json.error();
        EXPECT_EQ(*from_json, config);
    }
}

// Pins the layout of TOML output: the two arrays first, then each present table in a fixed section
// order, with only keys that are set. For that reason threading shows cpu_pin but not
// realtime_priority or scheduling.
TEST(Forms, DefaultConfigurationAsToml) {
    auto text = config_to_toml(default_config());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "broker = []\n"
              "ingress = []\n"
              "\n"
              "[pipeline]\n"
              "tick_us = 5000\n"
              "egress_queue_depth = 64\n"
              "ring_size = 16384\n"
              "\n"
              "[threading]\n"
              "cpu_pin = true\n"
              "\n"
              "[strovik]\n"
              "addr = \"127.0.0.1\"\n"
              "port = 50054\n"
              "\n"
              "[persistence]\n"
              "addr = \"127.0.0.1\"\n"
              "port = 50053\n"
              "enabled = false\n"
              "\n"
              "[admin]\n"
              "host = \"localhost\"\n"
              "port = 8443\n");
    // With no tables and no entries, the output is just the two empty lists.
    EXPECT_EQ(*config_to_toml(empty_config()), "broker = []\ningress = []\n");
    // Once brokers or ingress entries exist, they are written as [[broker]] and [[ingress]] tables
    // after [pipeline], not as inline lists at the top. The builder values port 1883 and client_id
    // edge appear as written keys.
    EXPECT_EQ(*config_to_toml(sparse_config()),
              "[pipeline]\n\n[[broker]]\nname = \"b\"\nhost = \"h\"\nport = 1883\n\n[[ingress]]\nnamespace = "
              "\"default\"\nbroker = \"b\"\nclient_id = \"edge\"\ntopic = \"t\"\n\n[admin]\nport = 1\n");
}

// Unlike TOML, JSON writes every field: an unset optional or an absent table becomes null. Keys
// inside each object come in byte order, so admin comes before broker, and host before
// keepalive_s.
TEST(Forms, JsonKeepsKeysSortedAndShowsUnsetAsNull) {
    Config c = default_config();
    c.broker = {broker("b", "h")};
    EXPECT_EQ(
        config_to_json(c)->dump(),
        R"({"admin":{"host":"localhost","port":8443},)"
        R"("broker":[{"host":"h","keepalive_s":null,"name":"b","password":null,"port":1883,"qos":null,"username":null}],)"
        R"("ingress":[],"persistence":{"addr":"127.0.0.1","enabled":false,"port":50053},)"
        R"("pipeline":{"egress_queue_depth":64,"ring_size":16384,"tick_us":5000},)"
        R"("strovik":{"addr":"127.0.0.1","port":50054},)"
        R"("threading":{"cpu_pin":true,"realtime_priority":null,"scheduling":null}})");
    EXPECT_EQ(
        config_to_json(empty_config())->dump(),
        R"({"admin":null,"broker":[],"ingress":[],"persistence":null,"pipeline":null,"strovik":null,"threading":null})");
}

// A text that is not UTF-8 could be held by the JSON value but never written as text (the Register
// message, the audit record): the conversion fails naming the key, and never shows the value.
TEST(Forms, JsonRefusesTextThatIsNotUtf8) {
    // Each case corrupts exactly one text field, covering the string fields of brokers and ingress
    // entries and the address or host of the three address tables. The expected message pins the
    // field path with its list index.
    const std::pair<std::function<void(Config&)>, const char*> cases[] = {
        {[](Config& c) { c.broker[0].name = "b\xFF"; }, "`broker[0].name` is not valid UTF-8 text"},
        {[](Config& c) { c.broker[1].host = "h\xE2\x82"; }, "`broker[1].host` is not valid UTF-8 text"},
        {[](Config& c) { c.broker[0].username = "\xC0\xAF"; },
         "`broker[0].username` is not valid UTF-8 text"},
        {[](Config& c) { c.broker[0].password = "\xEDsecret"; },
         "`broker[0].password` is not valid UTF-8 text"},
        {[](Config& c) { c.ingress[0].namespace_ = "\xFF"; },
         "`ingress[0].namespace` is not valid UTF-8 text"},
        {[](Config& c) { c.ingress[1].broker = "\xFF"; }, "`ingress[1].broker` is not valid UTF-8 text"},
        {[](Config& c) { c.ingress[0].client_id = "\xFF"; },
         "`ingress[0].client_id` is not valid UTF-8 text"},
        {[](Config& c) { c.ingress[1].topic = "t/\xF4\x90\x80\x80"; },
         "`ingress[1].topic` is not valid UTF-8 text"},
        {[](Config& c) { c.ingress[0].hierarchy_spec_file = "\xFF.toml"; },
         "`ingress[0].hierarchy_spec_file` is not valid UTF-8 text"},
        {[](Config& c) { c.strovik->addr = "\xFF"; }, "`strovik.addr` is not valid UTF-8 text"},
        {[](Config& c) { c.persistence->addr = "\xFF"; }, "`persistence.addr` is not valid UTF-8 text"},
        {[](Config& c) { c.admin->host = "\xFF"; }, "`admin.host` is not valid UTF-8 text"},
    };
    // A fresh full_config per case keeps edits from piling up; full_config has two brokers and two
    // ingress entries, so index 1 exists.
    for (const auto& [edit, message] : cases) {
        Config c = full_config();
        edit(c);
        auto j = config_to_json(c);
        ASSERT_FALSE(j.ok()) << message;
        EXPECT_EQ(j.error(), message);
    }
}

// config_from_json accepts each struct either as an object keyed by field name or as an array of
// its fields in declaration order. Unknown keys are ignored at any depth, and fields left out stay
// unset.
TEST(Forms, ConfigFromJsonAcceptsBothForms) {
    // Starts from an empty Config and applies one edit, so each expected value differs from
    // Config{} only where the case says.
    auto with = [](auto edit) {
        Config c;
        edit(c);
        return c;
    };
    const std::pair<const char*, Config> cases[] = {
        {R"({"pipeline":[5000,64,16384]})", with([](Config& c) {
             c.pipeline = PipelineConfig{5000, 64, 16384};
         })},
        {R"({"pipeline":{"ring_size":9223372036854775808,"unknown":1},"extra":{"x":1}})", with([](Config& c) {
             c.pipeline = PipelineConfig{std::nullopt, std::nullopt, 9223372036854775808ULL};
         })},
        {R"({"broker":[["b","h",1883,null,null]]})", with([](Config& c) { c.broker = {broker("b", "h")}; })},
        {R"({"broker":[{"name":"b","host":"h"}]})", with([](Config& c) { c.broker = {broker("b", "h")}; })},
        {R"({"ingress":[{"broker":"b","client_id":"edge","topic":"t"}]})",
         with([](Config& c) { c.ingress = {ingress("default", "b", "t")}; })},
        {R"([null,null,[],[],null,null,null])", Config{}},
        {R"({"threading":{"scheduling":{"realtime":null}}})", with([](Config& c) {
             c.threading = ThreadingConfig{std::nullopt, std::nullopt, SchedulingPolicy::Realtime};
         })},
        {R"({"threading":[null,255,"default"]})", with([](Config& c) {
             c.threading = ThreadingConfig{std::nullopt, 255, SchedulingPolicy::Default};
         })},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto r = config_from_json(json::parse(text));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, expected);
    }
}

// Each failure kind has one fixed wording: wrong JSON type, integer out of range for the field
// width, wrong array length, missing required field, unknown variant. An array that is too short
// names the struct and its field count, while one that is too long gets a generic message. A port
// given as null is a type error, not an unset value. The ingress namespace may be left out, which
// gives default, but an explicit null is refused.
TEST(Forms, ConfigFromJsonErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct Config"},
        {R"(null)", "invalid type: null, expected struct Config"},
        {R"([null,null,[],[]])", "invalid length 4, expected struct Config with 7 elements"},
        {R"({"pipeline":[5000,64]})", "invalid length 2, expected struct PipelineConfig with 3 elements"},
        {R"({"pipeline":[5000,64,1,2]})", "invalid length 4, expected fewer elements in array"},
        {R"({"pipeline":{"tick_us":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"pipeline":{"ring_size":2.5}})", "invalid type: floating point `2.5`, expected usize"},
        {R"({"pipeline":{"egress_queue_depth":"8"}})", "invalid type: string \"8\", expected usize"},
        {R"({"pipeline":7})", "invalid type: integer `7`, expected struct PipelineConfig"},
        {R"({"broker":null})", "invalid type: null, expected a sequence"},
        {R"({"broker":[{"name":"b","host":"h","port":null}]})", "invalid type: null, expected u16"},
        {R"({"broker":[{"name":"b","host":"h","port":65536}]})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"broker":[{"host":"h"}]})", "missing field `name`"},
        {R"({"broker":[{}]})", "missing field `name`"},
        {R"({"broker":[["b","h"]]})", "invalid length 3, expected struct BrokerConfig with 7 elements"},
        {R"({"broker":[{"name":"b","host":"h","qos":256}]})", "invalid value: integer `256`, expected u8"},
        {R"({"broker":[{"name":1,"host":"h"}]})", "invalid type: integer `1`, expected a string"},
        {R"({"ingress":[{"broker":"b","client_id":"c"}]})", "missing field `topic`"},
        {R"({"ingress":[{"namespace":null,"broker":"b","client_id":"c","topic":"t"}]})",
         "invalid type: null, expected a string"},
        {R"({"ingress":[["default","b","c",null]]})",
         "invalid length 4, expected struct IngressConfig with 6 elements"},
        {R"({"threading":{"cpu_pin":1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"threading":{"scheduling":"Realtime"}})",
         "unknown variant `Realtime`, expected one of `default`, `realtime`"},
        {R"({"threading":{"scheduling":{"realtime":1}}})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"threading":{"scheduling":{}}})", "invalid value: map, expected map with a single key"},
        {R"({"threading":{"scheduling":{"default":null,"realtime":null}}})",
         "invalid value: map, expected map with a single key"},
        {R"({"threading":{"scheduling":3}})", "invalid type: integer `3`, expected string or map"},
        {R"({"persistence":{"enabled":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"strovik":{"port":-2}})", "invalid value: integer `-2`, expected u16"},
        {R"({"admin":["h"]})", "invalid length 1, expected struct AdminConfig with 2 elements"},
        // Keys are read in ascending byte order: "admin" fails before "pipeline".
        {R"({"pipeline":{"tick_us":-1},"admin":{"port":-1}})", "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto r = config_from_json(json::parse(text));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), message);
    }
}

// Reads the whole file as bytes; a missing or unreadable file gives an empty string rather than a
// failure.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the permission bits, including setuid, setgid and sticky, and drops the file-type bits.
// A failed stat counts as a test failure, and the zero-initialized struct then gives 0.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A ring_size of 2^63 is valid in memory but beyond TOML's signed integer range, so serialization
// fails before anything is written. The error has kind Persistence and a config serialize prefix,
// the file keeps its old text, and no temporary file is left beside it.
TEST(SaveConfig, RefusesWhatTomlCannotHoldAndLeavesTheFileUntouched) {
    testing::TempDir dir;
    const auto path = dir.write("pelvaro.toml", "# operator's file\n");
    Config c = default_config();
    c.pipeline->ring_size = 9223372036854775808ULL;
    auto r = save_config(path, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, AdminError::Kind::Persistence);
    EXPECT_EQ(r.error().display().rfind("persistence error: config serialize: ", 0), 0U)
        << r.error().display();
    EXPECT_EQ(slurp(path), "# operator's file\n");
    // The temporary file takes the target's name with .tmp in place of .toml.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pelvaro.tmp"));
}

// Two cases. A new path inside a directory that does not yet exist must be created with mode 0600.
// An existing file at 0640 must keep that mode even when a stale 0666 temporary is already in the
// way.
TEST(SaveConfig, WritesAtomicallyKeepingPermissionBits) {
    testing::TempDir dir;
    const Config c = full_config();

    const auto fresh = dir.path() / "sub" / "pelvaro.toml";
    ASSERT_TRUE(save_config(fresh, c).ok());
    EXPECT_EQ(mode_of(fresh), 0600U) << "a new file holding passwords is owner-only";
    auto back = read_toml(slurp(fresh));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);

    const auto existing = dir.write("config.toml", "old");
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    dir.write("config.tmp", "stale temporary file");
    ASSERT_EQ(::chmod((dir.path() / "config.tmp").c_str(), 0666), 0);
    ASSERT_TRUE(save_config(existing, c).ok());
    EXPECT_EQ(mode_of(existing), 0640U);
    // The file holds exactly what config_to_toml produces, and the stale temporary is gone
    // afterwards.
    EXPECT_EQ(slurp(existing), *config_to_toml(c));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.tmp"));
}

}  // namespace
}  // namespace pelvaro::conf
