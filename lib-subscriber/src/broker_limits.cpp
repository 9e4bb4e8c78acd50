/*
 * Turns a CONNACK into BrokerLimits and logs what a broker announces: its keepalive, a missing
 * retain feature, reason strings and assigned client ids. Process-wide maps guarded by mutexes and
 * keyed by broker_key remember each broker's last Server Keep Alive and which one-time notes were
 * already logged. This way a log line appears only on a first sighting or a change. The two
 * will-refusal codes map to a copy of the will with the refused feature turned off.
 */
#include "pelvaro/subscriber/broker_limits.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "pelvaro/log/line.hpp"
#include "pelvaro/subscriber/mqtt_connection.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::subscriber {
namespace {

// CONNACK reason codes for which refuses_will and will_without lower the will instead of failing
// outright.
constexpr std::uint8_t kRetainNotSupported = 0x9A;
constexpr std::uint8_t kQosNotSupported = 0x9B;

std::string broker_address(const MqttConnectConfig& config) {
    return utf8::escape_control(config.host) + ':' + std::to_string(config.port);
}

// The Server Keep Alive a broker announced on its connection before this one (nothing: none); `first`
// when this is the first connection to it in this process.
struct KeepaliveBefore {
    bool first = true;
    std::optional<std::uint16_t> announced;
};

// try_emplace stores `now` only for a broker not seen before, which gives {true, none}. Later
// calls swap in `now` and return the previous value. For example, 60 then 30 returns {false, 60}
// and leaves 30 stored.
KeepaliveBefore exchange_server_keepalive(const MqttConnectConfig& config, std::optional<std::uint16_t> now) {
    static std::mutex mu;
    static std::map<std::string, std::optional<std::uint16_t>> last;
    std::lock_guard lock(mu);
    auto [it, fresh] = last.try_emplace(broker_key(config), now);
    if (fresh) return {};
    return {false, std::exchange(it->second, now)};
}

std::string seconds_or_none(std::optional<std::uint16_t> s) {
    return s ? std::to_string(*s) + " s" : "none";
}

// What the keepalive in use means for this connection.
std::string keepalive_effect(const BrokerLimits& limits) {
    // Zero is checked first, so a broker that announces 0 reads as "no keepalive" rather than
    // "follow it".
    if (limits.keepalive_s == 0) return "no keepalive: the dead-link check is off for this connection";
    if (limits.keepalive_from_broker) return "pings and the dead-link check follow it";
    return "the lane's own keepalive of " + std::to_string(limits.keepalive_s) + " s applies";
}

void tell_keepalive(const MqttConnectConfig& config, const BrokerLimits& limits) {
    const std::optional<std::uint16_t> announced =
        limits.keepalive_from_broker ? std::optional(limits.keepalive_s) : std::nullopt;
    const KeepaliveBefore before = exchange_server_keepalive(config, announced);
    const std::string broker = broker_address(config);
    if (before.first) {
        // On the first connection, a line is logged only when the broker overrode the requested
        // value. For example, asking for 60 s and getting 30 s logs a line, while getting 60 s
        // logs nothing.
        if (announced && *announced != config.keepalive_s) {
            log::linef(
                "[MQTT] Broker %s sets the keepalive to %u s (Server Keep Alive; the lane asked for %u s): "
                "%s",
                broker.c_str(), static_cast<unsigned>(*announced), static_cast<unsigned>(config.keepalive_s),
                keepalive_effect(limits).c_str());
        }
        return;
    }
    // Later connections log any difference, including a value appearing or vanishing, such as
    // "from 30 s to none".
    if (before.announced != announced) {
        log::linef("[MQTT] Broker %s changed its Server Keep Alive from %s to %s: %s", broker.c_str(),
                   seconds_or_none(before.announced).c_str(), seconds_or_none(announced).c_str(),
                   keepalive_effect(limits).c_str());
    }
}

}  // namespace

BrokerLimits BrokerLimits::from_connack(const packet::ConnAck& ack, bool mqtt5,
                                        std::uint16_t own_keepalive_s) {
    BrokerLimits l;
    l.keepalive_s = own_keepalive_s;
    // Without MQTT 5, the CONNACK properties are ignored, so only the lane's own keepalive is set.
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
    // Only the feature named by the code is cleared. Any other code returns the will unchanged.
    if (refused == kRetainNotSupported) w.retain = false;
    if (refused == kQosNotSupported) w.qos = 0;
    return w;
}

bool first_time_for(const MqttConnectConfig& config, std::string_view what) {
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lock(mu);
    // The key joins the note name and the broker key, so each note logs once per broker per
    // process. insert's second is false for repeats.
    return told.insert(std::string(what) + ' ' + broker_key(config)).second;
}

void tell_limits(const MqttConnectConfig& config, const BrokerLimits& limits) {
    tell_keepalive(config, limits);
    if (!limits.retain_available && first_time_for(config, "no-retain")) {
        log::linef(
            "[MQTT] Broker %s does not keep retained messages (Retain Available 0): STATE/ONLINE is "
            "published without retain",
            broker_address(config).c_str());
    }
}

std::vector<std::string> BrokerSays::lines(const MqttConnectConfig& config, std::string_view reason_string,
                                           std::string_view assigned_client_id, Clock::time_point now) {
    std::vector<std::string> out;
    const std::string broker = broker_address(config);
    if (!reason_string.empty()) {
        // Each kind goes through repeats_ under its own key. A line is produced only when pass
        // returns a tail, which is appended to it, and an empty text produces no line.
        if (const auto tail = repeats_.pass("says", now)) {
            out.push_back("[MQTT] Broker " + broker + " says: " + shown_broker_text(reason_string) + *tail);
        }
    }
    if (!assigned_client_id.empty()) {
        if (const auto tail = repeats_.pass("assigned", now)) {
            out.push_back("[MQTT] Broker " + broker + " assigned the client id '" +
                          shown_broker_text(assigned_client_id) + "'" + *tail);
        }
    }
    return out;
}

}  // namespace pelvaro::subscriber
