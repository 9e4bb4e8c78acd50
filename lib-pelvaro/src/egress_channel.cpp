#include "pelvaro/engine/egress_channel.hpp"

#include <new>

namespace pelvaro::engine {

Result<EgressEnds, std::string> make_egress_channel(std::uint64_t capacity) {
    // The queue depth is not bounded by validation: a depth whose index range (2 x capacity) or
    // buffer cannot be held ends the lane build with an error instead of aborting the process.
    auto too_large = [capacity] {
        return err("cannot allocate an egress queue of " + std::to_string(capacity) + " entries");
    };
    if (capacity > (std::uint64_t{1} << 32)) return too_large();
    try {
        auto ch = std::make_shared<EgressChannel>(
            std::make_unique<ipc::EgressBatch[]>(static_cast<std::size_t>(capacity)), capacity);
        return EgressEnds{EgressProducer(ch), EgressConsumer(ch)};
    } catch (const std::bad_alloc&) {
        return too_large();
    }
}

}  // namespace pelvaro::engine
