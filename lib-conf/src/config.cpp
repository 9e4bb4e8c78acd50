/*
 * Maps SchedulingPolicy to and from its lowercase names, and builds a Config with the pipeline,
 * threading, strovik, persistence and admin sections filled.
 */
#include "pelvaro/conf/config.hpp"

namespace pelvaro::conf {

std::string_view scheduling_name(SchedulingPolicy policy) {
    // Every value but Realtime is named "default".
    return policy == SchedulingPolicy::Realtime ? "realtime" : "default";
}

std::optional<SchedulingPolicy> scheduling_from_name(std::string_view name) {
    if (name == "default") return SchedulingPolicy::Default;
    if (name == "realtime") return SchedulingPolicy::Realtime;
    return std::nullopt;
}

Config default_config() {
    Config c;
    c.pipeline = PipelineConfig{5000, 64, 16384};
    c.threading = ThreadingConfig{true, std::nullopt, std::nullopt};
    c.strovik = StrovikConfig{"127.0.0.1", 50054};
    c.persistence = PersistenceConfig{"127.0.0.1", 50053, false};
    c.admin = AdminConfig{"localhost", 8443};
    return c;
}

}  // namespace pelvaro::conf
