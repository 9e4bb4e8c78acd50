#include "pelvaro/ipc/persistence.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::ipc {

namespace {

// Gives back the bytes of a copy when its last user lets go: the queue's, the connection's or a resend's.
struct HeldBytes {
    std::shared_ptr<std::atomic<std::uint64_t>> held;
    std::uint64_t bytes;
    HeldBytes(std::shared_ptr<std::atomic<std::uint64_t>> h, std::uint64_t b)
        : held(std::move(h)), bytes(b) {}
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() { held->fetch_sub(bytes, std::memory_order_relaxed); }
};

std::string_view table_of(const EgressBatch& b) {
    return b.alias_correction ? "alias_correction" : sparkplug::category_name(b.category);
}

EgressBatch copy_of(const EgressBatch& b, std::shared_ptr<const void> hold) {
    return EgressBatch{.namespace_ = b.namespace_,
                       .batch = arrow::copy_batch(*b.batch, std::move(hold)),
                       .snapshot_id = b.snapshot_id,
                       .min_ts = b.min_ts,
                       .max_ts = b.max_ts,
                       .sorted = b.sorted,
                       .alias_correction = b.alias_correction,
                       .category = b.category};
}

std::string lane_at(const IpcConnection& c) {
    return "[" + c.endpoint_name() + " @ " + c.config().addr.to_string() + "] [Lane " +
           std::to_string(c.config().lane_id) + " | ns=" + c.namespace_name() + "]";
}

}  // namespace

PersistenceForwarder::PersistenceForwarder(IpcConnection conn, EndpointHealth health,
                                           PersistenceLimits limits)
    : conn_(std::move(conn)), limits_(limits), health_(std::move(health)) {
    // Every wait of the connection ends within a slice once the road must stop now.
    conn_.set_wait_limit(std::make_shared<WaitLimit>(stop_now_, Clock::duration::zero()));
}

PersistenceForwarder::~PersistenceForwarder() {
    close(Clock::now());
}

void PersistenceForwarder::start(bool connect_now) {
    std::lock_guard lock(mutex_);
    if (started_ || closing_) return;
    started_ = true;
    copier_ = std::thread([this] { copy_run(); });
    thread_ = std::thread([this, connect_now] { run(connect_now); });
}

EndpointHealth PersistenceForwarder::health() const {
    std::lock_guard lock(health_mutex_);
    return health_;
}

void PersistenceForwarder::offer(const EgressBatch& batch) {
    const std::uint64_t rows = batch.rows();
    if (rows == 0) return;
    start(false);
    const std::uint64_t bytes = arrow::copy_size(*batch.batch);
    std::unique_lock lock(mutex_);
    const std::size_t queued = queue_.size() + inbox_.size();
    const std::uint64_t held = held_->load(std::memory_order_relaxed);
    if (closing_ || queued >= limits_.queue || held + bytes > limits_.held_bytes) {
        lock.unlock();
        losses_->batches.fetch_add(1, std::memory_order_relaxed);
        losses_->rows.fetch_add(rows, std::memory_order_relaxed);
        const std::string text = "persistence queue full: " + std::to_string(queued) + " batches queued, " +
                                 std::to_string(held) + " bytes held — batch not persisted";
        std::lock_guard health_lock(health_mutex_);
        record_failure(health_, batch.namespace_, table_of(batch), batch.snapshot_id, rows, "queue-full",
                       text);
        return;
    }
    // Only this thread adds to the bytes held, so the bound holds once they are counted here.
    held_->fetch_add(bytes, std::memory_order_relaxed);
    auto hold = std::make_shared<HeldBytes>(held_, bytes);
    if (originals_ < kHandOver) {
        // The copying thread makes the copy: it never waits on the endpoint, so the lane's slab is back
        // as soon as the copies before it and its own are made.
        ++originals_;
        inbox_.push_back(Handed{batch, std::move(hold)});
        lock.unlock();
        copy_wake_.notify_one();
        return;
    }
    // The copying thread is behind: the copy is made here, so that no more slabs wait for it. It queues
    // behind the batches handed over before it, in order.
    lock.unlock();
    EgressBatch copy = copy_of(batch, std::move(hold));
    lock.lock();
    inbox_.push_back(Handed{std::move(copy), nullptr});
    lock.unlock();
    copy_wake_.notify_one();
}

void PersistenceForwarder::close(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closing_ = true;
    wake_.notify_one();
    copy_wake_.notify_one();
    if (thread_.joinable() && !finished_cv_.wait_until(lock, deadline, [&] { return finished_; })) {
        stop_now_->store(true, std::memory_order_release);
        wake_.notify_one();
        copy_wake_.notify_one();
    }
    closed_ = true;
    lock.unlock();
    if (copier_.joinable()) copier_.join();
    if (thread_.joinable()) thread_.join();
    // Never started: nothing can have been queued.
    if (started_) finish();
}

// Turns the lane's batches into copies, in order; it never touches the endpoint, so it never waits on it.
void PersistenceForwarder::copy_run() {
    if (thread_setup_) thread_setup_("replica");
    std::unique_lock lock(mutex_);
    for (;;) {
        copy_wake_.wait(
            lock, [&] { return !inbox_.empty() || closing_ || stop_now_->load(std::memory_order_acquire); });
        if (stop_now_->load(std::memory_order_acquire)) break;
        if (inbox_.empty()) {
            if (closing_) break;
            continue;
        }
        Handed h = std::move(inbox_.front());
        inbox_.pop_front();
        EgressBatch copy;
        if (h.hold) {
            copying_ = true;
            lock.unlock();
            copy = copy_of(h.batch, std::move(h.hold));
            h.batch.batch.reset();  // the lane's slab goes back here
            lock.lock();
            copying_ = false;
            --originals_;
        } else {
            copy = std::move(h.batch);
        }
        queue_.push_back(std::move(copy));
        wake_.notify_one();
    }
}

