// Binds the consumer to the Sparkplug B decoder and the shared host state.
#include "pelvaro/engine/consumer.hpp"

namespace pelvaro::engine {

const ConsumerDecoders& sparkplug_decoders() {
    static const ConsumerDecoders decoders{};
    return decoders;
}

std::shared_ptr<subscriber::SparkplugSharedState> new_sparkplug_state() {
    return nullptr;
}

}  // namespace pelvaro::engine
