// The converter runs on the mqtt thread for every PUBLISH: once warm, it may allocate only its result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "pelvaro/json/converter.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
}  // namespace

// A counting replacement of the global allocation functions. They pair malloc with free themselves;
// GCC's mismatch analysis sees only "operator new" result reaching free and would flag it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

#pragma GCC diagnostic pop

namespace pelvaro::json {
namespace {

int allocations_of(const std::string& topic, const std::string& payload, bool& converted) {
    (void)convert_json_payload(topic, payload);  // warm the per-thread working memory
    g_allocations = 0;
    g_counting = true;
    const auto r = convert_json_payload(topic, payload);
    g_counting = false;
    converted = r.has_value();
    return g_allocations.load();
}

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
        EXPECT_EQ(converted, c.converted_allocations == 1) << c.label;
        EXPECT_EQ(n, c.converted_allocations) << c.label;
    }
}

}  // namespace
}  // namespace pelvaro::json
