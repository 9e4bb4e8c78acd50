#include "pelvaro/engine/mqtt_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../lib-subscriber/tests/support/mqtt_peers.hpp"
#include "peer_hold.hpp"
#include "pelvaro/json/converter.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"

namespace pelvaro::engine {
namespace {

using mqtt_test::Bytes;
using mqtt_test::FakeBroker;
using mqtt_test::read_packet;
using mqtt_test::write_all;
using namespace std::chrono_literals;

// What reaches the ring for a payload: the converter's output when it takes the payload, else the payload.
std::string forwarded(std::string_view topic, std::string_view payload) {
    if (auto c = json::convert_json_payload(topic, payload))
        return std::string(c->bytes.begin(), c->bytes.end());
    return std::string(payload);
}

struct Message {
    std::string topic;
    std::string payload;
};

// A worker on its own thread with a ring consumer in the test's thread.
class Lane {
  public:
    explicit Lane(subscriber::MqttConnectConfig config, std::uint64_t ring_size = 1024,
                  std::shared_ptr<subscriber::SparkplugSharedState> state = nullptr,
                  std::string label = "local", std::uint64_t arena_capacity = 4 << 20)
        : stop_(std::make_shared<std::atomic<bool>>(false)),
          reconnect_(std::make_shared<std::atomic<bool>>(false)) {
        auto ends = make_lane_ring(ring_size);
        arena_ = std::move(*new_arena(arena_capacity, ring_size, 0));
        consumer_ = std::make_unique<RingConsumer>(std::move(ends->consumer));
        settings_ = std::make_shared<LaneMqttSettings>(std::move(config));
        args_.settings = settings_;
        args_.reconnect_flag = reconnect_;
        args_.stop_flag = stop_;
        args_.arena = arena_;
        args_.ring = std::make_unique<RingProducer>(std::move(ends->producer));
        args_.sparkplug_state = std::move(state);
        args_.identity = std::make_shared<LaneIdentityCell>(LaneIdentity{"ns", std::move(label)});
        args_.broker_label = "127.0.0.1";
        args_.lane_label = "0";
        thread_ = std::thread([this] { arena_mqtt_worker(args_); });
    }
    ~Lane() { stop(); }

    void stop() {
        stop_->store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }

    // What a hot reload does: new settings, then the reconnect flag.
    void reload(subscriber::MqttConnectConfig config) {
        settings_->store(std::move(config));
        reconnect_->store(true, std::memory_order_release);
    }

    // Takes what the ring holds.
    void drain() {
        const RingBatch b = consumer_->poll();
        if (b.empty()) return;
        for (std::int64_t s = b.first; s <= b.last; ++s) {
            const RingSlot& slot = consumer_->slot(s);
            const auto p = arena_->payload(slot.arena_offset, slot.payload_len);
            received.push_back({std::string(slot.topic_view()), std::string(p.begin(), p.end())});
        }
        arena_release(*arena_, static_cast<std::uint64_t>(b.last));
        consumer_->release(b.last);
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (received.size() < n && std::chrono::steady_clock::now() < until) {
            drain();
            std::this_thread::sleep_for(2ms);
        }
        drain();
        return received.size() >= n;
    }
    std::map<std::string, int> count_by_payload() const {
        std::map<std::string, int> m;
        for (const auto& r : received) ++m[r.payload];
        return m;
    }

    std::vector<Message> received;

  private:
    std::shared_ptr<LaneMqttSettings> settings_;
    std::shared_ptr<std::atomic<bool>> stop_, reconnect_;
    std::shared_ptr<LaneArena> arena_;
    std::unique_ptr<RingConsumer> consumer_;
    MqttWorkerArgs args_;
    std::thread thread_;
};

// Polls `done` until it holds or `limit` has passed; whether it held. Generous: an emulated lane beside other
// work may take seconds to connect, shake hands and drain.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

subscriber::MqttConnectConfig config_for(std::uint16_t port, std::uint8_t qos = 1,
                                         std::uint16_t keepalive = 60) {
    subscriber::MqttConnectConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.client_id = "pelvaro-worker-test-" + std::to_string(port);
    c.topic = "plant/#";
    c.qos = qos;
    c.keepalive_s = keepalive;
    return c;
}

std::string pub(std::uint16_t port, const std::string& args) {
    return "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " " + args;
}

// Subscribes with mosquitto_sub and returns the first retained STATE payload.
std::string retained_state(std::uint16_t port) {
    const std::string cmd =
        "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " -t spBv1.0/STATE/korvo -C 1 -W 5";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
        pclose(f);
    }
    return out;
}

TEST(MqttWorkerTest, RealBrokerDeliveryRestartAndWill) {
    mqtt_test::Mosquitto broker;
    ASSERT_TRUE(broker.running());
    const auto port = broker.port();
    ASSERT_EQ(mqtt_test::run(pub(port, "-t plant/retained -m kept -r")), 0);

    testing::internal::CaptureStderr();
    {
        Lane lane(config_for(port, 2));
        ASSERT_TRUE(lane.wait_for(1)) << "retained message";
        EXPECT_EQ(lane.received[0].topic, "plant/retained");
        EXPECT_EQ(lane.received[0].payload, forwarded("plant/retained", "kept"));
        EXPECT_NE(retained_state(port).find(R"("online":true)"), std::string::npos);

        for (int qos = 0; qos <= 2; ++qos) {
            ASSERT_EQ(mqtt_test::run(pub(port, "-q " + std::to_string(qos) + " -t plant/q" +
                                                   std::to_string(qos) + " -m qos" + std::to_string(qos))),
                      0);
        }
        ASSERT_TRUE(lane.wait_for(4));
        std::this_thread::sleep_for(300ms);
        lane.drain();
        const auto counts = lane.count_by_payload();
        for (int qos = 0; qos <= 2; ++qos) {
            const std::string q = std::to_string(qos);
            const std::string p = forwarded("plant/q" + q, "qos" + q);
            EXPECT_EQ(counts.count(p) ? counts.at(p) : 0, 1) << qos;
        }

        // Restart: the worker reconnects and subscribes again.
        broker.stop();
        ASSERT_TRUE(broker.start());
        const std::size_t before = lane.received.size();
        const bool arrived = wait_until([&] {
            (void)mqtt_test::run(pub(port, "-q 1 -t plant/after -m after-restart"));
            return lane.wait_for(before + 1, 300ms);
        });
        EXPECT_TRUE(arrived);
        EXPECT_EQ(lane.received.back().topic, "plant/after");
    }
    // The worker dropped its connection without DISCONNECT: the broker publishes the will.
    std::string state;
    for (int i = 0; i < 20 && state.find(R"("online":false)") == std::string::npos; ++i) {
        state = retained_state(port);
        std::this_thread::sleep_for(100ms);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, "{\"online\":false,\"timestamp\":0}\n");
}

TEST(MqttWorkerTest, KeepalivePingsWhileOnlyReceivingQos0) {
    mqtt_test::Mosquitto broker;
    ASSERT_TRUE(broker.running());
    testing::internal::CaptureStderr();
    Lane lane(config_for(broker.port(), 0, 2));
    // The publisher uses no keepalive at all.
    const int fd = mqtt_test::connect_loopback(broker.port());
    ASSERT_GE(fd, 0);
    std::uint8_t buf[1024];
    const auto n = subscriber::build_connect(buf, "steady-publisher", std::nullopt, std::nullopt, 0, 4,
                                             subscriber::WillSettings{"plant/none", {}, 0, false});
    ASSERT_TRUE(write_all(fd, buf, *n));
    ASSERT_TRUE(read_packet(fd));
    // The worker has subscribed once a probe comes through.
    bool subscribed = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !subscribed && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(write_all(
            fd, mqtt_test::publish_packet("plant/probe", mqtt_test::text_bytes("probe"), 0, 0, false)));
        subscribed = lane.wait_for(1, 100ms);
    }
    ASSERT_TRUE(subscribed);
    // Probes still on their way are told apart by their topic below.
    const auto steady = [&lane] {
        return static_cast<std::size_t>(
            std::count_if(lane.received.begin(), lane.received.end(),
                          [](const Message& m) { return m.topic == "plant/steady"; }));
    };
    int sent = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(
            write_all(fd, mqtt_test::publish_packet(
                              "plant/steady", mqtt_test::text_bytes(std::to_string(sent)), 0, 0, false)));
        ++sent;
        lane.drain();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(wait_until([&] {
        lane.drain();
        return steady() >= static_cast<std::size_t>(sent);
    }));
    ::close(fd);
    lane.stop();
    lane.drain();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(steady(), static_cast<std::size_t>(sent));
    // One connection for the whole run.
    std::size_t births = 0;
    for (auto p = log.find("Published STATE/ONLINE"); p != std::string::npos;
         p = log.find("Published STATE/ONLINE", p + 1))
        ++births;
    EXPECT_EQ(births, 1u) << log;
}

