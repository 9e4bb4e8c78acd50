/*
 * Tests the command-line reader and the three list-entry grammars. parse returns either filled
 * Args or a CommandLineExit that carries a status and the stdout and stderr text. Table-driven
 * cases check that help and version exit 0 on stdout, while malformed lines exit 2 with usage or
 * the option's name on stderr. Further tests check that non-UTF-8 values are refused without being
 * echoed, that UTF-8 beyond ASCII passes, and that help lists every option in order. The rest
 * check how broker, ingress and hierarchy texts split into fields or fail with exact messages.
 */
#include <gtest/gtest.h>

#include "pelvaro/conf/args.hpp"

namespace pelvaro::conf {
namespace {

// Cases leave out the program name, and it is added here as the first argument.
std::variant<Args, CommandLineExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "pelvaro");
    return parse_command_line(args);
}

struct ExitCase {
    std::vector<std::string> argv;
    int status;
    std::string out_has;  // empty: stdout must be empty
    std::string err_has;  // empty: stderr must be empty
};

// Covers a bare option with no value, and numbers that are negative, hexadecimal or too large. It
// also covers empty text and booleans other than lower-case true and false. Repeating a
// single-valued option such as -t or --config is an error naming it, and a stray argument after a
// valid option is named itself.
TEST(CommandLine, HelpVersionAndMalformedLinesEndTheProcess) {
    const ExitCase cases[] = {
        {{"--help"}, 0, "Usage: pelvaro [OPTIONS]", ""},
        {{"-h"}, 0, "A Sparkplug MQTT to Strovik data pipeline", ""},
        {{"--version"}, 0, "pelvaro 0.1.0\n", ""},
        {{"-V"}, 0, "pelvaro 0.1.0\n", ""},
        {{"--no-such-option"}, 2, "", "Usage: pelvaro [OPTIONS]"},
        {{"positional"}, 2, "", "Usage: pelvaro [OPTIONS]"},
        {{"--tick-us"}, 2, "", "--tick-us"},
        {{"--tick-us", "abc"}, 2, "", "--tick-us"},
        {{"--tick-us", "-1"}, 2, "", "--tick-us"},
        {{"--tick-us", "0x10"}, 2, "", "--tick-us"},
        {{"--tick-us", "18446744073709551616"}, 2, "", "--tick-us"},
        {{"--strovik-port", "65536"}, 2, "", "--strovik-port"},
        {{"--admin-port", ""}, 2, "", "--admin-port"},
        {{"--cpu-pin", "yes"}, 2, "", "--cpu-pin"},
        {{"--persistence-enabled", "TRUE"}, 2, "", "--persistence-enabled"},
        {{"-t", "1", "-t", "2"}, 2, "", "--tick-us"},
        {{"--config", "a", "--config", "b"}, 2, "", "--config"},
        {{"--broker"}, 2, "", "--broker"},
        {{"-b", "a:h:1", "extra"}, 2, "", "extra"},
    };
    // Expected text is matched as a substring, and an empty expectation requires the stream to be
    // empty.
    for (const auto& c : cases) {
        auto outcome = parse(c.argv);
        const auto* exit_request = std::get_if<CommandLineExit>(&outcome);
        ASSERT_NE(exit_request, nullptr) << c.argv[0];
        EXPECT_EQ(exit_request->status, c.status) << c.argv[0];
        if (c.out_has.empty()) {
            EXPECT_EQ(exit_request->out, "") << c.argv[0];
        } else {
            EXPECT_NE(exit_request->out.find(c.out_has), std::string::npos) << exit_request->out;
        }
        if (c.err_has.empty()) {
            EXPECT_EQ(exit_request->err, "") << c.argv[0];
        } else {
            EXPECT_NE(exit_request->err.find(c.err_has), std::string::npos) << exit_request->err;
        }
    }
}

