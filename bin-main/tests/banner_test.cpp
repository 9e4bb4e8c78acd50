/*
 * Checks the banner helpers: byte and count formatting, the 80-column boxes, and both banner
 * parts. Most texts are compared after `plain`, so the expectations show layout without styling
 * codes. The two_namespaces fixture exercises cutting, escaping and password hiding: a host longer
 * than its column, a namespace holding an ESC sequence, a password, and a shared ingress entry.
 * lanes_of expands that fixture into lanes with stable client ids so whole outputs can be
 * compared.
 */
#include <gtest/gtest.h>

#include "banner.hpp"
#include "plain_text.hpp"

namespace pelvaro::service {
namespace {

// The shared entry has shared_count 2, so it yields two lanes, and ctl yields one, for three MQTT
// clients in all. The 27-byte host is longer than the host column. The ctl namespace carries an
// ESC sequence so the tests can check that configuration text reaches the terminal only escaped.
conf::Config two_namespaces() {
    conf::Config c = conf::default_config();
    conf::BrokerConfig plant;
    plant.name = "plant";
    plant.host = "mqtt.example.internal.local";  // 27 bytes: cut in the tables
    plant.username = "op";
    plant.password = "s3cret-pass";
    conf::BrokerConfig b2;
    b2.name = "b2";
    b2.host = "10.0.0.2";
    b2.port = 1884;
    c.broker = {plant, b2};
    conf::IngressConfig shared;
    shared.namespace_ = "l\u00e4ne";
    shared.broker = "plant";
    shared.client_id = "edge";
    shared.topic = "spBv1.0/#";
    shared.shared_count = 2;
    conf::IngressConfig ctl;
    ctl.namespace_ = "ctl\x1b[2J";
    ctl.broker = "b2";
    ctl.client_id = "c2";
    ctl.topic = "a/b";
    c.ingress = {shared, ctl};
    c.persistence->enabled = true;
    return c;
}

// Both results are dereferenced without a check, so the fixture must resolve and expand. Every
// lane but the last gets a fixed id, so the expected text does not depend on generated ids. The
// last lane keeps its own: "c2" here, and in the one-namespace test the generated id, which is why
// that test checks only up to "Lane 1: ".
std::vector<conf::LaneConfig> lanes_of(const conf::Config& c) {
    auto lanes = *conf::expand_lanes(*conf::resolve_ingress(c));
    for (std::size_t i = 0; i + 1 < lanes.size(); ++i)
        lanes[i].client_id = "edge-" + std::to_string(i) + "-0123456789ab";
    return lanes;
}

// Units switch at 1024 with a decimal prefix: one decimal for KB and two for MB and GB. 3,276,800
// / 1,048,576 = 3.125 prints "3.12". 1,001,390,080 stays in MB because it is below 1 GiB. Counts
// switch at 1000, and 999,999,999 rounds to "1000.0M" without moving to B.
TEST(Formats, BytesAndCounts) {
    const std::pair<std::uint64_t, const char*> bytes[] = {
        {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},        {1048576, "1.00 MB"},
        {3276800, "3.12 MB"}, {1073741824, "1.00 GB"}, {2002780160, "1.87 GB"}, {1001390080, "955.00 MB"},
    };
    for (const auto& [n, text] : bytes) EXPECT_EQ(format_bytes(n), text) << n;
    const std::pair<std::uint64_t, const char*> counts[] = {
        {999, "999"}, {1000, "1.0K"}, {1234567, "1.2M"}, {999999999, "1000.0M"}, {1000000000, "1.0B"},
    };
    for (const auto& [n, text] : counts) EXPECT_EQ(format_count(n), text) << n;
}

// Each box is 80 columns inside its corners. READY is centred as 36 + 5 + 39, SYSTEM CONFIGURATION
// as 29 + 20 + 31 and SHUTTING DOWN as 33 + 13 + 34. Only the shutdown box colours its middle row,
// yellow.
TEST(Boxes, SectionHeaderAndShutdownBox) {
    std::string line;
    for (int i = 0; i < 80; ++i) line += "\u2500";
    EXPECT_EQ(section_header("READY"), "\n\u256d" + line + "\u256e\n\u2502" + std::string(36, ' ') +
                                           "\x1b[1mREADY\x1b[0m" + std::string(39, ' ') + "\u2502\n\u2570" +
                                           line + "\u256f\n");
    EXPECT_NE(section_header("SYSTEM CONFIGURATION").find("\u2502" + std::string(29, ' ') + "\x1b[1mSYSTEM"),
              std::string::npos);
    EXPECT_EQ(shutdown_box(), "\n\u256d" + line + "\u256e\n\x1b[33m\u2502" + std::string(33, ' ') +
                                  "SHUTTING DOWN" + std::string(34, ' ') + "\u2502\x1b[39m\n\u2570" + line +
                                  "\u256f\n");
}

// The configuration lines name the file read.
TEST(Banner, FirstPartNamesTheFileRead) {
    const std::string p = plain(banner_first_part(conf::default_config(), "/etc/pelvaro/pelvaro.toml"));
    EXPECT_NE(p.find("│ Config File                    │ /etc/pelvaro/pelvaro.toml                     │\n"),
              std::string::npos)
        << p;
}

TEST(Banner, FirstPartWithDefaults) {
    // Defaults have no ingress, so the first part ends with the warning, and with no file named
    // the Config File row reads "none read".
    const std::string text = banner_first_part(conf::default_config());
    // rfind with position 0 acts as a starts-with check on the raw, still styled text.
    EXPECT_EQ(text.rfind("\x1b[1m\x1b[36m  ____ ", 0), 0U) << "the title figure opens in bold cyan";
    const std::string p = plain(text);
    EXPECT_NE(p.find(" |_|      \\___| |_|   \\_/    \\__,_| |_|     \\___/ \n"
                     "                                                  \n"
                     "\n"
                     "              High-Performance Sparkplug B \u2192 Arrow Data Pipeline\n\n"),
              std::string::npos);
    EXPECT_NE(p.find(R"(╭────────────────────────────────┬───────────────────────────────────────────────╮
│ Parameter                      │ Value                                         │
├────────────────────────────────┼───────────────────────────────────────────────┤
│ Version                        │ 0.1.0                                         │
│ Config File                    │ none read (built-in defaults)                 │
│ Config Priority                │ file → env → CLI                              │
│ Tick Interval                  │ 5000µs (5.00ms)                               │
│ Ring Buffer Size               │ 16384 slots/lane                              │
│ Batch Channel Capacity         │ 64 batches                                    │
╰────────────────────────────────┴───────────────────────────────────────────────╯
)"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find(R"(╭───────────────────────────┬────────────────────────────────┬────────────╮
│ Endpoint                  │ Address                        │   Status   │
├───────────────────────────┼────────────────────────────────┼────────────┤
│ Strovik (Arrow IPC)       │ 127.0.0.1:50054                │  ● active  │
│ Persistence (IPC)         │ 127.0.0.1:50053                │ ○ disabled │
╰───────────────────────────┴────────────────────────────────┴────────────╯
)"),
              std::string::npos)
        << p;
    const std::string warning =
        "  \u26a0 No ingress sources configured. Use --broker and --ingress or define [[broker]] and "
        "[[ingress]] in "
        "config.\n";
    // Guards the substr below, which would throw if the text were shorter than the warning.
    ASSERT_GE(p.size(), warning.size());
    EXPECT_EQ(p.substr(p.size() - warning.size()), warning) << "the first part ends with the warning";
}

TEST(Banner, IngressTableCutsEscapesAndHidesPasswords) {
    const conf::Config c = two_namespaces();
    const std::string p = plain(banner_first_part(c));
    EXPECT_NE(p.find("  Configured ingress sources: 2  \u2502  Total MQTT clients: 3\n\n"),
              std::string::npos);
    EXPECT_NE(
        p.find(R"(╭───┬──────────────┬────────┬───────────────────────────┬──────┬─────────┬──────┬──────╮
│ # │ Namespace    │ Broker │           Host            │ Port │ Clients │ Auth │ TLS  │
├───┼──────────────┼────────┼───────────────────────────┼──────┼─────────┼──────┼──────┤
│ 1 │ läne         │ plant  │ mqtt.example.internal.lo… │ 1883 │    2    │  ✓   │ auto │
│ 2 │ ctl\u{1b}[2J │   b2   │         10.0.0.2          │ 1884 │    1    │  –   │ auto │
╰───┴──────────────┴────────┴───────────────────────────┴──────┴─────────┴──────┴──────╯
)"),
        std::string::npos)
        << p;
    // Checked on the raw text of both parts, without `plain`, so neither the password nor a live
    // ESC sequence appears in anything printed.
    const std::string all = banner_first_part(c) + banner_second_part(c, lanes_of(c));
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
    EXPECT_EQ(all.find("\x1b[2J"), std::string::npos) << "configuration text cannot drive the terminal";
}

// The shared topic gets the $share/workers/ prefix. Memory rows multiply per-lane figures by the 3
// lanes: 3.125 MB × 3 prints 9.38 MB, and 955 MB × 3 = 2,865 MB prints 2.80 GB.
TEST(Banner, SecondPartTreeLanesAndBuffers) {
    const conf::Config c = two_namespaces();
    EXPECT_EQ(plain(banner_second_part(c, lanes_of(c))), R"(
  Pelvaro Pipeline
  └─ INGRESS
  │    ├─ [läne] plant (mqtt.example.internal.local:1883)
  │    │    ├─ Lane 0: edge-0-0123456789ab
  │    │    ├─ Lane 1: edge-1-0123456789ab
       └─ [ctl\u{1b}[2J] b2 (10.0.0.2:1884)
            └─ Lane 2: c2
  └─ EGRESS
     ├─ Strovik: 127.0.0.1:50054
     └─ Persistence: 127.0.0.1:50053


╭────────────────────────────────────────────────────────────────────────────────╮
│                              MQTT CLIENT LANES                                 │
╰────────────────────────────────────────────────────────────────────────────────╯
  Total lanes: 3

╭──────┬─────────────────────┬──────────────────────────────────╮
│ Lane │ Client ID           │ Target Broker                    │
├──────┼─────────────────────┼──────────────────────────────────┤
│    0 │ edge-0-0123456789ab │ [läne] mqtt.example.internal.lo… │
│    1 │ edge-1-0123456789ab │ [läne] mqtt.example.internal.lo… │
│    2 │ c2                  │ [ctl\u{1b}[2J] 10.0.0.2:1884     │
╰──────┴─────────────────────┴──────────────────────────────────╯

  Topic Subscriptions:
    → $share/workers/spBv1.0/# (shared)
    → a/b

╭────────────────────────────────────────────────────────────────────────────────╮
│                              BUFFER ALLOCATION                                 │
╰────────────────────────────────────────────────────────────────────────────────╯
╭────────────────────────────────┬───────────────────────────╮
│ Parameter                      │ Value                     │
├────────────────────────────────┼───────────────────────────┤
│ Active Lanes                   │ 3                         │
│ Ring Buffer Size               │ 16384 slots/lane          │
│ Est. Ring Memory/Lane          │ 3.12 MB                   │
│ Est. Total Ring Memory         │ 9.38 MB                   │
│ Slab Cap (all categories)      │ 65536 rows/lane           │
│ Slabs Per Category             │ 16                        │
│ Est. Slab Memory/Lane          │ 955.00 MB (mlock'd)       │
│ Est. Total Slab Memory         │ 2.80 GB (mlock'd)         │
╰────────────────────────────────┴───────────────────────────╯
)");
}

// Dropping ctl leaves one namespace and two lanes, which changes the tree's branch drawing.
// Resetting persistence turns its egress line into "disabled".
TEST(Banner, OneNamespaceTwoLanesAndDisabledPersistence) {
    conf::Config c = two_namespaces();
    c.ingress.pop_back();
    c.persistence.reset();
    const std::string p = plain(banner_second_part(c, lanes_of(c)));
    EXPECT_NE(p.find("\n       \u251c\u2500 [l\u00e4ne] plant (mqtt.example.internal.local:1883)\n"
                     "            \u251c\u2500 Lane 0: edge-0-0123456789ab\n"
                     "            \u2514\u2500 Lane 1: "),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("     \u2514\u2500 Persistence: disabled\n"), std::string::npos);
}

}  // namespace
}  // namespace pelvaro::service
