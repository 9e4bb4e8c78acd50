// The reader scans strings in blocks and copies names in fixed-size pieces, and decimals take an exact
// shortcut: faults there show at particular lengths and offsets, so these sweep them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pelvaro/json/converter.hpp"
#include "test_payloads.hpp"

namespace pelvaro::json {
namespace {

using namespace pelvaro::json::testing;

constexpr std::uint32_t kInt64 = 4, kDouble = 10, kString = 12;
const std::string kTopic = "plant/line1/boiler";

// Distinct bytes, so that a piece copied to the wrong place shows.
std::string text_of(std::size_t n, char first) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + static_cast<char>(i % 26)));
    return s;
}

void expect_converts(const std::string& json, const Payload& want) {
    SCOPED_TRACE(json);
    const auto got = convert_json_payload(kTopic, json);
    ASSERT_TRUE(got.has_value());
    ByteBuffer bytes;
    ASSERT_TRUE(encode_payload(want, bytes).ok());
    EXPECT_EQ(got->bytes, bytes);
}

TEST(GenericNames, EveryKeyLengthAtEveryDepth) {
    for (std::size_t outer = 1; outer <= 34; ++outer) {
        for (std::size_t inner = 0; inner <= 34; ++inner) {
            const std::string a = text_of(outer, 'a');
            const std::string b = text_of(inner, 'A');
            // A leaf at the root, one a level down and one two levels down through an array.
            const std::string json =
                "{\"" + a + "\":{\"" + b + "\":1,\"~\":[\"" + b + "\"]},\"" + b + "\":2}";
            const std::string root_name = b;
            std::vector<Payload::Metric> metrics = {metric(a + "/" + b, kInt64, I64(1)),
                                                    metric(a + "/~/0", kString, Str(b))};
            // Keys sort in byte order: upper case before lower case, "~" last.
            metrics.insert(metrics.begin(), metric(root_name, kInt64, I64(2)));
            expect_converts(json, payload(0, 0, metrics));
        }
    }
}

// Small and large objects sort by different means; both must give byte order, last repeat winning.
TEST(GenericNames, MemberOrderAtEverySize) {
    for (int count = 2; count <= 20; ++count) {
        std::string json = "{";
        std::vector<Payload::Metric> want;
        for (int i = count - 1; i >= 0; --i) {
            const std::string key = "k" + std::to_string(10 + i);
            json += "\"" + key + "\":" + std::to_string(i) + ",";
        }
        // A repeat of the first member's key, written last: its value replaces the first one.
        json += "\"k" + std::to_string(10 + count - 1) + "\":-1}";
        for (int i = 0; i < count; ++i) {
            want.push_back(metric("k" + std::to_string(10 + i), kInt64, I64(i == count - 1 ? -1 : i)));
        }
        expect_converts(json, payload(0, 0, want));
    }
}

struct StopCase {
    const char* label;
    std::string raw;      // as written inside the quotes
    std::string decoded;  // empty with ok = false: the payload is refused
    bool ok;
};

TEST(StringScan, StopsAtEveryOffset) {
    const StopCase stops[] = {
        {"escape", "\\n", "\n", true},
        {"escaped quote", "\\\"", "\"", true},
        {"two-byte UTF-8", "\xC3\xA9", "\xC3\xA9", true},
        {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"DEL is plain", "\x7F", "\x7F", true},
        {"raw control character", "\x01", "", false},
        {"last control character", "\x1F", "", false},
        {"raw tab", "\t", "", false},
        {"invalid UTF-8", "\xC3\x28", "", false},
        {"truncated UTF-8 at the end", "\xE2\x82", "", false},
    };
    for (const StopCase& s : stops) {
        SCOPED_TRACE(s.label);
        for (std::size_t before = 0; before <= 40; ++before) {
            for (const std::size_t after :
                 {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{20}}) {
                const std::string head = text_of(before, 'a');
                const std::string tail = text_of(after, 'A');
                const std::string json = "{\"k\":\"" + head + s.raw + tail + "\"}";
                SCOPED_TRACE(json);
                const auto got = convert_json_payload(kTopic, json);
                ASSERT_EQ(got.has_value(), s.ok);
                if (s.ok) expect_converts(json, one(metric("k", kString, Str(head + s.decoded + tail))));
            }
        }
    }
}

TEST(StringScan, UnterminatedAtEveryLength) {
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string json = "{\"k\":\"" + text_of(n, 'a');
        SCOPED_TRACE(json);
        EXPECT_FALSE(convert_json_payload(kTopic, json).has_value());
    }
}

// Every decimal must give the correctly rounded double, whichever way it is read.
TEST(Decimals, RoundLikeStrtod) {
    const char* const texts[] = {
        "231.75",
        "0.1",
        "0.3",
        "4.35",
        "1013.25",
        "-0.0",
        "0.0",
        "0e5",
        "-0e-5",
        "1e22",
        "1e23",
        "1e-22",
        "1e-23",
        "123.456e-5",
        "9007199254740992.0",
        "9007199254740993.0",
        "9007199254740994.5",
        "1234567890123456789.0",
        "12345678901234567890.0",
        "0.30000000000000004",
        "2.2250738585072014e-308",
        "4.9406564584124654e-324",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "0.000001",
        "00000000000000000000001.5e0",
        "1.00000000000000000000000001",
        "3.0e+2",
        "8.5E-1",
        "1e-400",
        "-123456.789",
        "1.5e21",
        "5.0e-22",
        "9.999999999999999e22",
        "1.0000000000000002",
        "18446744073709551621.0"};  // 2^64 + 5: a digit count past 19 must not wrap to 5
    for (const char* t : texts) {
        const double want = std::strtod(t, nullptr);
        // In a JSON document (where a leading zero run is malformed, so that one stays plain text).
        if (t[0] != '0' || t[1] != '0') {
            expect_converts(std::string("{\"v\":") + t + "}", one(metric("v", kDouble, F64(want))));
        }
        // As a plain-text reading.
        const auto got = convert_json_payload(kTopic, t);
        ASSERT_TRUE(got.has_value()) << t;
        ByteBuffer bytes;
        ASSERT_TRUE(encode_payload(one(metric("boiler", kDouble, F64(want))), bytes).ok());
        EXPECT_EQ(got->bytes, bytes) << t;
    }
}

}  // namespace
}  // namespace pelvaro::json