// The line a connection's end writes, up to its cause, for the test lane on `port`.
std::string end_line(std::uint16_t port) {
    return "Arena MQTT worker error: lane 0, broker 'local' at 127.0.0.1:" + std::to_string(port) + ": ";
}

// Count of `what` in `log`.
std::size_t occurrences(const std::string& log, const std::string& what) {
    std::size_t n = 0;
    for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
}

// A broker that completes the handshake, then runs `after`.
FakeBroker::Script with_handshake(std::function<void(int fd, int index)> after) {
    return [after](int fd, int index) {
        if (!read_packet(fd)) return;
        write_all(fd, Bytes{0x20, 0x03, 0x00, 0x00, 0x00});
        if (!read_packet(fd) || !read_packet(fd)) return;
        write_all(fd, Bytes{0x90, 0x04, 0x00, 0x01, 0x00, 0x01});
        after(fd, index);
    };
}

TEST(MqttWorkerTest, OversizedPacketIsReadPastAndAcknowledged) {
    std::vector<Bytes> from_worker;
    std::mutex mu;
    std::atomic<bool> done{false};
    FakeBroker broker(with_handshake([&](int fd, int index) {
        if (index != 0) return;
        write_all(fd, mqtt_test::publish_packet("plant/a", mqtt_test::text_bytes("before")));
        const Bytes big = mqtt_test::publish_packet("plant/big", Bytes(1 << 20, 'x'), 1, 7);
        for (std::size_t off = 0; off < big.size(); off += 65536) {
            write_all(fd, big.data() + off, std::min<std::size_t>(65536, big.size() - off));
        }
        write_all(fd, mqtt_test::publish_packet("plant/b", mqtt_test::text_bytes("after"), 1, 8));
        for (int i = 0; i < 2; ++i) {
            if (auto p = read_packet(fd, 30'000)) {
                std::lock_guard l(mu);
                from_worker.push_back(*p);
            }
        }
        peer::hold_open(fd, done);
    }));
    testing::internal::CaptureStderr();
    Lane lane(config_for(broker.port()));
    ASSERT_TRUE(lane.wait_for(2));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard l(mu);
        return from_worker.size() >= 2;
    }));
    std::this_thread::sleep_for(200ms);  // nothing more arrives
    lane.stop();
    done = true;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(lane.received.size(), 2u);
    EXPECT_EQ(lane.received[0].payload, forwarded("plant/a", "before"));
    EXPECT_EQ(lane.received[1].payload, forwarded("plant/b", "after"));
    std::lock_guard l(mu);
    EXPECT_EQ(from_worker, (std::vector<Bytes>{{0x40, 0x02, 0x00, 0x07}, {0x40, 0x02, 0x00, 0x08}}));
    EXPECT_EQ(broker.connections(), 1);
    EXPECT_NE(log.find("[PAYLOAD SKIPPED] topic=plant/big actual_bytes=1048576 max_bytes=262144"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Arena MQTT worker error"), std::string::npos) << log;
}

// The largest PUBLISH the lane takes: a full-size payload behind the longest topic MQTT allows and,
// in the second case, 64 KiB of MQTT 5.0 user properties. Both are delivered, not read past.
TEST(MqttWorkerTest, FullSizePayloadOnALongTopicIsDelivered) {
    const struct {
        std::size_t topic_len;
        std::size_t property_len;
    } cases[] = {{60'000, 0}, {65'535, 65'536}};
    for (const auto& c : cases) {
        const std::string topic = "plant/" + std::string(c.topic_len - 6, 't');
        const Bytes payload(kMaxPayloadLen, 0xFF);  // binary: taken as it is, not converted
        Bytes properties;
        // User properties (0x26) with an empty name, filled up to the wanted length.
        for (std::size_t left = c.property_len; left > 0;) {
            const std::size_t value = std::min<std::size_t>(left - 5, 40'000);
            properties.insert(properties.end(), {0x26, 0x00, 0x00, static_cast<std::uint8_t>(value >> 8),
                                                 static_cast<std::uint8_t>(value)});
            properties.insert(properties.end(), value, 'u');
            left -= 5 + value;
        }
        Bytes body{static_cast<std::uint8_t>(topic.size() >> 8), static_cast<std::uint8_t>(topic.size())};
        body.insert(body.end(), topic.begin(), topic.end());
        body.insert(body.end(), {0x00, 0x09});  // packet id
        mqtt_test::put_len(body, properties.size());
        body.insert(body.end(), properties.begin(), properties.end());
        body.insert(body.end(), payload.begin(), payload.end());
        Bytes packet{0x32};  // PUBLISH, QoS 1
        mqtt_test::put_len(packet, body.size());
        packet.insert(packet.end(), body.begin(), body.end());
        ASSERT_LE(packet.size(), kReceiveBufferSize);

        std::optional<Bytes> ack;
        std::vector<Message> received;
        testing::internal::CaptureStderr();
        {
            FakeBroker broker(with_handshake([&](int fd, int index) {
                if (index != 0) return;
                write_all(fd, packet);
                ack = read_packet(fd, 30'000);
            }));
            Lane lane(config_for(broker.port()));
            lane.wait_for(1);
            lane.stop();
            received = lane.received;
        }  // the broker's script has ended here
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(received.size(), 1u) << c.topic_len << log.substr(0, 400);
        EXPECT_EQ(received[0].topic, topic.substr(0, kMaxTopicLen));
        EXPECT_EQ(received[0].payload, std::string(kMaxPayloadLen, '\xFF'));
        EXPECT_EQ(ack, (Bytes{0x40, 0x02, 0x00, 0x09}));
        EXPECT_EQ(log.find("PAYLOAD SKIPPED"), std::string::npos) << log.substr(0, 400);
    }
}

TEST(MqttWorkerTest, Qos2ExchangeForwardsOnce) {
    std::vector<Bytes> from_worker;
    std::mutex mu;
    std::atomic<bool> done{false};
    FakeBroker broker(with_handshake([&](int fd, int index) {
        if (index != 0) return;
        const Bytes p = mqtt_test::publish_packet("plant/q2", mqtt_test::text_bytes("exactly-once"), 2, 5);
        Bytes dup = p;
        dup[0] |= 0x08;
        auto take = [&] {
            if (auto r = read_packet(fd, 30'000)) {
                std::lock_guard l(mu);
                from_worker.push_back(*r);
            }
        };
        write_all(fd, p);
        take();
        write_all(fd, dup);  // redelivered: the PUBREC did not count for the broker
        take();
        write_all(fd, Bytes{0x62, 0x02, 0x00, 0x05});
        take();
        write_all(fd, mqtt_test::publish_packet("plant/q2", mqtt_test::text_bytes("next"), 2, 5));
        take();
        peer::hold_open(fd, done);
    }));
    Lane lane(config_for(broker.port(), 2));
    ASSERT_TRUE(lane.wait_for(2));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard l(mu);
        return from_worker.size() >= 4;
    }));
    std::this_thread::sleep_for(300ms);  // no third message
    lane.stop();
    done = true;
    lane.drain();
    ASSERT_EQ(lane.received.size(), 2u);
    EXPECT_EQ(lane.received[0].payload, forwarded("plant/q2", "exactly-once"));
    EXPECT_EQ(lane.received[1].payload, forwarded("plant/q2", "next"));
    std::lock_guard l(mu);
    const Bytes pubrec{0x50, 0x02, 0x00, 0x05};
    EXPECT_EQ(from_worker, (std::vector<Bytes>{pubrec, pubrec, {0x70, 0x02, 0x00, 0x05}, pubrec}));
}

TEST(MqttWorkerTest, ReconnectsAreSpacedAndErrorsReported) {
    const struct {
        const char* name;
        std::function<void(int fd)> after_handshake;
        std::string line;  // expected error line, empty: none
    } cases[] = {
        {"broker closes", [](int) {}, "connection closed by the broker"},
        {"garbage",
         [](int fd) {
             write_all(fd, Bytes{0x30, 0x03, 0x00, 0x09, 'x'});
             read_packet(fd, 500);
         },
         "Protocol error: Topic length mismatch: claimed=9 available=1 first_bytes=[00, 09, 78]"},
        {"malformed remaining length",
         [](int fd) {
             write_all(fd, Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
             read_packet(fd, 500);
         },
         "Protocol error: Malformed remaining length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(with_handshake([&](int fd, int) { c.after_handshake(fd); }));
        testing::internal::CaptureStderr();
        {
            // Until the worker has come back once, however slow the machine; the gap is checked below.
            Lane lane(config_for(broker.port()));
            wait_until([&] { return broker.accept_times().size() >= 2; });
        }
        const std::string log = testing::internal::GetCapturedStderr();
        const auto times = broker.accept_times();
        ASSERT_GE(times.size(), 2u);
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 900ms);
        EXPECT_NE(log.find(end_line(broker.port()) + c.line), std::string::npos) << log;
    }
}

// The keepalive in use is the lane's own, or the broker's Server Keep Alive when its CONNACK has one (also
// when the lane's is 0, and 0 from the broker turns pings off).
TEST(MqttWorkerTest, PingsFollowKeepalive) {
    const struct {
        std::uint16_t keepalive;
        std::optional<std::uint8_t> server_keepalive;
        int min_pings, max_pings;  // over 3.5 s of silence from the broker
    } cases[] = {{0, {}, 0, 0}, {1, {}, 2, 4}, {4, {}, 1, 2}, {60, 1, 2, 4}, {0, 1, 2, 4}, {1, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.keepalive) + " " + std::to_string(c.server_keepalive.value_or(255)));
        std::atomic<int> pings{0};
        std::atomic<bool> window_over{false};
        const Bytes connack = c.server_keepalive
                                  ? Bytes{0x20, 0x06, 0x00, 0x00, 0x03, 0x13, 0x00, *c.server_keepalive}
                                  : Bytes{0x20, 0x03, 0x00, 0x00, 0x00};
        FakeBroker broker([&](int fd, int) {
            if (!read_packet(fd) || !write_all(fd, connack)) return;
            if (!read_packet(fd) || !read_packet(fd)) return;
            write_all(fd, Bytes{0x90, 0x04, 0x00, 0x01, 0x00, 0x01});
            const auto until = std::chrono::steady_clock::now() + 3500ms;
            while (std::chrono::steady_clock::now() < until) {
                auto p = read_packet(fd, 100);
                if (p && *p == Bytes{0xC0, 0x00}) {
                    ++pings;
                    write_all(fd, Bytes{0xD0, 0x00});
                }
            }
            window_over = true;
        });
        Lane lane(config_for(broker.port(), 1, c.keepalive));
        // The broker counts over its own 3.5 s from the SUBACK, however long the lane took to get there.
        EXPECT_TRUE(wait_until([&] { return window_over.load(); }));
        lane.stop();
        EXPECT_GE(pings.load(), c.min_pings);
        EXPECT_LE(pings.load(), c.max_pings);
    }
}

// A full ring or arena holds the message back: not forwarded, not acknowledged, not dropped, while the
// connection is kept alive with pings; once the consumer frees room everything arrives in order. The long
// hold is told once when it begins and once when it ends, not on every retry; the short ones while the
// test drains the small ring or arena are not told at all.
TEST(MqttWorkerTest, FullRingOrArenaHoldsBackAndKeepsPinging) {
    const struct {
        const char* name;
        std::uint64_t ring, arena;
        std::size_t payload;
        int taken;  // messages that fit before the hold
        const char* line;
    } cases[] = {
        {"ring", 8, 4 << 20, 100, 8, "[lane=0 ns=ns] ring full"},
        {"arena", 64, 1000, 300, 3, "[lane=0 ns=ns] arena full"},
    };
    constexpr int kSent = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<std::uint16_t> acks_while_held, acks_after;
        std::atomic<int> pings{0};
        std::atomic<bool> draining{false};
        std::atomic<bool> done{false};
        FakeBroker broker(with_handshake([&](int fd, int index) {
            if (index != 0) return;
            for (int i = 1; i <= kSent; ++i) {
                write_all(fd, mqtt_test::publish_packet("plant/held",
                                                        Bytes(c.payload, static_cast<std::uint8_t>(0x80 + i)),
                                                        1, static_cast<std::uint16_t>(i)));
            }
            const auto until = std::chrono::steady_clock::now() + 40s;
            for (std::size_t acked = 0; acked < kSent && std::chrono::steady_clock::now() < until;) {
                auto p = read_packet(fd, 100);
                if (!p) continue;
                std::lock_guard l(mu);
                if (*p == Bytes{0xC0, 0x00}) {
                    ++pings;
                    write_all(fd, Bytes{0xD0, 0x00});
                } else if ((*p)[0] == 0x40) {
                    (draining ? acks_after : acks_while_held)
                        .push_back(static_cast<std::uint16_t>(((*p)[2] << 8) | (*p)[3]));
                    ++acked;
                }
            }
            peer::hold_open(fd, done);
        }));
        const auto dropped_before = prom::MESSAGES_DROPPED_TOTAL.value();
        testing::internal::CaptureStderr();
        Lane lane(config_for(broker.port(), 1, 1), c.ring, nullptr, "local", c.arena);
        // Nobody takes the ring meanwhile: for 3.5 s, and until the broker has had two pings (a slow lane
        // may spend most of those seconds connecting).
        const auto held_from = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until([&] { return pings.load() >= 2; })) << "pings while held";
        std::this_thread::sleep_until(held_from + 3500ms);
        draining = true;
        EXPECT_TRUE(lane.wait_for(kSent));
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard l(mu);
            return acks_while_held.size() + acks_after.size() >= kSent;
        }));
        std::this_thread::sleep_for(300ms);  // nothing more arrives
        lane.stop();
        done = true;
        const std::string log = testing::internal::GetCapturedStderr();

        std::lock_guard l(mu);
        EXPECT_EQ(acks_while_held.size(), static_cast<std::size_t>(c.taken));
        std::vector<std::uint16_t> all = acks_while_held;
        all.insert(all.end(), acks_after.begin(), acks_after.end());
        std::vector<std::uint16_t> want(kSent);
        for (int i = 0; i < kSent; ++i) want[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i + 1);
        EXPECT_EQ(all, want);
        ASSERT_EQ(lane.received.size(), static_cast<std::size_t>(kSent));
        for (int i = 0; i < kSent; ++i) {
            EXPECT_EQ(lane.received[static_cast<std::size_t>(i)].payload,
                      forwarded("plant/held", std::string(c.payload, static_cast<char>(0x80 + i + 1))));
        }
        EXPECT_EQ(prom::MESSAGES_DROPPED_TOTAL.value(), dropped_before);
        EXPECT_EQ(broker.connections(), 1);
        const auto count = [&log](const std::string& what) {
            std::size_t n = 0;
            for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count(c.line), 1u) << log;
        EXPECT_EQ(count(" drained — held back the broker for "), 1u) << log;
    }
}

