// Ends a stress loop only once it has stopped moving: a count unchanged for a minute means an entry lost or
// stuck, however slowly a loaded machine (or ThreadSanitizer, or an emulator) runs the whole stream.
#pragma once

#include <chrono>
#include <cstdint>

namespace pelvaro::engine {

class StallWatch {
  public:
    explicit StallWatch(std::chrono::seconds limit = std::chrono::seconds(60)) : limit_(limit) {}

    // True once `progress` has been the same for longer than the limit.
    bool stalled(std::uint64_t progress) {
        const auto now = std::chrono::steady_clock::now();
        if (progress != seen_) {
            seen_ = progress;
            since_ = now;
            return false;
        }
        return now - since_ > limit_;
    }

  private:
    std::chrono::seconds limit_;
    std::uint64_t seen_ = 0;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace pelvaro::engine
