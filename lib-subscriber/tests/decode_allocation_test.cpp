// The decoder runs for every message on the lane's hot path: a DATA message of a known node, once its topic
// and names are in the buffer's dictionaries, must not allocate. This file replaces the global allocation
// functions of the whole test program; they count only while a test asks them to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pb.hpp"
#include "pelvaro/subscriber/decode.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"
#include "rows.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
}  // namespace

// They pair malloc with free themselves; GCC's mismatch analysis sees only "operator new" reaching free.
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

namespace pelvaro::subscriber {
namespace {

using namespace pb;

TEST(DecodeAllocations, DataMessagesOfAKnownNodeAllocateNothing) {
    const auto state = std::make_shared<SparkplugSharedState>();
    std::vector<std::string> names;
    std::vector<sparkplug::BirthAlias> birth;
    for (std::uint64_t a = 0; a < 20; ++a) names.push_back("Line/Cell/Metric" + std::to_string(a));
    for (std::uint64_t a = 0; a < 20; ++a) birth.push_back({a, names[a]});
    (void)register_birth_aliases(*state, "b1", "spBv1.0/G/NBIRTH/E", birth);

    struct Case {
        const char* name;
        Bytes payload;
    };
    Bytes by_alias = u(1, 1'700'000'000'000);
    for (std::uint64_t a = 0; a < 20; ++a)
        by_alias = cat({by_alias, metric({u(2, a), u(4, 10), f64(13, 1.5)})});
    Bytes unknown_aliases;  // named by their digits
    for (std::uint64_t a = 100; a < 110; ++a)
        unknown_aliases = cat({unknown_aliases, metric({u(2, a), u(10, 3)})});
    const Case cases[] = {
        {"aliases from the node's map", cat({by_alias, u(3, 7)})},
        {"aliases the map lacks", unknown_aliases},
        {"names, strings and bytes",
         cat({metric({s(1, "n1"), s(15, "text")}), metric({s(1, "n2"), s(16, "\x01\x02")}),
              metric({s(1, "n3"), u(14, 1)}), metric({s(1, "n4"), u(11, 5)})})},
    };
    for (const auto& c : cases) {
        auto buf = testing::small_buffer("b1");
        buf.sparkplug_state = state;
        const auto warm = decode_payload(buf, "spBv1.0/G/DDATA/E/d", c.payload, 1);
        ASSERT_GT(warm, 0u) << c.name;
        g_allocations = 0;
        g_counting = true;
        std::uint64_t rows = 0;
        for (int i = 0; i < 2; ++i) rows += decode_payload(buf, "spBv1.0/G/DDATA/E/d", c.payload, 1);
        g_counting = false;
        EXPECT_EQ(rows, 2 * warm) << c.name;
        EXPECT_EQ(g_allocations.load(), 0) << c.name;
    }
}

}  // namespace
}  // namespace pelvaro::subscriber
