#include "pelvaro/engine/runnable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelvaro::engine {
namespace {

conf::Config one_entry(std::uint16_t shared_count, std::string client_id) {
    conf::Config c = conf::default_config();
    c.broker.push_back(conf::BrokerConfig{.name = "b1", .host = "127.0.0.1"});
    c.ingress.push_back(conf::IngressConfig{.namespace_ = "ns",
                                            .broker = "b1",
                                            .client_id = std::move(client_id),
                                            .shared_count = shared_count,
                                            .topic = "plant/#"});
    return c;
}

TEST(CheckRunnable, LanesAreWeighedAgainstTheMachinesMemory) {
    const std::uint64_t each = lane_memory_bytes(16384, 64);
    // About what a lane locks: its slabs, arena and queues.
    EXPECT_GT(each, std::uint64_t{1} << 30);
    EXPECT_LT(each, std::uint64_t{3} << 29);
    const struct {
        std::uint16_t shared_count;
        bool runs;
    } cases[] = {{1, true}, {2, true}, {3, false}};
    for (const auto& c : cases) {
        auto r = check_runnable(one_entry(c.shared_count, "c"), sysinfo::MemoryLimit{2 * each});
        EXPECT_EQ(r.ok(), c.runs) << c.shared_count;
    }
    // Nothing known about the machine: the count alone is no reason to refuse.
    EXPECT_TRUE(check_runnable(one_entry(65535, "c"), std::nullopt).ok());
    // Sizes that overflow 64 bits are refused, not wrapped round to something small.
    conf::Config huge = one_entry(1, "c");
    huge.pipeline->ring_size = std::uint64_t{1} << 63;
    EXPECT_FALSE(check_runnable(huge, sysinfo::MemoryLimit{std::uint64_t{1} << 62}).ok());
}

TEST(CheckRunnable, SharedLanesAreCheckedWithTheClientIdsTheyConnectWith) {
    // The longest client id whose CONNECT still fits for a lane of its own.
    std::size_t fits = 0;
    for (std::size_t n = 900; n < 1024; ++n) {
        if (check_runnable(one_entry(1, std::string(n, 'c')), std::nullopt).ok()) fits = n;
    }
    ASSERT_GT(fits, 900u);
    // Shared lanes add "-{index}-{fragment}" to it: the same id no longer fits.
    auto shared = check_runnable(one_entry(10, std::string(fits, 'c')), std::nullopt);
    ASSERT_FALSE(shared.ok());
    EXPECT_EQ(shared.error(),
              "ingress 'ns': CONNECT does not fit in 1024 bytes (client id, user name or password too long)");
}

}  // namespace
}  // namespace pelvaro::engine
