#include <gtest/gtest.h>

#include "system_reader.hpp"

namespace pelvaro::admin::detail {
namespace {

TEST(SystemReader, CpuUsageBetweenReadingsAndMemoryInUse) {
    SystemReader r;
    r.refresh_from("cpu  10 0 0 10 0 0 0 0\ncpu0 5 0 0 5 0 0 0 0\ncpu1 0 0 0 10 0 0 0 0\nintr 1\n",
                   "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 585 kB\n");
    ASSERT_TRUE(r.cpu_percent());
    EXPECT_FLOAT_EQ(*r.cpu_percent(), 25.0f);  // (50 + 0) / 2 since boot
    EXPECT_FLOAT_EQ(*r.memory_percent(), 41.5f);
    r.refresh_from("cpu0 15 0 0 5 0 0 0 0\ncpu1 5 0 0 15 0 0 0 0\n", "MemTotal: 0 kB\n");
    EXPECT_FLOAT_EQ(*r.cpu_percent(), 75.0f);  // (100 + 50) / 2 since the previous reading
    EXPECT_FALSE(r.memory_percent());
    r.refresh_from("intr 1\n", "");
    EXPECT_FALSE(r.cpu_percent());
}

}  // namespace
}  // namespace pelvaro::admin::detail
