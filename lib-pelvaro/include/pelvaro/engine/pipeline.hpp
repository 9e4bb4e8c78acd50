// The engine object main owns: it holds the runtime plan, starts one lane per planned LaneConfig,
// applies hot reloads to the running lanes, reports their counters and stops them.
//
// Every operation here runs on main's thread; the Pipeline itself takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/engine/arena.hpp"
#include "pelvaro/engine/metrics_event.hpp"
#include "pelvaro/engine/snapshot_sync.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::conf {
struct LaneConfig;
struct ConfigDiff;
}  // namespace pelvaro::conf

namespace pelvaro::engine {

// The engine's error. Display: "Lane configuration error: {}", "Failed to spawn lane thread: {}".
// Debug: the variant name and the quoted text in parentheses.
struct PipelineError {
    enum class Kind { LaneConfiguration, LaneThreadSpawn };
    Kind kind = Kind::LaneConfiguration;
    std::string message;

    static PipelineError lane_configuration(std::string text) {
        return {Kind::LaneConfiguration, std::move(text)};
    }
    static PipelineError lane_thread_spawn(std::string text) {
        return {Kind::LaneThreadSpawn, std::move(text)};
    }

    std::string display() const;
    // Debug form, e.g. LaneConfiguration("text").
    std::string debug() const;
};

// What every lane of an engine is built with: the plan's values other than its lane list.
struct EngineSettings {
    std::string strovik_endpoint;      // "{}:{}"
    std::string persistence_endpoint;  // "{}:{}", built whether or not persistence is enabled
    TickInterval tick_interval;
    std::uint64_t ring_size = 16384;
    std::uint64_t arena_capacity = kLaneArenaCapacity;
    std::uint64_t egress_queue_depth = 64;
    std::uint64_t time_check_interval = 64;
    std::optional<MetricsSender> metrics_sender;
    std::optional<std::uint16_t> process_id;
    conf::ThreadingConfig threading;
    bool persistence_enabled = false;
    std::uint8_t frame_flags = 1;
};

// The engine's input, built once per pass of main's restart loop and never changed afterwards
// except for its metrics sender.
struct RuntimePlan : EngineSettings {
    RuntimePlan();  // a tick of 5 ms

    std::vector<conf::LaneConfig> lanes;  // after the expansion of shared ingresses
};

// Replaces the plan's sender (the old one is released: when it was its channel's last sender, the
// receivers see the channel closed) and returns the plan.
RuntimePlan with_metrics_sender(RuntimePlan plan, MetricsSender sender);

// A lane's losses and failed attempts: the figures of the [stats] total line that count for the process's
// whole life.
struct FailureCounts {
    std::uint64_t dropped_batches = 0;   // given up: refused, failed for good, or undelivered at a stop
    std::uint64_t dropped_rows = 0;      // every row lost: of dropped batches, or never batched
    std::uint64_t dropped_messages = 0;  // taken and never delivered: unread, or rows never batched
    std::uint64_t send_errors = 0;       // batches that failed for good
    std::uint64_t send_retries = 0;      // failed attempts that were tried again
    std::uint64_t persistence_dropped_batches = 0;  // never reached the persistence endpoint
    std::uint64_t persistence_dropped_rows = 0;

    FailureCounts& operator+=(const FailureCounts& o) noexcept;
    bool operator==(const FailureCounts&) const = default;
};

// One lane's counters for the [stats] lines, its failure counts among them; counters may come from slightly
// different moments.
struct LaneStatus : FailureCounts {
    std::string lane_key;    // "{key_prefix}/{namespace}/{lane_id}" as the lane was created
    std::string namespace_;  // the lane's current namespace
    std::uint64_t messages = 0;
    std::uint64_t batches = 0;
    std::uint64_t rows = 0;
    std::uint64_t sent_batches = 0;
    std::uint64_t sent_rows = 0;
    ArenaStats arena;
    std::uint32_t lane_id = 0;
};

// The sums over every lane that has ended since the process started: removed by a reload, stopped with its
// engine at a restart or a shutdown, or given up while it was built. A lane's counts move here when its
// threads have been joined, so a lane is in this sum or in lane_statuses, never in both.
FailureCounts ended_lane_failures();

// Whether the service has been asked to stop (looked at while a reload waits for lanes).
using StopRequested = std::function<bool()>;

struct EngineState;  // the running engine: settings, lane table, shared Sparkplug state
struct LaneRunners;  // how lane threads are started

class Pipeline {
  public:
    explicit Pipeline(RuntimePlan plan);
    // Lanes started with other thread bodies (tests and benchmarks of the engine without peers).
    Pipeline(RuntimePlan plan, std::shared_ptr<const LaneRunners> runners);
    Pipeline(Pipeline&&) noexcept;
    Pipeline& operator=(Pipeline&&) noexcept;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // Stops and joins any running lanes (shutdown_pipeline), then releases the plan.
    ~Pipeline();

    const RuntimePlan& plan() const noexcept { return plan_; }
    bool running() const noexcept { return running_ != nullptr; }

  private:
    friend Result<void, PipelineError> start_pipeline(Pipeline&);
    friend Result<void, PipelineError> apply_diff(Pipeline&, const conf::ConfigDiff&,
                                                  std::vector<conf::LaneConfig>, const StopRequested&);
    friend std::vector<LaneStatus> lane_statuses(const Pipeline&);
    friend void shutdown_pipeline(Pipeline&);
    friend struct PipelineAccess;  // tests

    RuntimePlan plan_;
    std::unique_ptr<EngineState> running_;
    std::shared_ptr<const LaneRunners> runners_;
    bool shutdown_reported_ = false;  // "Pelvaro shutdown complete" printed since the last start
};

// Calibrates the snapshot clock and starts every lane of the plan. A running engine is stopped
// and joined before the new lanes are built, so two engines' slabs never coexist; on failure
// nothing of the new start stays running.
Result<void, PipelineError> start_pipeline(Pipeline& pipeline);

// Applies a hot reload: removes the lanes of `lanes_to_remove`, adds lanes for the entries of
// `lanes_to_add` (expanded into shared lanes as a start would), replaces the lanes of a kept
// namespace whose number of lanes changed (stopped and joined, then expanded anew), and hands
// changed connection settings and identities to the other kept lanes. `entries` holds one
// unexpanded LaneConfig per ingress entry. Does nothing on a pipeline that is not running.
// The lanes it removes are stopped side by side and joined before any lane is added. When
// `stop_requested` turns true meanwhile, every other lane is told to stop too and the reload ends
// there (success, nothing added or changed): the caller's shutdown then joins lanes already
// winding down.
Result<void, PipelineError> apply_diff(Pipeline& pipeline, const conf::ConfigDiff& diff,
                                       std::vector<conf::LaneConfig> entries,
                                       const StopRequested& stop_requested = {});

// One status per running lane, in the lane table's order; empty when not running.
std::vector<LaneStatus> lane_statuses(const Pipeline& pipeline);

// Stops every lane (all stop flags first), waits for its threads, and prints
// "Pelvaro shutdown complete" on standard output. Never fails. The line is printed once per start
// (once for a pipeline never started): a second call, such as the release after an explicit
// shutdown, stops nothing and prints nothing.
void shutdown_pipeline(Pipeline& pipeline);

}  // namespace pelvaro::engine