// Waiting cannot help a payload longer than the whole arena: it is dropped, counted and acknowledged, and
// the stream goes on.
TEST(MqttWorkerTest, PayloadLongerThanTheArenaIsDroppedNotHeld) {
    std::vector<Bytes> from_worker;
    std::mutex mu;
    std::atomic<bool> done{false};
    FakeBroker broker(with_handshake([&](int fd, int index) {
        if (index != 0) return;
        write_all(fd, mqtt_test::publish_packet("plant/big", Bytes(2000, 0x81), 1, 1));
        write_all(fd, mqtt_test::publish_packet("plant/small", Bytes(100, 0x82), 1, 2));
        for (int i = 0; i < 2; ++i) {
            if (auto p = read_packet(fd, 30'000)) {
                std::lock_guard l(mu);
                from_worker.push_back(*p);
            }
        }
        peer::hold_open(fd, done);
    }));
    const auto dropped_before = prom::MESSAGES_DROPPED_TOTAL.value();
    Lane lane(config_for(broker.port()), 64, nullptr, "local", 1000);
    ASSERT_TRUE(lane.wait_for(1));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard l(mu);
        return from_worker.size() >= 2;
    }));
    std::this_thread::sleep_for(300ms);  // nothing more arrives
    lane.stop();
    done = true;
    lane.drain();
    ASSERT_EQ(lane.received.size(), 1u);
    EXPECT_EQ(lane.received[0].topic, "plant/small");
    EXPECT_EQ(prom::MESSAGES_DROPPED_TOTAL.value(), dropped_before + 1);
    std::lock_guard l(mu);
    EXPECT_EQ(from_worker, (std::vector<Bytes>{{0x40, 0x02, 0x00, 0x01}, {0x40, 0x02, 0x00, 0x02}}));
}

