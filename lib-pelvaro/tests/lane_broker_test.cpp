// One real lane (mqtt worker, consumer, decoder) on a real mosquitto; the egress thread is a stand-in that
// counts the rows queued for it. Every message the mqtt thread took from the broker must come out as rows,
// also when the lane is stopped in the middle of a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "../../lib-subscriber/tests/support/mqtt_peers.hpp"
#include "pelvaro/engine/lane.hpp"
#include "pelvaro/engine/pipeline.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::engine {
namespace {

std::atomic<std::uint64_t> g_data_rows{0};

void count_rows(EgressArgs a) {
    for (;;) {
        if (auto e = egress_pop(a.queue)) {
            if (e->category == sparkplug::ds_data)
                g_data_rows += static_cast<std::uint64_t>(e->batch->num_rows());
            continue;
        }
        if (a.consumer_done->load(std::memory_order_acquire)) {
            while (auto e = egress_pop(a.queue)) {
                if (e->category == sparkplug::ds_data)
                    g_data_rows += static_cast<std::uint64_t>(e->batch->num_rows());
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// pelvaro_lane_published_total of the lane's topic: the slots its mqtt thread put into the ring.
std::uint64_t published(const std::string& topic) {
    const std::string text = prom::encode_metrics();
    const std::string key = "topic=\"" + topic + "\"} ";
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

TEST(LaneWithBroker, StopMidStreamTurnsEveryTakenMessageIntoRows) {
    mqtt_test::Mosquitto broker;
    ASSERT_TRUE(broker.running());
    const std::string pub =
        "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -q 1 -t plant/x ";

    conf::LaneConfig lane;
    lane.namespace_ = "plant";
    lane.key_prefix = "local";
    lane.host = "127.0.0.1";
    lane.port = broker.port();
    lane.client_id = "lane-broker-test";
    lane.topic = "plant/#";
    lane.qos = 1;
    RuntimePlan plan;
    plan.strovik_endpoint = "127.0.0.1:1";
    plan.persistence_endpoint = "127.0.0.1:2";
    plan.lanes = {lane};
    plan.arena_capacity = 16 << 20;
    plan.ring_size = 1024;
    plan.process_id = 3;
    plan.threading.cpu_pin = false;
    LaneRunners runners;
    runners.egress = &count_rows;
    runners.consumer = [](ConsumerArgs a) { run_consumer(std::move(a)); };
    runners.mqtt = [](MqttWorkerArgs a) { run_mqtt_worker(std::move(a)); };
    runners.spawn = &spawn_lane_thread;
    Pipeline p(std::move(plan), std::make_shared<const LaneRunners>(std::move(runners)));
    ASSERT_TRUE(start_pipeline(p).ok());

    // Once the lane is subscribed, one message gives the rows of one message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_data_rows.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(std::system((pub + "-m 1.5").c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Until every warm-up message taken has become rows: the counts divide and stay put for a while (a
    // message the broker still delivers late would change them).
    const auto settled = [] {
        const std::uint64_t rows = g_data_rows.load(), taken = published("plant/x");
        return rows > 0 && taken > 0 && rows % taken == 0;
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        const std::uint64_t rows = g_data_rows.load(), taken = published("plant/x");
        if (settled()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (g_data_rows.load() == rows && published("plant/x") == taken) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::uint64_t warm = g_data_rows.load();
    ASSERT_GT(warm, 0u);

    const std::uint64_t rows_per_message = warm / published("plant/x");
    ASSERT_EQ(warm % published("plant/x"), 0u);

    // A stream still arriving when the lane stops.
    std::thread stream([&] { (void)std::system(("seq 1 50000 | " + pub + "-l").c_str()); });
    while (published("plant/x") < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shutdown_pipeline(p);
    stream.join();
    const std::uint64_t taken = published("plant/x");
    EXPECT_GE(taken, 1000u);                                  // the stop may land right on the thousandth
    EXPECT_EQ(g_data_rows.load(), taken * rows_per_message);  // every slot in the ring became rows
}

}  // namespace
}  // namespace pelvaro::engine
