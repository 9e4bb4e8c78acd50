// The engine: start, hot reload, status and stop of its lanes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "pelvaro/engine/lane.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/thread/thread.hpp"
#include "pelvaro/tsc/counter.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::engine {

namespace {

std::string lane_key(const conf::LaneConfig& entry, std::uint32_t id) {
    return entry.key_prefix + "/" + entry.namespace_ + "/" + std::to_string(id);
}

// Sets every stop flag first so that all lanes wind down together, then joins them.
void stop_all(std::unordered_map<std::string, Lane>& lanes) {
    for (auto& [key, lane] : lanes) request_lane_stop(lane);
    for (auto& [key, lane] : lanes) join_lane(lane);
    lanes.clear();
}

// The topic a lane of this entry subscribes to: shared lanes carry the "$share/workers/" form that
// the lane expansion gives them.
std::string lane_topic(const conf::LaneConfig& entry) {
    if (conf::expanded_lane_count(entry) >= 2 && entry.topic.rfind("$share/", 0) != 0) {
        return "$share/workers/" + entry.topic;
    }
    return entry.topic;
}

Result<void, PipelineError> add_lane(EngineState& state, conf::LaneConfig entry) {
    const std::uint32_t id = state.next_lane_id++;  // used up even when the build fails
    std::string key = lane_key(entry, id);
    LaneLabels labels{entry.host, std::to_string(id)};
    auto built = build_lane(std::move(entry), state.settings, id, std::nullopt, state.shared,
                            std::move(labels), *state.runners);
    if (!built) return err(std::move(built).error());
    log::linef("Lane %u [%s] added", id, utf8::escape_control(key).c_str());
    state.lanes.emplace(std::move(key), std::move(built).value());
    return Ok{};
}

// Takes every lane of the given namespaces out of the table and stops them side by side: all their stop
// flags are set before the first wait, so each winds down within the same budget, not one after another.
// The joins run on a helper thread while this one keeps looking at `stop_requested`: when it turns true,
// every lane still in the table is told to stop as well, so a shutdown asked for during a reload is not
// held up behind it. Returns whether a stop was requested meanwhile.
bool remove_lanes(EngineState& state, const std::vector<std::string>& namespaces,
                  const StopRequested& stop_requested) {
    std::vector<std::string> keys;
    std::vector<Lane> removed;
    removed.reserve(state.lanes.size());
    for (const auto& ns : namespaces) {
        std::vector<std::string> found;
        for (const auto& [key, lane] : state.lanes) {
            if (lane.identity->load()->namespace_ == ns) found.push_back(key);
        }
        for (auto& key : found) {
            removed.push_back(std::move(state.lanes.extract(key).mapped()));
            keys.push_back(std::move(key));
        }
    }
    for (auto& lane : removed) request_lane_stop(lane);

    const auto requested = [&] { return stop_requested && stop_requested(); };
    bool stopping = requested();
    const auto stop_the_rest = [&] {
        for (auto& [key, lane] : state.lanes) request_lane_stop(lane);
    };
    if (stopping) stop_the_rest();
    if (!removed.empty()) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto joiner = thread::start_thread("lane-stop", [&removed, done] {
            for (auto& lane : removed) join_lane(lane);
            done->store(true, std::memory_order_release);
        });
        if (joiner) {
            while (!done->load(std::memory_order_acquire)) {
                if (!stopping && requested()) {
                    stopping = true;
                    stop_the_rest();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            joiner->join();
        } else {
            for (auto& lane : removed) join_lane(lane);  // no thread to spare: wait here
        }
    }
    for (const auto& key : keys) log::linef("Lane [%s] removed", utf8::escape_control(key).c_str());
    return stopping || requested();
}

Result<std::unique_ptr<EngineState>, PipelineError> start_lanes(std::vector<conf::LaneConfig> entries,
                                                                EngineSettings settings,
                                                                std::shared_ptr<const LaneRunners> runners) {
    (void)tsc::counter_frequency();  // an unusable clock stops the process before any lane runs

    auto state = std::make_unique<EngineState>();
    std::vector<LanePlacement> placements;
    if (settings.threading.cpu_pin.value_or(true)) {
        state->topology = discover_cpu_topology();
        if (state->topology) {
            placements = plan_lane_cpus(*state->topology, entries.size());
        } else {
            log::line("Warning: CPU topology discovery failed. Proceeding without pinning.");
        }
    }
    state->settings = std::move(settings);
    state->shared = new_sparkplug_state();
    state->runners = std::move(runners);
    state->lanes.reserve(entries.size());

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto id = static_cast<std::uint32_t>(i);
        std::string key = lane_key(entries[i], id);
        std::optional<LanePlacement> placement;
        if (i < placements.size()) placement = placements[i];
        LaneLabels labels{entries[i].host, std::to_string(id)};
        auto built = build_lane(std::move(entries[i]), state->settings, id, placement, state->shared,
                                std::move(labels), *state->runners);
        if (!built) {
            stop_all(state->lanes);
            return err(std::move(built).error());
        }
        state->lanes.emplace(std::move(key), std::move(built).value());
    }
    state->next_lane_id = static_cast<std::uint32_t>(entries.size());
    return state;
}

}  // namespace

