// One running lane: three threads (mqtt, consumer, egress) joined by the lane's arena, ring and
// egress queue, and the parts through which the engine stops it or hands it hot-reload changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/engine/arena.hpp"
#include "pelvaro/engine/consumer.hpp"
#include "pelvaro/engine/egress_worker.hpp"
#include "pelvaro/engine/lane_shared.hpp"
#include "pelvaro/engine/metrics_event.hpp"
#include "pelvaro/engine/mqtt_worker.hpp"
#include "pelvaro/engine/pipeline.hpp"
#include "pelvaro/engine/snapshot_sync.hpp"
#include "pelvaro/engine/topology.hpp"
#include "pelvaro/result.hpp"
#include "pelvaro/thread/thread.hpp"

namespace pelvaro::subscriber {
struct SparkplugSharedState;
}

namespace pelvaro::engine {

// The plan's settings, copied at each start (the metrics sender as a second sender on its channel).
EngineSettings settings_from_plan(const RuntimePlan& plan);

// The mqtt config a lane starts with: the entry's connection, keepalive 60 and QoS 0 when unset.
subscriber::MqttConnectConfig mqtt_config_from_entry(const conf::LaneConfig& entry);

// A move-only thread body (lane thread arguments own queue ends and promises).
class LaneTask {
  public:
    LaneTask() = default;
    template <class F>
    explicit LaneTask(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->run(); }
    explicit operator bool() const noexcept { return impl_ != nullptr; }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// How a lane's threads are started. The service uses the real bodies; tests replace them (a lane
// without a broker or a Strovik server) or make the system refuse a thread.
struct LaneRunners {
    std::function<void(EgressArgs)> egress;
    std::function<void(ConsumerArgs)> consumer;
    std::function<void(MqttWorkerArgs)> mqtt;
    // Starts `body` on a new thread named `name`; the error is the system's display text.
    std::function<Result<thread::Thread, std::string>(const std::string& name, LaneTask body)> spawn;
};
const LaneRunners& default_lane_runners();

// Starts a thread with a 2 MiB stack and the given name (cut to the 15 bytes Linux keeps).
// A body that throws ends the process with its message: a failed lane thread never goes unnoticed.
Result<thread::Thread, std::string> spawn_lane_thread(const std::string& name, LaneTask body);

class Lane {
  public:
    Lane() = default;
    Lane(Lane&&) noexcept = default;
    Lane& operator=(Lane&&) noexcept;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    // Stops the lane and waits for its threads.
    ~Lane();

    std::optional<LanePlacement> placement;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<LaneArena> arena;
    std::shared_ptr<LaneStats> stats;
    std::shared_ptr<LaneMqttSettings> mqtt_config;
    std::shared_ptr<std::atomic<bool>> reconnect_flag;
    std::shared_ptr<LaneIdentityCell> identity;
    std::optional<thread::Thread> mqtt_thread;
    std::optional<thread::Thread> consumer_thread;
    std::optional<thread::Thread> egress_thread;
    std::uint32_t lane_id = 0;
};

// Stores true into the lane's stop flag (release).
void request_lane_stop(Lane& lane);
// Waits for the mqtt, consumer and egress threads, in that order; a second call does nothing. The lane's
// failure counts, final then, are added to ended_lane_failures().
void join_lane(Lane& lane);

// A lane's losses and failed attempts as its counters stand (relaxed loads).
FailureCounts failure_counts(const LaneStats& stats) noexcept;

// Metric labels of a lane: the broker host and the lane number in decimal.
struct LaneLabels {
    std::string broker;
    std::string lane;
};

// Builds one lane and starts its threads (egress, consumer, mqtt). On any error nothing of the lane
// stays running: threads already started are stopped and joined before the error is returned.
Result<Lane, PipelineError> build_lane(conf::LaneConfig entry, const EngineSettings& settings,
                                       std::uint32_t lane_id, std::optional<LanePlacement> placement,
                                       std::shared_ptr<subscriber::SparkplugSharedState> shared,
                                       LaneLabels labels,
                                       const LaneRunners& runners = default_lane_runners());

// The running engine.
struct EngineState {
    EngineSettings settings;
    std::optional<CpuTopology> topology;
    std::unordered_map<std::string, Lane> lanes;  // by lane key; iteration order is the map's own
    std::shared_ptr<subscriber::SparkplugSharedState> shared;
    std::uint32_t next_lane_id = 0;
    std::shared_ptr<const LaneRunners> runners;
};

}  // namespace pelvaro::engine
