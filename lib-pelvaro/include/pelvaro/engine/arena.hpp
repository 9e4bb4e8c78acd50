// Lane payload arena: the mqtt thread copies each accepted payload into one byte region, and the
// consumer thread gives the bytes back as soon as it has processed their ring slot (the decoder copies
// what it keeps). A refused placement is a full arena: the mqtt thread waits, as for a full ring.
//
// One producer (the mqtt thread) and one consumer (the consumer thread). Each side writes only its
// own words; the other side reads them with acquire loads:
//   producer: head, head_index, wrap_point, wraps, drops and the records it publishes;
//   consumer: tail_index and the release mark (released offset + the lap it lies in).
// "Wrapped" is never stored: placement has gone back to 0 and the oldest unreleased bytes still lie
// above head exactly when the producer's lap differs from the lap of the release mark.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pelvaro/engine/topology.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::engine {

// Producer and consumer words sit on lines of their own; 128 bytes also keeps the adjacent-line
// prefetcher from pairing them.
inline constexpr std::size_t kCacheLine = 128;

// Lanes use a 256 MiB region with 320 KiB of slack after it.
inline constexpr std::uint64_t kLaneArenaCapacity = 268'435'456;
inline constexpr std::uint64_t kLaneArenaSlack = 327'680;

struct ArenaRecord {
    std::uint64_t seq = 0;     // arena sequence number of the payload
    std::uint32_t offset = 0;  // where it begins
    std::uint32_t len = 0;     // its length
    std::uint32_t lap = 0;     // low 32 bits of `wraps` when it was placed
};

struct ArenaStats {
    std::uint64_t capacity = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t wraps = 0;
    std::uint64_t drops = 0;
};

enum class ArenaError {
    MaxInFlightNotPowerOfTwo,
    CapacityTooLarge,
    OutOfMemory,
    NumaMappingFailed,
};

std::string_view to_string(ArenaError e);

// Maps `length` zero-filled bytes bound to `node` with mmap (anonymous, private), or returns null.
// The arena takes the mapping over and unmaps it when it is dropped.
using NumaMapper = void* (*)(std::size_t length, std::uint64_t node);

class LaneArena;
using ArenaResult = Result<std::shared_ptr<LaneArena>, ArenaError>;

// Ordinary zero-filled memory, every page touched here rather than on the data path. Errors:
// max_in_flight not a power of two (0 included) or capacity not below 2^32 (programming errors: the
// lane build stops the process with to_string of them), or memory that cannot be had (a ring size
// too large to hold, reported as a lane configuration error).
ArenaResult new_arena(std::uint64_t capacity, std::uint64_t max_in_flight, std::uint64_t slack);
// The region comes from `map` (capacity + slack bytes on `numa_node`); NumaMappingFailed when it
// gives none, after which the lane build falls back to new_arena.
ArenaResult new_numa_arena(std::uint64_t capacity, std::uint64_t max_in_flight, std::uint64_t numa_node,
                           std::uint64_t slack, NumaMapper map = &numa_alloc);

// Producer (mqtt thread) only. The offset at which to copy a payload of `len` bytes numbered `seq`,
// or nothing when refused: too long for the arena (never placed; not counted), or every record in
// flight or no room (placed once the consumer has released enough; `drops` counts such runs of
// refusals, not each retry). Once everything is released any payload up to the capacity is placed.
std::optional<std::uint32_t> arena_alloc(LaneArena& arena, std::uint64_t len, std::uint64_t seq);
// Consumer only. Releases every record whose sequence number is at most `last_processed`, in
// placement order.
void arena_release(LaneArena& arena, std::uint64_t last_processed);
// Any thread; a display snapshot, so its fields may come from slightly different moments.
ArenaStats arena_stats(const LaneArena& arena);

class LaneArena {
  public:
    LaneArena(const LaneArena&) = delete;
    LaneArena& operator=(const LaneArena&) = delete;
    ~LaneArena();

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t max_in_flight() const noexcept { return mask_ + 1; }
    std::int32_t numa_node() const noexcept { return numa_node_; }

    // The producer copies a placed payload here; the consumer reads it after the ring slot that
    // names it has been published.
    std::uint8_t* data() noexcept { return region_; }
    std::span<const std::uint8_t> payload(std::uint32_t offset, std::uint32_t len) const noexcept {
        return {region_ + offset, len};
    }

  private:
    struct Private {};

  public:
    LaneArena(Private, std::uint8_t* region, std::size_t region_len, bool mapped, std::uint64_t capacity,
              std::uint64_t max_in_flight, std::int32_t numa_node, std::unique_ptr<ArenaRecord[]> records);

  private:
    friend ArenaResult new_arena(std::uint64_t, std::uint64_t, std::uint64_t);
    friend ArenaResult new_numa_arena(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, NumaMapper);
    static ArenaResult create(std::uint64_t capacity, std::uint64_t max_in_flight, std::uint64_t slack,
                              std::int32_t numa_node, NumaMapper map);
    friend std::optional<std::uint32_t> arena_alloc(LaneArena&, std::uint64_t, std::uint64_t);
    friend void arena_release(LaneArena&, std::uint64_t);
    friend ArenaStats arena_stats(const LaneArena&);

    static std::uint64_t mark(std::uint32_t lap, std::uint64_t released) {
        return (std::uint64_t{lap} << 32) | released;
    }

    // Read-only after construction.
    std::uint8_t* region_;
    std::size_t region_len_;
    bool mapped_;
    std::uint64_t capacity_;
    std::uint64_t mask_;
    std::int32_t numa_node_;
    std::unique_ptr<ArenaRecord[]> records_;

    // Written by the producer only.
    struct alignas(kCacheLine) Producer {
        std::atomic<std::uint64_t> head{0};
        std::atomic<std::uint64_t> head_index{0};
        std::atomic<std::uint64_t> wrap_point{0};
        std::atomic<std::uint64_t> wraps{0};
        std::atomic<std::uint64_t> drops{0};
        // Private copies of the consumer's words; stale values only ever refuse, and a refusal
        // reloads them before it counts.
        std::uint64_t cached_tail = 0;
        std::uint64_t cached_mark = 0;
        bool refusing = false;  // the last placement was refused
    } prod_;

    // Written by the consumer only. release_mark = lap << 32 | released, one word so that the
    // producer never sees an offset with the wrong lap.
    struct alignas(kCacheLine) Consumer {
        std::atomic<std::uint64_t> tail_index{0};
        std::atomic<std::uint64_t> release_mark{0};
        std::uint64_t cached_head = 0;  // private copy of the producer's head_index
    } cons_;
};

}  // namespace pelvaro::engine