RuntimePlan::RuntimePlan() {
    tick_interval = TickInterval::from_micros(5000);
}

RuntimePlan with_metrics_sender(RuntimePlan plan, MetricsSender sender) {
    plan.metrics_sender = std::move(sender);
    return plan;
}

// ---- the engine object ----

Pipeline::Pipeline(RuntimePlan plan, std::shared_ptr<const LaneRunners> runners)
    : plan_(std::move(plan)), runners_(std::move(runners)) {}
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
    if (this != &other) {
        if (running_) stop_all(running_->lanes);
        plan_ = std::move(other.plan_);
        running_ = std::move(other.running_);
        runners_ = std::move(other.runners_);
        shutdown_reported_ = other.shutdown_reported_;
    }
    return *this;
}
Pipeline::~Pipeline() {
    if (!runners_) return;  // moved from
    shutdown_pipeline(*this);
}

Result<void, PipelineError> start_pipeline(Pipeline& pipeline) {
    // A second start stops the running lanes before it builds new ones: every lane locks its slabs,
    // and two generations at once would double the locked memory.
    if (pipeline.running_) {
        stop_all(pipeline.running_->lanes);
        pipeline.running_.reset();
    }
    EngineSettings settings = settings_from_plan(pipeline.plan_);
    const std::uint16_t pid = settings.process_id ? *settings.process_id : resolve_process_id();
    auto clock = init_snapshot_clock(SnapshotClockConfig{settings.tick_interval, pid});
    if (!clock) {
        log::line(clock.error().message);
        return err(PipelineError::lane_configuration(clock.error().message));
    }
    auto state = start_lanes(pipeline.plan_.lanes, std::move(settings), pipeline.runners_);
    if (!state) return err(std::move(state).error());
    pipeline.running_ = std::move(state).value();
    pipeline.shutdown_reported_ = false;
    return Ok{};
}

