#include "pelvaro/engine/consumer.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/state_payload.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/sparkplug/topic.hpp"
#include "pelvaro/tsc/counter.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::engine {

namespace {

std::uint64_t system_counter_now() {
    return tsc::counter_now();
}

bool tick_due(const ConsumerState& st, std::uint64_t now) noexcept {
    const std::uint64_t elapsed = now > st.last_flush_counter ? now - st.last_flush_counter : 0;
    return elapsed >= st.tick_ticks;
}

// Flushes when the tick is due and some buffer holds rows, or when messages that made no rows (a decode
// error, only null metrics) came since the last flush, so that the counters show them. A lane without
// traffic never flushes.
void idle_tick_check(ConsumerState& st) {
    if (!tick_due(st, st.clock.now())) return;
    for (const auto& b : st.buffers) {
        if (b.row_count() > 0) {
            flush_tick(st);
            return;
        }
    }
    if (st.messages != st.stats->consumer.messages.load(std::memory_order_relaxed)) flush_tick(st);
}

bool rows_pending(const ConsumerState& st) noexcept {
    for (const auto& b : st.buffers) {
        if (b.row_count() > 0) return true;
    }
    return false;
}

// Whether the current slab of `b` takes every row a payload of `len` bytes can make: a Sparkplug B
// metric with a value takes at least 4 bytes of payload (2 counted, to leave room for other row
// sources), its text or bytes no more than the payload. An empty slab takes whatever it can.
bool room_for(const buffers::HierarchyBuffer& b, std::uint64_t len) noexcept {
    const buffers::ColumnSlab& slab = b.current();
    if (slab.row_count() == 0) return true;
    const buffers::SlabLayout& l = slab.layout();
    return slab.row_capacity() - slab.row_count() >= (len + 1) / 2 &&
           l.string_capacity - slab.string_used() >= len && l.bytes_capacity - slab.bytes_used() >= len;
}

// Whether a stopping lane has spent its budget for waiting on slabs. The deadline is set at the first
// wait after the stop and holds for every later one: a ring full of messages that each find every slab
// in flight ends within one budget, not one per message.
bool stop_budget_spent(ConsumerState& st, const std::atomic<bool>& stop) {
    if (!stop.load(std::memory_order_relaxed)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!st.stop_deadline) st.stop_deadline = now + st.stop_budget;
    return now >= *st.stop_deadline;
}

double seconds_between(const ConsumerState& st, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t elapsed = to > from ? to - from : 0;
    return static_cast<double>(elapsed) /
           static_cast<double>(ticks_per_micro(st.clock.frequency) * 1'000'000);
}

std::uint64_t refused_rows(const ConsumerState& st) noexcept {
    std::uint64_t n = 0;
    for (const auto& b : st.buffers) n += b.refused_rows;
    return n;
}

void publish_counters(ConsumerState& st) {
    auto& k = st.stats->consumer;
    k.messages.store(st.messages, std::memory_order_relaxed);
    k.batches.store(st.batches, std::memory_order_relaxed);
    k.rows.store(st.rows, std::memory_order_relaxed);
    k.dropped_batches.store(st.dropped_batches, std::memory_order_relaxed);
    k.dropped_rows.store(st.dropped_rows, std::memory_order_relaxed);
    k.dropped_messages.store(st.dropped_messages, std::memory_order_relaxed);
    k.lost_rows.store(refused_rows(st) + st.left_rows + st.failed_cut_rows, std::memory_order_relaxed);
    k.lost_messages.store(st.lost_messages, std::memory_order_relaxed);
}

// Messages whose rows will never be delivered: counted here and in the process's drop counter at once.
void lose_messages(ConsumerState& st, std::uint64_t n) {
    st.lost_messages += n;
    prom::inc_messages_dropped(n);
}

// A message counts once: lost at once when the slab refused one of its rows, else pending with its slab's
// rows until they are cut (or lost with them when the lane ends first).
void note_message_rows(ConsumerState& st, std::size_t c, std::uint64_t rows_before,
                       std::uint64_t refused_before) {
    const buffers::HierarchyBuffer& b = st.buffers[c];
    if (b.refused_rows != refused_before) {
        lose_messages(st, 1);
    } else if (b.row_count() != rows_before) {
        ++st.pending_messages[c];
    }
}

// A cut that found every slab in flight: one line when a category's stall begins, one when it ends.
void note_stall(ConsumerState& st, std::size_t c, const std::string& ns, std::uint64_t pending,
                std::uint64_t t) {
    ++st.slab_stalls;
    if (st.stall_cuts[c]++ > 0) return;
    st.stall_since[c] = t;
    log::linef(
        "[lane=%u ns=%s cat=%s] slab stall: %llu rows pending, all %zu slabs in-flight — "
        "egress not draining. Check Strovik/Persistence throughput.",
        st.lane_id, utf8::escape_control(ns).c_str(), sparkplug::category_name(c).data(),
        static_cast<unsigned long long>(pending), buffers::SLABS_PER_BUFFER);
}

void end_stall(ConsumerState& st, std::size_t c, const std::string& ns, std::uint64_t t, const char* how) {
    if (st.stall_cuts[c] == 0) return;
    log::linef("[lane=%u ns=%s cat=%s] slab stall %s after %.1f s, %llu cuts refused", st.lane_id,
               utf8::escape_control(ns).c_str(), sparkplug::category_name(c).data(), how,
               seconds_between(st, st.stall_since[c], t), static_cast<unsigned long long>(st.stall_cuts[c]));
    st.stall_cuts[c] = 0;
}

// A cut held back because the egress queue had no room: one line when the lane's hold begins, one when
// a flush queues every batch again. The rows stay in their slab, as in a slab stall; a held batch is counted
// once however many flushes it waits, and the flushes are counted apart.
void note_queue_full(ConsumerState& st, std::size_t c, const std::string& ns, std::uint64_t pending,
                     std::uint64_t t, bool first_in_flush) {
    if (!st.queue_held[c]) {
        st.queue_held[c] = true;
        ++st.queue_full_batches;
    }
    if (!first_in_flush || st.queue_full_flushes++ > 0) return;
    st.queue_full_since = t;
    log::linef(
        "[lane=%u ns=%s] egress queue full: %llu rows held back, all %llu entries queued — egress not "
        "draining. Check Strovik/Persistence throughput.",
        st.lane_id, utf8::escape_control(ns).c_str(), static_cast<unsigned long long>(pending),
        static_cast<unsigned long long>(st.egress->capacity()));
}

void end_queue_full(ConsumerState& st, const std::string& ns, std::uint64_t t, const char* how) {
    if (st.queue_full_flushes == 0) return;
    log::linef("[lane=%u ns=%s] egress queue full %s after %.1f s, %llu %s held back over %llu %s",
               st.lane_id, utf8::escape_control(ns).c_str(), how, seconds_between(st, st.queue_full_since, t),
               static_cast<unsigned long long>(st.queue_full_batches),
               st.queue_full_batches == 1 ? "batch" : "batches",
               static_cast<unsigned long long>(st.queue_full_flushes),
               st.queue_full_flushes == 1 ? "flush" : "flushes");
    st.queue_full_flushes = 0;
    st.queue_full_batches = 0;
    st.queue_held = {};
}

// The consumer's account when it ends: stalls still on, messages taken unread, rows no batch holds.
void report_end(ConsumerState& st) {
    const auto id = st.identity->load();
    const std::uint64_t t = st.clock.now();
    for (std::size_t c = 0; c < kCategoryCount; ++c)
        end_stall(st, c, id->namespace_, t, "unresolved at stop");
    end_queue_full(st, id->namespace_, t, "unresolved at stop");
    std::uint64_t left_messages = 0;
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        const std::uint64_t left = st.buffers[c].row_count();
        st.left_rows += left;
        if (left > 0) left_messages += st.pending_messages[c];
        st.pending_messages[c] = 0;
    }
    lose_messages(st, left_messages);
    publish_counters(st);
    const std::uint64_t rows = refused_rows(st) + st.left_rows + st.failed_cut_rows;
    if (st.dropped_messages == 0 && rows == 0) return;
    log::linef(
        "Lane %u [%s] consumer stopped with %llu messages unread and %llu rows of %llu messages never "
        "batched; dropped",
        st.lane_id, utf8::escape_control(id->namespace_).c_str(),
        static_cast<unsigned long long>(st.dropped_messages), static_cast<unsigned long long>(rows),
        static_cast<unsigned long long>(st.lost_messages));
}

}  // namespace