TEST(MqttWorkerTest, StopsWhileDataKeepsArriving) {
    for (const std::uint64_t ring : {8u, 1024u}) {
        SCOPED_TRACE(ring);
        std::atomic<bool> flooding{true};
        FakeBroker broker(with_handshake([&](int fd, int) {
            const Bytes p = mqtt_test::publish_packet("plant/flood", Bytes(100, 'f'));
            Bytes burst;
            for (int i = 0; i < 100; ++i) burst.insert(burst.end(), p.begin(), p.end());
            while (flooding && write_all(fd, burst)) {
            }
        }));
        Lane lane(config_for(broker.port(), 0), ring);
        std::this_thread::sleep_for(500ms);
        if (ring > 8) lane.wait_for(100);  // draining: the receive loop is busy; else the ring is full
        const auto t0 = std::chrono::steady_clock::now();
        lane.stop();  // returns once the worker thread has ended
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        flooding = false;
    }
}

TEST(MqttWorkerTest, ReloadMovesToTheNewBrokerEvenUnderSteadyTraffic) {
    std::atomic<bool> flooding{true};
    std::atomic<bool> done{false};
    FakeBroker old_broker(with_handshake([&](int fd, int) {
        const Bytes p = mqtt_test::publish_packet("plant/old", Bytes(100, 'o'));
        Bytes burst;
        for (int i = 0; i < 50; ++i) burst.insert(burst.end(), p.begin(), p.end());
        while (flooding && write_all(fd, burst)) {
        }
    }));
    FakeBroker new_broker(with_handshake([&](int fd, int) {
        write_all(fd, mqtt_test::publish_packet("plant/new", mqtt_test::text_bytes("from-new")));
        peer::hold_open(fd, done);
    }));
    Lane lane(config_for(old_broker.port(), 0));
    ASSERT_TRUE(lane.wait_for(100));
    lane.reload(config_for(new_broker.port(), 0));
    const bool moved = wait_until([&] {
        lane.wait_for(lane.received.size() + 1, 10ms);
        return !lane.received.empty() && lane.received.back().topic == "plant/new";
    });
    flooding = false;
    lane.stop();
    done = true;
    EXPECT_TRUE(moved);
    EXPECT_EQ(old_broker.connections(), 1);
    EXPECT_EQ(new_broker.connections(), 1);
}

