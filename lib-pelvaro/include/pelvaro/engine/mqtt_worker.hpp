// The mqtt thread of a lane: keeps one broker connection alive, reads MQTT packets without blocking,
// copies every PUBLISH payload into the lane arena and publishes one ring slot per message to the
// consumer thread. On the same connection it acknowledges QoS 1 and 2 deliveries, sends keepalive
// pings and publishes the rebirth commands queued for its broker. While the ring or the arena is full it
// holds the next message back (not forwarded, not acknowledged) and stops reading the socket, so that the
// broker waits, but goes on pinging and watching the stop and reconnect flags.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "pelvaro/engine/arena.hpp"
#include "pelvaro/engine/lane_shared.hpp"
#include "pelvaro/engine/placement.hpp"
#include "pelvaro/engine/ring.hpp"
#include "pelvaro/subscriber/mqtt_config.hpp"

namespace pelvaro::subscriber {
struct SparkplugSharedState;
}

namespace pelvaro::engine {

// Payloads above this size (after conversion) are skipped and counted.
inline constexpr std::size_t kMaxPayloadLen = 262'144;

// The receive buffer holds the largest PUBLISH whose payload the lane takes: the payload with the
// longest topic and header MQTT allows, and an MQTT 5.0 property block of up to 64 KiB (read past unread;
// MQTT sets no smaller bound, so a packet with more properties is read past as oversized).
inline constexpr std::size_t kMaxPublishFixedHeader = 1 + 4;  // type byte, remaining length
inline constexpr std::size_t kMaxPublishTopic = 2 + 65'535;   // length and the longest UTF-8 string
inline constexpr std::size_t kPublishPacketId = 2;
inline constexpr std::size_t kMaxPublishProperties = 4 + 65'536;  // property length and the properties
inline constexpr std::size_t kReceiveBufferSize =
    kMaxPublishFixedHeader + kMaxPublishTopic + kPublishPacketId + kMaxPublishProperties + kMaxPayloadLen;

// A lane's connection settings behind a reader-writer lock: the hot reload rewrites them, the mqtt
// thread copies them before every connect.
class LaneMqttSettings {
  public:
    explicit LaneMqttSettings(subscriber::MqttConnectConfig config) : config_(std::move(config)) {}

    subscriber::MqttConnectConfig load() const {
        std::shared_lock lock(mutex_);
        return config_;
    }
    void store(subscriber::MqttConnectConfig config) {
        std::unique_lock lock(mutex_);
        config_ = std::move(config);
    }

  private:
    mutable std::shared_mutex mutex_;
    subscriber::MqttConnectConfig config_;
};

// Everything the mqtt thread is given by the lane build; fixed for the thread's life.
struct MqttWorkerArgs {
    std::shared_ptr<const LaneMqttSettings> settings;
    // Set by a hot reload that changed the connection; the worker swaps it back to false and reconnects.
    std::shared_ptr<std::atomic<bool>> reconnect_flag;
    // The lane's stop flag; read on every pass of the receive loop and in every wait.
    std::shared_ptr<const std::atomic<bool>> stop_flag;
    std::shared_ptr<LaneArena> arena;
    // Producer end of the lane ring (its next sequence is also the arena sequence of the next payload).
    std::unique_ptr<RingProducer> ring;
    // Source of rebirth requests; may be null (then nothing is drained).
    std::shared_ptr<subscriber::SparkplugSharedState> sparkplug_state;
    // The lane's identity; its current broker label selects which rebirth requests this connection
    // publishes.
    std::shared_ptr<const LaneIdentityCell> identity;
    // Label values of the published-messages counter: the broker host as set when the lane was built
    // and the lane number in decimal.
    std::string broker_label;
    std::string lane_label;
    // CPU pin and scheduling of the thread (role "mqtt").
    ThreadPlacementSettings placement;
};

// The receive worker; returns once the stop flag is set. Every end of a connection or failed connect but a
// stop or a reload is reported on standard error as "Arena MQTT worker error: {}" with the lane, the broker
// and the cause inside (a cause repeating on the lane is counted, not written, for 30 s) and followed by a
// reconnect one second later.
void arena_mqtt_worker(MqttWorkerArgs& args);

// Body of the thread "arena-lane-{}-mqtt": places the thread, then runs the worker.
void run_mqtt_worker(MqttWorkerArgs args);

}  // namespace pelvaro::engine
