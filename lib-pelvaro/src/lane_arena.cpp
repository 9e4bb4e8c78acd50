// The engine: lane build and teardown, start, hot reload, status and stop.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/engine/lane.hpp"
#include "pelvaro/engine/runnable.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/tsc/counter.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::engine {

namespace {

// Joins prefix, namespace and lane id with slashes, so "plant", "line1" and id 3 give
// "plant/line1/3". The id keeps keys apart for lanes that share a prefix and namespace, such as
// the lanes of one shared entry.
std::string lane_key(const conf::LaneConfig& entry, std::uint32_t id) {
    return entry.key_prefix + "/" + entry.namespace_ + "/" + std::to_string(id);
}

// Copies the lane and CPU as given. Pinning defaults to on when the setting is unset, and realtime
// is chosen only for the Realtime policy. With no CPU, p.cpu is left empty whatever pin says.
ThreadPlacementSettings thread_placement(const EngineSettings& s, std::uint32_t lane,
                                         std::optional<std::uint64_t> cpu, std::string_view role) {
    ThreadPlacementSettings p;
    p.lane = lane;
    p.cpu = cpu;
    p.pin = s.threading.cpu_pin.value_or(true);
    p.realtime = s.threading.scheduling == conf::SchedulingPolicy::Realtime;
    p.realtime_priority = s.threading.realtime_priority;
    p.role = role;
    return p;
}

// Sets every stop flag first so that all lanes wind down together, then joins them.
void stop_all(std::unordered_map<std::string, Lane>& lanes) {
    for (auto& [key, lane] : lanes) request_lane_stop(lane);
    for (auto& [key, lane] : lanes) join_lane(lane);
    // Clearing destroys each Lane. Its destructor stops and joins again, but join_lane has already
    // emptied every thread slot, so that second pass finds nothing.
    lanes.clear();
}

// The topic a lane of this entry subscribes to: shared lanes carry the "$share/workers/" form that
// the lane expansion gives them.
std::string lane_topic(const conf::LaneConfig& entry) {
    // rfind with position 0 is a prefix test. An entry expanding to 3 lanes with topic "a/b" gives
    // "$share/workers/a/b". A topic already starting with "$share/", or a single-lane entry, comes
    // back unchanged.
    if (conf::expanded_lane_count(entry) >= 2 && entry.topic.rfind("$share/", 0) != 0) {
        return "$share/workers/" + entry.topic;
    }
    return entry.topic;
}

// Takes the next id from the engine counter before building, so a failed build still consumes its
// id and later lanes never reuse it. The key is inserted only after the build succeeds.
Result<void, PipelineError> add_lane(EngineState& state, conf::LaneConfig entry) {
    const std::uint32_t id = state.next_lane_id++;  // used up even when the build fails
    std::string key = lane_key(entry, id);
    LaneLabels labels{entry.host, std::to_string(id)};
    auto built = build_lane(std::move(entry), state.settings, id, std::nullopt, state.shared,
                            std::move(labels), *state.runners);
    if (!built) return err(std::move(built).error());
    // The key comes from configuration text, so control characters are escaped before it reaches
    // the log.
    log::linef("Lane %u [%s] added", id, utf8::escape_control(key).c_str());
    state.lanes.emplace(std::move(key), std::move(built).value());
    return Ok{};
}

void remove_lane(EngineState& state, std::string_view ns) {
    // Matching keys are collected first and removed afterwards, because extracting nodes while
    // iterating the map would invalidate the loop's iterators. Matching uses the lane's current
    // identity, which a reload may have rewritten.
    std::vector<std::string> keys;
    for (const auto& [key, lane] : state.lanes) {
        if (lane.identity->load()->namespace_ == ns) keys.push_back(key);
    }
    for (const auto& key : keys) {
        // extract takes the node out of the map. Each lane is then stopped and joined one at a
        // time, and it is destroyed when the node leaves scope.
        auto node = state.lanes.extract(key);
        request_lane_stop(node.mapped());
        join_lane(node.mapped());
        log::linef("Lane [%s] removed", utf8::escape_control(key).c_str());
    }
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
        // At start, lane ids are the entry indexes 0..n-1.
        const auto id = static_cast<std::uint32_t>(i);
        std::string key = lane_key(entries[i], id);
        std::optional<LanePlacement> placement;
        // plan_lane_cpus may yield fewer placements than entries. Lanes past the end of the list
        // run without a placement and so use the plain arena and unpinned threads.
        if (i < placements.size()) placement = placements[i];
        LaneLabels labels{entries[i].host, std::to_string(id)};
        auto built = build_lane(std::move(entries[i]), state->settings, id, placement, state->shared,
                                std::move(labels), *state->runners);
        // On the first failed build, every lane built so far is stopped and joined, then the error
        // is returned. No partial engine survives.
        if (!built) {
            stop_all(state->lanes);
            return err(std::move(built).error());
        }
        state->lanes.emplace(std::move(key), std::move(built).value());
    }
    // The reload counter continues after the start-up ids, so with 4 entries the first lane added
    // by a reload gets id 4.
    state->next_lane_id = static_cast<std::uint32_t>(entries.size());
    return state;
}

}  // namespace

