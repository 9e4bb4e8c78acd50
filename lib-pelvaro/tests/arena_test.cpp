/*
 * Tests the lane arena, in which payloads are placed one after another in a byte region, go back
 * to offset 0 when the end is reached, and are freed in sequence order. Scripted cases check each
 * placement's offset and the final stats. A random test runs the arena and a single-threaded
 * reference model side by side and compares their stats after every step. The remaining tests
 * check construction errors, a zero-filled region that includes the slack, and that an arena built
 * through an injected NUMA map function owns and unmaps its region.
 */
#include "pelvaro/engine/arena.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pelvaro::engine {
namespace {

// On failure the EXPECT records the error and nullptr is returned, and each caller's ASSERT then
// stops on it.
std::shared_ptr<LaneArena> make(std::uint64_t capacity, std::uint64_t max_in_flight) {
    auto r = new_arena(capacity, max_in_flight, 0);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
}

// The caller's side of placement: numbers placed payloads 0, 1, 2, ...
struct Producer {
    std::shared_ptr<LaneArena> arena;
    std::uint64_t seq = 0;
    // The sequence advances only on success, so a refused payload is retried with the same number
    // and sequences stay dense.
    std::optional<std::uint32_t> alloc(std::uint64_t len) {
        auto off = arena_alloc(*arena, len, seq);
        if (off) ++seq;
        return off;
    }
};

struct Op {
    enum Kind { Alloc, Release } kind;
    std::uint64_t arg;                  // length, or last processed sequence
    std::optional<std::uint32_t> want;  // Alloc: expected offset, nullopt = refused
};
constexpr std::optional<std::uint32_t> kRefused = std::nullopt;

struct PlacementCase {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t max_in_flight;
    std::vector<Op> ops;
    ArenaStats want;  // capacity is filled in from the case
};

// In exact_fit_then_wrap, 60 and 40 fill 0..100, and releasing sequence 0 leaves 60 as the oldest
// in-flight offset. The 1-byte payload then goes back to 0, so used is 1 + 100 - 60 = 41, with 2
// in flight and 1 wrap.
const PlacementCase kPlacementCases[] = {
    {"exact_fit_then_wrap",
     100,
     8,
     {{Op::Alloc, 60, 0}, {Op::Alloc, 40, 60}, {Op::Release, 0, {}}, {Op::Alloc, 1, 0}},
     {0, 41, 2, 1, 0}},
    {"refused_past_released_after_wrap",
     100,
     8,
     {{Op::Alloc, 50, 0},
      {Op::Alloc, 30, 50},
      {Op::Release, 0, {}},
      {Op::Alloc, 40, 0},
      {Op::Alloc, 20, kRefused},  // 20 bytes are free above 80, but placement runs below `released`
      {Op::Alloc, 10, 40}},
     {0, 80, 3, 1, 1}},
    {"all_released_then_wrap",
     100,
     8,
     {{Op::Alloc, 70, 0}, {Op::Alloc, 20, 70}, {Op::Release, 1, {}}, {Op::Alloc, 20, 0}},
     {0, 20, 1, 1, 0}},
    {"refused_at_max_in_flight",
     1000,
     2,
     {{Op::Alloc, 1, 0},
      {Op::Alloc, 1, 1},
      {Op::Alloc, 1, kRefused},
      {Op::Release, 0, {}},
      {Op::Alloc, 1, 2}},
     {0, 2, 2, 0, 1}},
    {"longer_than_capacity_not_counted",
     10,
     4,
     {{Op::Alloc, 11, kRefused}, {Op::Alloc, 10, 0}},
     {0, 10, 1, 0, 0}},
    {"wrap_refused_when_nothing_released",
     100,
     8,
     {{Op::Alloc, 80, 0}, {Op::Alloc, 30, kRefused}, {Op::Alloc, 20, 80}},
     {0, 100, 2, 0, 1}},
    {"release_stops_at_unprocessed",
     100,
     8,
     {{Op::Alloc, 10, 0}, {Op::Alloc, 10, 10}, {Op::Alloc, 10, 20}, {Op::Release, 1, {}}},
     {0, 10, 1, 0, 0}},
    {"wrapped_clears_when_oldest_is_in_current_lap",
     100,
     8,
     {{Op::Alloc, 60, 0},
      {Op::Alloc, 30, 60},
      {Op::Release, 0, {}},
      {Op::Alloc, 20, 0},
      {Op::Release, 1, {}},
      {Op::Alloc, 70, 20}},  // above head up to capacity again
     {0, 90, 2, 1, 0}},
    {"second_lap",
     100,
     8,
     {{Op::Alloc, 60, 0},
      {Op::Release, 0, {}},
      {Op::Alloc, 50, 0},
      {Op::Alloc, 10, 50},
      {Op::Release, 2, {}},
      {Op::Alloc, 40, 60},
      {Op::Alloc, 60, 0},  // back to 0 a second time
      {Op::Alloc, 1, kRefused}},
     {0, 100, 2, 2, 1}},
    // An empty payload placed right after going back to 0 sits at offset == head; with all older
    // bytes released, placement must go on above head.
    {"empty_payload_after_wrap_keeps_placing",
     100,
     8,
     {{Op::Alloc, 60, 0},
      {Op::Release, 0, {}},
      {Op::Alloc, 50, 0},
      {Op::Alloc, 0, 50},
      {Op::Release, 1, {}},
      {Op::Alloc, 20, 50}},
     {0, 20, 2, 1, 0}},
    // Nothing left in flight: the whole region is free, even for a payload longer than `released`.
    {"all_released_places_any_length_at_zero",
     100,
     8,
     {{Op::Alloc, 40, 0}, {Op::Alloc, 70, kRefused}, {Op::Release, 0, {}}, {Op::Alloc, 70, 0}},
     {0, 70, 1, 1, 1}},
    // The mqtt thread tries a refused payload again until it fits: one count for the whole run.
    {"retries_of_a_refusal_count_once",
     100,
     8,
     {{Op::Alloc, 90, 0},
      {Op::Alloc, 20, kRefused},
      {Op::Alloc, 20, kRefused},
      {Op::Alloc, 20, kRefused},
      {Op::Release, 0, {}},
      {Op::Alloc, 20, 0},
      {Op::Alloc, 90, kRefused}},
     {0, 20, 1, 1, 2}},
    {"release_of_nothing_processed",
     100,
     8,
     {{Op::Release, 5, {}},
      {Op::Alloc, 10, 0},
      {Op::Release, 0, {}},
      {Op::Release, 0, {}},
      {Op::Alloc, 10, 10}},
     {0, 10, 1, 0, 0}},
};

class ArenaPlacement : public ::testing::TestWithParam<PlacementCase> {};

// Release ops pass arg as the last processed sequence; the capacity in want is not read, and the
// case's own capacity is compared instead.
TEST_P(ArenaPlacement, FollowsScript) {
    const auto& c = GetParam();
    Producer p{make(c.capacity, c.max_in_flight)};
    ASSERT_TRUE(p.arena);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        if (op.kind == Op::Alloc) {
            EXPECT_EQ(p.alloc(op.arg), op.want) << "op " << i;
        } else {
            arena_release(*p.arena, op.arg);
        }
    }
    const ArenaStats s = arena_stats(*p.arena);
    EXPECT_EQ(s.capacity, c.capacity);
    EXPECT_EQ(s.used_bytes, c.want.used_bytes);
    EXPECT_EQ(s.in_flight, c.want.in_flight);
    EXPECT_EQ(s.wraps, c.want.wraps);
    EXPECT_EQ(s.drops, c.want.drops);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArenaPlacement, ::testing::ValuesIn(kPlacementCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The placement rules written out plainly, with one `wrapped` flag as single-threaded code would
// keep it; the arena keeps it as two laps owned by the two threads and must agree step by step.
struct ModelArena {
    // head is where the next payload starts, and released is the offset of the oldest payload
    // still in flight, or head when none is. wrap_point is head at the last return to 0, and tail
    // and head_index count records taken from and added to the ring.
    std::uint64_t capacity, mask, head = 0, wrap_point = 0, released = 0, tail = 0, head_index = 0;
    std::uint64_t wraps = 0, drops = 0;
    bool wrapped = false, refusing = false;
    std::vector<ArenaRecord> records;

    // mask is max_in_flight - 1, which indexes the record ring correctly only for a power-of-two
    // count.
    ModelArena(std::uint64_t cap, std::uint64_t mif) : capacity(cap), mask(mif - 1), records(mif) {}

    // Only the first refusal of a run counts a drop; any successful placement ends the run.
    std::optional<std::uint32_t> refuse() {
        if (!refusing) ++drops;
        refusing = true;
        return std::nullopt;
    }

    std::optional<std::uint32_t> alloc(std::uint64_t len, std::uint64_t seq) {
        // A payload longer than the whole region is refused without touching drops or the refusal
        // run.
        if (len > capacity) return std::nullopt;
        if (head_index - tail >= mask + 1) return refuse();
        std::uint64_t at = head;
        if (!wrapped) {
            if (head + len > capacity) {
                // Going back to 0 needs the payload to fit below released, or nothing in flight
                // (released == head). With 80 placed at 0 and nothing released, a 30-byte payload
                // is refused here.
                if (len > released && released != head) return refuse();
                wrap_point = head, wrapped = true, ++wraps, at = 0;
            }
        } else if (head + len > released) {
            return refuse();
        }
        refusing = false;
        records[head_index & mask] = {seq, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(len),
                                      0};
        ++head_index;
        head = at + len;
        return static_cast<std::uint32_t>(at);
    }

    void release(std::uint64_t last) {
        // Nothing happens when nothing is in flight or when the oldest record is still
        // unprocessed.
        if (tail == head_index || records[tail & mask].seq > last) return;
        // The first record is known to be processed. Each later one sets released to its offset
        // before its own sequence is tested, so released ends on the oldest record kept. A record
        // below head lies in the current lap, which clears wrapped.
        for (++tail;; ++tail) {
            if (tail == head_index) {
                released = head, wrapped = false;
                return;
            }
            const auto& r = records[tail & mask];
            released = r.offset;
            if (wrapped && r.offset < head) wrapped = false;
            if (r.seq > last) return;
        }
    }

    std::uint64_t used() const {
        // After a wrap, used counts the head bytes of the new lap plus wrap_point - released of
        // the old one: with head 1, wrap_point 100 and released 60, it is 41.
        const std::uint64_t u = wrapped ? head + wrap_point : head;
        return u > released ? u - released : 0;
    }
};

struct ModelCase {
    std::uint64_t capacity, max_in_flight, max_len;
    std::uint32_t seed;
};

class ArenaAgainstModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ArenaAgainstModel, RandomOperations) {
    const auto& c = GetParam();
    Producer p{make(c.capacity, c.max_in_flight)};
    ASSERT_TRUE(p.arena);
    ModelArena m(c.capacity, c.max_in_flight);
    std::mt19937 rng(c.seed);
    std::uint64_t processed = 0;  // the consumer has processed slots below this
    // About two steps in three place a payload; the rest release a random, nonempty run of the
    // unprocessed sequences when there are any.
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 3 != 0) {
            // Lengths from 1: see empty_payload_after_wrap_keeps_placing for where the plain
            // flag goes wrong.
            const std::uint64_t len = 1 + rng() % c.max_len;
            const auto want = m.alloc(len, p.seq);
            ASSERT_EQ(p.alloc(len), want) << "step " << step << " len " << len;
        } else if (p.seq > processed) {
            // processed advances by between 1 and p.seq - processed, so the release reaches at
            // most the last placed sequence.
            processed += 1 + rng() % (p.seq - processed);
            m.release(processed - 1);
            arena_release(*p.arena, processed - 1);
        }
        const ArenaStats s = arena_stats(*p.arena);
        ASSERT_EQ(s.used_bytes, m.used()) << "step " << step;
        ASSERT_EQ(s.in_flight, m.head_index - m.tail) << "step " << step;
        ASSERT_EQ(s.wraps, m.wraps) << "step " << step;
        ASSERT_EQ(s.drops, m.drops) << "step " << step;
    }
    // The run must have wrapped more than ten times for the comparison to have covered going back
    // to 0.
    EXPECT_GT(m.wraps, 10u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArenaAgainstModel,
                         ::testing::Values(ModelCase{1000, 16, 300, 1}, ModelCase{1000, 4, 120, 2},
                                           ModelCase{64, 64, 64, 3}, ModelCase{4096, 1024, 700, 4}),
                         [](const auto& tp) {
                             // Names like cap1000_records16_len300 keep the instances distinct,
                             // since every case differs in these three values.
                             return "cap" + std::to_string(tp.param.capacity) + "_records" +
                                    std::to_string(tp.param.max_in_flight) + "_len" +
                                    std::to_string(tp.param.max_len);
                         });

