// The lane's own publishes while connected as the Sparkplug host.
#pragma once

#include "pelvaro/result.hpp"
#include "pelvaro/subscriber/broker_limits.hpp"
#include "pelvaro/subscriber/mqtt_connection.hpp"

namespace pelvaro::subscriber::detail {

// The host STATE birth, retained at QoS 0 as far as the broker's limits let it; not at all (one line
// per broker) when the broker would refuse a packet that large.
Result<void, MqttError> publish_state_birth(MqttStream& stream, const MqttConnectConfig& config,
                                            const BrokerLimits& limits, bool mqtt5);

}  // namespace pelvaro::subscriber::detail
