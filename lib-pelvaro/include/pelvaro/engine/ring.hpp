// LaneRing: the fixed-size slot ring from a lane's mqtt thread (one producer) to its consumer thread
// (one consumer). A slot carries the topic inline and points into the lane arena; the producer's
// release store of its cursor is what orders the arena copy and the slot before the consumer's reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pelvaro/engine/arena.hpp"
#include "pelvaro/result.hpp"
#include "pelvaro/tsc/counter.hpp"

namespace pelvaro::engine {

// Busy-wait hint for the lane queues: the one the counter clock library provides.
using tsc::spin_hint;

inline constexpr std::size_t kMaxTopicLen = 512;

// Written in place by the producer; cache-line aligned so that neighbouring slots never share a line.
struct alignas(64) RingSlot {
    std::uint32_t payload_len;
    std::uint16_t topic_len;
    std::uint32_t arena_offset;
    std::uint64_t ingress_ns;  // CLOCK_REALTIME after the arena copy; 0 before 1970
    char topic[kMaxTopicLen];

    std::string_view topic_view() const noexcept { return {topic, topic_len}; }
};

struct RingBatch {
    std::int64_t first;  // first sequence to process
    std::int64_t last;   // last published sequence; the batch is empty when last < first

    bool empty() const noexcept { return last < first; }
    std::int64_t size() const noexcept { return empty() ? 0 : last - first + 1; }
};

struct LaneRing {
    LaneRing(std::unique_ptr<RingSlot[]> s, std::uint64_t n) : slots(std::move(s)), size(n) {}

    // Cursors are the last published / last processed sequence, −1 before the first.
    alignas(kCacheLine) std::atomic<std::int64_t> producer_cursor{-1};
    alignas(kCacheLine) std::atomic<std::int64_t> consumer_cursor{-1};
    alignas(kCacheLine) std::unique_ptr<RingSlot[]> slots;
    std::uint64_t size;
};

// mqtt thread's end. Each end sits on cache lines of its own, wherever it is kept.
class alignas(kCacheLine) RingProducer {
  public:
    explicit RingProducer(std::shared_ptr<LaneRing> ring)
        : ring_(std::move(ring)),
          slots_(ring_->slots.get()),
          mask_(static_cast<std::int64_t>(ring_->size) - 1),
          size_(static_cast<std::int64_t>(ring_->size)),
          limit_(size_ - 1) {}

    // The slot for the next sequence, or null while the ring is full. Claiming again before publish()
    // gives the same slot. The mqtt thread waits in its receive loop, where it can keep the broker
    // session alive meanwhile.
    RingSlot* try_claim() noexcept {
        if (next_ > limit_) {
            const std::int64_t c = ring_->consumer_cursor.load(std::memory_order_acquire);
            if (next_ > c + size_) return nullptr;
            limit_ = c + size_;
        }
        return &slots_[next_ & mask_];
    }

    // As try_claim, but spins while the ring is full; null once `stop` is set, so that a stalled
    // consumer cannot hang the caller.
    RingSlot* claim(const std::atomic<bool>& stop) noexcept {
        for (;;) {
            if (RingSlot* s = try_claim()) return s;
            if (stop.load(std::memory_order_relaxed)) return nullptr;
            spin_hint();
        }
    }

    // Publishes the claimed slot (and the arena bytes it names).
    void publish() noexcept {
        ring_->producer_cursor.store(next_, std::memory_order_release);
        ++next_;
    }

    // Sequence number that the next claim gets.
    std::int64_t next_sequence() const noexcept { return next_; }

  private:
    std::shared_ptr<LaneRing> ring_;
    RingSlot* slots_;
    std::int64_t mask_;
    std::int64_t size_;
    std::int64_t next_ = 0;
    std::int64_t limit_;  // highest sequence known to have a free slot
};

// Consumer thread's end: poll, read the slots of the batch in order, then release the batch.
class alignas(kCacheLine) RingConsumer {
  public:
    explicit RingConsumer(std::shared_ptr<LaneRing> ring)
        : ring_(std::move(ring)),
          slots_(ring_->slots.get()),
          mask_(static_cast<std::int64_t>(ring_->size) - 1) {}

    RingBatch poll() const noexcept {
        return {next_, ring_->producer_cursor.load(std::memory_order_acquire)};
    }

    const RingSlot& slot(std::int64_t seq) const noexcept { return slots_[seq & mask_]; }

    // Gives back every slot up to and including `last`, the last sequence processed. Releasing in
    // bounded batches lets a waiting producer refill while the rest of a long batch is read.
    void release(std::int64_t last) noexcept {
        ring_->consumer_cursor.store(last, std::memory_order_release);
        next_ = last + 1;
    }

  private:
    std::shared_ptr<LaneRing> ring_;
    const RingSlot* slots_;
    std::int64_t mask_;
    std::int64_t next_ = 0;
};

struct RingEnds {
    RingProducer producer;
    RingConsumer consumer;
};

// `size` zero-filled slots; the size must be a power of two.
Result<RingEnds, std::string> make_lane_ring(std::uint64_t size);

}  // namespace pelvaro::engine
