#include "pelvaro/engine/arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>

namespace pelvaro::engine {

std::string_view to_string(ArenaError e) {
    switch (e) {
        case ArenaError::MaxInFlightNotPowerOfTwo:
            return "max_in_flight must be power of 2";
        case ArenaError::CapacityTooLarge:
            return "capacity must fit in u32";
        case ArenaError::OutOfMemory:
            return "arena memory could not be allocated";
        case ArenaError::NumaMappingFailed:
            return "NUMA allocation failed";
    }
    return "unknown arena error";
}

LaneArena::LaneArena(Private, std::uint8_t* region, std::size_t region_len, bool mapped,
                     std::uint64_t capacity, std::uint64_t max_in_flight, std::int32_t numa_node,
                     std::unique_ptr<ArenaRecord[]> records)
    : region_(region),
      region_len_(region_len),
      mapped_(mapped),
      capacity_(capacity),
      mask_(max_in_flight - 1),
      numa_node_(numa_node),
      records_(std::move(records)) {}

LaneArena::~LaneArena() {
    if (mapped_) {
        ::munmap(region_, region_len_);
    } else {
        // Allocated as std::uint8_t[] in create().
        std::unique_ptr<std::uint8_t[]> owned(region_);
    }
}

ArenaResult LaneArena::create(std::uint64_t capacity, std::uint64_t max_in_flight, std::uint64_t slack,
                              std::int32_t numa_node, NumaMapper map) {
    if (max_in_flight == 0 || (max_in_flight & (max_in_flight - 1)) != 0) {
        return err(ArenaError::MaxInFlightNotPowerOfTwo);
    }
    if (capacity > std::numeric_limits<std::uint32_t>::max()) return err(ArenaError::CapacityTooLarge);
    // A huge configured ring size or slack must end the lane build with an error, not abort.
    constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::size_t>::max() / 2;
    if (slack > kMaxBytes - capacity || max_in_flight > kMaxBytes / sizeof(ArenaRecord)) {
        return err(ArenaError::OutOfMemory);
    }
    const std::size_t region_len = static_cast<std::size_t>(capacity + slack);

    std::unique_ptr<ArenaRecord[]> records;
    std::unique_ptr<std::uint8_t[]> heap;
    try {
        records = std::make_unique<ArenaRecord[]>(static_cast<std::size_t>(max_in_flight));
        if (map == nullptr) heap = std::make_unique<std::uint8_t[]>(region_len);  // zero-filled
    } catch (const std::bad_alloc&) {
        return err(ArenaError::OutOfMemory);
    }

    std::uint8_t* region = nullptr;
    if (map != nullptr) {
        region = static_cast<std::uint8_t*>(map(region_len, static_cast<std::uint64_t>(numa_node)));
        if (region == nullptr || region == MAP_FAILED) return err(ArenaError::NumaMappingFailed);
    }
    const bool mapped = region != nullptr;
    if (!mapped) region = heap.get();
    try {
        auto arena = std::make_shared<LaneArena>(Private{}, region, region_len, mapped, capacity,
                                                 max_in_flight, mapped ? numa_node : -1, std::move(records));
        heap.release();  // now owned by the arena
        return arena;
    } catch (const std::bad_alloc&) {
        if (mapped) ::munmap(region, region_len);
        return err(ArenaError::OutOfMemory);
    }
}

ArenaResult new_arena(std::uint64_t capacity, std::uint64_t max_in_flight, std::uint64_t slack) {
    return LaneArena::create(capacity, max_in_flight, slack, -1, nullptr);
}

ArenaResult new_numa_arena(std::uint64_t capacity, std::uint64_t max_in_flight, std::uint64_t numa_node,
                           std::uint64_t slack, NumaMapper map) {
    if (map == nullptr || numa_node > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return err(ArenaError::NumaMappingFailed);
    }
    return LaneArena::create(capacity, max_in_flight, slack, static_cast<std::int32_t>(numa_node), map);
}

namespace {

struct Placement {
    std::uint64_t offset;
    bool wraps;  // goes back to offset 0
};

// Where a payload goes given the consumer's release mark, or nothing when there is no room.
std::optional<Placement> place(std::uint64_t head, std::uint64_t capacity, std::uint32_t lap,
                               std::uint64_t mark, std::uint64_t len) {
    const std::uint64_t released = mark & 0xffff'ffffu;
    const bool wrapped = static_cast<std::uint32_t>(mark >> 32) != lap;
    if (!wrapped) {
        if (head + len <= capacity) return Placement{head, false};
        // Every byte released: the whole region is free, whatever the length.
        if (len > released && released != head) return std::nullopt;
        return Placement{0, true};
    }
    if (head + len <= released) return Placement{head, false};
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> arena_alloc(LaneArena& a, std::uint64_t len, std::uint64_t seq) {
    auto& p = a.prod_;
    if (len > a.capacity_) return std::nullopt;

    // The caller waits and tries again after a refusal: one count per run of refusals.
    auto refuse = [&p]() -> std::optional<std::uint32_t> {
        if (!p.refusing)
            p.drops.store(p.drops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        p.refusing = true;
        return std::nullopt;
    };

    const std::uint64_t head_index = p.head_index.load(std::memory_order_relaxed);
    if (head_index - p.cached_tail > a.mask_) {
        p.cached_tail = a.cons_.tail_index.load(std::memory_order_acquire);
        if (head_index - p.cached_tail > a.mask_) return refuse();
    }

    const std::uint64_t head = p.head.load(std::memory_order_relaxed);
    const std::uint64_t wraps = p.wraps.load(std::memory_order_relaxed);
    auto lap = static_cast<std::uint32_t>(wraps);
    auto where = place(head, a.capacity_, lap, p.cached_mark, len);
    if (!where) {
        p.cached_mark = a.cons_.release_mark.load(std::memory_order_acquire);
        where = place(head, a.capacity_, lap, p.cached_mark, len);
        if (!where) return refuse();
    }
    p.refusing = false;
    if (where->wraps) {
        p.wrap_point.store(head, std::memory_order_relaxed);
        p.wraps.store(wraps + 1, std::memory_order_relaxed);
        ++lap;
    }

    a.records_[head_index & a.mask_] =
        ArenaRecord{seq, static_cast<std::uint32_t>(where->offset), static_cast<std::uint32_t>(len), lap};
    p.head.store(where->offset + len, std::memory_order_release);
    p.head_index.store(head_index + 1, std::memory_order_release);
    return static_cast<std::uint32_t>(where->offset);
}

void arena_release(LaneArena& a, std::uint64_t last_processed) {
    auto& c = a.cons_;
    // Called for every slot: the producer's head_index is looked at only once the records known to
    // be placed run out, so that its line is not pulled over for each message.
    auto placed_up_to = [&a, &c](std::uint64_t tail) {
        if (tail == c.cached_head) c.cached_head = a.prod_.head_index.load(std::memory_order_acquire);
        return c.cached_head;
    };
    std::uint64_t tail = c.tail_index.load(std::memory_order_relaxed);
    if (tail == placed_up_to(tail) || a.records_[tail & a.mask_].seq > last_processed) return;

    std::uint64_t mark = 0;
    for (;;) {
        const ArenaRecord& passed = a.records_[tail & a.mask_];
        ++tail;
        if (tail == placed_up_to(tail)) {
            // Everything released: the mark is the end of the last record, which is the head the
            // producer published with this head_index (reading `head` could see a later one).
            mark = LaneArena::mark(passed.lap, std::uint64_t{passed.offset} + passed.len);
            break;
        }
        const ArenaRecord& next = a.records_[tail & a.mask_];
        mark = LaneArena::mark(next.lap, next.offset);
        if (next.seq > last_processed) break;
    }
    // The payload bytes and records just passed were read before these stores; the producer's
    // acquire loads of them order its later writes into that space.
    c.release_mark.store(mark, std::memory_order_release);
    c.tail_index.store(tail, std::memory_order_release);
}

ArenaStats arena_stats(const LaneArena& a) {
    // Consumer words first: the producer's, read later, are never behind them.
    const std::uint64_t tail = a.cons_.tail_index.load(std::memory_order_acquire);
    const std::uint64_t mark = a.cons_.release_mark.load(std::memory_order_acquire);
    const std::uint64_t head_index = a.prod_.head_index.load(std::memory_order_acquire);
    const std::uint64_t head = a.prod_.head.load(std::memory_order_acquire);
    const std::uint64_t wrap_point = a.prod_.wrap_point.load(std::memory_order_relaxed);
    const std::uint64_t wraps = a.prod_.wraps.load(std::memory_order_relaxed);

    const std::uint64_t released = mark & 0xffff'ffffu;
    const bool wrapped = static_cast<std::uint32_t>(mark >> 32) != static_cast<std::uint32_t>(wraps);
    std::uint64_t used = 0;
    if (wrapped) {
        used = head + wrap_point > released ? head + wrap_point - released : 0;
    } else {
        used = head > released ? head - released : 0;
    }
    ArenaStats s;
    s.capacity = a.capacity_;
    s.used_bytes = std::min(used, a.capacity_);
    s.in_flight = head_index - tail;
    s.wraps = wraps;
    s.drops = a.prod_.drops.load(std::memory_order_relaxed);
    return s;
}

}  // namespace pelvaro::engine
