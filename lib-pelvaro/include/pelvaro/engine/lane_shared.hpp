// What a lane's threads share besides their queues: the replaceable identity and the counters that the
// status lines and the Prometheus exporter read from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "pelvaro/engine/arena.hpp"

namespace pelvaro::engine {

// Replaced as a whole by a hot reload, never changed in place.
struct LaneIdentity {
    std::string namespace_;
    std::string key_prefix;  // the broker name: every row's broker column and the prefix of node keys
};

// The lane's identity behind an atomically replaceable pointer: readers load a snapshot, a reload stores a
// new record; the old one goes away with its last reader.
class LaneIdentityCell {
  public:
    explicit LaneIdentityCell(LaneIdentity initial)
        : current_(std::make_shared<const LaneIdentity>(std::move(initial))) {}

    std::shared_ptr<const LaneIdentity> load() const { return current_.load(std::memory_order_acquire); }
    void store(LaneIdentity next) {
        current_.store(std::make_shared<const LaneIdentity>(std::move(next)), std::memory_order_release);
    }

  private:
    std::atomic<std::shared_ptr<const LaneIdentity>> current_;
};

// Counters in two groups, each on cache lines of its own and written by one thread only; readers load them
// relaxed, so a status may mix moments but every counter is read whole.
struct alignas(kCacheLine) LaneConsumerCounters {
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> rows{0};
    std::atomic<std::uint64_t> dropped_batches{0};
    std::atomic<std::uint64_t> dropped_rows{0};
};

struct alignas(kCacheLine) LaneEgressCounters {
    std::atomic<std::uint64_t> sent_batches{0};
    std::atomic<std::uint64_t> send_errors{0};
    std::atomic<std::uint64_t> sent_rows{0};
};

struct LaneStats {
    LaneConsumerCounters consumer;  // written by the consumer thread at every tick flush
    LaneEgressCounters egress;      // written by the egress thread
};

}  // namespace pelvaro::engine
