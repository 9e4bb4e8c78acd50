#include "pelvaro/engine/ring.hpp"

#include <new>

namespace pelvaro::engine {

Result<RingEnds, std::string> make_lane_ring(std::uint64_t size) {
    if (size == 0 || (size & (size - 1)) != 0) {
        return err("ring size " + std::to_string(size) + " is not a power of two");
    }
    // A configured size is not bounded by validation: one that cannot be held ends the lane build
    // with an error instead of aborting the process.
    auto too_large = [size] { return err("cannot allocate a ring of " + std::to_string(size) + " slots"); };
    if (size > (std::uint64_t{1} << 40)) return too_large();
    try {
        auto ring =
            std::make_shared<LaneRing>(std::make_unique<RingSlot[]>(static_cast<std::size_t>(size)), size);
        return RingEnds{RingProducer(ring), RingConsumer(ring)};
    } catch (const std::bad_alloc&) {
        return too_large();
    }
}

}  // namespace pelvaro::engine
