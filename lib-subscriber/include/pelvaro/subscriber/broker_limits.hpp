// What a broker announced for one connection (the MQTT 5.0 CONNACK properties the client follows) and the
// one rule for each limit. The handshake fills the record; the receive loop (keepalive) and the publishers
// (STATE, rebirth commands) read it. A 3.1.1 connection announces nothing: every limit keeps its default.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/subscriber/mqtt_config.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "pelvaro/subscriber/repeat_window.hpp"

namespace pelvaro::subscriber {

struct BrokerLimits {
    // The keepalive in use: the broker's Server Keep Alive when it sent one (which replaces the lane's
    // own, 0 included), else the lane's. 0: no pings and no MQTT liveness check.
    std::uint16_t keepalive_s = kDefaultKeepaliveS;
    bool keepalive_from_broker = false;
    std::uint8_t maximum_qos = 2;
    bool retain_available = true;
    std::uint32_t maximum_packet_size = 0;  // 0: no limit announced
    // How many QoS 1 and 2 publishes of ours may wait for their acknowledgement at once. The lane's own
    // publishes (STATE, rebirth commands) go at QoS 0, which it never bounds.
    std::uint16_t receive_maximum = 65'535;
    std::uint16_t topic_alias_maximum = 0;  // the client sends no aliases, whatever the broker allows

    // The limits of a connection whose CONNACK was `ack` (read as 5.0 when `mqtt5`).
    static BrokerLimits from_connack(const packet::ConnAck& ack, bool mqtt5, std::uint16_t own_keepalive_s);

    // The QoS and retain flag a publish of ours goes with when it would want `qos` and `retain`.
    std::uint8_t publish_qos(std::uint8_t qos) const noexcept {
        return qos < maximum_qos ? qos : maximum_qos;
    }
    bool publish_retain(bool retain) const noexcept { return retain && retain_available; }
    // Whether the broker takes a packet of `bytes`.
    bool fits(std::size_t bytes) const noexcept {
        return maximum_packet_size == 0 || bytes <= maximum_packet_size;
    }
};

// The will the lane's CONNECT carries after the broker refused `refused` (0x9A: retain not supported, 0x9B:
// QoS not supported) for `will`: the same will without what was refused.
WillSettings will_without(const WillSettings& will, std::uint8_t refused) noexcept;
// Whether a CONNACK code refuses the connection for its will alone.
bool refuses_will(std::uint8_t code) noexcept;

// Writes the lines for the limits the lane adapts to, per broker (host:port) for the life of the process:
// the first Server Keep Alive that differs from the lane's own, then every change of it from one
// connection to the next (to 0 or to none included), and Retain Available 0 once.
void tell_limits(const MqttConnectConfig& config, const BrokerLimits& limits);

// What the broker said in the CONNACK of an accepted connection (its Reason String, an Assigned Client
// Identifier), as one lane tells it: cut and escaped, and each of the two lines at most once per window,
// with the count of those held back (a broker that closes at once says it again at every connection).
class BrokerSays {
  public:
    using Clock = RepeatWindow::Clock;
    explicit BrokerSays(Clock::duration window = std::chrono::seconds(30)) : repeats_(window) {}

    // The lines to write now ("[MQTT] Broker {}:{} says: {}", "... assigned the client id '{}'").
    std::vector<std::string> lines(const MqttConnectConfig& config, std::string_view reason_string,
                                   std::string_view assigned_client_id, Clock::time_point now);

  private:
    RepeatWindow repeats_;
};

// True the first time `what` is asked for this broker (host:port) in this process.
bool first_time_for(const MqttConnectConfig& config, std::string_view what);

}  // namespace pelvaro::subscriber