TEST(MqttWorkerTest, RebirthCommandsOnlyForThisBroker) {
    auto state = std::make_shared<subscriber::SparkplugSharedState>();
    subscriber::queue_rebirth_request(*state, "other-broker", "spBv1.0/G2/NDATA/E2");
    subscriber::queue_rebirth_request(*state, "this-broker", "spBv1.0/G1/NDATA/E1");
    std::vector<std::string> topics;
    std::mutex mu;
    std::atomic<bool> done{false};
    // The bounds are generous: under an emulator on a loaded machine the first drain can take seconds.
    FakeBroker broker(with_handshake([&](int fd, int) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done && std::chrono::steady_clock::now() < until) {
            auto p = read_packet(fd, 100);
            if (p && ((*p)[0] >> 4) == 3) {
                const std::size_t tl = ((*p)[2] << 8) | (*p)[3];
                std::lock_guard l(mu);
                topics.emplace_back(p->begin() + 4, p->begin() + 4 + static_cast<std::ptrdiff_t>(tl));
            }
        }
    }));
    testing::internal::CaptureStderr();
    {
        Lane lane(config_for(broker.port()), 1024, state, "this-broker");
        const auto until = std::chrono::steady_clock::now() + 30s;
        auto arrived = [&] {
            std::lock_guard l(mu);
            return !topics.empty();
        };
        while (!arrived() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        // A while longer, so a command for the other broker would arrive too.
        std::this_thread::sleep_for(500ms);
    }
    done = true;
    const std::string log = testing::internal::GetCapturedStderr();
    std::lock_guard l(mu);
    EXPECT_EQ(topics, std::vector<std::string>{"spBv1.0/G1/NCMD/E1"});
    EXPECT_NE(log.find("[MQTT] requested rebirth for G1/E1"), std::string::npos) << log;
    EXPECT_EQ(subscriber::drain_rebirth_requests(*state, "other-broker").size(), 1u);
}

// A broker announcing Receive Maximum 1 bounds only QoS 1 and 2 publishes: the lane's rebirth commands go
// at QoS 0, every one of them, and the broker has no reason to end the connection.
TEST(MqttWorkerTest, ReceiveMaximumOneWithRebirthCommandsQueued) {
    auto state = std::make_shared<subscriber::SparkplugSharedState>();
    for (const char* node : {"E1", "E2", "E3"}) {
        subscriber::queue_rebirth_request(*state, "this-broker", std::string("spBv1.0/G1/NDATA/") + node);
    }
    std::mutex mu;
    std::vector<Bytes> publishes;
    std::atomic<bool> done{false};
    FakeBroker broker([&](int fd, int) {
        if (!read_packet(fd) || !write_all(fd, Bytes{0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x01})) return;
        if (!read_packet(fd) || !read_packet(fd)) return;
        write_all(fd, Bytes{0x90, 0x04, 0x00, 0x01, 0x00, 0x01});
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done && std::chrono::steady_clock::now() < until) {
            auto p = read_packet(fd, 100);
            if (p && ((*p)[0] >> 4) == 3) {
                std::lock_guard l(mu);
                publishes.push_back(*p);
            }
        }
    });
    testing::internal::CaptureStderr();
    {
        Lane lane(config_for(broker.port()), 1024, state, "this-broker");
        wait_until([&] {
            std::lock_guard l(mu);
            return publishes.size() >= 3;
        });
        // A while longer: a fourth publish or the broker's end of the connection would show.
        std::this_thread::sleep_for(500ms);
    }
    done = true;
    const std::string log = testing::internal::GetCapturedStderr();
    std::lock_guard l(mu);
    ASSERT_EQ(publishes.size(), 3u) << log;
    for (const auto& p : publishes) EXPECT_EQ(p[0], 0x30) << "QoS 0, not retained";
    EXPECT_EQ(broker.connections(), 1);
    EXPECT_EQ(log.find("Arena MQTT worker error"), std::string::npos) << log;
}

// However the broker ends a connection, one line says so with the lane, the broker and the cause; the same
// end again and again (a take-over loop) is not written again within the window.
TEST(MqttWorkerTest, EveryEndOfAConnectionIsNamedOnce) {
    const struct {
        const char* name;
        Bytes packet;  // sent after the handshake; empty: none
        bool reset;    // end with a TCP reset instead of a close
        std::string cause;
    } cases[] = {
        {"take-over with a reason string",
         {0xE0, 0x0B, 0x8E, 0x09, 0x1F, 0x00, 0x06, 'o', 't', 'h', 'e', 'r', '1'},
         false,
         "Broker sent DISCONNECT (reason=0x8E Session taken over): other1"},
        {"server shutting down",
         {0xE0, 0x01, 0x8B},
         false,
         "Broker sent DISCONNECT (reason=0x8B Server shutting down)"},
        {"keep alive timeout",
         {0xE0, 0x02, 0x8D, 0x00},
         false,
         "Broker sent DISCONNECT (reason=0x8D Keep Alive timeout)"},
        {"silent close", {}, false, "connection closed by the broker"},
        {"reset", {}, true, "IO error: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker(with_handshake([&](int fd, int) {
            std::this_thread::sleep_for(100ms);
            if (!c.packet.empty()) write_all(fd, c.packet);
            if (c.reset) {
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else {
                std::this_thread::sleep_for(100ms);
            }
        }));
        testing::internal::CaptureStderr();
        {
            Lane lane(config_for(broker.port()));
            wait_until([&] { return broker.connections() >= 3; });
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_GE(broker.connections(), 3);
        EXPECT_EQ(occurrences(log, end_line(broker.port()) + c.cause + "\n"), 1u) << log;
        EXPECT_EQ(occurrences(log, "Arena MQTT worker error"), 1u) << log;
    }
}

// Reads the CONNECT, answers `connack`, reads up to the SUBSCRIBE (the STATE birth may be left out),
// writes `before`, the SUBACK and `after`. False when the client went away.
bool scripted_handshake(int fd, const Bytes& connack, const Bytes& before, const Bytes& suback,
                        const Bytes& after = {}) {
    if (!read_packet(fd) || !write_all(fd, connack)) return false;
    for (;;) {
        auto p = read_packet(fd);
        if (!p) return false;
        if (((*p)[0] >> 4) == 8) break;
    }
    Bytes out = before;
    out.insert(out.end(), suback.begin(), suback.end());
    out.insert(out.end(), after.begin(), after.end());
    return write_all(fd, out);
}

const Bytes kConnack{0x20, 0x03, 0x00, 0x00, 0x00};
const Bytes kSuback{0x90, 0x04, 0x00, 0x01, 0x00, 0x01};

// A 5.0 packet of type `first` with the variable header `head` and a Reason String property.
Bytes with_reason_string(std::uint8_t first, const Bytes& head, const std::string& text) {
    Bytes body = head;
    mqtt_test::put_len(body, 3 + text.size());
    body.insert(body.end(),
                {0x1F, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())});
    body.insert(body.end(), text.begin(), text.end());
    Bytes pkt{first};
    mqtt_test::put_len(pkt, body.size());
    pkt.insert(pkt.end(), body.begin(), body.end());
    return pkt;
}