// ---- settings and plan ----

EngineSettings settings_from_plan(const RuntimePlan& plan) {
    // Copies only the engine-wide fields from the plan. The lane entries stay in the plan and are
    // passed to start_lanes separately.
    EngineSettings s;
    s.strovik_endpoint = plan.strovik_endpoint;
    s.persistence_endpoint = plan.persistence_endpoint;
    s.tick_interval = plan.tick_interval;
    s.ring_size = plan.ring_size;
    s.arena_capacity = plan.arena_capacity;
    s.egress_queue_depth = plan.egress_queue_depth;
    s.time_check_interval = plan.time_check_interval;
    s.metrics_sender = plan.metrics_sender;  // a second sender on the same channel
    s.process_id = plan.process_id;
    s.threading = plan.threading;
    s.persistence_enabled = plan.persistence_enabled;
    s.frame_flags = plan.frame_flags;
    return s;
}

RuntimePlan with_metrics_sender(RuntimePlan plan, MetricsSender sender) {
    // The plan is taken by value, so the caller's plan is untouched and a copy with the sender
    // replaced is returned.
    plan.metrics_sender = std::move(sender);
    return plan;
}

subscriber::MqttConnectConfig mqtt_config_from_entry(const conf::LaneConfig& entry) {
    subscriber::MqttConnectConfig c;
    c.host = entry.host;
    c.client_id = entry.client_id;
    c.topic = entry.topic;
    c.username = entry.username;
    c.password = entry.password;
    // The receive buffer size is fixed for every lane. When the entry leaves them unset, keepalive
    // falls back to the subscriber default and QoS to 0.
    c.receive_buffer_size = kReceiveBufferSize;
    c.port = entry.port;
    c.keepalive_s = entry.keepalive_s.value_or(subscriber::kDefaultKeepaliveS);
    c.qos = entry.qos.value_or(0);
    return c;
}

// ---- threads ----

Result<thread::Thread, std::string> spawn_lane_thread(const std::string& name, LaneTask body) {
    // The name is captured by copy so it stays valid inside the thread. Any exception escaping the
    // body is logged with the thread name and then aborts the whole process.
    auto started = thread::start_thread(name, [name, body = std::move(body)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            log::linef("lane thread %s failed: %s", name.c_str(), e.what());
            std::abort();
        } catch (...) {
            log::linef("lane thread %s failed", name.c_str());
            std::abort();
        }
    });
    // A start failure carries an errno, which is turned into display text for the caller.
    if (!started) return err(conf::IoError::from_errno(started.error()).display());
    return std::move(started).value();
}

// ---- lanes ----