ConsumerClock system_consumer_clock() {
    return {&system_counter_now, 0};
}

Result<ConsumerState, std::string> new_consumer_state(const ConsumerArgs& args, std::string_view key_prefix) {
    ConsumerState st;
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        auto made = buffers::new_category_buffer(args.buffer_rows, key_prefix);
        if (!made) {
            return err("Lane " + std::to_string(args.lane) + ": " + std::string(sparkplug::category_name(c)) +
                       " buffer: " + made.error().display());
        }
        buffers::HierarchyBuffer& b = st.buffers[c];
        b = std::move(made).value();
        if (args.spec) b.hierarchy = buffers::new_hierarchy_columns(args.spec, args.buffer_rows);
        b.schema = buffers::category_schema(b.hierarchy ? &*b.hierarchy : nullptr);
        b.hierarchy_capacity = args.buffer_rows;
        b.needs_rebirth = 0;
        b.sparkplug_state = args.sparkplug_state;
    }
    st.cached_key_prefix = std::string(key_prefix);
    st.identity = args.identity;
    st.arena = args.arena;
    st.sparkplug_state = args.sparkplug_state;
    st.egress = args.egress;
    st.lane_id = args.lane;
    st.metrics_sender = args.metrics;
    st.stats = args.stats;
    st.clock = args.clock;
    st.stop_budget = args.stop_budget;
    if (st.clock.frequency == 0) st.clock.frequency = tsc::counter_frequency();
    st.tick_ticks = tick_interval_ticks(args.tick, st.clock.frequency);
    const std::uint64_t start = st.clock.now();
    st.last_flush_counter = start;
    st.last_event_counter = start;
    return st;
}