Result<void, PipelineError> apply_diff(Pipeline& pipeline, const conf::ConfigDiff& diff,
                                       std::vector<conf::LaneConfig> entries,
                                       const StopRequested& stop_requested) {
    if (!pipeline.running_) return Ok{};
    EngineState& state = *pipeline.running_;
    const auto listed = [](const std::vector<std::string>& list, const std::string& ns) {
        return std::find(list.begin(), list.end(), ns) != list.end();
    };
    const auto added = [&](const std::string& ns) { return listed(diff.lanes_to_add, ns); };

    // A kept namespace whose running lanes are not the expansion of its entries (another shared_count:
    // another number of lanes, plain against "$share/workers/" topics) is replaced as a whole. Handing
    // the new topic to the old lanes instead would subscribe each of them to every message.
    std::vector<std::string> replaced;
    for (const auto& entry : entries) {
        const std::string& ns = entry.namespace_;
        if (added(ns) || listed(diff.lanes_to_remove, ns) || listed(replaced, ns)) continue;
        std::size_t wanted = 0;
        for (const auto& e : entries) {
            if (e.namespace_ == ns) wanted += conf::expanded_lane_count(e);
        }
        const auto running = static_cast<std::size_t>(
            std::count_if(state.lanes.begin(), state.lanes.end(),
                          [&](const auto& kv) { return kv.second.identity->load()->namespace_ == ns; }));
        if (running != 0 && running != wanted) replaced.push_back(ns);
    }

    std::vector<std::string> removing = diff.lanes_to_remove;
    removing.insert(removing.end(), replaced.begin(), replaced.end());
    // A stop asked for meanwhile: the lanes are stopping, so nothing is added or changed.
    if (remove_lanes(state, removing, stop_requested)) return Ok{};

    // A namespace the reload adds gets as many lanes as its shared_count asks for, like at a start.
    for (const auto& entry : entries) {
        if (!added(entry.namespace_) && !listed(replaced, entry.namespace_)) continue;
        auto expanded = conf::expand_lanes({entry});
        if (!expanded) return err(PipelineError::lane_configuration(expanded.error()));
        for (auto& lane : expanded.value()) {
            if (stop_requested && stop_requested()) return Ok{};
            auto r = add_lane(state, std::move(lane));
            if (!r) return r;
        }
    }

    for (const auto& entry : entries) {
        if (added(entry.namespace_) || listed(replaced, entry.namespace_)) continue;
        // Shared lanes are compared in the form the expansion gave them; their client ids carry a
        // random fragment and are never compared or changed.
        const std::string topic = lane_topic(entry);
        for (auto& [key, lane] : state.lanes) {
            const auto id = lane.identity->load();
            if (id->namespace_ != entry.namespace_) continue;
            subscriber::MqttConnectConfig cfg = lane.mqtt_config->load();
            if (cfg.host != entry.host || cfg.port != entry.port || cfg.topic != topic ||
                cfg.username != entry.username || cfg.password != entry.password) {
                cfg.host = entry.host;
                cfg.port = entry.port;
                cfg.topic = topic;
                cfg.username = entry.username;
                cfg.password = entry.password;
                lane.mqtt_config->store(std::move(cfg));
                lane.reconnect_flag->store(true, std::memory_order_release);
            }
            if (id->namespace_ != entry.namespace_ || id->key_prefix != entry.key_prefix) {
                lane.identity->store(LaneIdentity{entry.namespace_, entry.key_prefix});
            }
        }
    }
    return Ok{};
}

FailureCounts& FailureCounts::operator+=(const FailureCounts& o) noexcept {
    dropped_batches += o.dropped_batches;
    dropped_rows += o.dropped_rows;
    dropped_messages += o.dropped_messages;
    send_errors += o.send_errors;
    send_retries += o.send_retries;
    persistence_dropped_batches += o.persistence_dropped_batches;
    persistence_dropped_rows += o.persistence_dropped_rows;
    return *this;
}

std::vector<LaneStatus> lane_statuses(const Pipeline& pipeline) {
    std::vector<LaneStatus> out;
    if (!pipeline.running_) return out;
    out.reserve(pipeline.running_->lanes.size());
    for (const auto& [key, lane] : pipeline.running_->lanes) {
        LaneStatus s;
        s.lane_key = key;
        s.namespace_ = lane.identity->load()->namespace_;
        const auto& c = lane.stats->consumer;
        const auto& e = lane.stats->egress;
        s.messages = c.messages.load(std::memory_order_relaxed);
        s.batches = c.batches.load(std::memory_order_relaxed);
        s.rows = c.rows.load(std::memory_order_relaxed);
        s.sent_batches = e.sent_batches.load(std::memory_order_relaxed);
        s.sent_rows = e.sent_rows.load(std::memory_order_relaxed);
        static_cast<FailureCounts&>(s) = failure_counts(*lane.stats);
        s.arena = arena_stats(*lane.arena);
        s.lane_id = lane.lane_id;
        out.push_back(std::move(s));
    }
    return out;
}

void shutdown_pipeline(Pipeline& pipeline) {
    std::unique_ptr<EngineState> state = std::move(pipeline.running_);
    if (state) stop_all(state->lanes);
    state.reset();
    if (pipeline.shutdown_reported_) return;
    pipeline.shutdown_reported_ = true;
    std::fputs("Pelvaro shutdown complete\n", stdout);
    std::fflush(stdout);
}

}  // namespace pelvaro::engine
