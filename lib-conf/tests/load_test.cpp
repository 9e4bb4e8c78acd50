/*
 * Tests how the effective configuration is assembled and checked. load_effective_config layers
 * default_config, the file found by find_config_file, PELVARO_ environment variables and
 * command-line Args, in rising precedence. It then fills hierarchy spec files from mappings and
 * validates the result. The tests pin that precedence, the file search order, the display and
 * debug texts of each error kind, and that passwords stay out of error texts. They also cover the
 * rules and order of validate_config, merge_config's rule of keeping a value unless the file sets
 * one, and the UTF-8 quoting used in debug texts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config_builders.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "scoped_env.hpp"

namespace pelvaro::conf {
namespace {

using testing::broker;
using testing::ScopedEnv;
using testing::TempDir;

// Each test gets a ScopedEnv for environment variables and a TempDir for files. with_file writes
// the content to pelvaro.toml in that directory and returns Args pointing at it.
class Load : public ::testing::Test {
  protected:
    ScopedEnv env;
    TempDir dir;

    Args with_file(const std::string& content) {
        Args a;
        a.config = dir.write("pelvaro.toml", content).string();
        return a;
    }
};

// Three ways of having no settings all give default_config exactly: no file in the config
// directory, an explicit path that does not exist, and an empty file. A missing file is not an
// error.
TEST_F(Load, NoFileGivesTheDefaults) {
    env.set("PELVARO_CONFIG_DIR", dir.path().string());
    auto r = load_effective_config(Args{});
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*r, default_config());

    Args missing;
    missing.config = (dir.path() / "absent.toml").string();
    r = load_effective_config(missing);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, default_config());

    r = load_effective_config(with_file(""));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, default_config());
}

// Each layer replaces only what it sets. The file's tick_us 1000 replaces 5000 while
// egress_queue_depth keeps 64; the environment's 2000 then beats 1000, and Args' 3000 beats both.
// Lists are replaced whole: the command-line broker replaces both file brokers.
TEST_F(Load, PrecedenceIsDefaultsFileEnvironmentCommandLine) {
    Args args = with_file(
        "[pipeline]\ntick_us = 1000\nring_size = 1024\n"
        "[threading]\ncpu_pin = false\nrealtime_priority = 7\n"
        "[[broker]]\nname = \"f1\"\nhost = \"h\"\n[[broker]]\nname = \"f2\"\nhost = \"h\"\n"
        "[[ingress]]\nbroker = \"f1\"\nclient_id = \"c\"\ntopic = \"t\"\n"
        "[strovik]\nport = 1\n[admin]\nhost = \"file-admin\"\n");
    auto r = load_effective_config(args);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*r->pipeline, (PipelineConfig{1000, 64, 1024}));
    EXPECT_EQ(*r->threading, (ThreadingConfig{false, 7, std::nullopt}));
    EXPECT_EQ(r->broker, (std::vector<BrokerConfig>{broker("f1", "h"), broker("f2", "h")}));
    // The address comes from the defaults and the port from the file.
    EXPECT_EQ(*r->strovik, (StrovikConfig{"127.0.0.1", 1}));
    EXPECT_EQ(*r->admin, (AdminConfig{"file-admin", 8443}));

    env.set("PELVARO_PIPELINE_TICK_US", "2000");
    env.set("PELVARO_THREADING_CPU_PIN", "true");
    env.set("PELVARO_STROVIK_PORT", "2");
    env.set("PELVARO_ADMIN_HOST", "env-admin");
    env.set("PELVARO_ADMIN_PORT", "9000");
    r = load_effective_config(args);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*r->pipeline->tick_us, 2000u);
    EXPECT_EQ(r->threading->cpu_pin, true);
    EXPECT_EQ(r->strovik->port, 2);
    EXPECT_EQ(*r->admin, (AdminConfig{"env-admin", 9000}));

    args.tick_us = 3000;
    args.cpu_pin = false;
    args.strovik_port = 3;
    args.strovik_addr = "cli";
    args.egress_queue_depth = 8;
    args.persistence_enabled = true;
    args.persistence_port = 4;
    args.admin_host = "cli-admin";
    // Command-line entries are colon-separated: a broker as NAME:host:port, an ingress as
    // broker:client_id:topic, with the namespace becoming default.
    args.brokers = {"c1:ch:1"};
    args.ingress = {"c1:cid:top"};
    r = load_effective_config(args);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*r->pipeline, (PipelineConfig{3000, 8, 1024}));
    // cpu_pin false from Args overrides the environment's true, and realtime_priority 7 from the
    // file survives because Args does not set it.
    EXPECT_EQ(*r->threading, (ThreadingConfig{false, 7, std::nullopt}));
    EXPECT_EQ(r->broker, (std::vector<BrokerConfig>{broker("c1", "ch", 1)}));
    EXPECT_EQ(r->ingress,
              (std::vector<IngressConfig>{{"default", "c1", "cid", std::nullopt, "top", std::nullopt}}));
    EXPECT_EQ(*r->strovik, (StrovikConfig{"cli", 3}));
    // The address stays the default, while port and enabled come from Args.
    EXPECT_EQ(*r->persistence, (PersistenceConfig{"127.0.0.1", 4, true}));
    // Port 9000 from the environment survives, because Args sets only the host.
    EXPECT_EQ(*r->admin, (AdminConfig{"cli-admin", 9000}));
}

// PELVARO_BROKER_0_NAME replaces the file's broker 0 as a whole, not just its name: the result has
// host localhost and no username. Broker 1 is kept.
TEST_F(Load, EnvironmentBrokersSitBetweenFileAndCommandLine) {
    Args args = with_file(
        "[[broker]]\nname = \"A\"\nhost = \"h\"\nusername = \"u\"\n[[broker]]\nname = \"B\"\nhost = \"h\"\n");
    env.set("PELVARO_BROKER_0_NAME", "D");
    auto r = load_effective_config(args);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(r->broker, (std::vector<BrokerConfig>{broker("D", "localhost"), broker("B", "h")}));
}

// A mapping is split at its first colon only, so other:C:/a:b gives C:/a:b. The entry with its own
// spec file keeps it, entry 1 gets x from the first ns mapping, and the mapping for an unknown
// namespace is ignored.
TEST_F(Load, HierarchyMappingsFillOnlyEntriesWithoutASpecFile) {
    Args args = with_file(
        "[[broker]]\nname = \"b\"\nhost = \"h\"\n"
        "[[ingress]]\nnamespace = \"ns\"\nbroker = \"b\"\nclient_id = \"1\"\ntopic = "
        "\"t\"\nhierarchy_spec_file = \"own\"\n"
        "[[ingress]]\nnamespace = \"ns\"\nbroker = \"b\"\nclient_id = \"2\"\ntopic = \"t\"\n"
        "[[ingress]]\nnamespace = \"other\"\nbroker = \"b\"\nclient_id = \"3\"\ntopic = \"t\"\n");
    args.hierarchy_mappings = {"ns:x", "ns:y", "nomatch:z", "other:C:/a:b"};
    auto r = load_effective_config(args);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    ASSERT_EQ(r->ingress.size(), 3u);
    EXPECT_EQ(r->ingress[0].hierarchy_spec_file, "own");
    EXPECT_EQ(r->ingress[1].hierarchy_spec_file, "x");
    EXPECT_EQ(r->ingress[2].hierarchy_spec_file, "C:/a:b");
}

// An explicit Args path is returned even when it does not exist. Otherwise, inside
// PELVARO_CONFIG_DIR, pelvaro.toml wins if it exists, else config.toml, which is also returned
// when neither file exists.
TEST_F(Load, FindsPelvaroTomlBeforeConfigToml) {
    env.set("PELVARO_CONFIG_DIR", dir.path().string());
    EXPECT_EQ(find_config_file(Args{}), dir.path() / "config.toml");
    dir.write("config.toml", "[pipeline]\ntick_us = 2\n");
    EXPECT_EQ(find_config_file(Args{}), dir.path() / "config.toml");
    EXPECT_EQ(*load_effective_config(Args{})->pipeline->tick_us, 2u);
    dir.write("pelvaro.toml", "[pipeline]\ntick_us = 1\n");
    EXPECT_EQ(find_config_file(Args{}), dir.path() / "pelvaro.toml");
    EXPECT_EQ(*load_effective_config(Args{})->pipeline->tick_us, 1u);

    Args given;
    given.config = "/no/such/dir/x.toml";
    EXPECT_EQ(find_config_file(given), std::filesystem::path("/no/such/dir/x.toml"));

    // A directory that is not UTF-8, and an empty one, both mean the working directory.
    std::filesystem::current_path(dir.path());
    // The non-UTF-8 directory gives ./pelvaro.toml and the empty one the bare name; both resolve
    // against the working directory set above, so the load still reads tick_us 1.
    env.set("PELVARO_CONFIG_DIR", "\xff\xfe");
    EXPECT_EQ(find_config_file(Args{}), std::filesystem::path(".") / "pelvaro.toml");
    env.set("PELVARO_CONFIG_DIR", "");
    EXPECT_EQ(find_config_file(Args{}), std::filesystem::path("pelvaro.toml"));
    EXPECT_EQ(*load_effective_config(Args{})->pipeline->tick_us, 1u);
}

// display() gives the user-facing text and debug() a structured form; an empty expected string
// skips that check. The cases show that command-line broker errors come before ingress errors, and
// ingress errors before mapping errors. A command-line ingress error is reported even when the
// file is not TOML.
TEST_F(Load, FailuresCarryTheirVariantAndTexts) {
    struct Case {
        const char* what;
        std::function<Args()> args;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {"directory",
         [&] {
             Args a;
             a.config = dir.path().string();
             return a;
         },
         "Configuration Error: Failed to read config file: Is a directory (os error 21)",
         "Config(FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }))"},
        {"not UTF-8", [&] { return with_file("[admin]\nhost = \"\xff\"\n"); },
         "Configuration Error: Failed to read config file: stream did not contain valid UTF-8",
         "Config(FileRead(Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }))"},
        {"bad broker and bad ingress",
         [&] {
             // ok:h:1 parses, and b:h has too few parts; that is the error reported, although the
             // ingress and the mapping are bad too.
             Args a = with_file("");
             a.ingress = {"x"};
             a.brokers = {"ok:h:1", "b:h"};
             a.hierarchy_mappings = {"nocolon"};
             return a;
         },
         "IO Error: Invalid broker configuration: broker requires at least NAME:host:port, got: b:h",
         "Io(Error { kind: Other, message: \"Invalid broker configuration: broker requires at least "
         "NAME:host:port, "
         "got: b:h\" })"},
        {"bad ingress",
         [&] {
             Args a = with_file("this is not toml");
             a.ingress = {"x:y"};
             a.hierarchy_mappings = {"nocolon"};
             return a;
         },
         "IO Error: Invalid ingress configuration: ingress requires 3-5 colon-separated parts, got: x:y", ""},
        {"bad hierarchy",
         [&] {
             Args a = with_file("");
             a.hierarchy_mappings = {"ns:ok", "nocolon"};
             return a;
         },
         "IO Error: Invalid hierarchy mapping: hierarchy must be NAMESPACE:SPEC_FILE, got: nocolon", ""},
        {"validation", [&] { return with_file("[pipeline]\nring_size = 1000\n"); },
         "Configuration Error: Invalid configuration: pipeline.ring_size must be a power of 2, got 1000",
         "Config(Invalid(\"pipeline.ring_size must be a power of 2, got 1000\"))"},
        {"type", [&] { return with_file("[pipeline]\ntick_us = \"x\"\n"); }, "",
         "Config(Parse(Error { message: \"invalid type: string \\\"x\\\", expected u64\", input: "
         "Some(\"[pipeline]\\ntick_us = \\\"x\\\"\\n\"), keys: [\"pipeline\", \"tick_us\"], span: "
         "Some(21..24) }))"},
    };
    // In the type case the span 21..24 is the byte range of the quoted value: 11 bytes for the
    // header line, then 10 for the key, equals sign and spaces.
    for (const auto& c : cases) {
        auto r = load_effective_config(c.args());
        ASSERT_FALSE(r.ok()) << c.what;
        if (!c.display.empty()) {
            EXPECT_EQ(r.error().display(), c.display) << c.what;
        }
        if (!c.debug.empty()) {
            EXPECT_EQ(r.error().debug(), c.debug) << c.what;
        }
    }
}

TEST_F(Load, ParseErrorsShowACaretReport) {
    std::string doc;
    for (int i = 0; i < 11; ++i) doc += "# line\n";
    doc += "[admin]\n";  // line 12
    doc += "port = \"x\"\n";
    auto r = load_effective_config(with_file(doc));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Configuration Error: Failed to parse config file: TOML parse error at line 13, column 8\n"
              "   |\n"
              "13 | port = \"x\"\n"
              "   |        ^^^\n"
              "invalid type: string \"x\", expected u16\n");
}

// Three paths where a password is read before a failure: a type error later in the same table, a
// syntax error after it, and a command-line broker whose port is not a number. The password must
// appear in no debug text, nor in the display text of the first case.
TEST_F(Load, PasswordsNeverReachTheErrorTexts) {
    auto r = load_effective_config(
        with_file("[[broker]]\nname = \"b\"\nhost = \"h\"\npassword = \"hunter2\"\nport = \"x\"\n"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug().find("hunter2"), std::string::npos) << r.error().debug();
    EXPECT_EQ(r.error().display().find("hunter2"), std::string::npos) << r.error().display();

    r = load_effective_config(with_file("[[broker]]\nname = \"b\"\npassword = \"hunter2\"\nport = 1 2\n"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug().find("hunter2"), std::string::npos) << r.error().debug();

    Args args = with_file("");
    args.brokers = {"b:h:port:user:hunter2"};
    r = load_effective_config(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug().find("hunter2"), std::string::npos) << r.error().debug();
}

// A valid config comes back unchanged. Rules run in order, and the first broken one is reported.
// ring_size, when set, must be a power of two (1 and 2^63 pass, 0 fails). egress_queue_depth must
// be at least 1. Each ingress broker must exist, with available names listed in list order,
// repeats included. Broker names must be unique.
TEST(Validate, RulesAndTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(Config&)> change;
        std::string error;  // empty: valid
    };
    // Appends brokers with host h in the given order.
    auto with_brokers = [](Config& c, std::vector<std::string> names) {
        for (auto& n : names) c.broker.push_back(broker(n, "h"));
    };
    // Appends an ingress entry with client c, topic t and both optional fields unset.
    auto with_ingress = [](Config& c, std::string ns, std::string b) {
        c.ingress.push_back(IngressConfig{std::move(ns), std::move(b), "c", std::nullopt, "t", std::nullopt});
    };
    const Case cases[] = {
        {"defaults", [](Config&) {}, ""},
        {"ring 1", [](Config& c) { c.pipeline->ring_size = 1; }, ""},
        {"ring 2^63", [](Config& c) { c.pipeline->ring_size = 1ull << 63; }, ""},
        {"ring 1000", [](Config& c) { c.pipeline->ring_size = 1000; },
         "pipeline.ring_size must be a power of 2, got 1000"},
        {"ring 0", [](Config& c) { c.pipeline->ring_size = 0; },
         "pipeline.ring_size must be a power of 2, got 0"},
        {"ring unset", [](Config& c) { c.pipeline->ring_size.reset(); }, ""},
        {"no pipeline", [](Config& c) { c.pipeline.reset(); }, ""},
        {"depth 0", [](Config& c) { c.pipeline->egress_queue_depth = 0; },
         "pipeline.egress_queue_depth must be at least 1, got 0"},
        {"depth 1", [](Config& c) { c.pipeline->egress_queue_depth = 1; }, ""},
        {"ring before depth",
         [](Config& c) {
             c.pipeline->ring_size = 3;
             c.pipeline->egress_queue_depth = 0;
         },
         "pipeline.ring_size must be a power of 2, got 3"},
        {"unknown broker",
         [&](Config& c) {
             with_brokers(c, {"b1", "b3"});
             with_ingress(c, "default", "b2");
         },
         "ingress for namespace 'default' references unknown broker 'b2'. Available: [b1, b3]"},
        {"no brokers", [&](Config& c) { with_ingress(c, "ns", "b"); },
         "ingress for namespace 'ns' references unknown broker 'b'. Available: []"},
        {"broker names are case-sensitive",
         [&](Config& c) {
             with_brokers(c, {"B"});
             with_ingress(c, "ns", "b");
         },
         "ingress for namespace 'ns' references unknown broker 'b'. Available: [B]"},
        {"depth before brokers",
         [&](Config& c) {
             c.pipeline->egress_queue_depth = 0;
             with_ingress(c, "ns", "b");
         },
         "pipeline.egress_queue_depth must be at least 1, got 0"},
        {"ring before brokers",
         [&](Config& c) {
             c.pipeline->ring_size = 1000;
             with_ingress(c, "ns", "b");
         },
         "pipeline.ring_size must be a power of 2, got 1000"},
        {"duplicate names",
         [&](Config& c) {
             // Only the first repeated name is reported.
             with_brokers(c, {"a", "b", "a", "b"});
             with_ingress(c, "ns", "a");
         },
         "duplicate broker name: 'a'"},
        {"unknown broker before duplicates",
         [&](Config& c) {
             with_brokers(c, {"a", "a"});
             with_ingress(c, "ns", "a");
             with_ingress(c, "ns2", "z");
         },
         "ingress for namespace 'ns2' references unknown broker 'z'. Available: [a, a]"},
        {"untested values pass",
         [&](Config& c) {
             // tick_us 0, empty names, port 0, qos 255 and shared_count 0 are all accepted.
             c.pipeline->tick_us = 0;
             with_brokers(c, {"", "x"});
             c.broker[0].port = 0;
             c.broker[0].qos = 255;
             with_ingress(c, "", "");
             c.ingress[0].shared_count = 0;
         },
         ""},
    };
    for (const auto& c : cases) {
        Config config = default_config();
        c.change(config);
        auto r = validate_config(config);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
            EXPECT_EQ(*r, config);
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error().display(), "Invalid configuration: " + c.error) << c.what;
        }
    }
}

// merge_config copies each file value that is set and leaves base alone where the file is unset,
// so an AdminConfig{} changes nothing. A non-empty file list replaces the base list, while an
// empty one keeps it. An absent base table takes the file's table as is, unset fields included.
TEST(MergeConfig, FileValuesReplaceButNeverUnset) {
    Config base = default_config();
    base.broker = {broker("base", "h")};
    Config file;
    file.pipeline = PipelineConfig{std::nullopt, std::nullopt, 1024};
    file.threading = ThreadingConfig{std::nullopt, 9, SchedulingPolicy::Realtime};
    file.admin = AdminConfig{};
    merge_config(base, file);
    EXPECT_EQ(*base.pipeline, (PipelineConfig{5000, 64, 1024}));
    EXPECT_EQ(*base.threading, (ThreadingConfig{true, 9, SchedulingPolicy::Realtime}));
    EXPECT_EQ(*base.admin, (AdminConfig{"localhost", 8443}));
    EXPECT_EQ(base.broker.size(), 1u);  // an empty file list leaves the base list

    Config empty_base;
    Config file2;
    file2.strovik = StrovikConfig{std::nullopt, 7};
    file2.broker = {broker("f", "h")};
    merge_config(empty_base, file2);
    EXPECT_EQ(*empty_base.strovik, (StrovikConfig{std::nullopt, 7}));
    EXPECT_EQ(empty_base.broker, file2.broker);
    EXPECT_FALSE(empty_base.pipeline.has_value());
}

// Returns the file's Config without layering it on the defaults, so only tick_us is set. Any
// failure gives default_config: a syntax error, a wrong type, invalid UTF-8 or a missing file.
TEST(LoadFromFile, ReturnsTheFileAsWrittenOrTheDefaults) {
    TempDir dir;
    Config only_tick;
    only_tick.pipeline = PipelineConfig{250, std::nullopt, std::nullopt};
    EXPECT_EQ(load_from_file(dir.write("a.toml", "[pipeline]\ntick_us = 250\n")), only_tick);
    EXPECT_EQ(load_from_file(dir.write("b.toml", "[pipeline\n")), default_config());
    EXPECT_EQ(load_from_file(dir.write("c.toml", "[pipeline]\ntick_us = \"x\"\n")), default_config());
    EXPECT_EQ(load_from_file(dir.write("d.toml", "\xff")), default_config());
    EXPECT_EQ(load_from_file(dir.path() / "missing.toml"), default_config());
    // No validation: a ring size that would fail a load is returned as written.
    EXPECT_EQ(*load_from_file(dir.write("e.toml", "[pipeline]\nring_size = 3\n")).pipeline->ring_size, 3u);
}

// An errno gives the operating system's message with its code, and a debug form naming the error
// kind. ConfigError's debug form escapes quotes, backslashes, newlines and control bytes inside
// its quoted string. The engine variant carries its own two texts, and each gets a prefix.
TEST(IoErrorText, OperatingSystemErrors) {
    EXPECT_EQ(IoError::from_errno(2).display(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_errno(2).debug(),
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    EXPECT_EQ(IoError::from_errno(13).debug(),
              "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
    EXPECT_EQ(ConfigError::invalid("a\"b\\c\n\x01").debug(), "Invalid(\"a\\\"b\\\\c\\n\\u{1}\")");
    EXPECT_EQ(ServiceError{ServiceError::WaitingForConfig{}}.debug(), "WaitingForConfig");
    EXPECT_EQ(ServiceError{ServiceError::WaitingForConfig{}}.display(),
              "Waiting for config: no broker/ingress defined");
    const ServiceError engine{
        ServiceError::PelvaroError{"Lane configuration error: x", "LaneConfiguration(\"x\")"}};
    EXPECT_EQ(engine.display(), "Pelvaro Error: Lane configuration error: x");
    EXPECT_EQ(engine.debug(), "PelvaroError(LaneConfiguration(\"x\"))");
}

// Debug texts quote whatever reached an error (command-line text need not be UTF-8); what they print
// must still be UTF-8, each malformed byte shown as U+FFFD.
TEST(DebugQuote, MalformedUtf8BecomesReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string in;
        std::string quoted;
    } cases[] = {
        {"h\xC3\xA9 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"a\xFF!", "\"a" + r + "!\""},
        {"\xED\xA0\x80", "\"" + r + r + r + "\""},          // a surrogate
        {"\xC0\x80", "\"" + r + r + "\""},                  // an overlong NUL
        {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // beyond U+10FFFF
        {"x\xE2\x82", "\"x" + r + r + "\""},                // cut short
    };
    // quote wraps the text in double quotes; valid multibyte text passes through unchanged.
    for (const auto& c : cases) EXPECT_EQ(utf8::quote(c.in), c.quoted) << c.quoted;
}

// Two lanes that would connect to one broker (host and port) with one client id are named in one warning
// each, and the configuration is still accepted.
TEST(Validate, SharedClientIdsAreNamedNotRefused) {
    // Entries are numbered from 1 in the warning, which names the shared host:port and client id.
    const std::string warning =
        "[config] warning: ingress entry 1 (namespace 'a', broker 'b1') and ingress entry 2 (namespace 'b', "
        "broker 'b2') connect to h:1883 with the same client_id 'edge': they will take the session from each "
        "other\n";
    const struct {
        const char* what;
        std::uint16_t second_port;
        std::string second_id;
        std::optional<std::uint16_t> shared_count;
        std::string log;
    } cases[] = {
        {"same host, port and id under two broker names", 1883, "edge", std::nullopt, warning},
        {"another port", 1884, "edge", std::nullopt, ""},
        {"another id", 1883, "edge-2", std::nullopt, ""},
        {"a shared subscription gives each lane its own id", 1883, "edge", 2, ""},
    };
    // Only the first case makes both lanes connect to h:1883 as edge. With a shared_count of 2,
    // that entry expands to suffixed ids, so nothing clashes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = default_config();
        config.broker = {broker("b1", "h"), broker("b2", "h", c.second_port)};
        config.ingress = {testing::ingress("a", "b1"), testing::ingress("b", "b2")};
        config.ingress[1].client_id = c.second_id;
        config.ingress[1].shared_count = c.shared_count;
        ::testing::internal::CaptureStderr();
        const auto valid = validate_config(std::move(config));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_TRUE(valid.ok());
    }
}

}  // namespace
}  // namespace pelvaro::conf