// Every value becomes configuration text (JSON, Arrow dictionaries, the audit log): bytes that are not
// UTF-8 are refused when the command line is read, whatever the option and however it is written.
TEST(CommandLine, ValuesThatAreNotUtf8AreRefusedNamingTheOption) {
    // All sixteen options that take a value, numeric and boolean ones included. The expected error
    // is the UTF-8 one even where the value would also fail as a number.
    const char* const options[] = {
        "--config",           "--tick-us",          "--egress-queue-depth",
        "--ring-size",        "--cpu-pin",          "--broker",
        "--ingress",          "--strovik-addr",     "--strovik-port",
        "--persistence-addr", "--persistence-port", "--persistence-enabled",
        "--hierarchy",        "--process-id",       "--admin-host",
        "--admin-port",
    };
    struct Bad {
        const char* what;
        std::string value;
        const char* shown;  // the byte and offset the message names
    };
    // Offsets count bytes of the value alone, since the "--option=value" spelling expects the same
    // offset. The byte named is the lead of the bad sequence, e.g. 0xED for the surrogate at
    // offset 1.
    const Bad values[] = {
        {"a byte that starts nothing", "b\xFF:127.0.0.1:1883", "byte 0xFF at offset 1"},
        {"a sequence cut short", "ns:b:c:\xE2\x82", "byte 0xE2 at offset 7"},
        {"an overlong form", "\xC0\xAF:h:1", "byte 0xC0 at offset 0"},
        {"a surrogate", "h\xED\xA0\x80", "byte 0xED at offset 1"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "byte 0xF4 at offset 0"},
        {"a lone continuation byte in a password", "b:h:1:u:\x80secret", "byte 0x80 at offset 8"},
    };
    for (const char* option : options) {
        for (const auto& bad : values) {
            SCOPED_TRACE(std::string(option) + " with " + bad.what);
            // Each value is tried as two arguments and as a single --option=value argument.
            for (const auto& argv : {std::vector<std::string>{option, bad.value},
                                     std::vector<std::string>{std::string(option) + "=" + bad.value}}) {
                auto outcome = parse(argv);
                const auto* exit_request = std::get_if<CommandLineExit>(&outcome);
                ASSERT_NE(exit_request, nullptr);
                EXPECT_EQ(exit_request->status, 2);
                EXPECT_EQ(exit_request->out, "");
                EXPECT_NE(exit_request->err.find("error: " + std::string(option) +
                                                 ": value is not valid UTF-8 (" + bad.shown + ")"),
                          std::string::npos)
                    << exit_request->err;
                EXPECT_NE(exit_request->err.find("Usage: pelvaro [OPTIONS]"), std::string::npos);
                // The value is not echoed: it may hold a password.
                EXPECT_EQ(exit_request->err.find("cret"), std::string::npos) << exit_request->err;
            }
        }
    }
    // Short names, a bad value after good ones of a repeated option, and a stray argument that is not
    // UTF-8 (shown escaped, so it can neither break the line nor drive the terminal).
    const std::pair<std::vector<std::string>, std::string> more[] = {
        {{"-c", "\xFF"}, "error: --config: value is not valid UTF-8"},
        {{"-t", "1\xFF"}, "error: --tick-us: value is not valid UTF-8"},
        {{"-b", "a:h:1", "-b", "b\xFF:h:1"}, "error: --broker: value is not valid UTF-8"},
        {{"-i", "b:c:t", "-i", "b\xFF:c:t"}, "error: --ingress: value is not valid UTF-8"},
        {{"stray\xFF\x1B[31m"}, "stray\\xff\\x1b[31m\n"},
    };
    // A stray argument's bad and control bytes show as lower-case \x escapes, e.g. 0x1B as \x1b,
    // and the line ends right after it.
    for (const auto& [argv, message] : more) {
        auto outcome = parse(argv);
        const auto* exit_request = std::get_if<CommandLineExit>(&outcome);
        ASSERT_NE(exit_request, nullptr) << argv[0];
        EXPECT_EQ(exit_request->status, 2);
        EXPECT_NE(exit_request->err.find(message), std::string::npos) << exit_request->err;
    }
}