// A broker that says 60,000 bytes at every connection (in its CONNACK, then closing after 100 ms, or in a
// DISCONNECT whose letters change every time) gets one line of each kind on the lane within the window,
// each cut to a few hundred bytes.
TEST(MqttWorkerTest, LongBrokerTextsAreCutAndTheirLinesBounded) {
    const struct {
        const char* name;
        bool in_connack;
        std::string line;  // the line the text reaches
    } cases[] = {
        {"CONNACK Reason String", true, " says: "},
        {"DISCONNECT Reason String", false, "Broker sent DISCONNECT (reason=0x8E Session taken over): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker([&](int fd, int index) {
            const std::string text(60'000, static_cast<char>('a' + index % 26));
            if (!scripted_handshake(fd,
                                    c.in_connack ? with_reason_string(0x20, {0x00, 0x00}, text) : kConnack,
                                    {}, kSuback)) {
                return;
            }
            std::this_thread::sleep_for(100ms);
            if (!c.in_connack) write_all(fd, with_reason_string(0xE0, {0x8E}, text));
            read_packet(fd, 100);
        });
        testing::internal::CaptureStderr();
        {
            Lane lane(config_for(broker.port()));
            wait_until([&] { return broker.connections() >= 4; });
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_GE(broker.connections(), 4);
        EXPECT_EQ(occurrences(log, c.line), 1u) << log.substr(0, 2000);
        EXPECT_EQ(occurrences(log, "… (60000 bytes)"), 1u) << log.substr(0, 2000);
        EXPECT_EQ(occurrences(log, "Arena MQTT worker error"), 1u) << log.substr(0, 2000);
        std::size_t longest = 0;
        for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            longest = std::max(longest, end - at);
        }
        EXPECT_LE(longest, 400u) << log.substr(0, 2000);
    }
}

