// The engine over lanes whose thread bodies are stand-ins: no broker, no Strovik server, no slabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/engine/lane.hpp"
#include "pelvaro/engine/pipeline.hpp"

namespace pelvaro::engine {

// Dereferences running_ to reach the pipeline's running state, so tests can read its lane map and
// next lane id; every caller here uses it on a pipeline that start_pipeline has already run on.
struct PipelineAccess {
    static EngineState& state(Pipeline& p) { return *p.running_; }
};

namespace {

// What the stand-in threads did, in order.
struct Journal {
    // Every member is static, so one journal is shared by all tests and all lane threads; the
    // mutex guards events and egress_namespace, and clear also resets gate and held_namespace
    // under it.
    static inline std::mutex mutex;
    static inline std::vector<std::string> events;
    // Each thread body adds one on entry and takes one on exit, so zero after a shutdown or a
    // failed build means every spawned thread has returned; clear leaves it alone because it
    // counts live threads, not test history.
    static inline std::atomic<int> live{0};
    static inline std::map<std::uint32_t, std::string> egress_namespace;  // lane -> namespace its egress got
    // The egress threads of lanes built for `held_namespace` end only once `gate` says so (or after 20 s,
    // noting "gave up"): a lane that takes its time to wind down, as one behind a frozen sink does.
    static inline std::string held_namespace;
    // Null means no lane is held; while it is set, a held egress body polls it every millisecond
    // once its consumer has finished.
    static inline std::function<bool()> gate;
    // A held egress body adds one only after it has seen both stop and consumer_done, so a gate
    // can wait for a given number of held lanes to be winding down together.
    static inline std::atomic<int> held_stopping{0};  // held lanes that have seen their stop flag

