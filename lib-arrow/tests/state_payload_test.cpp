/*
 * Feeds STATE payloads to parse_state_payload, one fresh small buffer per case. Each case checks
 * both the row stored and the whole standard-error output. A stored row is a bool metric named
 * ONLINE whose value is the online state. Its timestamp is taken from the payload, or else read
 * from the wall clock during the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/state_payload.hpp"
#include "pelvaro/tsc/wall_clock.hpp"
#include "test_support.hpp"

namespace pelvaro::buffers {
namespace {

// This is a sentinel; no case expects a real timestamp of -1.
constexpr std::int64_t WALL = -1;  // expect the wall-clock time

struct StateCase {
    const char* name;
    std::string payload;
    bool stored;
    bool online;
    std::int64_t timestamp;  // WALL: between the clock before and after the call
    std::string log;         // the whole standard-error output
};

TEST(StatePayload, Forms) {
    const std::string topic = "spBv1.0/STATE/host";
    // Plain payloads are trimmed and must then be exactly ONLINE or OFFLINE. JSON needs the online
    // key, and the cases show false before the first true gives offline, while true with no false
    // before it gives online. A timestamp is read as millisecond digits, quoted or not, with any
    // minus sign dropped, then multiplied by 1,000,000. Too many digits, or none, fall back to the
    // wall clock. Logged payload text escapes control characters, invalid UTF-8 is reported only
    // by byte count, and an empty payload is dropped with no log.
    const std::vector<StateCase> cases = {
        {"plain online", "  ONLINE\n", true, true, WALL, ""},
        {"plain offline", "OFFLINE", true, false, WALL, ""},
        {"unicode spaces trimmed", "\xc2\xa0ONLINE\xe3\x80\x80", true, true, WALL, ""},
        {"lower case is unknown", "online", false, false, 0,
         "[STATE] Unknown STATE payload 'online' on topic=spBv1.0/STATE/host\n"},
        {"blank is unknown", " \t ", false, false, 0,
         "[STATE] Unknown STATE payload '' on topic=spBv1.0/STATE/host\n"},
        {"json false with timestamp", R"({"online": false, "timestamp": 1700000000000})", true, false,
         1'700'000'000'000'000'000, ""},
        {"json true no timestamp", R"({"online":true})", true, true, WALL, ""},
        {"false before first true", R"({"online": false, "note": "true"})", true, false, WALL, ""},
        {"true without false before it", R"({"online": 1, "x": true})", true, true, WALL, ""},
        {"timestamp as string", R"({"online":true,"timestamp":"1234"})", true, true, 1'234'000'000, ""},
        {"negative timestamp loses its sign", R"({"online":true,"timestamp":-5})", true, true, 5'000'000, ""},
        {"timestamp too long", R"({"online":true,"timestamp":99999999999999999999})", true, true, WALL, ""},
        {"timestamp key without digits", R"({"online":true,"timestamp":null})", true, true, WALL, ""},
        // Fits in 64 bits as milliseconds, wraps as nanoseconds.
        {"timestamp wraps", R"({"online":true,"timestamp":9223372036854775807})", true, true,
         static_cast<std::int64_t>(9223372036854775807ull * 1'000'000ull), ""},
        {"json without online", R"( {"state": "ONLINE"} )", false, false, 0,
         "[STATE] JSON STATE payload missing 'online' field on topic=spBv1.0/STATE/host: {\"state\": "
         "\"ONLINE\"}\n"},
        {"invalid utf8", "ON\xffLINE", false, false, 0,
         "[STATE] Invalid UTF-8 in STATE payload on topic=spBv1.0/STATE/host (7 bytes)\n"},
        {"surrogate is invalid utf8", "\xed\xa0\x80", false, false, 0,
         "[STATE] Invalid UTF-8 in STATE payload on topic=spBv1.0/STATE/host (3 bytes)\n"},
        // An echoed payload cannot start a forged log line.
        {"control characters escaped", "{\"x\":1}\n[STATE] forged\r\x1b[2J", false, false, 0,
         "[STATE] JSON STATE payload missing 'online' field on topic=spBv1.0/STATE/host: "
         "{\"x\":1}\\n[STATE] forged\\r\\x1b[2J\n"},
        {"C1 controls escaped", "OFF\xc2\x85LINE", false, false, 0,
         "[STATE] Unknown STATE payload 'OFF\\u{85}LINE' on topic=spBv1.0/STATE/host\n"},
        {"empty", "", false, false, 0, ""},
    };
    for (const auto& c : cases) {
        auto buf = testing::small_buffer();
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size());
        ::testing::internal::CaptureStderr();
        // Reading the clock on both sides of the call bounds any wall-clock timestamp.
        const std::int64_t before = tsc::wall_clock_ns();
        const bool stored = parse_state_payload(buf, topic, bytes, 42);
        const std::int64_t after = tsc::wall_clock_ns();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.name;
        ASSERT_EQ(stored, c.stored) << c.name;
        if (!stored) {
            EXPECT_EQ(buf.row_count(), 0u) << c.name;
            continue;
        }
        auto b = std::move(extract_batch(buf)).value().value();
        const auto ts = testing::column(*b, "timestamp")->value<std::int64_t>(0);
        if (c.timestamp == WALL) {
            EXPECT_GE(ts, before) << c.name;
            EXPECT_LE(ts, after) << c.name;
        } else {
            EXPECT_EQ(ts, c.timestamp) << c.name;
        }
        // Publisher egress repeats the row timestamp, and ingress is the last argument, 42.
        EXPECT_EQ(testing::column(*b, "sys_publisher_egress")->value<std::int64_t>(0), ts) << c.name;
        EXPECT_EQ(testing::column(*b, "sys_pelvaro_ingress")->value<std::int64_t>(0), 42) << c.name;
        EXPECT_EQ(testing::column(*b, "value_bool")->bool_value(0), c.online) << c.name;
        EXPECT_EQ(testing::column(*b, "value_bool")->null_count(), 0) << c.name;
        // Only value_bool is set, so the single row is null in the other value columns.
        EXPECT_EQ(testing::column(*b, "value_int")->null_count(), 1) << c.name;
        EXPECT_EQ(testing::column(*b, "value_string")->null_count(), 1) << c.name;
        // The metric name is ONLINE even when the state is offline.
        EXPECT_EQ(testing::decoded(testing::column(*b, "metric_name"))[0], "ONLINE") << c.name;
        EXPECT_EQ(testing::decoded(testing::column(*b, "topic"))[0], topic) << c.name;
        EXPECT_EQ(testing::column(*b, "data_type")->value<std::uint8_t>(0), 11) << c.name;
        EXPECT_EQ(testing::column(*b, "alias")->value<std::uint32_t>(0), NO_ALIAS) << c.name;
    }
}

TEST(StatePayload, FullSlabStoresNothingSilently) {
    auto buf = testing::small_buffer();
    const std::string p = "ONLINE";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    // These 64 rows fill the small buffer's slab.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(parse_state_payload(buf, "t", bytes, 0));
    ::testing::internal::CaptureStderr();
    // A full slab refuses the row but logs nothing, unlike a malformed payload.
    EXPECT_FALSE(parse_state_payload(buf, "t", bytes, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace pelvaro::buffers
