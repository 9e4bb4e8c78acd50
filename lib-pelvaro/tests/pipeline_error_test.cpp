/*
 * Checks, case by case, the readable and debug texts that PipelineError produces for lane
 * configuration and lane thread spawn errors.
 */
#include <gtest/gtest.h>

#include "pelvaro/engine/pipeline.hpp"

namespace pelvaro::engine {
namespace {

TEST(PipelineError, DisplayAndDebugTexts) {
    struct Case {
        PipelineError error;
        const char* display;
        const char* debug;
    };
    // The first case's message holds double quotes, so it checks that only the debug text escapes
    // them with backslashes inside its quoted argument, while the display text keeps the message
    // unchanged after a label.
    const Case cases[] = {
        {PipelineError::lane_configuration("Lane 2: Failed to load hierarchy spec 'a \"b\"': x"),
         "Lane configuration error: Lane 2: Failed to load hierarchy spec 'a \"b\"': x",
         "LaneConfiguration(\"Lane 2: Failed to load hierarchy spec 'a \\\"b\\\"': x\")"},
        {PipelineError::lane_thread_spawn("mqtt: Resource temporarily unavailable"),
         "Failed to spawn lane thread: mqtt: Resource temporarily unavailable",
         "LaneThreadSpawn(\"mqtt: Resource temporarily unavailable\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace pelvaro::engine
