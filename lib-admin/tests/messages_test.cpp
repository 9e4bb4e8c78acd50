#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pelvaro/admin/messages.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::admin {
namespace {

using nlohmann::json;

std::string text_of(const ServiceToAdminMessage& m) {
    auto r = serialise_admin_message(m);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::string();
}

TEST(AdminMessages, OutgoingGoldenJson) {
    Register full;
    full.git_hash = "0123456789abcdef0123456789abcdef01234567";
    full.version = "0.1.0";
    full.hostname = "edge-7";
    full.config = json::parse(R"({"strovik":{"port":50054,"addr":"127.0.0.1"},"broker":[]})");
    Register bare;
    bare.config = nullptr;
    Register with_caps;
    with_caps.capabilities = {"a", "b"};
    with_caps.config = json::object();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case {
        ServiceToAdminMessage message;
        const char* expected;
    };
    const Case cases[] = {
        {full,
         R"({"type":"Register","payload":{"service_type":"pelvaro","git_hash":"0123456789abcdef0123456789abcdef01234567","version":"0.1.0","hostname":"edge-7","config":{"broker":[],"strovik":{"addr":"127.0.0.1","port":50054}}}})"},
        {bare, R"({"type":"Register","payload":{"service_type":"pelvaro","config":null}})"},
        {with_caps,
         R"({"type":"Register","payload":{"service_type":"pelvaro","capabilities":["a","b"],"config":{}}})"},
        {Heartbeat{12.5f, 41.5f, std::nullopt, std::nullopt},
         R"({"type":"Heartbeat","payload":{"cpu_percent":12.5,"memory_percent":41.5,"network_in_bytes":null,"disk_usage_percent":null}})"},
        {Heartbeat{50.0f, 0.1f, 7u, 3.0f},
         R"({"type":"Heartbeat","payload":{"cpu_percent":50.0,"memory_percent":0.1,"network_in_bytes":7,"disk_usage_percent":3.0}})"},
        {Heartbeat{std::nullopt, nan, std::nullopt, inf},
         R"({"type":"Heartbeat","payload":{"cpu_percent":null,"memory_percent":null,"network_in_bytes":null,"disk_usage_percent":null}})"},
        {ConfigAck{7, true, std::nullopt},
         R"({"type":"ConfigAck","payload":{"version":7,"accepted":true,"error":null}})"},
        {ConfigAck{18446744073709551615u, false, "invalid config: \"x\"\n"},
         R"({"type":"ConfigAck","payload":{"version":18446744073709551615,"accepted":false,"error":"invalid config: \"x\"\n"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.message), c.expected);
}

TEST(AdminMessages, UnwritableTextIsAProtocolError) {
    auto r = serialise_admin_message(ConfigAck{1, false, std::string("\xFF")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, AdminError::Kind::Protocol);
    EXPECT_EQ(r.error().display().rfind("protocol error: serialise: ", 0), 0u) << r.error().display();
}

TEST(AdminMessages, RegisterTakesHostnameFromTheEnvironment) {
    AdminContext ctx;
    ctx.git_hash = "abc";
    ctx.version = "0.1.0";
    ctx.config_json = json::parse(R"({"broker":[{"password":"p"}]})");
    unsetenv("HOSTNAME");
    EXPECT_EQ(
        text_of(build_register(ctx)),
        R"({"type":"Register","payload":{"service_type":"pelvaro","git_hash":"abc","version":"0.1.0","config":{"broker":[{"password":"p"}]}}})");
    setenv("HOSTNAME", "node-1", 1);
    EXPECT_EQ(
        text_of(build_register(ctx)),
        R"({"type":"Register","payload":{"service_type":"pelvaro","git_hash":"abc","version":"0.1.0","hostname":"node-1","config":{"broker":[{"password":"p"}]}}})");
    unsetenv("HOSTNAME");
}

// What a text decodes to, as a short label for the table.
std::string decoded(std::string_view text) {
    const auto m = decode_admin_message(text);
    if (!m) return "nothing";
    if (const auto* a = std::get_if<RegistrationAck>(&*m)) return "RegistrationAck " + a->instance_id;
    if (const auto* u = std::get_if<ConfigUpdate>(&*m))
        return "ConfigUpdate " + std::to_string(u->version) + " " + u->config.dump();
    if (std::holds_alternative<Restart>(*m)) return "Restart";
    return "Drain";
}

TEST(AdminMessages, IncomingAcceptanceRules) {
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"payload":{"instance_id":"abc"},"type":"RegistrationAck"})", "RegistrationAck abc"},
        {" \n{ \"type\" : \"RegistrationAck\", \"payload\": {\"instance_id\": \"\", \"x\": 1}, \"ts\": 5 }\t",
         "RegistrationAck "},
        {R"({"type":"RegistrationAck","payload":{"instance_id":7}})", "nothing"},
        {R"({"type":"RegistrationAck","payload":{}})", "nothing"},
        {R"({"type":"RegistrationAck"})", "nothing"},
        {R"({"type":"RegistrationAck","payload":{"instance_id":"a","instance_id":"b"}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":7,"config":{"b":1,"a":2}}})",
         R"(ConfigUpdate 7 {"a":2,"b":1})"},
        {R"({"type":"ConfigUpdate","payload":{"version":0,"config":null}})", "ConfigUpdate 0 null"},
        {R"({"type":"ConfigUpdate","payload":{"version":18446744073709551615,"config":[]}})",
         "ConfigUpdate 18446744073709551615 []"},
        {R"({"type":"ConfigUpdate","payload":{"version":18446744073709551616,"config":1}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":7.0,"config":1}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":7e0,"config":1}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":-1,"config":1}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":"7","config":1}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":7}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":7,"config":1,"config":2}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":7,"version":8,"config":1}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":[7,1]})", "nothing"},
        {R"({"type":"Restart"})", "Restart"},
        {R"({"type":"Restart","payload":null})", "Restart"},
        {R"({"type":"Restart","payload":{}})", "nothing"},
        {R"({"type":"Drain","payload":null,"at":"now"})", "Drain"},
        {R"({"type":"Drain","payload":0})", "nothing"},
        {R"({"type":"restart"})", "nothing"},
        {R"({"type":"Shutdown"})", "nothing"},
        {R"({"type":"Register","payload":{}})", "nothing"},
        {R"({"type":7})", "nothing"},
        {R"({"payload":null})", "nothing"},
        {R"({"type":"Restart","type":"Restart"})", "nothing"},
        {R"({"type":"Restart","payload":null,"payload":null})", "nothing"},
        {R"({"type":"Restart"}{"type":"Drain"})", "nothing"},
        {R"({"type":"Restart"} x)", "nothing"},
        {R"(["Restart"])", "nothing"},
        {"", "nothing"},
        {R"({"type":"Restart")", "nothing"},
        {"{\"type\":\"Restart\",\"x\":\"\xFF\"}", "nothing"},
        {R"({"type":"Drain","x":)" + deep + "}", "Drain"},
        {R"({"type":"Drain","x":)" + too_deep + "}", "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text.substr(0, 80);
}