void flush_tick(ConsumerState& st) {
    // A hot reload shows at the next flush: every buffer gets the new broker text before any cut.
    const std::shared_ptr<const LaneIdentity> id = st.identity->load();
    if (id->key_prefix != st.cached_key_prefix) {
        for (auto& b : st.buffers) buffers::set_key_prefix(b, id->key_prefix);
        st.cached_key_prefix = id->key_prefix;
    }
    const std::string& ns = id->namespace_;

    const std::uint64_t t = st.clock.now();
    // Batches are told apart by namespace, table and snapshot id, and a server may take a second batch
    // with the same three for a resend. A flush that comes within the tick of the previous one (a cut made
    // to free a slab) takes the next id instead.
    std::uint64_t snapshot_id = process_snapshot_clock().id_at_counter(t);
    if (snapshot_id <= st.last_snapshot_id) snapshot_id = st.last_snapshot_id + 1;
    st.last_snapshot_id = snapshot_id;

    bool held_back = false;
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        buffers::HierarchyBuffer& b = st.buffers[c];
        if (b.row_count() == 0) continue;
        const std::uint64_t pending = b.row_count();
        // A batch the queue cannot take would be lost although the broker was told its messages arrived:
        // the rows wait in their slab, as they do when every slab is in flight.
        if (!egress_has_room(*st.egress)) {
            note_queue_full(st, c, ns, pending, t, !held_back);
            held_back = true;
            continue;
        }
        st.queue_held[c] = false;
        b.snapshot_id = snapshot_id;
        const std::int64_t min_ts = b.min_ts;
        const std::int64_t max_ts = b.max_ts;
        const bool sorted = b.sorted;
        auto cut = buffers::extract_batch(b);
        if (!cut) {
            log::linef("[lane=%u ns=%s] extract_batch error: %s", st.lane_id,
                       utf8::escape_control(ns).c_str(), cut.error().display().c_str());
            // A slab that moved on without its batch took its rows and their messages with it.
            if (b.row_count() == 0) {
                st.failed_cut_rows += pending;
                lose_messages(st, std::exchange(st.pending_messages[c], 0));
            }
            continue;
        }
        if (!cut.value()) {
            note_stall(st, c, ns, pending, t);
            continue;
        }
        st.pending_messages[c] = 0;  // in the batch now: delivered or dropped with it
        arrow::RecordBatchPtr batch = std::move(*cut.value());
        const auto batch_rows = static_cast<std::uint64_t>(batch->num_rows());
        st.slab_stalls = 0;
        end_stall(st, c, ns, t, "over");
        ++st.batches;

        if (c == sparkplug::ds_data && st.metrics_sender) {
            const std::uint64_t elapsed = t > st.last_event_counter ? t - st.last_event_counter : 0;
            const double per_second = static_cast<double>(ticks_per_micro(st.clock.frequency)) * 1'000'000.0;
            float tick_secs = static_cast<float>(static_cast<double>(elapsed) / per_second);
            if (!std::isfinite(tick_secs) || tick_secs <= 0.0F) {
                tick_secs = static_cast<float>(static_cast<double>(st.tick_ticks) / per_second);
            }
            st.metrics_sender->send(LaneThroughput{.msgs = st.data_messages - st.data_messages_at_event,
                                                   .metrics = batch_rows,
                                                   .snapshot_id = snapshot_id,
                                                   .lane_id = st.lane_id,
                                                   .tick_secs = tick_secs});
            auto samples = sample_rows(*batch, snapshot_id, st.lane_id, 5);
            if (!samples.empty()) st.metrics_sender->send(SampleRows{std::move(samples)});
            st.last_event_counter = t;
            st.data_messages_at_event = st.data_messages;
        }

        st.rows += batch_rows;
        ipc::EgressBatch entry{.namespace_ = ns,
                               .batch = std::move(batch),
                               .snapshot_id = snapshot_id,
                               .min_ts = min_ts,
                               .max_ts = max_ts,
                               .sorted = sorted,
                               .category = static_cast<std::uint8_t>(c)};
        if (egress_push(*st.egress, std::move(entry))) {
            prom::inc_batches_sent();
        } else {
            ++st.dropped_batches;
            st.dropped_rows += batch_rows;
            prom::inc_batches_dropped();
            log::linef(
                "[lane=%u ns=%s cat=%s] ⚠️  DROPPED %llu rows (total: %llu batches / %llu rows "
                "dropped) — "
                "egress channel full, egress thread blocked on IPC send.",
                st.lane_id, utf8::escape_control(ns).c_str(), sparkplug::category_name(c).data(),
                static_cast<unsigned long long>(batch_rows),
                static_cast<unsigned long long>(st.dropped_batches),
                static_cast<unsigned long long>(st.dropped_rows));
            // The entry (and with it the slab) goes away here.
        }
    }

    if (!held_back) end_queue_full(st, ns, t, "over");

    // Between messages, after the cuts: a dictionary past its bounds starts afresh with what rows still wait.
    for (std::size_t c = 0; c < kCategoryCount; ++c) {
        for (const auto& r : buffers::restart_full_dictionaries(st.buffers[c])) {
            log::linef("[lane=%u ns=%s cat=%s] %.*s dictionary started afresh at %zu texts, %zu bytes",
                       st.lane_id, utf8::escape_control(ns).c_str(), sparkplug::category_name(c).data(),
                       static_cast<int>(r.name.size()), r.name.data(), r.entries, r.bytes);
        }
    }

    st.last_flush_counter = t;
    publish_counters(st);
}

