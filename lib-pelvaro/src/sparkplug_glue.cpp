// Binds the consumer to the Sparkplug B decoder and the shared host state.
#include "pelvaro/engine/birth_aliases.hpp"
#include "pelvaro/engine/consumer.hpp"
#include "pelvaro/subscriber/decode.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"

namespace pelvaro::engine {

namespace {

// Forwards to the subscriber decoder and widens its result to std::size_t for the decoder table.
std::size_t decode(buffers::HierarchyBuffer& buffer, std::string_view topic,
                   std::span<const std::uint8_t> payload, std::int64_t ingress_ns) {
    return static_cast<std::size_t>(subscriber::decode_payload(buffer, topic, payload, ingress_ns));
}

void birth_aliases(ConsumerState& st, std::string_view topic, std::span<const std::uint8_t> payload) {
    // Each hook returns without effect when the consumer has no Sparkplug shared state.
    if (!st.sparkplug_state) return;
    process_birth_aliases(st.lane_id, *st.identity, *st.sparkplug_state, *st.egress, topic, payload);
}

void queue_rebirth(ConsumerState& st, std::string_view broker_label, std::string_view topic) {
    if (!st.sparkplug_state) return;
    subscriber::queue_rebirth_request(*st.sparkplug_state, broker_label, topic);
}

void death(ConsumerState& st, std::string_view broker_label, std::string_view topic) {
    if (!st.sparkplug_state) return;
    subscriber::note_node_death(*st.sparkplug_state, broker_label, topic);
}

}  // namespace

const ConsumerDecoders& sparkplug_decoders() {
    // Built once on first call and shared by reference; the initializer is positional, so its
    // order must follow the fields of ConsumerDecoders.
    static const ConsumerDecoders decoders{&decode, &birth_aliases, &queue_rebirth, &death};
    return decoders;
}

std::shared_ptr<subscriber::SparkplugSharedState> new_sparkplug_state() {
    // Every call makes a new default-constructed state; consumers share one by holding copies of
    // the same pointer.
    return std::make_shared<subscriber::SparkplugSharedState>();
}

}  // namespace pelvaro::engine