    // Appends under the mutex, so notes from concurrent lane threads fall into one total order
    // that the tests compare against.
    static void note(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Resets everything but live, because the journal outlives each test; setting gate to null
    // means no later lane is held.
    static void clear() {
        std::lock_guard lock(mutex);
        events.clear();
        egress_namespace.clear();
        held_namespace.clear();
        gate = nullptr;
        held_stopping = 0;
    }
    // Linear search under the mutex: true if the event was noted at any position.
    static bool noted(const std::string& e) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

// Polls with 1 ms sleeps; the acquire load pairs with the release store the consumer body makes to
// consumer_done, so the egress body sees everything the consumer did before finishing.
void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Thread bodies that only keep the lane's stop protocol; spawn number `refuse` (1-based) is refused.
LaneRunners stand_in_runners(int refuse = 0) {
    // The counter sits behind a shared_ptr, so copies of the spawn lambda share it. It counts
    // every spawn made through this runners object, and a lane spawns egress, consumer and mqtt in
    // that order, so refuse values 1, 2 and 3 refuse those threads in turn.
    auto spawned = std::make_shared<std::atomic<int>>(0);
    LaneRunners r;
    // Records the namespace it was built with, then ends only after the stop flag and the
    // consumer's done flag, so its end note always follows the consumer's.
    r.egress = [](EgressArgs a) {
        ++Journal::live;
        {
            std::lock_guard lock(Journal::mutex);
            Journal::egress_namespace[a.lane] = a.namespace_;
        }
        wait_for(*a.stop);
        wait_for(*a.consumer_done);  // the egress thread outlives the consumer's final flush
        // Only a lane of held_namespace, and only while a gate is set, counts itself as stopping
        // and polls the gate for up to 20 s; a gate that never opens costs that lane 20 s and a
        // "gave up" note instead of a hang.
        if (Journal::gate && a.namespace_ == Journal::held_namespace) {
            ++Journal::held_stopping;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!Journal::gate() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!Journal::gate()) Journal::note("gave up-" + std::to_string(a.lane));
        }
        Journal::note("egress-" + std::to_string(a.lane));
        --Journal::live;
    };
    // Fulfils ready at once, then ends only after stop and the producer's done flag, and publishes
    // consumer_done with release so the egress body may end.
    r.consumer = [](ConsumerArgs a) {
        ++Journal::live;
        a.ready->set_value("");
        wait_for(*a.stop);
        wait_for(*a.producer_done);  // the consumer outlives the mqtt thread
        Journal::note("consumer-" + std::to_string(a.lane));
        a.consumer_done->store(true, std::memory_order_release);
        --Journal::live;
    };
    // Waits on nothing but the stop flag, so it is the first of a lane's three bodies to end; the
    // tests expect its lane_label to read as the lane id.
    r.mqtt = [](MqttWorkerArgs a) {
        ++Journal::live;
        wait_for(*a.stop_flag);
        Journal::note("mqtt-" + a.lane_label);
        --Journal::live;
    };
    // The call is counted first, so a refused spawn still uses up its number. A refused spawn
    // returns an error in the OS's "resource temporarily unavailable" wording and notes nothing;
    // any other notes "+name" and starts a real thread through spawn_lane_thread.
    r.spawn = [spawned, refuse](const std::string& name,
                                LaneTask body) -> Result<thread::Thread, std::string> {
        if (++*spawned == refuse) return err(std::string("Resource temporarily unavailable (os error 11)"));
        Journal::note("+" + name);
        return spawn_lane_thread(name, std::move(body));
    };
    return r;
}

// Builds one unexpanded entry. The broker argument becomes key_prefix, which starts every lane key
// (b1/a/0), the client id is "c-" plus the namespace, and the port is always 1883.
conf::LaneConfig entry(std::string ns, std::string broker, std::string host, std::string topic = "t/#") {
    conf::LaneConfig e;
    e.namespace_ = std::move(ns);
    e.key_prefix = std::move(broker);
    e.host = std::move(host);
    e.client_id = "c-" + e.namespace_;
    e.topic = std::move(topic);
    e.port = 1883;
    return e;
}

// Expands the entries with value(), so every entry list a test passes must expand cleanly.
// ring_size 64 is a power of two, unlike the 100 that the BuildLane table expects to fail, and
// cpu_pin is off so no test thread is pinned.
RuntimePlan small_plan(std::vector<conf::LaneConfig> entries) {
    RuntimePlan p;
    p.strovik_endpoint = "127.0.0.1:1";
    p.persistence_endpoint = "127.0.0.1:2";
    p.lanes = conf::expand_lanes(entries).value();
    p.ring_size = 64;
    p.arena_capacity = 1 << 20;
    p.egress_queue_depth = 4;
    p.process_id = 5;
    p.threading.cpu_pin = false;
    return p;
}

// Uses EXPECT rather than ASSERT, so a failed start is reported but the pipeline is still returned
// to the caller.
std::unique_ptr<Pipeline> started(std::vector<conf::LaneConfig> entries,
                                  LaneRunners runners = stand_in_runners()) {
    auto p = std::make_unique<Pipeline>(small_plan(std::move(entries)),
                                        std::make_shared<const LaneRunners>(std::move(runners)));
    EXPECT_TRUE(start_pipeline(*p).ok());
    return p;
}

// Sorted, so comparisons do not depend on the order in which lane_statuses reports lanes.
std::vector<std::string> keys(const Pipeline& p) {
    std::vector<std::string> out;
    for (const auto& s : lane_statuses(p)) out.push_back(s.lane_key);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Pipeline, StartGivesKeysIdsAndZeroStatuses) {
    // The expanded order gives ids 0, 1 and 2, and a key is key_prefix/namespace/id, so the two
    // identical a entries become b1/a/0 and b1/a/2, told apart only by id, and next_lane_id is
    // left at 3.
    auto p = started({entry("a", "b1", "h1"), entry("b", "b2", "h2"), entry("a", "b1", "h1")});
    EXPECT_EQ(keys(*p), (std::vector<std::string>{"b1/a/0", "b1/a/2", "b2/b/1"}));
    EXPECT_EQ(PipelineAccess::state(*p).next_lane_id, 3u);
    for (const auto& s : lane_statuses(*p)) {
        // The counters are unsigned, so their sum is zero only if every one of them is zero.
        EXPECT_EQ(s.messages + s.batches + s.rows + s.dropped_batches + s.dropped_rows + s.dropped_messages +
                      s.sent_batches + s.send_errors + s.sent_rows + s.send_retries,
                  0u);
    }
    shutdown_pipeline(*p);
    // Shutdown must have joined all six threads of the two... of the three lanes before it
    // returns.
    EXPECT_EQ(Journal::live.load(), 0);
}

// Threads are spawned from the sink up (egress, consumer, mqtt) and end from the source down; the
// waits in the thread bodies make each one end only after the thread that feeds it.
TEST(Pipeline, LanesStopFromUpstreamDown) {
    Journal::clear();
    auto p = started({entry("a", "b1", "h1")});
    shutdown_pipeline(*p);
    EXPECT_EQ(Journal::events,
              (std::vector<std::string>{"+arena-lane-0-egress", "+arena-lane-0-consumer",
                                        "+arena-lane-0-mqtt", "mqtt-0", "consumer-0", "egress-0"}));
}

// A pipeline prints the shutdown line once if it was never started and once per start otherwise; a
// second shutdown_pipeline, or release after a shutdown, prints nothing more.
TEST(Pipeline, ShutdownLineOncePerStart) {
    const std::string line = "Pelvaro shutdown complete\n";
    struct Case {
        const char* name;
        std::function<void(Pipeline&)> steps;  // before the pipeline is released
        std::string printed;
    };
    const Case cases[] = {
        {"never started, only released", [](Pipeline&) {}, line},
        {"never started, shut down then released", [](Pipeline& p) { shutdown_pipeline(p); }, line},
        {"started, shut down then released",
         [](Pipeline& p) {
             ASSERT_TRUE(start_pipeline(p).ok());
             shutdown_pipeline(p);
             shutdown_pipeline(p);
         },
         line},
        {"started, only released", [](Pipeline& p) { ASSERT_TRUE(start_pipeline(p).ok()); }, line},
        {"shut down, started again, shut down",
         [](Pipeline& p) {
             ASSERT_TRUE(start_pipeline(p).ok());
             shutdown_pipeline(p);
             ASSERT_TRUE(start_pipeline(p).ok());
             shutdown_pipeline(p);
         },
         line + line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        {
            Pipeline p(small_plan({entry("a", "b1", "h1")}),
                       std::make_shared<const LaneRunners>(stand_in_runners()));
            c.steps(p);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    }
}

// 2 << 20 is 2,097,152 bytes, that is 2 MiB; the size is read from inside the thread with the
// Linux-only pthread_getattr_np.
TEST(Pipeline, LaneThreadsHaveTwoMebibyteStacks) {
    std::size_t stack = 0;
    auto t = spawn_lane_thread("arena-lane-0-mqtt", LaneTask([&stack] {
                                   pthread_attr_t attr;
                                   ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
                                   ::pthread_attr_getstacksize(&attr, &stack);
                                   ::pthread_attr_destroy(&attr);
                               }));
    ASSERT_TRUE(t.ok()) << t.error();
    t->join();
    EXPECT_EQ(stack, std::size_t{2} << 20);
}

TEST(Pipeline, SecondStartStopsTheOldLanesFirst) {
    Journal::clear();
    auto p = started({entry("a", "b1", "h1")});
    // A second start on a running pipeline. Events 0-2 are the first spawns, 3-5 the old lane's
    // ends (mqtt, consumer, egress) and 6-8 the new spawns, nine in all.
    ASSERT_TRUE(start_pipeline(*p).ok());
    // Declared after p, so the lock is released before p's destructor stops the new lane, whose
    // threads need the mutex to note their ends.
    std::lock_guard lock(Journal::mutex);
    ASSERT_EQ(Journal::events.size(), 9u);
    EXPECT_EQ(Journal::events[5], "egress-0");              // the old lane has ended ...
    EXPECT_EQ(Journal::events[6], "+arena-lane-0-egress");  // ... before the new one starts
}

TEST(BuildLane, ConfigurationErrorsLeaveNothingRunning) {
    // A directory per process id keeps parallel runs apart. spec.yaml exists and is readable, so
    // its case can fail only on the extension, while missing.yaml is never created.
    const auto dir = std::filesystem::temp_directory_path() / ("eng12-lane-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "spec.yaml") << "version = 1\n";
    struct Case {
        const char* name;
        std::uint64_t ring_size;
        std::optional<std::string> spec;
        int refuse;
        PipelineError::Kind kind;
        std::string message_start;
    };
    const std::string yaml = (dir / "spec.yaml").string();
    const std::string missing = (dir / "missing.yaml").string();
    const Case cases[] = {
        {"ring not a power of two", 100, {}, 0, PipelineError::Kind::LaneConfiguration, "Lane 0: arena: "},
        {"ring memory out of reach",
         std::uint64_t{1} << 62,
         {},
         0,
         PipelineError::Kind::LaneConfiguration,
         "Lane 0: arena: "},
        {"spec with another extension", 64, yaml, 0, PipelineError::Kind::LaneConfiguration,
         "Lane 0: Failed to load hierarchy spec '" + yaml +
             "': unsupported file format: yaml (expected json or toml)"},
        {"missing spec reports the read", 64, missing, 0, PipelineError::Kind::LaneConfiguration,
         "Lane 0: Failed to load hierarchy spec '" + missing + "': IO error: "},
        {"egress refused", 64, {}, 1, PipelineError::Kind::LaneThreadSpawn, "egress: Resource temporarily"},
        {"consumer refused",
         64,
         {},
         2,
         PipelineError::Kind::LaneThreadSpawn,
         "consumer: Resource temporarily"},
        {"mqtt refused", 64, {}, 3, PipelineError::Kind::LaneThreadSpawn, "mqtt: Resource temporarily"},
    };
    // Each case builds lane 0 directly rather than through a pipeline; messages are matched only
    // as a prefix because the arena and IO texts continue with details.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings come from an empty plan and ring_size is then overridden; refuse picks which of
        // the lane's three spawns fails.
        EngineSettings s = settings_from_plan(small_plan({}));
        s.ring_size = c.ring_size;
        auto e = entry("a", "b1", "h1");
        e.hierarchy_spec_file = c.spec;
        auto r = build_lane(e, s, 0, std::nullopt, nullptr, {"h1", "0"}, stand_in_runners(c.refuse));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        // rfind from position 0 can match only at the start, so this checks that the message
        // starts with the given text.
        EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
        // A lane whose third spawn fails must already have stopped and joined the two threads it
        // started.
        EXPECT_EQ(Journal::live.load(), 0);  // threads already started were stopped and joined
    }
    std::filesystem::remove_all(dir);
}

TEST(BuildLane, ConnectionDefaults) {
    auto e = entry("a", "b1", "h1");
    auto c = mqtt_config_from_entry(e);
    // Fields the entry leaves unset give a keepalive of 60 s and QoS 0; fields that are set are
    // copied through.
    EXPECT_EQ(c.keepalive_s, 60);
    EXPECT_EQ(c.qos, 0);
    EXPECT_EQ(c.receive_buffer_size, kReceiveBufferSize);
    e.qos = 2;
    e.keepalive_s = 5;
    c = mqtt_config_from_entry(e);
    EXPECT_EQ(c.qos, 2);
    EXPECT_EQ(c.keepalive_s, 5);
}

// The running plan: lane a (broker b1), the two shared lanes of s (broker b2) and lane c (broker b1).
std::vector<conf::LaneConfig> reload_base() {
    // shared_count 2 expands s into two lanes, so the expansion gives a id 0, s ids 1 and 2, and c
    // id 3.
    auto s = entry("s", "b2", "h2", "spBv1.0/#");
    s.shared_count = 2;
    return {entry("a", "b1", "h1"), s, entry("c", "b1", "h1")};
}

// What a running lane currently holds: its MQTT host, topic and client id, the key prefix in its
// identity, and whether a reconnect was asked for.
struct LaneView {
    std::string host;
    std::string topic;
    std::string client_id;
    std::string key_prefix;
    bool reconnect;
};
// Keyed by lane key, so a renamed broker shows up as a changed key_prefix under a key that has not
// changed.
std::map<std::string, LaneView> view(Pipeline& p) {
    std::map<std::string, LaneView> out;
    for (auto& [key, lane] : PipelineAccess::state(p).lanes) {
        const auto cfg = lane.mqtt_config->load();
        out[key] = {cfg.host, cfg.topic, cfg.client_id, lane.identity->load()->key_prefix,
                    lane.reconnect_flag->load()};
    }
    return out;
}

// Each case starts a fresh pipeline from reload_base, edits a copy of the same entries and applies
// the diff, whose fourth list names added namespaces and whose fifth names removed ones. Replaced
// lanes take new ids from next_lane_id, which is 4 after the base plan, so old keys disappear
// rather than being reused.
TEST(ApplyDiff, ReloadTable) {
    struct Case {
        const char* name;
        conf::ConfigDiff diff;
        std::function<void(std::vector<conf::LaneConfig>&)> edit;  // the reloaded (unexpanded) entries
        std::vector<std::string> keys;
        std::map<std::string, std::string> host;        // key -> host afterwards
        std::map<std::string, bool> reconnect;          // key -> reconnect flag afterwards
        std::map<std::string, std::string> key_prefix;  // key -> current broker label
        bool fails = false;
        std::string s_topic = "$share/workers/spBv1.0/#";  // the topic of every lane of s afterwards
    };
    const std::vector<std::string> base_keys = {"b1/a/0", "b1/c/3", "b2/s/1", "b2/s/2"};
    const Case cases[] = {
        {"broker host changed",
         {{}, {}, {"ingress.connection"}, {}, {}},
         [](auto& es) { es[0].host = es[2].host = "h9"; },
         base_keys,
         {{"b1/a/0", "h9"}, {"b1/c/3", "h9"}, {"b2/s/1", "h2"}},
         {{"b1/a/0", true}, {"b1/c/3", true}, {"b2/s/1", false}, {"b2/s/2", false}},
         {{"b1/a/0", "b1"}}},
        {"broker renamed",
         {{}, {"ingress.broker_name"}, {}, {}, {}},
         [](auto& es) { es[0].key_prefix = es[2].key_prefix = "b7"; },
         base_keys,
         {},
         {{"b1/a/0", false}, {"b1/c/3", false}},
         {{"b1/a/0", "b7"}, {"b1/c/3", "b7"}, {"b2/s/1", "b2"}}},
        {"client id, keepalive, qos only",
         {},
         [](auto& es) {
             // Only the client id, keepalive and QoS change, under an empty diff: no lane is
             // replaced and none is asked to reconnect.
             for (auto& e : es) {
                 e.client_id += "x";
                 e.keepalive_s = 9;
                 e.qos = 1;
             }
         },
         base_keys,
         {},
         {{"b1/a/0", false}, {"b1/c/3", false}, {"b2/s/1", false}, {"b2/s/2", false}},
         {}},
        {"shared ingress unchanged",
         {},
         [](auto&) {},
         base_keys,
         {{"b2/s/1", "h2"}},
         {{"b2/s/1", false}, {"b2/s/2", false}},
         {}},
        {"shared ingress host changed",
         {},
         [](auto& es) { es[1].host = "h8"; },
         base_keys,
         {{"b2/s/1", "h8"}, {"b2/s/2", "h8"}},
         {{"b2/s/1", true}, {"b2/s/2", true}, {"b1/a/0", false}},
         {}},
        {"added namespace gets its shared lanes",
         {{}, {}, {}, {"n"}, {}},
         [](auto& es) {
             // n with two shared lanes takes the next free ids, 4 and 5.
             auto n = entry("n", "b1", "h1", "x/#");
             n.shared_count = 2;
             es.push_back(n);
         },
         {"b1/a/0", "b1/c/3", "b1/n/4", "b1/n/5", "b2/s/1", "b2/s/2"},
         {},
         {},
         {}},
        {"shared_count lowered 2 -> 1 beside an added namespace: one plain lane",
         {{}, {"ingress.shared_count"}, {}, {"n"}, {}},
         [](auto& es) {
             // Lowering to one turns s into a single plain lane. Ids 1 and 2 go, s gets 4 and n,
             // added after it, gets 5; the new s lane's topic loses its $share prefix and its
             // client id is the configured c-s.
             es[1].shared_count = 1;
             es.push_back(entry("n", "b1", "h1", "x/#"));
         },
         {"b1/a/0", "b1/c/3", "b1/n/5", "b2/s/4"},
         {{"b2/s/4", "h2"}},
         {{"b1/a/0", false}, {"b1/c/3", false}, {"b2/s/4", false}},
         {},
         false,
         "spBv1.0/#"},
        {"shared_count raised 2 -> 3: three new shared lanes",
         {{}, {"ingress.shared_count"}, {}, {}, {}},
         [](auto& es) { es[1].shared_count = 3; },
         {"b1/a/0", "b1/c/3", "b2/s/4", "b2/s/5", "b2/s/6"},
         {},
         {{"b1/a/0", false}, {"b2/s/4", false}},
         {}},
        {"plain lane made shared, whatever the diff says",
         {},
         [](auto& es) { es[0].shared_count = 2; },
         {"b1/a/4", "b1/a/5", "b1/c/3", "b2/s/1", "b2/s/2"},
         {},
         {{"b2/s/1", false}, {"b1/c/3", false}},
         {}},
        {"added namespace without entry", {{}, {}, {}, {"zzz"}, {}}, [](auto&) {}, base_keys, {}, {}, {}},
        {"removed shared namespace",
         {{}, {}, {}, {}, {"s"}},
         [](auto& es) { es.erase(es.begin() + 1); },
         {"b1/a/0", "b1/c/3"},
         {},
         {},
         {}},
        {"failed add keeps removals, skips updates",
         {{}, {}, {}, {"n"}, {"c"}},
         [](auto& es) {
             // c is dropped and n's spec cannot be read. The removal of c stands, n is not added,
             // a's move to h9 is not applied, and the reload reports failure.
             es.pop_back();
             es[0].host = "h9";
             auto n = entry("n", "b1", "h1");
             n.hierarchy_spec_file = "/nonexistent/spec.json";
             es.push_back(n);
         },
         {"b1/a/0", "b2/s/1", "b2/s/2"},
         {{"b1/a/0", "h1"}},
         {{"b1/a/0", false}},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = started(reload_base());
        // lane c is the fourth lane of the plan (the shared namespace takes ids 1 and 2)
        auto entries = reload_base();
        c.edit(entries);
        // apply_diff gets the edited, unexpanded entries beside the diff; several cases show it
        // replaces lanes the diff never names, judging by the entries themselves.
        auto r = apply_diff(*p, c.diff, entries);
        EXPECT_EQ(r.ok(), !c.fails);
        EXPECT_EQ(keys(*p), c.keys);
        const auto v = view(*p);
        for (const auto& [k, h] : c.host) EXPECT_EQ(v.at(k).host, h) << k;
        for (const auto& [k, f] : c.reconnect) EXPECT_EQ(v.at(k).reconnect, f) << k;
        for (const auto& [k, b] : c.key_prefix) EXPECT_EQ(v.at(k).key_prefix, b) << k;
        // Checks every remaining lane. For lanes of a, only b1/a/0 is plain; any other a key came
        // from expanding a into shared lanes.
        for (const auto& [k, l] : v) {
            if (k.find("/s/") != std::string::npos) {
                EXPECT_EQ(l.topic, c.s_topic) << k;
                // A shared lane keeps the id the expansion gave it; a plain lane has the configured one.
                if (c.s_topic.rfind("$share/", 0) == 0) {
                    EXPECT_EQ(l.client_id.rfind("c-s-", 0), 0u) << k;
                } else {
                    EXPECT_EQ(l.client_id, "c-s") << k;
                }
            }
            if (k.find("/a/") != std::string::npos) {
                EXPECT_EQ(l.topic, k == "b1/a/0" ? "t/#" : "$share/workers/t/#") << k;
            }
            if (k.find("/n/") != std::string::npos) {
                // n is shared exactly when both ids 4 and 5 exist, which only the case that adds n
                // with shared_count 2 produces.
                const bool shared = v.count("b1/n/4") + v.count("b1/n/5") == 2;
                EXPECT_EQ(l.topic, shared ? "$share/workers/x/#" : "x/#") << k;
            }
        }
    }
}

TEST(ApplyDiff, RenamedNamespaceReachesTheNewEgress) {
    Journal::clear();
    auto p = started({entry("a", "b1", "h1")});
    auto renamed = entry("a2", "b1", "h1");
    // A rename is a removal plus an addition: a's lane 0 goes and a2 gets the next id, 1, rather
    // than reusing 0.
    ASSERT_TRUE(apply_diff(*p, {{}, {}, {}, {"a2"}, {"a"}}, {renamed}).ok());
    EXPECT_EQ(keys(*p), (std::vector<std::string>{"b1/a2/1"}));
    std::string seen;
    // The egress thread records its namespace when it starts, which is not tied to when apply_diff
    // returns, so the test polls for up to 30 s.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         seen.empty() &&
         std::chrono::steady_clock::now() < until;) {  // the egress thread notes it when it starts
        {
            std::lock_guard lock(Journal::mutex);
            if (auto it = Journal::egress_namespace.find(1); it != Journal::egress_namespace.end())
                seen = it->second;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen, "a2");
}

// The lanes a reload removes wind down side by side: each waits, as a lane behind a frozen sink would,
// until all of them have been told to stop. One after another, the first would wait in vain.
TEST(ApplyDiff, RemovedLanesStopSideBySide) {
    // removed counts the lanes of s each case takes away; all three cases remove ids 1 and 2,
    // whether s is dropped, widened or narrowed.
    struct Case {
        const char* name;
        conf::ConfigDiff diff;
        std::function<void(std::vector<conf::LaneConfig>&)> edit;
        int removed;
    };
    const Case cases[] = {
        {"removed shared namespace", {{}, {}, {}, {}, {"s"}}, [](auto& es) { es.erase(es.begin() + 1); }, 2},
        {"shared_count raised 2 -> 3", {}, [](auto& es) { es[1].shared_count = 3; }, 2},
        {"shared_count lowered 2 -> 1", {}, [](auto& es) { es[1].shared_count = 1; }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal::clear();
        Journal::held_namespace = "s";
        // With removed at 2, each held lane waits until held_stopping reaches 2, so neither ends
        // before both have been told to stop; a "gave up" note means the other lane was signalled
        // only after the first's 20 s ran out.
        Journal::gate = [n = c.removed] { return Journal::held_stopping.load() >= n; };
        auto p = started(reload_base());
        auto entries = reload_base();
        c.edit(entries);
        ASSERT_TRUE(apply_diff(*p, c.diff, entries).ok());
        Journal::gate = [] { return true; };  // lanes added for s since are not held
        EXPECT_FALSE(Journal::noted("gave up-1"));
        EXPECT_FALSE(Journal::noted("gave up-2"));
        // Both removed lanes must still have ended normally.
        EXPECT_TRUE(Journal::noted("egress-1") && Journal::noted("egress-2"));
        shutdown_pipeline(*p);
        EXPECT_EQ(Journal::live.load(), 0);
    }
    // Clears the gate lambdas so no later test holds lanes of s.
    Journal::clear();
}

// What a lane lost stays counted once the lane is gone: removed by a reload, or stopped with its engine
// before a restart. The [stats] total line adds these sums to the running lanes' own, so its figures never
// fall.
TEST(Pipeline, EndedLanesKeepTheirFailureCounts) {
    // Gives each field a different multiple of n, so each field's share of the failure totals can
    // be told apart.
    const auto set = [](LaneStats& s, std::uint64_t n) {
        s.consumer.dropped_batches = n;
        s.consumer.dropped_rows = n;
        s.consumer.dropped_messages = n;
        s.consumer.lost_rows = 3 * n;
        s.consumer.lost_messages = 2 * n;
        s.egress.dropped_batches = 4 * n;
        s.egress.dropped_rows = 5 * n;
        s.egress.send_errors = 6 * n;
        s.egress.send_retries = 7 * n;
        s.egress.persistence_lost.batches = 8 * n;
        s.egress.persistence_lost.rows = 9 * n;
    };
    const auto plan = [] { return std::vector{entry("a", "b1", "h1"), entry("b", "b1", "h1")}; };
    auto p = started(plan());
    const auto total = [](const Pipeline& running) {
        // ended_lane_failures is a process-wide sum that outlives each pipeline, and earlier tests
        // may already have added to it, so totals are compared against a baseline read from it
        // rather than against zero.
        FailureCounts t = ended_lane_failures();
        for (const auto& s : lane_statuses(running)) t += s;
        return t;
    };
    auto& lanes = PipelineAccess::state(*p).lanes;
    set(*lanes.at("b1/a/0").stats, 1);
    set(*lanes.at("b1/b/1").stats, 10);
    // With n = 1, dropped_batches is consumer 1 + egress 4 = 5, dropped_rows is consumer 1 +
    // egress 5 + lost rows 3 = 9, and dropped_messages is consumer 1 + lost messages 2 = 3; the
    // other fields map one to one.
    const FailureCounts a = failure_counts(*lanes.at("b1/a/0").stats);
    EXPECT_EQ(a, (FailureCounts{.dropped_batches = 5,
                                .dropped_rows = 9,
                                .dropped_messages = 3,
                                .send_errors = 6,
                                .send_retries = 7,
                                .persistence_dropped_batches = 8,
                                .persistence_dropped_rows = 9}));
    FailureCounts both = ended_lane_failures();
    both += a;
    both += failure_counts(*lanes.at("b1/b/1").stats);
    EXPECT_EQ(total(*p), both);

    // Removing a moves its counts into ended_lane_failures, so the total with only b running stays
    // the same.
    ASSERT_TRUE(apply_diff(*p, {{}, {}, {}, {}, {"a"}}, {entry("b", "b1", "h1")}).ok());
    EXPECT_EQ(keys(*p), (std::vector<std::string>{"b1/b/1"}));
    EXPECT_EQ(total(*p), both) << "a removed lane's losses stay";

    shutdown_pipeline(*p);
    // The next pipeline's lanes start from zero, so the total stays equal only if shutdown also
    // moved b's counts into the ended sum.
    auto next = started(plan());  // the next pass: new lanes, counters from 0
    EXPECT_EQ(total(*next), both) << "and so do a stopped engine's";
    shutdown_pipeline(*next);
    // With nothing running, the ended sum alone holds both lanes' losses.
    EXPECT_EQ(ended_lane_failures(), both);
}

// A stop asked for while a reload waits for the lanes it removes: every other lane is told to stop at
// once, nothing is added, and the reload returns as soon as the removed lanes have ended.
TEST(ApplyDiff, StopDuringTheRemovalsStopsEveryLane) {
    // Lowering s to one lane while adding n removes the held lanes 1 and 2, and would add lane 4
    // for s and lane 5 for n; apply_diff is given a stop callback as well.
    Journal::clear();
    std::atomic<bool> release{false};
    std::atomic<bool> stop{false};
    Journal::held_namespace = "s";
    Journal::gate = [&release] { return release.load(); };
    auto p = started(reload_base());
    auto entries = reload_base();
    entries[1].shared_count = 1;
    entries.push_back(entry("n", "b1", "h1", "x/#"));
    // Runs on another thread because apply_diff blocks while the held lanes wind down.
    auto reload = std::async(std::launch::async, [&] {
        return apply_diff(*p, {{}, {}, {}, {"n"}, {}}, entries, [&stop] { return stop.load(); });
    });
    // The removed lanes are held; the kept lanes a (id 0) and c (id 3) run on.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         Journal::held_stopping.load() < 2 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both removed lanes are now waiting on release, and the kept lane a has not been told to stop
    // yet.
    ASSERT_EQ(Journal::held_stopping.load(), 2);
    EXPECT_FALSE(Journal::noted("mqtt-0"));
    // Asking for a stop while apply_diff waits must stop the kept lanes 0 and 3 without waiting
    // for the removal to finish.
    stop = true;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !(Journal::noted("mqtt-0") && Journal::noted("mqtt-3")) &&
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(Journal::noted("mqtt-0") && Journal::noted("mqtt-3")) << "the kept lanes told to stop";
    // A zero-length wait shows that apply_diff is still blocked on the held lanes.
    EXPECT_EQ(reload.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "while the removed lanes still wind down";
    release = true;
    EXPECT_TRUE(reload.get().ok());
    // The kept lanes are still listed even though they were told to stop; neither the new s lane
    // nor n was added, and lane 4's egress was never spawned.
    EXPECT_EQ(keys(*p), (std::vector<std::string>{"b1/a/0", "b1/c/3"})) << "nothing added";
    EXPECT_FALSE(Journal::noted("+arena-lane-4-egress"));
    shutdown_pipeline(*p);
    EXPECT_EQ(Journal::live.load(), 0);
    // Clears the gate, which captures the local release by reference and must not outlive this
    // test.
    Journal::clear();
}

}  // namespace
}  // namespace pelvaro::engine
