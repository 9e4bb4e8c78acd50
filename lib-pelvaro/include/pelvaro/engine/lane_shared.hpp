// What a lane's threads share besides their queues: the replaceable identity and the counters that the
// status lines and the Prometheus exporter read from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pelvaro/engine/arena.hpp"
#include "pelvaro/ipc/persistence.hpp"

namespace pelvaro::engine {

// Replaced as a whole by a hot reload, never changed in place.
struct LaneIdentity {
    std::string namespace_;
    std::string key_prefix;  // the broker name: every row's broker column and the prefix of node keys
};

// The lane's identity behind a replaceable pointer: readers take a snapshot, a reload installs a new
// record; the old one goes away with its last reader. A short lock guards the pointer itself: this
// standard library's atomic shared_ptr releases its internal lock with relaxed order after a load, so
// a store on a weakly ordered CPU could overtake the load's read of the pointer. Readers take it once
// per tick flush, per BIRTH and per rebirth request, never per row.
class LaneIdentityCell {
  public:
    explicit LaneIdentityCell(LaneIdentity initial)
        : current_(std::make_shared<const LaneIdentity>(std::move(initial))) {}

    std::shared_ptr<const LaneIdentity> load() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void store(LaneIdentity next) {
        auto fresh = std::make_shared<const LaneIdentity>(std::move(next));
        std::lock_guard lock(mutex_);
        current_.swap(fresh);
    }  // the old record is released here, outside the lock, when this was its last holder

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const LaneIdentity> current_;
};

// Counters in two groups, each on cache lines of its own and written by one thread only; readers load them
// relaxed, so a status may mix moments but every counter is read whole.
struct alignas(kCacheLine) LaneConsumerCounters {
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> rows{0};
    std::atomic<std::uint64_t> dropped_batches{0};  // the egress queue was full
    std::atomic<std::uint64_t> dropped_rows{0};     // of those batches
    // Messages a stopping lane took from the ring unread once its flush budget was spent.
    std::atomic<std::uint64_t> dropped_messages{0};
    // Rows that never became part of a batch: refused by a full slab, or left in one when the lane ended.
    std::atomic<std::uint64_t> lost_rows{0};
    std::atomic<std::uint64_t> lost_messages{0};  // the messages those rows came from
};

struct alignas(kCacheLine) LaneEgressCounters {
    std::atomic<std::uint64_t> sent_batches{0};
    std::atomic<std::uint64_t> send_errors{0};  // batches that failed for good, refused ones included
    std::atomic<std::uint64_t> sent_rows{0};
    std::atomic<std::uint64_t> send_retries{0};  // failed attempts that were tried again
    // Given up: refused by the Strovik server, failed for good, or still queued or unacknowledged when the
    // lane stopped.
    std::atomic<std::uint64_t> dropped_batches{0};
    std::atomic<std::uint64_t> dropped_rows{0};  // of those batches and of batches that failed for good
    // Batches the persistence road could not take or deliver; written by its own thread too.
    ipc::PersistenceLosses persistence_lost;
};

struct LaneStats {
    LaneConsumerCounters consumer;  // written by the consumer thread at every tick flush
    LaneEgressCounters egress;      // written by the egress thread
};

}  // namespace pelvaro::engine
