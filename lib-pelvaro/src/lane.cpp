// A lane: its settings, its thread bodies' start, and its build and teardown.
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/engine/lane.hpp"
#include "pelvaro/engine/runnable.hpp"
#include "pelvaro/log/line.hpp"

namespace pelvaro::engine {

namespace {

// Pinning defaults to on when `cpu_pin` is unset, and realtime scheduling is asked for only under
// the `Realtime` policy. `cpu` is nullopt for a lane without a placement, so that thread gets no
// CPU of its own. The same settings yield the egress, consumer and mqtt placements, which differ
// only in `cpu` and `role`.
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

// What ended lanes lost, kept for the life of the process: engines come and go with restarts.
struct EndedLanes {
    // The mutex guards `counts`: `join_lane` adds each joined lane's totals under it, and
    // `ended_lane_failures` copies them out under it.
    std::mutex mutex;
    FailureCounts counts;
};

// A function-local static gives one instance for the whole process. It is built on first use, and
// that build is thread-safe under C++11, so no engine owns or resets these totals.
EndedLanes& ended_lanes() {
    static EndedLanes ended;
    return ended;
}

}  // namespace

// Sums consumer and egress counters into one record. For example, 3 consumer-dropped and 2
// egress-dropped batches give `dropped_batches` 5. Rows lost anywhere (consumer dropped and lost,
// egress dropped) fold into `dropped_rows`. The loads are relaxed and separate, so while threads
// run the fields are not one consistent snapshot; after `join_lane` they are final.
FailureCounts failure_counts(const LaneStats& stats) noexcept {
    const auto load = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    const auto& c = stats.consumer;
    const auto& e = stats.egress;
    FailureCounts f;
    f.dropped_batches = load(c.dropped_batches) + load(e.dropped_batches);
    f.dropped_rows = load(c.dropped_rows) + load(c.lost_rows) + load(e.dropped_rows);
    f.dropped_messages = load(c.dropped_messages) + load(c.lost_messages);
    f.send_errors = load(e.send_errors);
    f.send_retries = load(e.send_retries);
    f.persistence_dropped_batches = load(e.persistence_lost.batches);
    f.persistence_dropped_rows = load(e.persistence_lost.rows);
    return f;
}

// Returns a copy taken under the lock, so callers never read the totals while a joining lane adds
// to them.
FailureCounts ended_lane_failures() {
    EndedLanes& ended = ended_lanes();
    std::lock_guard lock(ended.mutex);
    return ended.counts;
}

// ---- settings and plan ----

EngineSettings settings_from_plan(const RuntimePlan& plan) {
    // Copies only the `EngineSettings` base part of the plan; the rest of `RuntimePlan` is sliced
    // off.
    return static_cast<const EngineSettings&>(plan);
}

// The receive buffer size is a fixed constant, not taken from the entry. Keepalive falls back to
// the subscriber default, and QoS falls back to 0.
subscriber::MqttConnectConfig mqtt_config_from_entry(const conf::LaneConfig& entry) {
    subscriber::MqttConnectConfig c;
    c.host = entry.host;
    c.client_id = entry.client_id;
    c.topic = entry.topic;
    c.username = entry.username;
    c.password = entry.password;
    c.receive_buffer_size = kReceiveBufferSize;
    c.port = entry.port;
    c.keepalive_s = entry.keepalive_s.value_or(subscriber::kDefaultKeepaliveS);
    c.qos = entry.qos.value_or(0);
    return c;
}

// ---- threads ----

Result<thread::Thread, std::string> spawn_lane_thread(const std::string& name, LaneTask body) {
    // Any exception escaping a lane body is logged with the thread's name and then ends the
    // process. A lane with one thread dead and the others waiting on it is never left running.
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
    // A start failure arrives as an errno value and is turned into readable text for the caller.
    if (!started) return err(conf::IoError::from_errno(started.error()).display());
    return std::move(started).value();
}

// ---- lanes ----

Lane& Lane::operator=(Lane&& other) noexcept {
    // Before taking over, this lane's own threads are stopped and joined, which also adds its
    // losses to the ended-lane totals. Moving a `std::optional` leaves the source engaged, so the
    // explicit resets below keep `other`'s destructor from joining moved-from threads. Its moved
    // `stop_flag` is empty, so stopping `other` later does nothing.
    if (this != &other) {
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
        other.mqtt_thread.reset();
        other.consumer_thread.reset();
        other.egress_thread.reset();
    }
    return *this;
}

// Stops and joins, so no lane thread outlives its `Lane` or uses its arena after it is freed.
Lane::~Lane() {
    request_lane_stop(*this);
    join_lane(*this);
}

// Only raises the flag and does not wait. A lane with no flag (default-built or moved-from) is
// left as it is.
void request_lane_stop(Lane& lane) {
    if (lane.stop_flag) lane.stop_flag->store(true, std::memory_order_release);
}

// Joins in producer-to-sink order: mqtt, then consumer, then egress. Each slot is emptied before
// the join, so a second call (the destructor after `abandon`, say) joins nothing and leaves
// `joined` false. That way the lane's counts are added to the totals only once.
void join_lane(Lane& lane) {
    bool joined = false;
    for (auto* t : {&lane.mqtt_thread, &lane.consumer_thread, &lane.egress_thread}) {
        if (!t->has_value()) continue;
        thread::Thread th = std::move(**t);
        t->reset();
        th.join();
        joined = true;
    }
    // Nothing writes the counters any more (the persistence road ends with the egress thread): what the lane
    // lost stays in the process's counts once the lane is gone.
    if (joined && lane.stats) {
        const FailureCounts final_counts = failure_counts(*lane.stats);
        EndedLanes& ended = ended_lanes();
        std::lock_guard lock(ended.mutex);
        ended.counts += final_counts;
    }
}

// Fallible allocations (arena, egress queue, spec, ring) all happen before any thread starts, so
// an error there returns with nothing running. Threads then start as egress, then consumer, then
// mqtt. After the first one starts, every failure goes through `abandon`.
Result<Lane, PipelineError> build_lane(conf::LaneConfig entry, const EngineSettings& settings,
                                       std::uint32_t lane_id, std::optional<LanePlacement> placement,
                                       std::shared_ptr<subscriber::SparkplugSharedState> shared,
                                       LaneLabels labels, const LaneRunners& runners) {
    const std::string id_text = std::to_string(lane_id);
    const auto config_error = [&](const std::string& what) {
        return err(PipelineError::lane_configuration("Lane " + id_text + ": " + what));
    };

    Lane lane;
    lane.lane_id = lane_id;
    lane.placement = placement;
    lane.stop_flag = std::make_shared<std::atomic<bool>>(false);
    lane.mqtt_config = std::make_shared<LaneMqttSettings>(mqtt_config_from_entry(entry));
    lane.reconnect_flag = std::make_shared<std::atomic<bool>>(false);
    lane.identity = std::make_shared<LaneIdentityCell>(LaneIdentity{entry.namespace_, entry.key_prefix});

    // Arena: bound to the placement's NUMA node when the lane has one. Memory that cannot be had is
    // this lane's configuration error, never an abort of the process.
    ArenaResult arena = err(ArenaError::OutOfMemory);
    bool have_arena = false;
    // A failed NUMA allocation only logs and falls back to standard allocation. The lane errs only
    // if that fallback fails too.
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
    if (!arena) return config_error("arena: " + std::string(to_string(arena.error())));
    lane.arena = std::move(arena).value();
    lane.stats = std::make_shared<LaneStats>();

    // An oversized depth, above 2^32 entries or beyond what memory allows, comes back as this
    // lane's configuration error rather than an abort.
    auto egress = make_egress_channel(settings.egress_queue_depth);
    if (!egress) return config_error("egress queue: " + egress.error());

    std::shared_ptr<const hierarchy::CompiledHierarchySpec> spec;
    // Without a spec file, `spec` stays null and the schema is built from no spec.
    if (entry.hierarchy_spec_file) {
        auto loaded = load_lane_spec(*entry.hierarchy_spec_file);
        if (!loaded) return config_error(loaded.error());
        spec = std::move(loaded).value();
    }
    arrow::SchemaPtr schema = buffers::lane_schema(spec);

    // The ring is made before any thread starts, so a refused allocation leaves nothing running.
    auto ring = make_lane_ring(settings.ring_size);
    if (!ring) return config_error("ring: " + ring.error());

    // `consumer_done` is handed to egress as its end signal: on stop, egress exits only once this
    // is set and its queue is drained. `producer_done` plays the same part for the consumer with
    // respect to mqtt.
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

    // The persistence road's thread is started by the egress thread and would inherit its one CPU: it is
    // given its own CPUs here, where the other threads' are chosen, and they are said at the lane's start.
    std::vector<std::uint64_t> persistence_cpus;
    // `own` is false, and the log says "(unpinned)", when pinning is off, the lane has no
    // placement, or the placement lists no persistence CPUs.
    if (settings.persistence_enabled) {
        const bool pin = settings.threading.cpu_pin.value_or(true);
        persistence_cpus = persistence_thread_cpus(placement, pin, calling_thread_cpus());
        const bool own = pin && placement && !placement->persistence_cpus.empty();
        log::linef("Lane %u: persistence threads on CPUs %s%s", lane_id,
                   cpulist_text(persistence_cpus).c_str(), own ? "" : " (unpinned)");
    }

    // Egress thread first: it is waiting for batches before anything can produce them.
    {
        EgressArgs a{.lane = lane_id,
                     .placement = thread_placement(
                         settings, lane_id, placement ? placement->egress_cpu : std::nullopt, "egress"),
                     .strovik_endpoint = settings.strovik_endpoint,
                     .persistence_endpoint = settings.persistence_endpoint,
                     .namespace_ = entry.namespace_,
                     .schema = schema,
                     .persistence_enabled = settings.persistence_enabled,
                     .persistence_cpus = std::move(persistence_cpus),
                     .frame_flag = settings.frame_flags,
                     .queue = std::move(egress.value().consumer),
                     .stop = lane.stop_flag,
                     .consumer_done = consumer_done,
                     .stats = lane.stats};
        auto t = runners.spawn(
            "arena-lane-" + id_text + "-egress",
            LaneTask([run = runners.egress, a = std::move(a)]() mutable { run(std::move(a)); }));
        // No other thread has started yet, so nothing needs abandoning; `lane`'s destructor finds
        // no threads to join.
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
        // The consumer reports its setup through this promise: empty text means ready, anything
        // else is the failure message.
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
        // Blocks the build until the consumer has set up its buffers, so mqtt is never started for
        // a lane whose consumer failed.
        std::string failure = ready.get();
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
        if (!t) {
            // Mqtt never ran, so marking the producer done lets the consumer drain and end. Egress
            // then sees `consumer_done` and exits too.
            abandon(*producer_done);
            return spawn_error("mqtt", t.error());
        }
        lane.mqtt_thread = std::move(t).value();
    }
    return lane;
}

}  // namespace pelvaro::engine