// Text beyond ASCII is welcome as long as it is UTF-8.
TEST(CommandLine, Utf8TextBeyondAsciiIsTaken) {
    // Broker and ingress texts stay whole in Args, colons and password included. Splitting happens
    // later, in parse_broker_spec and parse_ingress_spec.
    auto outcome = parse({"-c", "/tmp/été.toml", "-b", "Brücke:h:1883:u:p€", "-i", "工:Brücke:c:t/🌡",
                          "--hierarchy", "工:spec.toml", "--admin-host", "höst"});
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<CommandLineExit>(outcome).err;
    const Args& args = std::get<Args>(outcome);
    EXPECT_EQ(args.config, "/tmp/été.toml");
    EXPECT_EQ(args.brokers, std::vector<std::string>{"Brücke:h:1883:u:p€"});
    EXPECT_EQ(args.ingress, std::vector<std::string>{"工:Brücke:c:t/🌡"});
    EXPECT_EQ(args.admin_host, "höst");
}

// For each option the expected text must sit on the same line as the option name, and an empty
// text only checks that the option is present. Help and version are left out of the order check.
TEST(CommandLine, HelpListsEveryOptionWithValueNameAndText) {
    auto outcome = parse({"--help"});
    const std::string help = std::get<CommandLineExit>(outcome).out;
    const std::pair<const char*, const char*> lines[] = {
        {"-c,--config FILE", "Configuration file path (TOML)"},
        {"-t,--tick-us MICROSECONDS", "Flush interval in microseconds (default: 5000 = 5ms)"},
        {"--egress-queue-depth DEPTH", "Batch queue depth between consumer and IPC sender (default: 64)"},
        {"--ring-size SIZE", "16384"},
        {"--cpu-pin CPU_PIN", "Pin consumer threads to CPU cores (default: true). Linux only"},
        {"-b,--broker BROKER", "MQTT broker: \"NAME:host:port[:username:password]\""},
        {"-i,--ingress INGRESS", "MQTT ingress: \"[NAMESPACE:]BROKER:client_id:[shared_count:]topic\""},
        {"--strovik-addr HOST", ""},
        {"--strovik-port PORT", ""},
        {"--persistence-addr HOST", ""},
        {"--persistence-port PORT", ""},
        {"--persistence-enabled PERSISTENCE_ENABLED", ""},
        {"--hierarchy NAMESPACE:SPEC_FILE", "Map a hierarchy spec to a namespace: \"NAMESPACE:SPEC_FILE\""},
        {"--process-id ID", "Process ID for distributed snapshot_id"},
        {"--admin-host HOST", ""},
        {"--admin-port PORT", ""},
        {"-h,--help", "Print help"},
        {"-V,--version", "Print version"},
    };
    std::size_t last = 0;
    for (const auto& [option, text] : lines) {
        const auto at = help.find(option);
        ASSERT_NE(at, std::string::npos) << option << "\n" << help;
        const auto line_end = help.find('\n', at);
        // On the last line, line_end is npos, and substr then takes the rest of the text.
        EXPECT_NE(help.substr(at, line_end - at).find(text), std::string::npos) << option;
        // The sixteen options appear in declaration order.
        if (std::string_view(option).find("help") == std::string_view::npos &&
            std::string_view(option).find("version") == std::string_view::npos) {
            // Positions must grow strictly, so each option must come after the one checked before
            // it.
            EXPECT_GT(at, last) << option;
            last = at;
        }
    }
}

