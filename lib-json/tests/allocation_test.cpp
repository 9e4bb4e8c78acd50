// The converter runs on the mqtt thread for every PUBLISH: once warm, it may allocate only its result.
#include <gtest/gtest.h>

#include <string>

#include "pelvaro/json/converter.hpp"
#include "pelvaro/testing/allocation_counter.hpp"

namespace pelvaro::json {
namespace {

// The first call warms the per-thread working memory, so only the second, counted call's
// steady-state allocations are returned. converted reports whether that second call produced a
// result.
int allocations_of(const std::string& topic, const std::string& payload, bool& converted) {
    (void)convert_json_payload(topic, payload);  // warm the per-thread working memory
    pelvaro::testing::start_counting_allocations();
    const auto r = convert_json_payload(topic, payload);
    const int allocations = pelvaro::testing::stop_counting_allocations();
    converted = r.has_value();
    return allocations;
}

// Each row is a payload form the converter accepts or declines. A converted payload must cost
// exactly one allocation, its result buffer; a declined one, such as the binary frame whose first
// byte is a control character, must cost none.
TEST(ConverterAllocations, OnlyTheResult) {
    const struct {
        const char* label;
        std::string topic;
        std::string payload;
        int converted_allocations;  // 1: the result buffer; 0: declined
    } cases[] = {
        {"binary Sparkplug B", "spBv1.0/G/NDATA/E", std::string("\x08\x01\x12\x05\x0a\x01x\x58\x01", 9), 0},
        {"flat metric", "plant/t",
         R"({"name":"a-rather-long-metric-name","value":"21.5","timestamp":1,"dataType":"float"})", 1},
        {"generic object", "plant/t",
         R"({"alpha":{"beta":{"gamma":[1,2,{"delta-with-a-long-key":"\u00e9scaped text value"}]}},"z":true})",
         1},
        {"properties with repeats", "a.props", R"({"x":["int8",1],"y":["string","s"],"x":["int16",2]})", 1},
        {"sparkplug json", "plant/t",
         R"({"metrics":[["m",1,"double",1,2],{"name":"n","value":"x"}],"seq":1})", 1},
        {"plain text", "plant/t", "  hello world  ", 1},
        {"declined JSON", "plant/t", R"({"a":[]})", 0},
    };
    for (const auto& c : cases) {
        bool converted = false;
        const int n = allocations_of(c.topic, c.payload, converted);
        // The outcome and the count are checked separately, and the label names the failing row.
        EXPECT_EQ(converted, c.converted_allocations == 1) << c.label;
        EXPECT_EQ(n, c.converted_allocations) << c.label;
    }
}

}  // namespace
}  // namespace pelvaro::json