Lane& Lane::operator=(Lane&& other) noexcept {
    if (this != &other) {
        // The threads this lane owns are stopped and joined before their handles are replaced, so
        // no running thread is left without an owner.
        request_lane_stop(*this);
        join_lane(*this);
        placement = std::move(other.placement);
        stop_flag = std::move(other.stop_flag);
        arena = std::move(other.arena);
        stats = std::move(other.stats);
        mqtt_config = std::move(other.mqtt_config);
        reconnect_flag = std::move(other.reconnect_flag);
        identity = std::move(other.identity);
        mqtt_thread = std::move(other.mqtt_thread);
        consumer_thread = std::move(other.consumer_thread);
        egress_thread = std::move(other.egress_thread);
        lane_id = other.lane_id;
        // Moving from a std::optional leaves the source engaged, so other's slots are reset
        // explicitly. Otherwise other's destructor would try to join handles that were moved away.
        // other.stop_flag is already null after the shared_ptr move.
        other.mqtt_thread.reset();
        other.consumer_thread.reset();
        other.egress_thread.reset();
    }
    return *this;
}

Lane::~Lane() {
    // For a default or moved-from lane, with no stop flag and no threads, both calls do nothing.
    request_lane_stop(*this);
    join_lane(*this);
}

void request_lane_stop(Lane& lane) {
    // A null stop flag, as in a default or moved-from lane, is skipped. Setting the flag only asks
    // the threads to stop; join_lane waits for them.
    if (lane.stop_flag) lane.stop_flag->store(true, std::memory_order_release);
}

void join_lane(Lane& lane) {
    // Joins follow the data path: mqtt fills the ring, the consumer drains it into the egress
    // channel, and egress sends. Each handle is moved out and its slot emptied before the join, so
    // calling join_lane again does nothing.
    for (auto* t : {&lane.mqtt_thread, &lane.consumer_thread, &lane.egress_thread}) {
        if (!t->has_value()) continue;
        thread::Thread th = std::move(**t);
        t->reset();
        th.join();
    }
}