// A full slab refuses rows, and a refused row is lost although the broker was told it arrived: before a
// message that might not fit, the batches are cut; while every slab is in flight or the egress queue is
// full, the consumer waits for the egress thread to free one (the ring fills meanwhile, and the broker
// keeps what the mqtt thread can no longer take).
bool make_room(ConsumerState& st, const RingSlot& slot, const std::atomic<bool>& stop) {
    const buffers::HierarchyBuffer& b = st.buffers[sparkplug::classify_topic(slot.topic_view())];
    if (room_for(b, slot.payload_len)) return true;
    flush_tick(st);
    while (!room_for(b, slot.payload_len)) {
        if (stop_budget_spent(st, stop)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        flush_tick(st);
    }
    return true;
}

void drop_slot(ConsumerState& st, std::uint64_t prev) {
    ++st.messages;
    ++st.dropped_messages;
    st.last_consumed = prev;
    prom::inc_messages_dropped();
    arena_release(*st.arena, prev);  // unread, so nothing will read its bytes
}

void consume_slot(ConsumerState& st, const ConsumerDecoders& decoders,
                  const hierarchy::CompiledHierarchySpec* spec, const RingSlot& slot, std::uint64_t prev) {
    const std::string_view raw_topic = slot.topic_view();
    const std::uint8_t category = sparkplug::classify_topic(raw_topic);
    // Topics reach dictionary columns, which must hold valid UTF-8.
    const std::string_view topic = utf8::valid(raw_topic) ? raw_topic : std::string_view{};
    const std::span<const std::uint8_t> payload = st.arena->payload(slot.arena_offset, slot.payload_len);
    const auto ingress_ns = static_cast<std::int64_t>(slot.ingress_ns);
    const std::uint64_t rows_before = st.buffers[category].row_count();
    const std::uint64_t refused_before = st.buffers[category].refused_rows;

    if (category == sparkplug::ds_states) {
        buffers::HierarchyBuffer& b = st.buffers[sparkplug::ds_states];
        if (!payload.empty() && buffers::parse_state_payload(b, topic, payload, ingress_ns) && b.hierarchy &&
            spec) {
            buffers::append_hierarchy_row(*b.hierarchy, hierarchy::match_hierarchy(*spec, topic, "ONLINE"));
        }
    } else {
        buffers::HierarchyBuffer& b = st.buffers[category];
        if (decoders.decode) decoders.decode(b, topic, payload, ingress_ns);
        const bool marked = b.needs_rebirth != 0;
        b.needs_rebirth = 0;
        if (category == sparkplug::ds_birth) {
            // Every BIRTH updates the alias map; a mark on a BIRTH asks for nothing more.
            if (decoders.birth_aliases) decoders.birth_aliases(st, topic, payload);
        } else if (category == sparkplug::ds_death) {
            if (decoders.death) decoders.death(st, st.identity->load()->key_prefix, topic);
        } else if (marked && decoders.queue_rebirth) {
            const auto id = st.identity->load();
            decoders.queue_rebirth(st, id->key_prefix, topic);
        }
    }
    note_message_rows(st, category, rows_before, refused_before);

    ++st.messages;
    if (category == sparkplug::ds_data) ++st.data_messages;
    st.last_consumed = prev;
    // The payload's bytes go back to the mqtt thread now: nothing reads them after this slot. The
    // decoder and the STATE parser copy texts and bytes into the slab and the buffer's dictionaries, the
    // BIRTH alias handling copies names into the shared alias maps and its correction batch, a rebirth
    // request is made from the topic (which lives in the ring slot, not the arena), and the tick flush
    // reads only the buffers.
    arena_release(*st.arena, prev);
}

void run_consumer(ConsumerArgs args) {
    ThreadPlacementSettings placement = args.placement;
    placement.role = "consumer";
    place_lane_thread(placement);

    const std::uint64_t mask = args.time_check_interval - 1;
    const std::string key_prefix = args.identity->load()->key_prefix;
    auto made = new_consumer_state(args, key_prefix);
    if (!made) {
        if (args.ready) args.ready->set_value(made.error());
        args.consumer_done->store(true, std::memory_order_release);
        return;
    }
    ConsumerState st = std::move(made).value();
    if (args.ready) args.ready->set_value(std::string{});
    const hierarchy::CompiledHierarchySpec* spec = args.spec.get();
    RingConsumer& ring = *args.ring;

    std::uint32_t empty_polls = 0;
    // Stopping takes every slot the mqtt thread published before it ended, so nothing that the
    // broker was told we received is left in the ring.
    for (;;) {
        const RingBatch batch = ring.poll();
        if (batch.empty()) {
            idle_tick_check(st);
            empty_polls = idle_backoff(empty_polls);
            if (args.stop->load(std::memory_order_relaxed) &&
                args.producer_done->load(std::memory_order_acquire) && ring.poll().empty()) {
                break;
            }
            continue;
        }
        for (std::int64_t s = batch.first; s <= batch.last; ++s) {
            const bool room = make_room(st, ring.slot(s), *args.stop);
            const std::uint64_t prev = args.consumed->fetch_add(1, std::memory_order_relaxed);
            if (room) {
                consume_slot(st, args.decoders, spec, ring.slot(s), prev);
            } else {
                drop_slot(st, prev);
            }
            if ((st.messages & mask) == 0 && tick_due(st, st.clock.now())) flush_tick(st);
        }
        idle_tick_check(st);
        ring.release(batch.last);
        empty_polls = 0;
    }

    flush_tick(st);
    // A final cut that found every slab still in flight leaves rows behind. The egress thread is
    // still sending (it waits for consumer_done), so give it time to free a slab, within what is left
    // of the stop budget.
    while (rows_pending(st) && !stop_budget_spent(st, *args.stop)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        flush_tick(st);
    }
    report_end(st);
    args.consumer_done->store(true, std::memory_order_release);
}

}  // namespace pelvaro::engine
