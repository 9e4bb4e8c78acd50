#include "pelvaro/subscriber/broker_limits.hpp"

#include <mutex>
#include <set>
#include <string>

#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::subscriber {
namespace {

constexpr std::uint8_t kRetainNotSupported = 0x9A;
constexpr std::uint8_t kQosNotSupported = 0x9B;

std::string broker_text(const MqttConnectConfig& config) {
    return utf8::escape_control(config.host) + ':' + std::to_string(config.port);
}

}  // namespace

BrokerLimits BrokerLimits::from_connack(const packet::ConnAck& ack, bool mqtt5,
                                        std::uint16_t own_keepalive_s) {
    BrokerLimits l;
    l.keepalive_s = own_keepalive_s;
    if (!mqtt5) return l;
    if (ack.server_keepalive) {
        l.keepalive_s = *ack.server_keepalive;
        l.keepalive_from_broker = true;
    }
    l.maximum_qos = ack.maximum_qos;
    l.retain_available = ack.retain_available;
    l.maximum_packet_size = ack.maximum_packet_size;
    l.receive_maximum = ack.receive_maximum;
    l.topic_alias_maximum = ack.topic_alias_maximum;
    return l;
}

bool refuses_will(std::uint8_t code) noexcept {
    return code == kRetainNotSupported || code == kQosNotSupported;
}

WillSettings will_without(const WillSettings& will, std::uint8_t refused) noexcept {
    WillSettings w = will;
    if (refused == kRetainNotSupported) w.retain = false;
    if (refused == kQosNotSupported) w.qos = 0;
    return w;
}

bool first_time_for(const MqttConnectConfig& config, std::string_view what) {
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lock(mu);
    return told.insert(std::string(what) + ' ' + config.host + ':' + std::to_string(config.port)).second;
}

void tell_limits(const MqttConnectConfig& config, const BrokerLimits& limits, const packet::ConnAck& ack) {
    const std::string broker = broker_text(config);
    if (limits.keepalive_from_broker && limits.keepalive_s != config.keepalive_s &&
        first_time_for(config, "server-keepalive")) {
        log::linef(
            "[MQTT] Broker %s sets the keepalive to %u s (Server Keep Alive; the lane asked for %u s): "
            "pings and the dead-link check follow it",
            broker.c_str(), static_cast<unsigned>(limits.keepalive_s),
            static_cast<unsigned>(config.keepalive_s));
    }
    if (!limits.retain_available && first_time_for(config, "no-retain")) {
        log::linef(
            "[MQTT] Broker %s does not keep retained messages (Retain Available 0): STATE/ONLINE is "
            "published without retain",
            broker.c_str());
    }
    if (!ack.reason_string.empty()) {
        log::linef("[MQTT] Broker %s says: %s", broker.c_str(),
                   utf8::escape_control(ack.reason_string).c_str());
    }
    if (!ack.assigned_client_id.empty()) {
        log::linef("[MQTT] Broker %s assigned the client id '%s'", broker.c_str(),
                   utf8::escape_control(ack.assigned_client_id).c_str());
    }
}

}  // namespace pelvaro::subscriber
