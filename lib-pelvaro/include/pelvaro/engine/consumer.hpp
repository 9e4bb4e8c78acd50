// The consumer thread of a lane: takes the mqtt thread's ring slots in sequence order, turns each
// payload into rows of its data category's buffer, and on every tick cuts the buffers into record
// batches for the egress thread (flush_tick) and the live feed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/engine/arena.hpp"
#include "pelvaro/engine/egress_channel.hpp"
#include "pelvaro/engine/lane_shared.hpp"
#include "pelvaro/engine/metrics_event.hpp"
#include "pelvaro/engine/placement.hpp"
#include "pelvaro/engine/ring.hpp"
#include "pelvaro/engine/snapshot_sync.hpp"
#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::subscriber {
struct SparkplugSharedState;
}

namespace pelvaro::engine {

// One buffer per Sparkplug data category, indexed by its code.
using sparkplug::kCategoryCount;
inline constexpr std::uint64_t kCategoryBufferRows = 65'536;
// How long a stopping lane's consumer waits, in all, for the egress thread to free a slab.
inline constexpr std::chrono::milliseconds kFinalFlushBudget{5000};

struct ConsumerState;

// What the consumer hands each payload to; the lane build binds the Sparkplug decoder and host state.
struct ConsumerDecoders {
    // Appends one row per metric to `buffer` and sets its needs_rebirth byte; returns the rows appended.
    std::size_t (*decode)(buffers::HierarchyBuffer& buffer, std::string_view topic,
                          std::span<const std::uint8_t> payload, std::int64_t ingress_ns) = nullptr;
    // BIRTH alias registration and, for a node that was asked to rebirth, the alias-correction entry.
    void (*birth_aliases)(ConsumerState& state, std::string_view topic,
                          std::span<const std::uint8_t> payload) = nullptr;
    // Queues one rebirth request for the node of `topic` (once until its BIRTH arrives).
    void (*queue_rebirth)(ConsumerState& state, std::string_view broker_label,
                          std::string_view topic) = nullptr;
    // A DEATH-category message: an NDEATH ends its node's wait for a rebirth.
    void (*death)(ConsumerState& state, std::string_view broker_label, std::string_view topic) = nullptr;
};

// The decoders of the service (the Sparkplug B decoder and the shared host state).
const ConsumerDecoders& sparkplug_decoders();
// A new, empty host state (alias registry, pending rebirths, rebirth queue): one per engine start.
std::shared_ptr<subscriber::SparkplugSharedState> new_sparkplug_state();

// Counter clock used by a consumer; tests drive it by hand.
struct ConsumerClock {
    std::uint64_t (*now)() = nullptr;  // counter ticks
    std::uint64_t frequency = 0;       // Hz
};
ConsumerClock system_consumer_clock();

// Everything the lane build moves into the consumer thread.
struct ConsumerArgs {
    std::uint32_t lane = 0;
    ThreadPlacementSettings placement;  // role "consumer"
    TickInterval tick = TickInterval::from_micros(5000);
    std::shared_ptr<LaneArena> arena;
    std::shared_ptr<subscriber::SparkplugSharedState> sparkplug_state;
    std::shared_ptr<const LaneIdentityCell> identity;
    std::optional<EgressProducer> egress;
    std::shared_ptr<LaneStats> stats;
    std::optional<RingConsumer> ring;
    std::shared_ptr<const std::atomic<bool>> stop;
    // Set (release) by the mqtt thread's body when it has ended: nothing more enters the ring.
    std::shared_ptr<const std::atomic<bool>> producer_done;
    // Set (release) here after the final tick flush; the egress thread keeps sending until then.
    std::shared_ptr<std::atomic<bool>> consumer_done;
    std::shared_ptr<std::atomic<std::uint64_t>> consumed;  // one count per slot taken
    std::uint64_t time_check_interval = 64;                // a power of two
    std::uint64_t buffer_rows = kCategoryBufferRows;       // rows per slab of every category buffer
    std::shared_ptr<const hierarchy::CompiledHierarchySpec> spec;
    std::optional<MetricsSender> metrics;
    ConsumerDecoders decoders = sparkplug_decoders();
    ConsumerClock clock = system_consumer_clock();
    std::chrono::milliseconds stop_budget = kFinalFlushBudget;
    // Answered once the buffers are built: empty text, or why they could not be (the lane build then
    // fails with a configuration error instead of running a lane without buffers).
    std::optional<std::promise<std::string>> ready;
};

// The consumer thread's own record; the tick flush and the BIRTH alias correction work on it.
struct ConsumerState {
    std::array<buffers::HierarchyBuffer, kCategoryCount> buffers;
    std::shared_ptr<const LaneIdentityCell> identity;
    std::string cached_key_prefix;  // the key prefix the buffers were last given
    std::shared_ptr<LaneArena> arena;
    std::shared_ptr<subscriber::SparkplugSharedState> sparkplug_state;
    std::uint64_t last_consumed = 0;  // sequence of the last slot processed
    std::uint64_t messages = 0;
    std::uint64_t data_messages = 0;
    std::uint64_t data_messages_at_event = 0;
    std::uint64_t last_event_counter = 0;
    std::uint64_t batches = 0;
    std::uint64_t rows = 0;
    std::uint64_t last_snapshot_id = 0;  // of the last flush: ids rise strictly from one flush to the next
    std::uint64_t dropped_batches = 0;
    std::uint64_t dropped_rows = 0;
    std::uint64_t slab_stalls = 0;  // consecutive stalls since the last successful extraction
    // The current stall episode of each category: cuts refused (0: none) and the counter at its first.
    std::array<std::uint64_t, kCategoryCount> stall_cuts{};
    std::array<std::uint64_t, kCategoryCount> stall_since{};
    // The lane's current hold for a full egress queue: flushes that held a cut back (0: none), the batches
    // held (each counted once however many flushes it waits), which categories hold one now, and the
    // counter at its first.
    std::uint64_t queue_full_flushes = 0;
    std::uint64_t queue_full_batches = 0;
    std::array<bool, kCategoryCount> queue_held{};
    std::uint64_t queue_full_since = 0;
    // A stopping lane waits for slabs until this one deadline, set at its first wait.
    std::chrono::steady_clock::duration stop_budget = kFinalFlushBudget;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline;
    std::uint64_t dropped_messages = 0;  // taken from the ring unread once the stop budget was spent
    std::uint64_t left_rows = 0;         // in slabs that were never cut when the consumer ended
    std::uint64_t failed_cut_rows = 0;   // of slabs that moved on without their batch (a failed cut)
    // Messages whose rows wait in each category's current slab: lost with them if the slab is never cut.
    std::array<std::uint64_t, kCategoryCount> pending_messages{};
    // Messages with rows that never became part of a batch (refused, failed cut, left at the end); each
    // counts once, however many of its rows were lost.
    std::uint64_t lost_messages = 0;
    std::uint64_t last_flush_counter = 0;
    std::uint64_t tick_ticks = 1;
    std::optional<EgressProducer> egress;
    std::uint32_t lane_id = 0;
    std::optional<MetricsSender> metrics_sender;
    std::shared_ptr<LaneStats> stats;
    ConsumerClock clock = system_consumer_clock();
};

using tsc::ticks_per_micro;
// The flush tick in counter ticks: the length the snapshot clock calibrates with. An interval the
// calibration refuses (beyond 64 bits) never reaches a lane; here it saturates.
inline std::uint64_t tick_interval_ticks(TickInterval tick, std::uint64_t hz) {
    const std::optional<std::uint64_t> micros = tick.micros();
    if (!micros) return UINT64_MAX;
    auto ticks = tsc::micros_to_ticks(*micros, hz);
    return ticks ? *ticks : UINT64_MAX;
}

// The five category buffers of a lane (category 0 first), each with its schema, hierarchy columns
// when the lane has a spec, and the shared Sparkplug state; nothing when a slab cannot be mapped.
Result<ConsumerState, std::string> new_consumer_state(const ConsumerArgs& args, std::string_view key_prefix);

// One tick: cuts every non-empty category buffer into a batch stamped with the tick's snapshot id, feeds the
// live feed from DATA batches, queues the batches and publishes the lane counters. A buffer whose slabs are
// all in flight, or that finds the egress queue full, keeps its rows for a later flush.
void flush_tick(ConsumerState& state);

// Up to n rows spread evenly over the batch (all rows when it has at most n).
std::vector<SampleRow> sample_rows(const arrow::RecordBatch& batch, std::uint64_t snapshot_id,
                                   std::uint32_t lane_id, std::size_t n);

// Processes one ring slot (classification, decoding, STATE rows, rebirth bookkeeping), then releases
// its arena record; `prev` is the lane's consumed count before this slot, which is also the slot's
// arena sequence number.
void consume_slot(ConsumerState& state, const ConsumerDecoders& decoders,
                  const hierarchy::CompiledHierarchySpec* spec, const RingSlot& slot, std::uint64_t prev);

// Whether a slot may be stored: true once the category's current slab has room for it, waiting for the
// egress thread to free a slab or a queue entry when every slab is in flight or the queue is full. False only
// for a stopping lane whose stop budget is spent: the slot is then taken unread (drop_slot).
bool make_room(ConsumerState& state, const RingSlot& slot, const std::atomic<bool>& stop);

// Takes a slot without reading it, counted as a dropped message.
void drop_slot(ConsumerState& state, std::uint64_t prev);

// The thread body ("arena-lane-{}-consumer"). After the stop flag is set it goes on taking slots
// until the mqtt thread has ended and the ring is empty, so the ring always ends empty; then it runs
// one final tick flush and sets consumer_done. All its waits for a free slab after the stop end at one
// deadline (`stop_budget` after the first); slots that find no room after it are dropped and counted,
// and a line gives every loss of the lane's consumer.
void run_consumer(ConsumerArgs args);

}  // namespace pelvaro::engine
