// A lane's broker connection settings: built by the lane build from its broker and ingress settings,
// rewritten by a hot reload, copied by the mqtt thread before every connect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pelvaro::subscriber {

inline constexpr std::uint16_t kDefaultKeepaliveS = 60;

// Holds a password: never print it. No stream operator is offered on purpose.
struct MqttConnectConfig {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;
    std::string topic;  // subscription filter
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::uint16_t keepalive_s = kDefaultKeepaliveS;  // 0: no keepalive, no PINGREQ
    std::uint8_t qos = 0;                            // requested subscription QoS
    std::size_t receive_buffer_size = 0;  // the lane never uses less than it needs for its largest PUBLISH
};

// "host:port" as configured: what the process remembers of a broker (its TLS, the lines told once) is kept
// under this key.
inline std::string broker_key(const MqttConnectConfig& config) {
    return config.host + ':' + std::to_string(config.port);
}

}  // namespace pelvaro::subscriber