// Builds the lane's shared cells, arena, egress channel, optional hierarchy spec and ring, then
// starts egress, consumer and mqtt threads in that order. Any failure returns an error and joins
// whatever threads had already started.
Result<Lane, PipelineError> build_lane(conf::LaneConfig entry, const EngineSettings& settings,
                                       std::uint32_t lane_id, std::optional<LanePlacement> placement,
                                       std::shared_ptr<subscriber::SparkplugSharedState> shared,
                                       LaneLabels labels, const LaneRunners& runners) {
    const std::string id_text = std::to_string(lane_id);
    // Prefixes messages with the lane id, so lane 4 failing with "ring: x" reports "Lane 4: ring:
    // x".
    const auto config_error = [&](const std::string& what) {
        return err(PipelineError::lane_configuration("Lane " + id_text + ": " + what));
    };

    Lane lane;
    lane.lane_id = lane_id;
    lane.placement = placement;
    // These are shared_ptrs because the worker threads hold the same cells. apply_diff later
    // writes mqtt_config, reconnect_flag and identity through the copies kept here.
    lane.stop_flag = std::make_shared<std::atomic<bool>>(false);
    lane.mqtt_config = std::make_shared<LaneMqttSettings>(mqtt_config_from_entry(entry));
    lane.reconnect_flag = std::make_shared<std::atomic<bool>>(false);
    lane.identity = std::make_shared<LaneIdentityCell>(LaneIdentity{entry.namespace_, entry.key_prefix});

    // Arena: bound to the placement's NUMA node when the lane has one. Memory that cannot be had is
    // this lane's configuration error, never an abort of the process.
    ArenaResult arena = err(ArenaError::OutOfMemory);
    // Set only when the NUMA-bound arena succeeded. Otherwise, or with no placement, the plain
    // arena below is tried.
    bool have_arena = false;
    if (placement) {
        arena = new_numa_arena(settings.arena_capacity, settings.ring_size, placement->numa_node,
                               kLaneArenaSlack);
        if (arena) {
            log::linef("Lane %u: Arena allocated on NUMA node %llu", lane_id,
                       static_cast<unsigned long long>(placement->numa_node));
            have_arena = true;
        } else {
            log::linef("Lane %u: NUMA allocation failed, using standard allocation", lane_id);
        }
    }
    if (!have_arena) arena = new_arena(settings.arena_capacity, settings.ring_size, kLaneArenaSlack);
    // If the plain allocation also fails, the arena error text becomes this lane's configuration
    // error.
    if (!arena) return config_error("arena: " + std::string(to_string(arena.error())));
    lane.arena = std::move(arena).value();
    lane.stats = std::make_shared<LaneStats>();

    // The egress channel has two halves: its consumer half goes to the egress thread and its
    // producer half to the consumer thread.
    auto egress = make_egress_channel(settings.egress_queue_depth);
    if (!egress) return config_error("egress queue: " + egress.error());

    std::shared_ptr<const hierarchy::CompiledHierarchySpec> spec;
    // Without a spec file, spec stays null and lane_schema is built from that null spec.
    if (entry.hierarchy_spec_file) {
        auto loaded = load_lane_spec(*entry.hierarchy_spec_file);
        if (!loaded) return config_error(loaded.error());
        spec = std::move(loaded).value();
    }
    arrow::SchemaPtr schema = buffers::lane_schema(spec);

    // The ring is made before any thread starts, so a refused allocation leaves nothing running.
    auto ring = make_lane_ring(settings.ring_size);
    if (!ring) return config_error("ring: " + ring.error());

    // These flags tell a downstream thread that its upstream has finished. The consumer gets
    // producer_done, set after the mqtt run returns, and egress gets consumer_done.
    auto producer_done = std::make_shared<std::atomic<bool>>(false);
    auto consumer_done = std::make_shared<std::atomic<bool>>(false);
    // Stops what has started so far; nothing of a failed lane keeps running.
    const auto abandon = [&](std::atomic<bool>& never_started) {
        never_started.store(true, std::memory_order_release);
        producer_done->store(true, std::memory_order_release);
        request_lane_stop(lane);
        join_lane(lane);
    };
    const auto spawn_error = [](const char* role, const std::string& text) {
        return err(PipelineError::lane_thread_spawn(std::string(role) + ": " + text));
    };

    // Egress thread first: it is waiting for batches before anything can produce them.
    {
        EgressArgs a{
            lane_id,
            thread_placement(settings, lane_id, placement ? placement->egress_cpu : std::nullopt, "egress"),
            settings.strovik_endpoint,
            settings.persistence_endpoint,
            entry.namespace_,
            schema,
            settings.persistence_enabled,
            settings.frame_flags,
            std::move(egress.value().consumer),
            lane.stop_flag,
            consumer_done,
            lane.stats};
        // The arguments are moved into the task closure, and from there into the egress runner
        // when the thread runs.
        auto t = runners.spawn(
            "arena-lane-" + id_text + "-egress",
            LaneTask([run = runners.egress, a = std::move(a)]() mutable { run(std::move(a)); }));
        // Egress is the first thread, so nothing else is running yet and a plain return is enough.
        if (!t) {
            return spawn_error("egress", t.error());
        }
        lane.egress_thread = std::move(t).value();
    }

    // Consumer second; the lane is built only once its buffers exist.
    {
        ConsumerArgs a;
        a.lane = lane_id;
        a.placement = thread_placement(settings, lane_id, placement ? placement->consumer_cpu : std::nullopt,
                                       "consumer");
        a.tick = settings.tick_interval;
        a.arena = lane.arena;
        a.sparkplug_state = shared;
        a.identity = lane.identity;
        // The consumer takes the egress producer half and the ring consumer half, linking it
        // between the mqtt and egress stages.
        a.egress.emplace(std::move(egress.value().producer));
        a.stats = lane.stats;
        a.ring.emplace(std::move(ring.value().consumer));
        a.stop = lane.stop_flag;
        a.producer_done = producer_done;
        a.consumer_done = consumer_done;
        a.consumed = std::make_shared<std::atomic<std::uint64_t>>(0);
        a.time_check_interval = settings.time_check_interval;
        a.spec = spec;
        a.metrics = settings.metrics_sender;
        // The consumer fulfils this promise with an empty string when its setup succeeds, or with
        // a failure message otherwise.
        a.ready.emplace();
        std::future<std::string> ready = a.ready->get_future();
        auto t = runners.spawn(
            "arena-lane-" + id_text + "-consumer",
            LaneTask([run = runners.consumer, a = std::move(a)]() mutable { run(std::move(a)); }));
        if (!t) {
            abandon(*consumer_done);
            return spawn_error("consumer", t.error());
        }
        lane.consumer_thread = std::move(t).value();
        // Blocks until the consumer reports. The mqtt thread is therefore never started for a lane
        // whose consumer failed setup.
        std::string failure = ready.get();
        // A non-empty report is a setup failure: egress is stopped and joined, and the message
        // becomes the lane's configuration error.
        if (!failure.empty()) {
            abandon(*consumer_done);
            return err(PipelineError::lane_configuration(std::move(failure)));
        }
    }

    // Mqtt thread last: when it connects, the consumer and egress threads are already running.
    {
        MqttWorkerArgs a;
        a.settings = lane.mqtt_config;
        a.reconnect_flag = lane.reconnect_flag;
        a.stop_flag = lane.stop_flag;
        a.arena = lane.arena;
        // The ring producer half goes to the mqtt worker; the consumer already holds the other
        // half.
        a.ring = std::make_unique<RingProducer>(std::move(ring.value().producer));
        a.sparkplug_state = shared;
        a.identity = lane.identity;
        a.broker_label = std::move(labels.broker);
        a.lane_label = std::move(labels.lane);
        a.placement =
            thread_placement(settings, lane_id, placement ? placement->mqtt_cpu : std::nullopt, "mqtt");
        auto t = runners.spawn("arena-lane-" + id_text + "-mqtt",
                               LaneTask([run = runners.mqtt, a = std::move(a), producer_done]() mutable {
                                   run(std::move(a));
                                   // Everything the worker published is in the ring now.
                                   producer_done->store(true, std::memory_order_release);
                               }));
        // The wrapper never ran, so abandon sets producer_done in its place. The already running
        // consumer and egress then wind down and are joined.
        if (!t) {
            abandon(*producer_done);
            return spawn_error("mqtt", t.error());
        }
        lane.mqtt_thread = std::move(t).value();
    }
    return lane;
}