void PersistenceForwarder::initial_connect() {
    auto r = connect_with_retries(conn_);
    std::lock_guard lock(health_mutex_);
    if (!r) {
        const char* kind = error_kind_label(r.error());
        log::escaped_line("❌ " + lane_at(conn_) + " initial connect FAILED: kind=" + kind +
                          " err=" + r.error().to_string());
        health_.healthy = false;
        health_.last_kind = kind;
        retry_at_ = Clock::now() + limits_.retry;
        return;
    }
    log::escaped_line("✅ " + lane_at(conn_) + " connected, schema handshake OK");
    health_.consecutive_failures = 0;
    health_.healthy = true;
}

void PersistenceForwarder::lose(std::string_view ns, std::string_view table, std::uint64_t snapshot_id,
                                std::uint64_t rows, const IpcError& error) {
    losses_->batches.fetch_add(1, std::memory_order_relaxed);
    losses_->rows.fetch_add(rows, std::memory_order_relaxed);
    std::lock_guard lock(health_mutex_);
    record_health(health_, ns, table, snapshot_id, rows, &error);
}

// A refused frame was said by the connection when its acknowledgement was read; here it is counted.
void PersistenceForwarder::count_rejected() {
    for (const auto& f : conn_.take_rejected()) {
        const std::string_view table =
            f.alias_correction ? "alias_correction" : sparkplug::category_name(f.category);
        lose(f.namespace_, table, f.snapshot_id, f.rows, IpcError::server(f.message));
    }
}

void PersistenceForwarder::send_one(const EgressBatch& b) {
    const std::string_view table = table_of(b);
    // While the endpoint is down, one connect attempt at most every `retry`; batches in between are lost
    // at once instead of each waiting through a connect with retries.
    if (!conn_.connected() || conn_.broken()) {
        const auto now = Clock::now();
        if (now < retry_at_) {
            lose(b.namespace_, table, b.snapshot_id, b.rows(), IpcError::disconnected());
            return;
        }
        if (conn_.broken()) disconnect_endpoint(conn_);
        if (auto r = connect_endpoint(conn_); !r) {
            retry_at_ = Clock::now() + limits_.retry;
            lose(b.namespace_, table, b.snapshot_id, b.rows(), r.error());
            return;
        }
    }
    const auto start = Clock::now();
    auto r = send_batch(conn_, b);
    const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    if (ms > 50 && !b.alias_correction) {
        log::escaped_line("⚠️  [" + health_.endpoint_name + " @ " + health_.addr.to_string() +
                          "] slow send " + std::to_string(ms) + "ms (ns=" + b.namespace_ +
                          " table=" + std::string(table) + " rows=" + std::to_string(b.rows()) + ")");
    }
    if (r) {
        {
            std::lock_guard lock(health_mutex_);
            record_health(health_, b.namespace_, table, b.snapshot_id, b.rows(), nullptr);
        }
        // The copies the endpoint has acknowledged meanwhile go now, not when the window is full: they
        // count against the bytes bound until then, and a busy road would lose batches to it.
        (void)retire_arrived_acks(conn_);
    } else {
        if (!conn_.connected()) retry_at_ = Clock::now() + limits_.retry;
        lose(b.namespace_, table, b.snapshot_id, b.rows(), r.error());
    }
    count_rejected();
}

void PersistenceForwarder::run(bool connect_now) {
    if (thread_setup_) thread_setup_("persistence");
    if (connect_now) initial_connect();
    std::unique_lock lock(mutex_);
    while (!stop_now_->load(std::memory_order_acquire)) {
        if (queue_.empty()) {
            const bool all_copied = inbox_.empty() && !copying_;
            if (closing_ && all_copied && (conn_.unacknowledged() == 0 || !conn_.connected())) break;
            if (conn_.pending_acks() > 0 && conn_.connected() && !conn_.broken()) {
                // Caught up: the acknowledgements retire the kept copies.
                lock.unlock();
                (void)drain_acks(conn_);
                count_rejected();
                lock.lock();
                continue;
            }
            if (closing_ && all_copied) break;
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        EgressBatch b = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        send_one(b);
        lock.lock();
    }
    finished_ = true;
    finished_cv_.notify_all();
}

// What the road still holds at its end is lost: queued, or written and never acknowledged.
void PersistenceForwarder::finish() {
    std::uint64_t batches = 0, rows = 0;
    std::deque<EgressBatch> left;
    {
        std::lock_guard lock(mutex_);
        left = std::exchange(queue_, {});
        for (auto& h : std::exchange(inbox_, {})) left.push_back(std::move(h.batch));
        originals_ = 0;
    }
    for (const auto& b : left) {
        ++batches;
        rows += b.rows();
    }
    for (const auto& b : conn_.take_unacknowledged()) {
        ++batches;
        rows += b.rows();
    }
    if (batches == 0) return;
    losses_->batches.fetch_add(batches, std::memory_order_relaxed);
    losses_->rows.fetch_add(rows, std::memory_order_relaxed);
    log::escaped_line("[egress/" + conn_.endpoint_name() + " lane=" + std::to_string(conn_.config().lane_id) +
                      " ns=" + conn_.namespace_name() + "] stopped with " + std::to_string(batches) +
                      " batches (" + std::to_string(rows) + " rows) not persisted; dropped");
}

}  // namespace pelvaro::ipc
