// The service's lane thread bodies. Kept apart from the engine so that the engine can be linked and
// tested with other bodies.
#include "pelvaro/engine/lane.hpp"

namespace pelvaro::engine {

const LaneRunners& default_lane_runners() {
    static const LaneRunners runners{
        [](EgressArgs a) { run_egress_worker(std::move(a)); },
        [](ConsumerArgs a) { run_consumer(std::move(a)); },
        [](MqttWorkerArgs a) { run_mqtt_worker(std::move(a)); },
        &spawn_lane_thread,
    };
    return runners;
}

Pipeline::Pipeline(RuntimePlan plan)
    : Pipeline(std::move(plan),
               std::shared_ptr<const LaneRunners>(std::shared_ptr<void>{}, &default_lane_runners())) {}

}  // namespace pelvaro::engine