// ---- the engine object ----

Pipeline::Pipeline(RuntimePlan plan, std::shared_ptr<const LaneRunners> runners)
    : plan_(std::move(plan)), runners_(std::move(runners)) {}
// The defaulted move leaves runners_ null in the source, which the destructor treats as nothing to
// shut down.
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
    if (this != &other) {
        // Lanes this pipeline is running are stopped and joined before another pipeline's state
        // replaces them.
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
    // Stops any running lanes and prints the shutdown line unless it was already reported.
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
    // An explicit process id from the settings wins; otherwise one is resolved.
    const std::uint16_t pid = settings.process_id ? *settings.process_id : resolve_process_id();
    // The snapshot clock is initialised before any lane is built. If it fails, the previous
    // generation is already stopped and no new lanes start.
    auto clock = init_snapshot_clock(SnapshotClockConfig{settings.tick_interval, pid});
    if (!clock) {
        log::line(clock.error().message);
        return err(PipelineError::lane_configuration(clock.error().message));
    }
    // plan_.lanes is passed to a by-value parameter, so it is copied and the plan keeps its
    // entries for a later restart.
    auto state = start_lanes(pipeline.plan_.lanes, std::move(settings), pipeline.runners_);
    if (!state) return err(std::move(state).error());
    pipeline.running_ = std::move(state).value();
    // Cleared so the next shutdown prints its completion line again.
    pipeline.shutdown_reported_ = false;
    return Ok{};
}

