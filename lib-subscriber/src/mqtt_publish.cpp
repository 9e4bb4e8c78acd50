/*
 * Sends the lane's own QoS 0 publishes: the host STATE birth and Sparkplug rebirth commands to
 * edge nodes. Each builds a PUBLISH with build_publish and checks it against the broker's Maximum
 * Packet Size through BrokerLimits. It then writes the whole packet to the stream and flushes it.
 */
#include "mqtt_publish.hpp"

#include <string>

#include "pelvaro/log/line.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::subscriber {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The publishes of the lane: QoS 0 as the broker allows it. Wanting QoS 0 they never wait for an
// acknowledgement, so the broker's Receive Maximum never holds one back.
constexpr std::uint8_t kPublishQos = 0;

}  // namespace

namespace detail {

Result<void, MqttError> publish_state_birth(MqttStream& stream, const MqttConnectConfig& config,
                                            const BrokerLimits& limits, bool mqtt5) {
    // The packet is built on the stack. A birth that does not fit is a protocol error, and nothing
    // is written.
    std::uint8_t buf[kPacketBufferSize];
    const std::string birth = state_birth_payload(wall_clock_ms());
    // Asks for retain; the broker's limits decide whether it is set.
    const bool retain = limits.publish_retain(true);
    static_assert(kPublishQos == 0, "build_publish builds QoS 0 only");
    const auto n = build_publish(buf, kStateTopic, as_bytes(birth), retain, mqtt5);
    if (!n) return err(MqttError::protocol("STATE birth does not fit"));
    // An oversized birth is skipped and still reported as success, with the line logged once per
    // config.
    if (!limits.fits(*n)) {
        if (first_time_for(config, "state-too-large")) {
            log::linef(
                "[MQTT] Broker %s:%u takes packets of at most %u bytes: STATE/ONLINE (%zu bytes) is not "
                "published",
                utf8::escape_control(config.host).c_str(), static_cast<unsigned>(config.port),
                static_cast<unsigned>(limits.maximum_packet_size), *n);
        }
        return {};
    }
    // The write comes first, then the flush. Either failure comes back as an I/O error.
    if (auto w = stream_write_all(stream, {buf, *n}); !w) return err(MqttError::io(std::move(w).error()));
    if (auto f = stream_flush(stream); !f) return err(MqttError::io(std::move(f).error()));
    if (retain) {
        log::linef("[MQTT] Published STATE/ONLINE on '%.*s' (v3.0.0 JSON, retained QoS %d)",
                   static_cast<int>(kStateTopic.size()), kStateTopic.data(), limits.publish_qos(kPublishQos));
    } else {
        log::linef("[MQTT] Published STATE/ONLINE on '%.*s' (v3.0.0 JSON, not retained, QoS %d)",
                   static_cast<int>(kStateTopic.size()), kStateTopic.data(), limits.publish_qos(kPublishQos));
    }
    return {};
}

}  // namespace detail

Result<void, IoError> publish_rebirth_request(MqttStream& stream, bool mqtt5, std::span<std::uint8_t> scratch,
                                              std::string_view group_id, std::string_view edge_node_id,
                                              const BrokerLimits& limits) {
    const RebirthPayload payload = rebirth_payload(wall_clock_ms());
    std::string topic = "spBv1.0/";
    // The topic is spBv1.0/<group>/NCMD/<edge>.
    topic.append(group_id).append("/NCMD/").append(edge_node_id);
    // The 16 spare bytes cover the fixed header, the topic's length prefix and the property byte,
    // so a smaller scratch fails before anything is built.
    if (scratch.size() < payload.len + topic.size() + 16) {
        return err(IoError::other("rebirth scratch buffer too small"));
    }
    // Rebirth commands ask not to be retained.
    const auto n = build_publish(scratch, topic, payload.view(), limits.publish_retain(false), mqtt5);
    if (!n) return err(IoError::other("rebirth scratch buffer too small"));
    // Unlike the STATE birth, a packet too large for the broker is returned as an error here.
    if (!limits.fits(*n)) {
        return err(IoError::other("packet of " + std::to_string(*n) +
                                  " bytes exceeds the broker's Maximum Packet Size of " +
                                  std::to_string(limits.maximum_packet_size)));
    }
    if (auto w = stream_write_all(stream, scratch.first(*n)); !w) return w;
    return stream_flush(stream);
}

}  // namespace pelvaro::subscriber
