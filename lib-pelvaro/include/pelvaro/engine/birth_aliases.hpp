// BIRTH processing on a lane's consumer thread: keeps the node's alias map current and, for a node that was
// asked to rebirth, queues the alias-correction batch on the lane's egress queue.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pelvaro/engine/egress_channel.hpp"
#include "pelvaro/engine/lane_shared.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"

namespace pelvaro::engine {

// Called for every BIRTH-category message after the decoder has stored its rows. Reads the lane's current
// namespace and broker label from `identity`; pushes at most one entry onto `egress` (from the consumer
// thread, the queue's only producer). A correction that cannot be built or queued leaves the node pending,
// so its next BIRTH produces it again.
void process_birth_aliases(std::uint32_t lane, const LaneIdentityCell& identity,
                           subscriber::SparkplugSharedState& state, EgressProducer& egress,
                           std::string_view topic, std::span<const std::uint8_t> payload);

}  // namespace pelvaro::engine