// Covers a '+' sign (+250 gives 250), short names and the '=' spelling, ports at both ends of
// their range, 0 and 65535, and an empty address kept as empty. A hierarchy value keeps its extra
// colon, and repeated list options collect in order.
TEST(CommandLine, EveryOptionFillsItsField) {
    auto outcome = parse({"-c",
                          "/tmp/x.toml",
                          "-t",
                          "+250",
                          "--egress-queue-depth",
                          "8",
                          "--ring-size",
                          "1024",
                          "--cpu-pin",
                          "false",
                          "-b",
                          "b1:h:1",
                          "--broker=b2:h:2",
                          "-i",
                          "b1:c:t",
                          "--ingress",
                          "x:y:z",
                          "--strovik-addr",
                          "",
                          "--strovik-port",
                          "65535",
                          "--persistence-addr",
                          "p",
                          "--persistence-port",
                          "0",
                          "--persistence-enabled",
                          "true",
                          "--hierarchy",
                          "ns:a:b",
                          "--process-id",
                          "5000",
                          "--admin-host",
                          "adm",
                          "--admin-port",
                          "9"});
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << std::get<CommandLineExit>(outcome).err;
    Args expected;
    expected.config = "/tmp/x.toml";
    expected.tick_us = 250;
    expected.egress_queue_depth = 8;
    expected.ring_size = 1024;
    expected.cpu_pin = false;
    expected.brokers = {"b1:h:1", "b2:h:2"};
    expected.ingress = {"b1:c:t", "x:y:z"};
    expected.strovik_addr = "";
    expected.strovik_port = 65535;
    expected.persistence_addr = "p";
    expected.persistence_port = 0;
    expected.persistence_enabled = true;
    expected.hierarchy_mappings = {"ns:a:b"};
    expected.process_id = 5000;
    expected.admin_host = "adm";
    expected.admin_port = 9;
    EXPECT_EQ(std::get<Args>(outcome), expected);

    // With no arguments every field stays unset, equal to a default Args.
    auto empty = parse({});
    ASSERT_TRUE(std::holds_alternative<Args>(empty));
    EXPECT_EQ(std::get<Args>(empty), Args{});
}

// Username and password default to absent, matching a spec with fewer than five parts.
BrokerConfig broker(std::string name, std::string host, std::uint16_t port,
                    std::optional<std::string> user = std::nullopt,
                    std::optional<std::string> pass = std::nullopt) {
    BrokerConfig b;
    b.name = std::move(name);
    b.host = std::move(host);
    b.port = port;
    b.username = std::move(user);
    b.password = std::move(pass);
    return b;
}

