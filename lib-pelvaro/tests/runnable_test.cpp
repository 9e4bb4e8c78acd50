#include "pelvaro/engine/runnable.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/hierarchy/spec.hpp"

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

// A JSON spec file of `fields` fields, written under the test's temporary folder.
std::string spec_file(std::size_t fields) {
    const std::string path = ::testing::TempDir() + "runnable_spec_" + std::to_string(fields) + ".json";
    std::ofstream out(path, std::ios::trunc);
    out << "{\"hierarchy_fields\":[";
    for (std::size_t i = 0; i < fields; ++i) out << (i ? "," : "") << "{\"name\":\"f" << i << "\"}";
    out << "],\"category_markers\":[{\"token\":\"DDATA\"}]}";
    return path;
}

// What a lane's hierarchy columns can hold: five category buffers, a set of columns for each of their 16
// slabs, one column per field plus data_category and metric_path, each 65,536 keys and their validity.
TEST(CheckRunnable, HierarchyColumnsAreCountedPerField) {
    constexpr std::uint64_t column = 65'536 * 4 + 65'536 / 8;
    const struct {
        std::uint64_t fields;
        std::uint64_t bytes;
    } cases[] = {
        {0, 0},
        {1, 5 * 16 * 3 * column},
        {8, 5 * 16 * 10 * column},
        {hierarchy::MAX_HIERARCHY_FIELDS, 5 * 16 * (hierarchy::MAX_HIERARCHY_FIELDS + 2) * column},
        {std::uint64_t{1} << 62, ~std::uint64_t{0}},  // saturates
    };
    for (const auto& c : cases) EXPECT_EQ(lane_hierarchy_bytes(c.fields), c.bytes) << c.fields;
}

// A lane with a spec file is weighed with its columns, and refused with the field count; a spec past the
// field bound is refused whatever the memory.
TEST(CheckRunnable, SpecFilesAreWeighedByTheirFieldCount) {
    const std::uint64_t each = lane_memory_bytes(16384, 64);
    const std::size_t past = hierarchy::MAX_HIERARCHY_FIELDS + 1;
    const struct {
        std::size_t fields;
        std::uint16_t lanes;
        std::uint64_t limit;
        std::string error;  // empty: runs; else the start of the reason
    } cases[] = {
        {8, 1, each + lane_hierarchy_bytes(8), ""},
        {8, 1, each + lane_hierarchy_bytes(8) - 1, "not enough memory: 1 lane needs "},
        {8, 2, 2 * (each + lane_hierarchy_bytes(8)), ""},
        {8, 2, 2 * (each + lane_hierarchy_bytes(8)) - 1, "not enough memory: 2 lanes need "},
        {hierarchy::MAX_HIERARCHY_FIELDS, 1, each + lane_hierarchy_bytes(hierarchy::MAX_HIERARCHY_FIELDS),
         ""},
        {past, 1, ~std::uint64_t{0}, "ingress 'ns': Failed to load hierarchy spec '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields) + " fields, " + std::to_string(c.lanes) + " lanes");
        conf::Config config = one_entry(c.lanes, "c");
        const std::string path = spec_file(c.fields);
        config.ingress[0].hierarchy_spec_file = path;
        auto r = check_runnable(config, sysinfo::MemoryLimit{c.limit});
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        const std::string count =
            c.fields == past
                ? "hierarchy_fields has " + std::to_string(past) + " fields"
                : "the " + std::to_string(c.fields) + " fields of hierarchy spec '" + path + "' add ";
        EXPECT_NE(r.error().find(count), std::string::npos) << r.error();
        std::remove(path.c_str());
    }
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