// Whatever legal length the broker gives its CONNACK and SUBACK, and whatever it sends before the SUBACK,
// every PUBLISH is delivered once, in order, and acknowledged, on the first connection.
TEST(MqttWorkerTest, EveryPublishIsTakenWhateverComesBeforeTheSuback) {
    auto pubs = [](int from, int to, std::size_t size = 0) {
        Bytes out;
        for (int i = from; i <= to; ++i) {
            const Bytes payload = size != 0 ? Bytes(size, static_cast<std::uint8_t>(0x80 + i))
                                            : mqtt_test::text_bytes("m" + std::to_string(i));
            const Bytes p = mqtt_test::publish_packet("plant/m", payload, 1, static_cast<std::uint16_t>(i));
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    auto connack = [](std::size_t total) { return mqtt_test::padded_packet(0x20, {0x00, 0x00}, {}, total); };
    Bytes reason{0x1F, 0x01, 0x2C};
    reason.insert(reason.end(), 300, 'r');
    const Bytes long_suback = mqtt_test::padded_packet(0x90, {0x00, 0x01}, reason, 0, {0x01});
    const struct {
        const char* name;
        Bytes connack, before, suback, after;
        int messages;
        std::size_t size;  // payload bytes, 0: "m<n>"
    } cases[] = {
        {"one QoS 1 PUBLISH before the SUBACK", kConnack, pubs(1, 1), kSuback, pubs(2, 2), 2, 0},
        {"five QoS 1 PUBLISHes before the SUBACK", kConnack, pubs(1, 5), kSuback, pubs(6, 6), 6, 0},
        {"a 10 kB QoS 1 PUBLISH before the SUBACK", kConnack, pubs(1, 1, 10'000), kSuback, pubs(2, 2, 10'000),
         2, 10'000},
        {"CONNACK of 64 bytes", connack(64), {}, kSuback, pubs(1, 1), 1, 0},
        {"CONNACK of 65 bytes", connack(65), {}, kSuback, pubs(1, 1), 1, 0},
        {"CONNACK of 120 bytes", connack(120), {}, kSuback, pubs(1, 1), 1, 0},
        {"CONNACK of 1,000 bytes", connack(1000), {}, kSuback, pubs(1, 1), 1, 0},
        {"SUBACK with a reason string of 300 bytes", kConnack, pubs(1, 1), long_suback, pubs(2, 2), 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<Bytes> from_worker;
        std::atomic<bool> done{false};
        FakeBroker broker([&](int fd, int index) {
            if (index != 0 || !scripted_handshake(fd, c.connack, c.before, c.suback, c.after)) return;
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < until) {
                auto p = read_packet(fd, 100);
                if (p) {
                    std::lock_guard l(mu);
                    from_worker.push_back(*p);
                    if (from_worker.size() == static_cast<std::size_t>(c.messages)) break;
                }
            }
            peer::hold_open(fd, done);
        });
        testing::internal::CaptureStderr();
        Lane lane(config_for(broker.port()));
        lane.wait_for(static_cast<std::size_t>(c.messages));
        wait_until([&] {
            std::lock_guard l(mu);
            return from_worker.size() >= static_cast<std::size_t>(c.messages);
        });
        std::this_thread::sleep_for(300ms);  // nothing more arrives
        lane.stop();
        done = true;
        lane.drain();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(lane.received.size(), static_cast<std::size_t>(c.messages)) << log;
        std::vector<Bytes> acks;
        for (int i = 1; i <= c.messages; ++i) {
            const std::string payload =
                c.size != 0 ? std::string(c.size, static_cast<char>(0x80 + i)) : "m" + std::to_string(i);
            EXPECT_EQ(lane.received[static_cast<std::size_t>(i - 1)].payload, forwarded("plant/m", payload));
            acks.push_back({0x40, 0x02, 0x00, static_cast<std::uint8_t>(i)});
        }
        std::lock_guard l(mu);
        EXPECT_EQ(from_worker, acks);
        EXPECT_EQ(broker.connections(), 1);
        EXPECT_EQ(log.find("Arena MQTT worker error"), std::string::npos) << log;
    }
}

// A PUBLISH that breaks the broker's side of the protocol ends the connection with a DISCONNECT naming
// why, before anything of it is taken or acknowledged; the lane reconnects and goes on.
TEST(MqttWorkerTest, ProtocolViolationsDisconnectAndReconnect) {
    auto with_alias = [](const std::string& topic) {
        Bytes body{static_cast<std::uint8_t>(topic.size() >> 8), static_cast<std::uint8_t>(topic.size())};
        body.insert(body.end(), topic.begin(), topic.end());
        body.insert(body.end(), {0x00, 0x01, 0x03, 0x23, 0x00, 0x01});  // packet id 1, Topic Alias 1
        body.insert(body.end(), {'v', '1'});
        Bytes p{0x32};
        mqtt_test::put_len(p, body.size());
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    Bytes qos3 = mqtt_test::publish_packet("plant/bad", mqtt_test::text_bytes("v1"), 1, 1);
    qos3[0] = 0x36;
    const struct {
        const char* name;
        Bytes packet;
        std::uint8_t reason;
        std::string error;
    } cases[] = {
        {"QoS 3", qos3, 0x81, "PUBLISH with QoS 3"},
        {"topic alias never granted, empty topic", with_alias(""), 0x94,
         "PUBLISH with topic alias 1, which was never granted"},
        {"topic alias never granted, with a topic", with_alias("plant/aliased"), 0x94,
         "PUBLISH with topic alias 1, which was never granted"},
        {"empty topic without an alias", mqtt_test::publish_packet("", mqtt_test::text_bytes("v1"), 1, 1),
         0x82, "PUBLISH with an empty topic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<Bytes> first;  // what the worker sent after the violation
        std::atomic<bool> done{false};
        FakeBroker broker([&](int fd, int index) {
            if (index == 0) {
                if (!scripted_handshake(fd, kConnack, {}, kSuback, c.packet)) return;
                while (auto p = read_packet(fd, 5000)) {
                    std::lock_guard l(mu);
                    first.push_back(*p);
                }
                return;
            }
            if (!scripted_handshake(fd, kConnack, {}, kSuback,
                                    mqtt_test::publish_packet("plant/ok", mqtt_test::text_bytes("ok"), 1, 2)))
                return;
            peer::hold_open(fd, done);
        });
        testing::internal::CaptureStderr();
        Lane lane(config_for(broker.port()));
        lane.wait_for(1);
        std::this_thread::sleep_for(200ms);  // nothing more arrives
        lane.stop();
        done = true;
        lane.drain();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(lane.received.size(), 1u) << log;
        EXPECT_EQ(lane.received[0].topic, "plant/ok");
        EXPECT_EQ(broker.connections(), 2);
        EXPECT_EQ(occurrences(log, end_line(broker.port()) + "Protocol error: " + c.error), 1u) << log;
        std::lock_guard l(mu);
        EXPECT_EQ(first, (std::vector<Bytes>{{0xE0, 0x01, c.reason}})) << "a DISCONNECT, no PUBACK";
    }
}

// A broker that stops answering without closing: after a PINGREQ and one and a half keepalive periods of
// silence the connection is given up, said once, and made again. Keepalive 0 asks nothing of the broker.
TEST(MqttWorkerTest, SilentBrokerIsLeftAfterOneAndAHalfKeepalives) {
    const struct {
        std::uint16_t keepalive;
        int connections;  // within the run
    } cases[] = {{2, 2}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keepalive);
        std::atomic<int> pings{0};
        FakeBroker broker([&](int fd, int index) {
            if (!scripted_handshake(fd, kConnack, {}, kSuback)) return;
            while (auto p = read_packet(fd, 20'000)) {  // silent: never a PINGRESP on the first connection
                if (*p != Bytes{0xC0, 0x00}) continue;
                ++pings;
                if (index != 0) write_all(fd, Bytes{0xD0, 0x00});
            }
        });
        testing::internal::CaptureStderr();
        Lane lane(config_for(broker.port(), 1, c.keepalive));
        // 1.5 × 2 s of silence and the 1 s reconnect wait, with room for a loaded machine; keepalive 0 gets
        // 5 s in which no second connection may come.
        wait_until([&] { return broker.connections() >= c.connections; });
        if (c.keepalive == 0) std::this_thread::sleep_for(5s);
        lane.stop();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(broker.connections(), c.connections) << log;
        const auto times = broker.accept_times();
        if (c.connections == 2) {
            ASSERT_EQ(times.size(), 2u);
            EXPECT_GE(times[1] - times[0], 3s) << "not before 1.5 keepalive periods";
            EXPECT_GE(pings.load(), 1);
        } else {
            EXPECT_EQ(pings.load(), 0);
        }
        EXPECT_EQ(occurrences(log, "after PINGREQ (keepalive 2 s); connection dead"),
                  static_cast<std::size_t>(c.connections - 1))
            << log;
        EXPECT_EQ(occurrences(log, end_line(broker.port()) + "IO error: nothing received for "),
                  static_cast<std::size_t>(c.connections - 1))
            << log;
    }
}

// The shared state's clock, moved by the test: the per-second grouping of the rebirth lines and the waits of
// the nodes follow it, not the machine's speed. Lanes read it from their threads.
struct SteppedClock {
    std::atomic<std::int64_t> ms{0};
    void attach(subscriber::SparkplugSharedState& s) {
        s.clock = [this] {
            return subscriber::SparkplugSharedState::Clock::time_point(std::chrono::hours(1)) +
                   std::chrono::milliseconds(ms.load());
        };
    }
    void step(std::chrono::milliseconds d) { ms += d.count(); }
};

// A lane of "this-broker" with rebirth requests for a broker played by a script, and the NCMD topics the
// broker received, by connection.
struct RebirthRig {
    enum class Broker {
        Limit300,        // Maximum Packet Size 300 on every connection, kept open
        Limit50First,    // Maximum Packet Size 50 on the first connection until a command is given up, then
                         // none, kept open
        ResetWhileHeld,  // fills the lane's ring, then resets the connection: the lane's next write fails
        Refuses,         // refuses every CONNECT (Not authorized)
    };

    SteppedClock clock;
    std::shared_ptr<subscriber::SparkplugSharedState> state =
        std::make_shared<subscriber::SparkplugSharedState>();
    std::mutex mu;
    std::vector<std::pair<int, std::string>> sent;
    std::atomic<bool> done{false};
    std::unique_ptr<FakeBroker> broker;

    explicit RebirthRig(Broker kind) {
        clock.attach(*state);
        broker = std::make_unique<FakeBroker>([this, kind](int fd, int index) { play(kind, fd, index); });
    }
    ~RebirthRig() {
        done = true;
        broker.reset();
    }

    void queue(const std::string& edge) {
        subscriber::queue_rebirth_request(*state, "this-broker", "spBv1.0/G1/NDATA/" + edge);
    }
    // `n` nodes whose 300-byte names no packet of 300 bytes can carry.
    void queue_oversized(int n, char tag) {
        for (int i = 0; i < n; ++i) {
            std::string edge = std::string(1, tag) + std::to_string(i);
            edge.resize(300, 'x');
            queue(edge);
        }
    }
    std::size_t sent_count() {
        std::lock_guard l(mu);
        return sent.size();
    }
    std::size_t waiting() {
        std::lock_guard l(state->pending_rebirth.lock);
        return state->pending_rebirth.nodes.size();
    }

    std::uint64_t given_up() {
        std::lock_guard l(state->pending_rebirth.lock);
        return state->pending_rebirth.given_up.total;
    }

  private:
    void record(
        int fd, int index, const std::function<bool()>& enough = [] { return false; }) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done && !enough() && std::chrono::steady_clock::now() < until) {
            auto p = read_packet(fd, 100);
            if (!p) continue;
            if (*p == Bytes{0xC0, 0x00}) write_all(fd, Bytes{0xD0, 0x00});
            if (((*p)[0] >> 4) != 3) continue;
            const std::size_t tl = ((*p)[2] << 8) | (*p)[3];
            std::lock_guard l(mu);
            sent.emplace_back(index,
                              std::string(p->begin() + 4, p->begin() + 4 + static_cast<std::ptrdiff_t>(tl)));
        }
    }
    void play(Broker kind, int fd, int index) {
        const Bytes limit300{0x20, 0x08, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x01, 0x2C};
        const Bytes limit50{0x20, 0x08, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00, 50};
        switch (kind) {
            case Broker::Limit300:
                if (scripted_handshake(fd, limit300, {}, kSuback)) record(fd, index);
                return;
            case Broker::Limit50First:
                if (!scripted_handshake(fd, index == 0 ? limit50 : kConnack, {}, kSuback)) return;
                if (index == 0) return record(fd, index, [this] { return given_up() > 0; });
                record(fd, index);
                return;
            case Broker::ResetWhileHeld: {
                // The lane's ring takes 8: what follows is held and the socket no longer read, so the lane
                // learns of the reset only when it writes.
                Bytes pubs;
                for (int i = 0; i < (index == 0 ? 9 : 1); ++i) {
                    const Bytes p = mqtt_test::publish_packet("plant/fill", mqtt_test::text_bytes("f"));
                    pubs.insert(pubs.end(), p.begin(), p.end());
                }
                if (!scripted_handshake(fd, kConnack, {}, kSuback, pubs)) return;
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                return;
            }
            case Broker::Refuses:
                if (read_packet(fd)) write_all(fd, Bytes{0x20, 0x03, 0x00, 0x87, 0x00});
                return;
        }
    }
};

// Whatever a rebirth command meets, it neither holds up the commands behind it nor writes lines without
// end: one that no packet the broker takes can carry is given up at once and the ones behind it go out on
// the same connection; one whose writes fail is tried a bounded number of times; one that never got out
// before its wait lapsed is said; and each kind of line comes at most once a second, with exact counts.
TEST(MqttWorkerTest, NoRebirthCommandHoldsTheQueueOrFloodsTheLog) {
    using Broker = RebirthRig::Broker;
    const std::string over = "commands given up in the last second";
    const struct {
        const char* name;
        Broker broker;
        std::uint64_t ring;
        std::uint16_t keepalive;
        std::function<void(RebirthRig&)> queue;  // before the lane starts
        std::function<void(RebirthRig&)> then;   // while it runs: waits for what must happen, moves the clock
        std::vector<std::pair<int, std::string>> sent;
        std::vector<std::pair<std::string, std::size_t>> lines;  // text and how often the log has it
    } cases[] = {
        {"oversized commands ahead of fitting ones",
         Broker::Limit300,
         1024,
         60,
         [](RebirthRig& r) {
             // More than a lane sends in the 30 s the test waits: only giving them up lets E1 and E2 out.
             r.queue_oversized(3000, 'a');
             r.queue("E1");
             r.queue("E2");
         },
         [](RebirthRig& r) { EXPECT_TRUE(wait_until([&] { return r.sent_count() >= 2; })); },
         {{0, "spBv1.0/G1/NCMD/E1"}, {0, "spBv1.0/G1/NCMD/E2"}},
         {{"[MQTT] rebirth NCMD for G1/a0", 1},
          {" bytes exceeds the broker's Maximum Packet Size of 300; 3000 " + over +
               ", 3000 since the start\n",
           1},
          {over, 1},
          {"[MQTT] requested rebirth for G1/E1\n", 1},
          {"publish failed", 0}}},
        {"too large for the first connection: given up, not carried to the next",
         Broker::Limit50First,
         1024,
         60,
         [](RebirthRig& r) { r.queue("E1"); },
         [](RebirthRig& r) {
             EXPECT_TRUE(wait_until([&] { return r.broker->connections() >= 2; }));
             std::this_thread::sleep_for(2500ms);  // two drains of the second connection
         },
         {},
         {{"[MQTT] rebirth NCMD for G1/E1 given up: packet of ", 1},
          {"exceeds the broker's Maximum Packet Size of 50; 1 " + over + ", 1 since the start\n", 1},
          {"requested rebirth", 0}}},
        {"a failing write is tried three times",
         Broker::ResetWhileHeld,
         8,
         2,
         [](RebirthRig& r) { r.queue("E1"); },
         [](RebirthRig& r) {
             // One write a connection; the fourth and fifth connections have nothing left to try.
             EXPECT_TRUE(wait_until([&] { return r.broker->connections() >= 5; }));
         },
         {},
         {{"[MQTT] rebirth NCMD publish failed for G1/E1: ", 1},
          {"; 3 sends failed in the last second, 3 since the start\n", 1},
          {"[MQTT] rebirth NCMD for G1/E1 given up: 3 sends failed, the last: ", 1},
          {"; 1 " + over + ", 1 since the start\n", 1}}},
        {"a request still unsent when its wait lapses",
         Broker::Refuses,
         1024,
         60,
         [](RebirthRig& r) { r.queue("E1"); },
         [](RebirthRig& r) {
             EXPECT_TRUE(wait_until([&] { return r.broker->connections() >= 2; }));
             r.clock.step(subscriber::REBIRTH_WAIT_LIMIT);
             EXPECT_TRUE(wait_until([&] { return r.waiting() == 0; }));
         },
         {},
         {{"[SPARKPLUG] rebirth request for G1/E1 dropped: still unsent 120 s after it was queued; 1 unsent "
           "requests dropped in the last second, 1 since the start\n",
           1}}},
        {"given-up lines grouped per second",
         Broker::Limit300,
         1024,
         60,
         [](RebirthRig& r) { r.queue_oversized(100, 'a'); },
         [](RebirthRig& r) {
             // An empty queue says only that the lane took them; the second ends once all are given up.
             EXPECT_TRUE(wait_until([&] { return r.given_up() == 100; }));
             r.clock.step(1s);
             r.queue_oversized(50, 'b');
             r.queue("E1");
             EXPECT_TRUE(wait_until([&] { return r.sent_count() >= 1; }));
         },
         {{0, "spBv1.0/G1/NCMD/E1"}},
         {{"[MQTT] rebirth NCMD for G1/a0", 1},
          {"; 100 " + over + ", 100 since the start\n", 1},
          {"[MQTT] rebirth NCMD for G1/b0", 1},
          {"; 50 " + over + ", 150 since the start\n", 1},
          {over, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RebirthRig rig(c.broker);
        c.queue(rig);
        testing::internal::CaptureStderr();
        {
            Lane lane(config_for(rig.broker->port(), 1, c.keepalive), c.ring, rig.state, "this-broker");
            c.then(rig);
            // The second of the last lines is over: whatever is still untold is told now, once.
            rig.clock.step(1s);
            subscriber::report_rebirth_drops(*rig.state);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        {
            std::lock_guard l(rig.mu);
            EXPECT_EQ(rig.sent, c.sent) << log.substr(0, 3000);
        }
        for (const auto& [text, n] : c.lines)
            EXPECT_EQ(occurrences(log, text), n) << text << "\n" << log.substr(0, 3000);
    }
}

}  // namespace
}  // namespace pelvaro::engine
