/*
 * Tests apply_env_overrides. The helper apply sets PELVARO_ variables inside a ScopedEnv and
 * applies them over a base Config, which is default_config unless one is given. The cases check
 * that single values are taken only when well formed, and that a missing section is created. They
 * also check that indexed broker and ingress entries are built from per-index variables, with
 * scanning that stops at the first gap.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pelvaro/conf/env.hpp"
#include "scoped_env.hpp"

namespace pelvaro::conf {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The ScopedEnv is destroyed when apply returns, so the variables of one case cannot leak into the
// next; base is taken by value and returned changed.
Config apply(const Vars& vars, Config base = default_config()) {
    testing::ScopedEnv env;
    for (const auto& [name, value] : vars) env.set(name, value);
    return apply_env_overrides(std::move(base));
}

// Numbers accept an optional plus sign and leading zeros, but a minus sign, blanks, letters, an
// empty value or overflow leave the base value; the base values are 5000 for tick_us and 16384 for
// ring_size. Booleans and the scheduling name must match exactly in lowercase, and a value that is
// not valid UTF-8 counts as unset.
TEST(EnvOverrides, SingleKeysTakeOnlyWellFormedValues) {
    struct Case {
        const char* what;
        Vars vars;
        std::function<bool(const Config&)> holds;
    };
    // These accessors dereference the pipeline and threading sections, so they rely on
    // default_config having both present.
    const auto tick = [](const Config& c) { return *c.pipeline->tick_us; };
    const auto pin = [](const Config& c) { return c.threading->cpu_pin; };
    // When PELVARO_PIPELINE_CPU_PIN is set it takes precedence even if unparsable: the threading
    // variable is then not used, and cpu_pin keeps its base value, which the first pin case
    // expects to be true.
    const Case cases[] = {
        {"plus sign", {{"PELVARO_PIPELINE_TICK_US", "+250"}}, [&](auto& c) { return tick(c) == 250; }},
        {"negative", {{"PELVARO_PIPELINE_TICK_US", "-1"}}, [&](auto& c) { return tick(c) == 5000; }},
        {"empty", {{"PELVARO_PIPELINE_TICK_US", ""}}, [&](auto& c) { return tick(c) == 5000; }},
        {"trailing blank", {{"PELVARO_PIPELINE_TICK_US", "5 "}}, [&](auto& c) { return tick(c) == 5000; }},
        {"letters", {{"PELVARO_PIPELINE_TICK_US", "abc"}}, [&](auto& c) { return tick(c) == 5000; }},
        {"lone plus", {{"PELVARO_PIPELINE_TICK_US", "+"}}, [&](auto& c) { return tick(c) == 5000; }},
        {"u64 max",
         {{"PELVARO_PIPELINE_RING_SIZE", "18446744073709551615"}},
         [](auto& c) { return *c.pipeline->ring_size == 18446744073709551615ull; }},
        {"past u64",
         {{"PELVARO_PIPELINE_RING_SIZE", "18446744073709551616"}},
         [](auto& c) { return *c.pipeline->ring_size == 16384; }},
        {"ring not power of two taken as is",
         {{"PELVARO_PIPELINE_RING_SIZE", "1000"}},
         [](auto& c) { return *c.pipeline->ring_size == 1000; }},
        {"depth",
         {{"PELVARO_PIPELINE_EGRESS_QUEUE_DEPTH", "007"}},
         [](auto& c) { return *c.pipeline->egress_queue_depth == 7; }},
        {"pipeline pin wins even when malformed",
         {{"PELVARO_PIPELINE_CPU_PIN", "TRUE"}, {"PELVARO_THREADING_CPU_PIN", "false"}},
         [&](auto& c) { return pin(c) == true; }},
        {"pipeline pin wins",
         {{"PELVARO_PIPELINE_CPU_PIN", "false"}, {"PELVARO_THREADING_CPU_PIN", "true"}},
         [&](auto& c) { return pin(c) == false; }},
        {"threading pin alone",
         {{"PELVARO_THREADING_CPU_PIN", "false"}},
         [&](auto& c) { return pin(c) == false; }},
        {"non-UTF-8 pipeline pin counts as missing",
         {{"PELVARO_PIPELINE_CPU_PIN", "\xff"}, {"PELVARO_THREADING_CPU_PIN", "false"}},
         [&](auto& c) { return pin(c) == false; }},
        {"scheduling",
         {{"PELVARO_THREADING_SCHEDULING", "realtime"}},
         [](auto& c) { return c.threading->scheduling == SchedulingPolicy::Realtime; }},
        {"scheduling is case-sensitive",
         {{"PELVARO_THREADING_SCHEDULING", "Realtime"}},
         [](auto& c) { return !c.threading->scheduling.has_value(); }},
        {"priority 255",
         {{"PELVARO_THREADING_REALTIME_PRIORITY", "255"}},
         [](auto& c) { return c.threading->realtime_priority == 255; }},
        {"priority 256",
         {{"PELVARO_THREADING_REALTIME_PRIORITY", "256"}},
         [](auto& c) { return !c.threading->realtime_priority.has_value(); }},
        {"empty address", {{"PELVARO_STROVIK_ADDR", ""}}, [](auto& c) { return c.strovik->addr == ""; }},
        {"non-UTF-8 address ignored",
         {{"PELVARO_STROVIK_ADDR", "a\xc3"}},
         [](auto& c) { return c.strovik->addr == "127.0.0.1"; }},
        {"ports",
         {{"PELVARO_STROVIK_PORT", "1"}, {"PELVARO_PERSISTENCE_PORT", "65536"}},
         [](auto& c) { return c.strovik->port == 1 && c.persistence->port == 50053; }},
        {"persistence",
         {{"PELVARO_PERSISTENCE_ADDR", "db"}, {"PELVARO_PERSISTENCE_ENABLED", "true"}},
         [](auto& c) { return c.persistence->addr == "db" && c.persistence->enabled == true; }},
        {"enabled must be lower case",
         {{"PELVARO_PERSISTENCE_ENABLED", "True"}},
         [](auto& c) { return c.persistence->enabled == false; }},
        {"admin",
         {{"PELVARO_ADMIN_HOST", ""}, {"PELVARO_ADMIN_PORT", "+8080"}},
         [](auto& c) { return c.admin->host == "" && c.admin->port == 8080; }},
    };
    // Each case starts from a fresh default_config, so the expected values in the predicates are
    // base values unless the case's variables change them.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.holds(apply(c.vars))) << c.what;
    }
}

TEST(EnvOverrides, MissingSectionIsMadePresent) {
    // Starting from an empty Config, setting one field creates its section with only that field
    // set, while sections with no variables stay absent.
    const Config c =
        apply({{"PELVARO_ADMIN_PORT", "1"}, {"PELVARO_THREADING_SCHEDULING", "default"}}, Config{});
    ASSERT_TRUE(c.admin.has_value());
    EXPECT_EQ(*c.admin, (AdminConfig{std::nullopt, 1}));
    EXPECT_EQ(*c.threading, (ThreadingConfig{std::nullopt, std::nullopt, SchedulingPolicy::Default}));
    EXPECT_FALSE(c.pipeline.has_value());
    EXPECT_FALSE(c.strovik.has_value());
}

// Every field is filled so a test can see whether any file value survives an environment override.
BrokerConfig file_broker(std::string name) {
    BrokerConfig b;
    b.name = std::move(name);
    b.host = "file-host";
    b.port = 1;
    b.username = "user";
    b.password = "pw";
    b.qos = 1;
    b.keepalive_s = 5;
    return b;
}

// Entry i is read only when PELVARO_BROKER_i_NAME is set. It is built from scratch with host
// localhost and port 1883 as defaults, and it replaces the entry at that position. Base entries
// past the last index read are kept.
TEST(EnvOverrides, IndexedBrokersReplaceByPositionAndEndAtTheFirstGap) {
    Config base = default_config();
    base.broker = {file_broker("A"), file_broker("B"), file_broker("C")};

    BrokerConfig d;
    d.name = "D";
    d.host = "localhost";
    d.port = 1883;
    Config c = apply({{"PELVARO_BROKER_0_NAME", "D"}}, base);
    ASSERT_EQ(c.broker.size(), 3u);
    EXPECT_EQ(c.broker[0], d);  // none of A's values survive
    EXPECT_EQ(c.broker[1].name, "B");
    EXPECT_EQ(c.broker[2].name, "C");

    // Unparsable numbers fall back: port abc gives 1883 and qos 256 stays unset. Empty strings for
    // host and password are kept as given. Index 2 has no NAME, so scanning stops there and index
    // 3 is never read.
    c = apply({{"PELVARO_BROKER_0_NAME", "x"},
               {"PELVARO_BROKER_0_HOST", ""},
               {"PELVARO_BROKER_0_PORT", "abc"},
               {"PELVARO_BROKER_0_USERNAME", "u"},
               {"PELVARO_BROKER_0_PASSWORD", ""},
               {"PELVARO_BROKER_0_QOS", "256"},
               {"PELVARO_BROKER_0_KEEPALIVE_S", "+30"},
               {"PELVARO_BROKER_1_NAME", "y"},
               {"PELVARO_BROKER_1_PORT", "65535"},
               {"PELVARO_BROKER_1_QOS", "2"},
               {"PELVARO_BROKER_3_NAME", "after-gap"}});
    ASSERT_EQ(c.broker.size(), 2u);
    BrokerConfig x{"x", "", 1883, "u", "", std::nullopt, 30};
    BrokerConfig y{"y", "localhost", 65535, std::nullopt, std::nullopt, 2, std::nullopt};
    EXPECT_EQ(c.broker[0], x);
    EXPECT_EQ(c.broker[1], y);

    // Without PELVARO_BROKER_0_NAME no index is read at all, so even the index 0 host is ignored
    // and the base list is unchanged.
    c = apply({{"PELVARO_BROKER_1_NAME", "never-read"}, {"PELVARO_BROKER_0_HOST", "h"}}, base);
    EXPECT_EQ(c.broker, base.broker);
}

TEST(EnvOverrides, IndexedIngressEntriesGetTheirDefaults) {
    // Missing fields take these defaults: namespace default, client_id pelvaro-client followed by
    // the index, and topic spBv1.0/#. A shared_count of 65536 is refused and left unset, while +4
    // is read as 4, and an empty topic is kept.
    Config c = apply({{"PELVARO_INGRESS_0_BROKER", "b"},
                      {"PELVARO_INGRESS_1_BROKER", "b"},
                      {"PELVARO_INGRESS_1_NAMESPACE", "plant"},
                      {"PELVARO_INGRESS_1_CLIENT_ID", "cid"},
                      {"PELVARO_INGRESS_1_TOPIC", ""},
                      {"PELVARO_INGRESS_1_SHARED_COUNT", "65536"},
                      {"PELVARO_INGRESS_1_HIERARCHY_SPEC_FILE", "spec.json"},
                      {"PELVARO_INGRESS_2_BROKER", "b"},
                      {"PELVARO_INGRESS_2_SHARED_COUNT", "+4"}});
    ASSERT_EQ(c.ingress.size(), 3u);
    EXPECT_EQ(c.ingress[0],
              (IngressConfig{"default", "b", "pelvaro-client-0", std::nullopt, "spBv1.0/#", std::nullopt}));
    EXPECT_EQ(c.ingress[1], (IngressConfig{"plant", "b", "cid", std::nullopt, "", "spec.json"}));
    EXPECT_EQ(c.ingress[2],
              (IngressConfig{"default", "b", "pelvaro-client-2", 4, "spBv1.0/#", std::nullopt}));
}

}  // namespace
}  // namespace pelvaro::conf
