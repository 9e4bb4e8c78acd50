// The decoder runs for every message on the lane's hot path: a DATA message of a known node, once its topic
// and names are in the buffer's dictionaries, must not allocate. The test program's allocation functions
// count only while a test asks them to.
#include <gtest/gtest.h>

#include "pb.hpp"
#include "pelvaro/subscriber/decode.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"
#include "pelvaro/testing/allocation_counter.hpp"
#include "rows.hpp"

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
        pelvaro::testing::start_counting_allocations();
        std::uint64_t rows = 0;
        for (int i = 0; i < 2; ++i) rows += decode_payload(buf, "spBv1.0/G/DDATA/E/d", c.payload, 1);
        const int allocations = pelvaro::testing::stop_counting_allocations();
        EXPECT_EQ(rows, 2 * warm) << c.name;
        EXPECT_EQ(allocations, 0) << c.name;
    }
}

}  // namespace
}  // namespace pelvaro::subscriber