TEST(Arena, ConstructionRefusals) {
    struct Case {
        std::uint64_t capacity, max_in_flight, slack;
        std::optional<ArenaError> want;
    };
    // max_in_flight must be a nonzero power of two, and a capacity of 2^32 no longer fits 32 bits.
    // A max_in_flight of 2^62 and a slack near the u64 limit both end in OutOfMemory. A capacity
    // of 0 and a single record are both accepted.
    const Case cases[] = {
        {1024, 0, 0, ArenaError::MaxInFlightNotPowerOfTwo},
        {1024, 3, 0, ArenaError::MaxInFlightNotPowerOfTwo},
        {1024, 16385, 0, ArenaError::MaxInFlightNotPowerOfTwo},
        {std::uint64_t{1} << 32, 16, 0, ArenaError::CapacityTooLarge},
        {1024, std::uint64_t{1} << 62, 0, ArenaError::OutOfMemory},
        {1024, 16, ~std::uint64_t{0} - 10, ArenaError::OutOfMemory},
        {1024, 1, 16, std::nullopt},
        {0, 16384, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = new_arena(c.capacity, c.max_in_flight, c.slack);
        if (c.want) {
            ASSERT_FALSE(r.ok()) << c.capacity << " " << c.max_in_flight;
            EXPECT_EQ(r.error(), *c.want);
        } else {
            ASSERT_TRUE(r.ok()) << c.capacity << " " << c.max_in_flight;
            // Arenas from new_arena report node -1, unlike the node given to new_numa_arena.
            EXPECT_EQ((*r)->numa_node(), -1);
        }
    }
    EXPECT_EQ(to_string(ArenaError::MaxInFlightNotPowerOfTwo), "max_in_flight must be power of 2");
    EXPECT_EQ(to_string(ArenaError::CapacityTooLarge), "capacity must fit in u32");
}

TEST(Arena, RegionIsZeroFilledWithSlack) {
    auto r = new_arena(4096, 8, 512);
    ASSERT_TRUE(r.ok());
    // The view covers capacity plus slack, so the slack bytes must also be readable and zero.
    const auto bytes = (*r)->payload(0, 4096 + 512);
    for (auto b : bytes) ASSERT_EQ(b, 0);
}

// test_map records its last call here so the tests can check the node, the length and the address
// of the mapping.
void* g_last_map = nullptr;
std::size_t g_last_len = 0;
std::uint64_t g_last_node = ~std::uint64_t{0};

void* test_map(std::size_t len, std::uint64_t node) {
    g_last_node = node;
    g_last_len = len;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    g_last_map = p == MAP_FAILED ? nullptr : p;
    return g_last_map;
}
void* failing_map(std::size_t, std::uint64_t) {
    return nullptr;
}

TEST(Arena, NumaMappingOwnedAndUnmapped) {
    {
        auto r = new_numa_arena(8192, 16, 3, 4096, &test_map);
        ASSERT_TRUE(r.ok());
        auto& a = **r;
        EXPECT_EQ(a.numa_node(), 3);
        EXPECT_EQ(g_last_node, 3u);
        // The mapping length is capacity plus slack.
        EXPECT_EQ(g_last_len, 8192u + 4096u);
        EXPECT_EQ(a.data(), g_last_map);
        a.data()[8191] = 7;  // writable
    }
    // Dropping the arena unmapped its region.
    EXPECT_EQ(::msync(g_last_map, g_last_len, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM);

    auto failed = new_numa_arena(8192, 16, 0, 0, &failing_map);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), ArenaError::NumaMappingFailed);
    // Argument errors are reported before any mapping is made.
    g_last_map = nullptr;
    auto bad = new_numa_arena(8192, 12, 0, 0, &test_map);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), ArenaError::MaxInFlightNotPowerOfTwo);
    EXPECT_EQ(g_last_map, nullptr);
}

}  // namespace
}  // namespace pelvaro::engine