// A push that cannot be read is still known by its version, wherever the damage stands, so that it can
// be answered; texts that name no single readable version stay nothing.
TEST(AdminMessages, PushesThatCannotBeReadKeepTheirVersion) {
    const auto push = [](const std::string& payload) { return R"({"type":"ConfigUpdate","payload":)" + payload + "}"; };
    const auto broker = [](const std::string& name, const std::string& password) {
        return R"({"broker":[{"name":")" + name + R"(","host":"h","port":1,"password":")" + password + R"("}]})";
    };
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        std::string text;
        std::string expected;  // "version: start of the reason", or "nothing"
    };
    const Case cases[] = {
        {push(R"({"version":3,"config":)" + broker("b\\udcff", "secret") + "}"),
         "3: parse error at line 1, column 82: syntax error while parsing value - invalid string: surrogate "
         "U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {push(R"({"version":3,"config":)" + broker("b1", "secret\\ud800x") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b1", "secret\\ud800\\ud800") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b1", "secret\\ud800") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b\\x", "secret") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b\\u12G4", "secret") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b1", "secret\x01") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b1", "secret\xFF") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b1", "secret\xED\xB3\xBF") + "}"), "3: parse error"},
        {push(R"({"version":3,"config":)" + broker("b1", "secret\\") + "}"), "3: parse error"},
        // The damage before the version, in a key, or in the payload that comes before the type.
        {push(R"({"config":)" + broker("b\\udcff", "secret") + R"(,"version":9})"), "9: parse error"},
        {push(R"({"config":{"\udcff":1},"version":9})"), "9: parse error"},
        {R"({"payload":{"config":"\udcff","version":4},"type":"ConfigUpdate"})", "4: parse error"},
        {push(R"({"version":0,"config":"\udcff"})"), "0: parse error"},
        {push(R"({"version":-0,"config":"\udcff"})"), "0: parse error"},
        {push(R"({"version":5,"config":{"broker":)"), "5: parse error"},
        {push(R"({"version":5,"config":)" + deep + "}"), "5: recursion limit exceeded"},
        {push(R"({"config":)" + deep + R"(,"version":5})"), "5: recursion limit exceeded"},
        {push(R"({"version":5,"config":1}} x)"), "5: parse error"},
        {push(R"({"version":7})"), "7: the push has no config"},
        {push(R"({"version":7,"config":1,"config":2})"), "7: the push has more than one config"},
        // No single readable version, not a ConfigUpdate, or a push that reads.
        {push(R"({"version":7,"version":8,"config":"\udcff"})"), "nothing"},
        {push(R"({"version":"7","config":"\udcff"})"), "nothing"},
        {push(R"({"version":7.0,"config":"\udcff"})"), "nothing"},
        {push(R"({"version":-1,"config":"\udcff"})"), "nothing"},
        {push(R"({"config":"\udcff"})"), "nothing"},
        {push(R"({"config":{"broker":,"version":5})"), "nothing"},
        {push(R"([{"version":5,"config":"\udcff"}])"), "nothing"},
        {push(R"({"x":{"version":5},"config":"\udcff"})"), "nothing"},
        {R"({"type":"ConfigUpdate","type":"ConfigUpdate","payload":{"version":5,"config":"\udcff"}})", "nothing"},
        {R"({"type":"ConfigUpdate","payload":{"version":5},"payload":{"config":1}})", "nothing"},
        {R"({"type":"Config\udcffUpdate","payload":{"version":5,"config":1}})", "nothing"},
        {R"({"type":"Restart","payload":{"version":5,"config":"\udcff"}})", "nothing"},
        {R"({"x":{"type":"ConfigUpdate","payload":{"version":5,"config":"\udcff"}}})", "nothing"},
        {R"([{"type":"ConfigUpdate","payload":{"version":5,"config":"\udcff"}}])", "nothing"},
        {push(R"({"version":5,"config":{"a":"\ud83d\ude00"}})"), "nothing"},
        {"", "nothing"},
    };
    for (const auto& c : cases) {
        const auto found = unreadable_config_update(c.text);
        const std::string got = found ? std::to_string(found->version) + ": " + found->reason : "nothing";
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text.substr(0, 100) << "\n" << got;
        if (found) {
            // The reason quotes nothing of the push: no password, and always text JSON can carry.
            EXPECT_EQ(found->reason.find("secret"), std::string::npos) << found->reason;
            EXPECT_EQ(found->reason.find("last read"), std::string::npos) << found->reason;
            EXPECT_TRUE(utf8::valid(found->reason)) << found->reason;
        }
    }
}

}  // namespace
}  // namespace pelvaro::admin