Result<void, PipelineError> apply_diff(Pipeline& pipeline, const conf::ConfigDiff& diff,
                                       std::vector<conf::LaneConfig> entries) {
    // With no running engine there is nothing to change, and the reload counts as applied.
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
        // wanted adds up every entry of the namespace. For example, entries expanding to 2 and 1
        // give 3; if 2 lanes run for it, the namespace is replaced.
        std::size_t wanted = 0;
        for (const auto& e : entries) {
            if (e.namespace_ == ns) wanted += conf::expanded_lane_count(e);
        }
        const auto running = static_cast<std::size_t>(
            std::count_if(state.lanes.begin(), state.lanes.end(),
                          [&](const auto& kv) { return kv.second.identity->load()->namespace_ == ns; }));
        // A namespace with no running lanes is never put on the replaced list.
        if (running != 0 && running != wanted) replaced.push_back(ns);
    }

    // Removed and replaced namespaces are torn down before any new lanes are built, so locked
    // memory of old and new lanes does not add up.
    for (const auto& ns : diff.lanes_to_remove) remove_lane(state, ns);
    for (const auto& ns : replaced) remove_lane(state, ns);

    // A namespace the reload adds gets as many lanes as its shared_count asks for, like at a start.
    for (const auto& entry : entries) {
        if (!added(entry.namespace_) && !listed(replaced, entry.namespace_)) continue;
        // The entry is expanded on its own, giving the same lanes a start would give it.
        auto expanded = conf::expand_lanes({entry});
        if (!expanded) return err(PipelineError::lane_configuration(expanded.error()));
        for (auto& lane : expanded.value()) {
            auto r = add_lane(state, std::move(lane));
            // The first failure returns at once. Removals already done and lanes already added
            // stay in place.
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
            // A copy of the settings is loaded and compared. Only when a connection field differs
            // is the new copy stored and the reconnect flag raised for the mqtt thread.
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
                // The identity cell is shared with the consumer and mqtt threads, so a new
                // key_prefix reaches them. The lane's map key keeps its old text.
                lane.identity->store(LaneIdentity{entry.namespace_, entry.key_prefix});
            }
        }
    }
    return Ok{};
}

// Each counter is read with a relaxed load on its own, so one status is not a single consistent
// snapshot across counters.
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
        const auto load = [](const std::atomic<std::uint64_t>& a) {
            return a.load(std::memory_order_relaxed);
        };
        s.dropped_batches = load(c.dropped_batches) + load(e.dropped_batches);
        // Dropped rows add consumer dropped, consumer lost and egress dropped rows; 2, 1 and 3
        // report 6.
        s.dropped_rows = load(c.dropped_rows) + load(c.lost_rows) + load(e.dropped_rows);
        s.dropped_messages = load(c.dropped_messages);
        s.sent_batches = load(e.sent_batches);
        s.send_errors = load(e.send_errors);
        s.sent_rows = load(e.sent_rows);
        s.send_retries = load(e.send_retries);
        s.arena = arena_stats(*lane.arena);
        s.lane_id = lane.lane_id;
        out.push_back(std::move(s));
    }
    return out;
}

void shutdown_pipeline(Pipeline& pipeline) {
    // The state is moved out first, so the pipeline already shows nothing running while its lanes
    // are stopped and joined.
    std::unique_ptr<EngineState> state = std::move(pipeline.running_);
    if (state) stop_all(state->lanes);
    state.reset();
    // The completion line is printed once per start, even though the destructor calls this again
    // after an explicit shutdown.
    if (pipeline.shutdown_reported_) return;
    pipeline.shutdown_reported_ = true;
    std::fputs("Pelvaro shutdown complete\n", stdout);
    std::fflush(stdout);
}

}  // namespace pelvaro::engine
