/*
 * Tests config_from_toml on TOML text. The helper read parses a string and converts the document,
 * sharing one copy of the input so errors can point back into it. A large table of bad documents
 * fixes the exact first error message, its key path and the text its span covers. Other tests
 * check that duplicate keys are refused during parsing, and that tables, array forms, scheduling
 * forms, defaults and unknown keys read into the expected Config.
 */
#include <gtest/gtest.h>

#include "config_builders.hpp"
#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/toml/toml.hpp"

namespace pelvaro::conf {
namespace {

using testing::broker;

// Parse errors and conversion errors come back through the same Result type, so callers cannot
// tell which stage failed except by the message. Both stages see the same shared input, which is
// what lets an error carry the original text.
Result<Config, toml::TomlError> read(const std::string& text) {
    auto input = std::make_shared<const std::string>(text);
    auto document = toml::parse(input);
    if (!document) return err(std::move(document).error());
    return config_from_toml(*document, input);
}

// Each case must fail; the message is always compared, while keys and span text are checked only
// when given.
struct ErrorCase {
    std::string doc;
    std::string message;
    std::vector<std::string> keys;  // checked when not empty
    std::string span_text;          // the text the span covers; checked when not empty
};

TEST(ConfigFromToml, ReportsTheFirstFailureWithKeysAndSpan) {
    // Integer limits appear in the messages: 65536 is one past the u16 maximum and 256 one past
    // u8. 18446744073709551616 is one past the u64 maximum and is reported as u128.
    // -9223372036854775809 is one below the i64 minimum and is reported as i128, while
    // -9223372036854775808 fits i64 and is reported plainly. Floats are refused for integer fields
    // even when whole, and they are printed in normalized form, so 1e3 shows as 1000.0.
    const ErrorCase cases[] = {
        // Ranges and kinds of values.
        {"[[broker]]\nname = \"a\"\nhost = \"h\"\nport = 65536\n",
         "invalid value: integer `65536`, expected u16",
         {"broker", "port"},
         "65536"},
        {"[pipeline]\nring_size = -1\n",
         "invalid value: integer `-1`, expected usize",
         {"pipeline", "ring_size"},
         "-1"},
        {"[pipeline]\ntick_us = \"5\"\n",
         "invalid type: string \"5\", expected u64",
         {"pipeline", "tick_us"},
         "\"5\""},
        {"[pipeline]\ntick_us = 18446744073709551616\n",
         "invalid value: integer `18446744073709551616` as u128, expected u64",
         {},
         ""},
        {"[pipeline]\negress_queue_depth = -9223372036854775809\n",
         "invalid value: integer `-9223372036854775809` as i128, expected usize",
         {},
         ""},
        {"[pipeline]\negress_queue_depth = -9223372036854775808\n",
         "invalid value: integer `-9223372036854775808`, expected usize",
         {},
         ""},
        {"[pipeline]\ntick_us = 1.5\n", "invalid type: floating point `1.5`, expected u64", {}, ""},
        {"[pipeline]\ntick_us = 2.0\n", "invalid type: floating point `2.0`, expected u64", {}, ""},
        {"[pipeline]\ntick_us = 1e3\n", "invalid type: floating point `1000.0`, expected u64", {}, ""},
        {"[pipeline]\ntick_us = -0.0\n", "invalid type: floating point `-0.0`, expected u64", {}, ""},
        {"[pipeline]\ntick_us = inf\n", "invalid type: floating point `inf`, expected u64", {}, ""},
        {"[threading]\ncpu_pin = \"true\"\n",
         "invalid type: string \"true\", expected a boolean",
         {"threading", "cpu_pin"},
         ""},
        {"[threading]\nrealtime_priority = 256\n", "invalid value: integer `256`, expected u8", {}, ""},
        {"[[broker]]\nname = \"a\"\nhost = \"h\"\nqos = true\n",
         "invalid type: boolean `true`, expected u8",
         {},
         ""},
        {"[[broker]]\nname = 1\nhost = \"h\"\n",
         "invalid type: integer `1`, expected a string",
         {"broker", "name"},
         ""},
        {"[strovik]\naddr = []\n", "invalid type: sequence, expected a string", {}, ""},
        {"[admin]\nhost = 1979-05-27\n", "invalid type: map, expected a string", {}, ""},
        {"[admin]\nhost = {}\n", "invalid type: map, expected a string", {}, ""},
        {"[persistence]\nport = \"a\\\"b\\n\\t\\u0001\"\n",
         "invalid type: string \"a\\\"b\\n\\t\\u{1}\", expected u16",
         {},
         ""},
        {"[persistence]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean", {}, ""},
        // Sections and lists of the wrong shape.
        {"[broker]\nname = \"a\"\nhost = \"h\"\n", "invalid type: map, expected a sequence", {"broker"}, ""},
        {"ingress = \"x\"\n", "invalid type: string \"x\", expected a sequence", {"ingress"}, ""},
        {"pipeline = 5\n", "invalid type: integer `5`, expected struct PipelineConfig", {"pipeline"}, "5"},
        {"broker = [5]\n", "invalid type: integer `5`, expected struct BrokerConfig", {"broker"}, ""},
        {"threading = true\n", "invalid type: boolean `true`, expected struct ThreadingConfig", {}, ""},
        // Required fields, in declaration order.
        {"[[broker]]\nport = 1\n", "missing field `name`", {"broker"}, ""},
        {"[[broker]]\nname = \"a\"\n", "missing field `host`", {"broker"}, ""},
        {"[[ingress]]\nbroker = \"b\"\n", "missing field `client_id`", {"ingress"}, ""},
        {"[[ingress]]\nbroker = \"b\"\nclient_id = \"c\"\n", "missing field `topic`", {}, ""},
        {"[[ingress]]\n", "missing field `broker`", {"ingress"}, ""},
        {"ingress = [{}]\n", "missing field `broker`", {}, ""},
        // A bad value is reported before a missing field of the same table.
        {"[[broker]]\nport = \"x\"\n", "invalid type: string \"x\", expected u16", {}, ""},
        // Array form.
        {"admin = [\"h\"]\n", "invalid length 1, expected struct AdminConfig with 2 elements", {"admin"}, ""},
        {"pipeline = []\n", "invalid length 0, expected struct PipelineConfig with 3 elements", {}, ""},
        {"strovik = [\"a\"]\n", "invalid length 1, expected struct StrovikConfig with 2 elements", {}, ""},
        {"persistence = [\"a\", 1]\n",
         "invalid length 2, expected struct PersistenceConfig with 3 elements",
         {},
         ""},
        {"threading = [true, 1]\n",
         "invalid length 2, expected struct ThreadingConfig with 3 elements",
         {},
         ""},
        {"broker = [[\"n\", \"h\"]]\n",
         "invalid length 3, expected struct BrokerConfig with 7 elements",
         {},
         ""},
        {"broker = [[\"n\", \"h\", 1, \"u\"]]\n",
         "invalid length 4, expected struct BrokerConfig with 7 elements",
         {},
         ""},
        {"ingress = [[]]\n", "invalid length 1, expected struct IngressConfig with 6 elements", {}, ""},
        {"ingress = [[\"ns\", \"b\"]]\n",
         "invalid length 2, expected struct IngressConfig with 6 elements",
         {},
         ""},
        {"ingress = [[\"ns\", \"b\", \"c\"]]\n",
         "invalid length 4, expected struct IngressConfig with 6 elements",
         {},
         ""},
        {"admin = [1, 2]\n", "invalid type: integer `1`, expected a string", {}, ""},
        // Scheduling forms.
        {"[threading]\nscheduling = \"Realtime\"\n",
         "unknown variant `Realtime`, expected `default` or `realtime`",
         {"threading", "scheduling"},
         "\"Realtime\""},
        {"[threading]\nscheduling = {}\n", "wanted exactly 1 element, found 0 elements", {}, ""},
        {"[threading]\nscheduling = { default = {}, realtime = {} }\n",
         "wanted exactly 1 element, more than 1 element",
         {},
         ""},
        {"[threading]\nscheduling = { realtime = 1 }\n", "expected table, found integer", {}, ""},
        {"[threading]\nscheduling = { realtime = \"x\" }\n", "expected table, found string", {}, ""},
        {"[threading]\nscheduling = { realtime = 1.0 }\n", "expected table, found float", {}, ""},
        {"[threading]\nscheduling = { realtime = false }\n", "expected table, found boolean", {}, ""},
        {"[threading]\nscheduling = { realtime = 1979-05-27 }\n", "expected table, found datetime", {}, ""},
        {"[threading]\nscheduling = { realtime = { a = 1 } }\n", "expected empty table", {}, ""},
        {"[threading]\nscheduling = { realtime = [1] }\n", "expected empty array", {}, ""},
        {"[threading]\nscheduling = { other = 1 }\n",
         "unknown variant `other`, expected `default` or `realtime`",
         {},
         ""},
        {"[threading]\nscheduling = 1\n", "wanted string or table", {}, ""},
        {"[threading]\nscheduling = []\n", "wanted string or table", {}, ""},
        {"[threading.scheduling]\nrealtime = 2\n", "expected table, found integer", {}, ""},
        // Keys are visited in byte order, not document order: ring_size sorts before tick_us.
        {"[pipeline]\ntick_us = \"a\"\nring_size = \"b\"\n",
         "invalid type: string \"b\", expected usize",
         {"pipeline", "ring_size"},
         ""},
        // ... and so are the sections: admin before pipeline.
        {"[pipeline]\ntick_us = \"a\"\n[admin]\nport = \"b\"\n",
         "invalid type: string \"b\", expected u16",
         {"admin", "port"},
         ""},
        // Ignored keys are still walked for literals the reader cannot hold.
        {"unknown = 340282366920938463463374607431768211456\n", "integer number overflowed", {"unknown"}, ""},
        {"[pipeline]\nextra = [[-340282366920938463463374607431768211457]]\n",
         "integer number overflowed",
         {},
         ""},
        {"[[broker]]\nname = \"a\"\nhost = \"h\"\nnote = { x = 1e400 }\n",
         "floating-point number overflowed",
         {},
         ""},
        {"[pipeline]\ntick_us = 340282366920938463463374607431768211456\n",
         "integer number overflowed",
         {},
         ""},
        {"admin = [\"h\", 1, 340282366920938463463374607431768211456]\n",
         "integer number overflowed",
         {},
         ""},
    };
    // Each document must fail. The error must carry the same input text and a span within it, so a
    // displayed error can always quote the document.
    for (const auto& c : cases) {
        auto r = read(c.doc);
        ASSERT_FALSE(r.ok()) << c.doc;
        const toml::TomlError& e = r.error();
        EXPECT_EQ(e.message, c.message) << c.doc;
        ASSERT_NE(e.input, nullptr) << c.doc;
        EXPECT_EQ(*e.input, c.doc);
        ASSERT_TRUE(e.span.has_value()) << c.doc;
        EXPECT_LE(e.span->start, e.span->end);
        EXPECT_LE(e.span->end, c.doc.size());
        // Some cases leave keys empty because the path there is not part of what the case fixes,
        // for example errors raised inside array forms.
        if (!c.keys.empty()) {
            EXPECT_EQ(e.keys, c.keys) << c.doc;
        }
        if (!c.span_text.empty()) {
            // The span is a half-open byte range [start, end), so its length is end minus start;
            // for the port case it covers exactly 65536.
            EXPECT_EQ(c.doc.substr(e.span->start, e.span->end - e.span->start), c.span_text) << c.doc;
        }
    }
}

TEST(ConfigFromToml, DuplicateKeyIsRefusedByTheReader) {
    auto r = read("[pipeline]\ntick_us = 1\ntick_us = 2\n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("duplicate key"), std::string::npos) << r.error().message;
    ConfigError e = ConfigError::parse(r.error());
    EXPECT_EQ(e.display().rfind("Failed to parse config file: TOML parse error at line 3", 0), 0u)
        << e.display();
}

TEST(ConfigFromToml, ReadsTablesArraysAndReaderDefaults) {
    struct Case {
        std::string doc;
        Config expected;
    };
    // A present but empty [pipeline] table gives a PipelineConfig with every field unset, while an
    // empty document leaves the whole section absent.
    Config pipeline_only;
    pipeline_only.pipeline = PipelineConfig{};

    Config minimal_entries;
    minimal_entries.broker = {broker("b", "h")};
    // When namespace is missing the reader fills in default, but shared_count and
    // hierarchy_spec_file stay unset.
    minimal_entries.ingress = {IngressConfig{"default", "b", "c", std::nullopt, "t", std::nullopt}};

    Config full;
    // The fields sit at their edges: egress_queue_depth 0, ring_size at the u64 maximum, and a
    // broker port of 65535.
    full.pipeline = PipelineConfig{1, 0, 18446744073709551615ull};
    full.threading = ThreadingConfig{false, 0, SchedulingPolicy::Realtime};
    full.broker = {BrokerConfig{"b", "h", 65535, "u", "p", 2, 30}, broker("c", "i", 1)};
    full.ingress = {IngressConfig{"ns", "b", "c", 3, "t/#", "spec.toml"}};
    full.strovik = StrovikConfig{"s", 1};
    full.persistence = PersistenceConfig{"p", 2, true};
    full.admin = AdminConfig{"a", 3};

    // The array forms fill fields in declaration order. Elements after the last field, as in the
    // admin array below, are dropped, and fields with no element stay unset.
    Config arrays;
    arrays.admin = AdminConfig{"h", 1};
    arrays.pipeline = PipelineConfig{1, 2, 4};
    arrays.threading = ThreadingConfig{true, 5, SchedulingPolicy::Default};
    arrays.broker = {BrokerConfig{"n", "h", 7, "u", "p", std::nullopt, std::nullopt}};
    arrays.ingress = {IngressConfig{"default", "b", "c", std::nullopt, "t", std::nullopt},
                      IngressConfig{"ns", "b", "c", 2, "t", std::nullopt}};

    // The scheduling variant may be a bare lowercase string or a one-key table whose value is an
    // empty table or an empty array; both of these shapes give the same result.
    Config sched_table;
    sched_table.threading = ThreadingConfig{std::nullopt, std::nullopt, SchedulingPolicy::Realtime};
    Config sched_default;
    sched_default.threading = ThreadingConfig{std::nullopt, std::nullopt, SchedulingPolicy::Default};

    const Case cases[] = {
        {"", Config{}},
        {"# only a comment\n", Config{}},
        {"[pipeline]\n", pipeline_only},
        {"[[broker]]\nname = \"b\"\nhost = \"h\"\n[[ingress]]\nbroker = \"b\"\nclient_id = \"c\"\ntopic = "
         "\"t\"\n",
         minimal_entries},
        {"[pipeline]\ntick_us = 1\negress_queue_depth = 0\nring_size = 18446744073709551615\n"
         "[threading]\ncpu_pin = false\nrealtime_priority = 0\nscheduling = \"realtime\"\n"
         "[[broker]]\nname = \"b\"\nhost = \"h\"\nport = 65535\nusername = \"u\"\npassword = \"p\"\nqos = 2\n"
         "keepalive_s = 30\n"
         "[[broker]]\nname = \"c\"\nhost = \"i\"\nport = 1\n"
         "[[ingress]]\nnamespace = \"ns\"\nbroker = \"b\"\nclient_id = \"c\"\nshared_count = 3\ntopic = "
         "\"t/#\"\n"
         "hierarchy_spec_file = \"spec.toml\"\n"
         "[strovik]\naddr = \"s\"\nport = 1\n[persistence]\naddr = \"p\"\nport = 2\nenabled = true\n"
         "[admin]\nhost = \"a\"\nport = 3\n",
         full},
        {"[threading]\nscheduling = { realtime = {} }\n", sched_table},
        {"[threading]\nscheduling = { realtime = [] }\n", sched_table},
        {"[threading.scheduling]\ndefault = {}\n", sched_default},
        {"threading.scheduling = \"default\"\n", sched_default},
        // Unknown keys everywhere are ignored.
        {"extra = 1\n[pipeline]\nextra = \"x\"\n[[broker]]\nname = \"b\"\nhost = \"h\"\nextra = [1, {a = "
         "2}]\n"
         "[[ingress]]\nbroker = \"b\"\nclient_id = \"c\"\ntopic = \"t\"\nextra = 1979-05-27T07:32:00Z\n"
         "[Pipeline]\ntick_us = \"not read\"\n",
         [&] {
             // The extra keys add nothing, but the [pipeline] table that holds only extra still
             // makes the section present. The [Pipeline] table with the odd value raises no error
             // because key matching is case-sensitive.
             Config c = minimal_entries;
             c.pipeline = PipelineConfig{};
             return c;
         }()},
    };
    // Whole Config values are compared with operator==, so any field read into the wrong place or
    // left set fails the case.
    for (const auto& c : cases) {
        auto r = read(c.doc);
        ASSERT_TRUE(r.ok()) << c.doc << "\n" << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.doc;
    }

    // This array document differs from the arrays expectation only by the shared_count of 1 on the
    // first ingress entry, which is patched in just below before comparing.
    auto r = read(
        "admin = [\"h\", 1, \"ignored\", [1]]\npipeline = [1, 2, 4]\nthreading = [true, 5, \"default\"]\n"
        "broker = [[\"n\", \"h\", 7, \"u\", \"p\"]]\n"
        "ingress = [[\"default\", \"b\", \"c\", 1, \"t\"], [\"ns\", \"b\", \"c\", 2, \"t\"]]\n");
    ASSERT_TRUE(r.ok()) << r.error().message;
    arrays.ingress[0].shared_count = 1;
    EXPECT_EQ(*r, arrays);
}

}  // namespace
}  // namespace pelvaro::conf