// Fields split on ':' into at most five parts, and the fifth keeps any further colons, so "u:p:q"
// gives password "p:q". A fourth part alone, a username with no password, is dropped, leaving both
// absent. The port takes an optional '+' and plain digits up to 65535. A space, a '-' or an empty
// port fails, and the port text is quoted in the message.
TEST(BrokerSpec, Grammar) {
    struct Case {
        std::string text;
        std::optional<BrokerConfig> ok;
        std::string error;
    };
    const Case cases[] = {
        {"b:h:1883", broker("b", "h", 1883), ""},
        {"b:h:+65535", broker("b", "h", 65535), ""},
        {"b:h:1883:user", broker("b", "h", 1883), ""},
        {"b:h:1883:u:p", broker("b", "h", 1883, "u", "p"), ""},
        {"b:h:1883:u:p:q", broker("b", "h", 1883, "u", "p:q"), ""},
        {"b:h:1883::", broker("b", "h", 1883, "", ""), ""},
        {"::1883", broker("", "", 1883), ""},
        {"b:h", std::nullopt, "broker requires at least NAME:host:port, got: b:h"},
        {"", std::nullopt, "broker requires at least NAME:host:port, got: "},
        {"b:h:65536", std::nullopt, "invalid port '65536' in broker: b:h:65536"},
        {"b:h:x", std::nullopt, "invalid port 'x' in broker: b:h:x"},
        {"b:h:", std::nullopt, "invalid port '' in broker: b:h:"},
        {"b:h:+", std::nullopt, "invalid port '+' in broker: b:h:+"},
        {"b:h:-1", std::nullopt, "invalid port '-1' in broker: b:h:-1"},
        {"b:h: 1", std::nullopt, "invalid port ' 1' in broker: b:h: 1"},
        // The password of a rejected entry is not echoed back.
        {"b:h:x:u:secret", std::nullopt, "invalid port 'x' in broker: b:h:x:u:***"},
        {"b:h:x:u:se:cret", std::nullopt, "invalid port 'x' in broker: b:h:x:u:***"},
    };
    // Errors are compared whole. On error, everything from the fifth part on, colons included,
    // shows as ***.
    for (const auto& c : cases) {
        auto r = parse_broker_spec(c.text);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.ok) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

IngressConfig ingress(std::string ns, std::string broker_name, std::string client,
                      std::optional<std::uint16_t> shared, std::string topic) {
    IngressConfig in;
    in.namespace_ = std::move(ns);
    in.broker = std::move(broker_name);
    in.client_id = std::move(client);
    in.shared_count = shared;
    in.topic = std::move(topic);
    return in;
}

// Three parts read as BROKER:client:topic in namespace "default". Four parts read as
// BROKER:client:count:topic only when the third is a valid count, which is why "b:c:65536:t" falls
// back to NAMESPACE:BROKER:client:topic. With five or more parts the count comes fourth and the
// rest, colons included, is the topic. There an invalid count is dropped instead of failing.
TEST(IngressSpec, Grammar) {
    struct Case {
        std::string text;
        std::optional<IngressConfig> ok;
        std::string error;
    };
    const Case cases[] = {
        {"b:c:t/#", ingress("default", "b", "c", std::nullopt, "t/#"), ""},
        {"b:c:4:t", ingress("default", "b", "c", 4, "t"), ""},
        {"ns:b:c:t", ingress("ns", "b", "c", std::nullopt, "t"), ""},
        {"ns:b:c:65536:t", ingress("ns", "b", "c", std::nullopt, "t"), ""},  // 5 parts: bad count is dropped
        {"b:c:65536:t", ingress("b", "c", "65536", std::nullopt, "t"), ""},  // 4 parts: not a count
        {"ns:b:c:2:a:b:c", ingress("ns", "b", "c", 2, "a:b:c"), ""},
        {"ns:b:c:x:t", ingress("ns", "b", "c", std::nullopt, "t"), ""},
        {"::", ingress("default", "", "", std::nullopt, ""), ""},
        {"b:c", std::nullopt, "ingress requires 3-5 colon-separated parts, got: b:c"},
        {"b", std::nullopt, "ingress requires 3-5 colon-separated parts, got: b"},
    };
    for (const auto& c : cases) {
        auto r = parse_ingress_spec(c.text);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.ok) << c.text;
            // No ingress text sets a spec file; apply_hierarchy_mappings attaches one later.
            EXPECT_FALSE(r->hierarchy_spec_file.has_value());
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// Splits at the first colon only, so a path holding a colon stays whole. An empty namespace and an
// empty path are accepted, and text with no colon fails.
TEST(HierarchyMappingSpec, Grammar) {
    struct Case {
        std::string text;
        std::optional<HierarchyMapping> ok;
        std::string error;
    };
    const Case cases[] = {
        {"ns:spec.toml", HierarchyMapping{"ns", "spec.toml"}, ""},
        {"ns:C:/specs/a.json", HierarchyMapping{"ns", "C:/specs/a.json"}, ""},
        {":", HierarchyMapping{"", ""}, ""},
        {"nscolon", std::nullopt, "hierarchy must be NAMESPACE:SPEC_FILE, got: nscolon"},
    };
    for (const auto& c : cases) {
        auto r = parse_hierarchy_mapping(c.text);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, *c.ok);
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace pelvaro::conf
