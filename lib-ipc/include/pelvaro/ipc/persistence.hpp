// The persistence endpoint's own road. Persistence is best effort and must never hold back the Strovik
// server, so its connection runs on a thread of its own behind a bounded queue: the egress thread hands each
// batch over without waiting. The road keeps copies, never the lane's column slabs: a second thread of the
// road, which never touches the endpoint, makes the copies (at most kHandOver batches of the lane wait for
// it; beyond that the egress thread makes the copy itself), so no slab ever waits on the endpoint. What the
// road cannot take (a full queue, a failed or refused send, what is left at the stop) is counted as lost and
// said in the endpoint's health lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "pelvaro/ipc/connection.hpp"
#include "pelvaro/ipc/egress_batch.hpp"
#include "pelvaro/ipc/health.hpp"

namespace pelvaro::ipc {

// Batches (and their rows) that never reached the persistence endpoint; shared with the lane's counters.
struct PersistenceLosses {
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> rows{0};
};

struct PersistenceLimits {
    std::size_t queue = 256;                  // batches waiting for the thread
    std::uint64_t held_bytes = 128ull << 20;  // bytes of copies held, queued or awaiting acknowledgement
    Millis retry{2000};                       // between connect attempts while the endpoint is down
};

class PersistenceForwarder {
  public:
    PersistenceForwarder(IpcConnection conn, EndpointHealth health, PersistenceLimits limits = {});
    ~PersistenceForwarder();  // close(now)
    PersistenceForwarder(const PersistenceForwarder&) = delete;
    PersistenceForwarder& operator=(const PersistenceForwarder&) = delete;

    // Where losses are counted; before start only.
    void count_losses_into(std::shared_ptr<PersistenceLosses> losses) { losses_ = std::move(losses); }
    // Run first thing on each of the road's threads, with its role ("persistence": the sender, "replica":
    // the copier), to say where it runs (CPUs, scheduling, name); before start only.
    void set_thread_setup(std::function<void(std::string_view role)> setup) {
        thread_setup_ = std::move(setup);
    }

    // Batches of the lane handed to the copying thread at most at once.
    static constexpr std::size_t kHandOver = 2;
    // Starts the thread; with connect_now it connects at once (with the initial connect lines), otherwise
    // at the first batch. Later calls do nothing. offer starts it too.
    void start(bool connect_now);
    // A copy of the batch joins the queue, or, when the queue or the bytes held are at their bound, the
    // batch is counted lost. Never waits on the endpoint.
    void offer(const EgressBatch& batch);
    // Lets the thread send what it holds until `deadline`, then ends it; what is left is counted lost,
    // with one line. Later calls do nothing.
    void close(Clock::time_point deadline);

    EndpointHealth health() const;
    const PersistenceLosses& losses() const noexcept { return *losses_; }

  private:
    void run(bool connect_now);
    void copy_run();
    void initial_connect();
    void send_one(const EgressBatch& batch);
    void lose(std::string_view ns, std::string_view table, std::uint64_t snapshot_id, std::uint64_t rows,
              const IpcError& error);
    void count_rejected();
    void finish();

    IpcConnection conn_;  // the thread's alone once it runs
    PersistenceLimits limits_;
    std::shared_ptr<PersistenceLosses> losses_ = std::make_shared<PersistenceLosses>();
    std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> stop_now_ = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point retry_at_{};

    mutable std::mutex health_mutex_;  // the egress thread counts refusals, this thread the sends
    EndpointHealth health_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_cv_;
    std::condition_variable copy_wake_;
    // In offer order: a batch of the lane with the bytes its copy will hold, or (no hold) a copy the
    // egress thread made.
    struct Handed {
        EgressBatch batch;
        std::shared_ptr<const void> hold;
    };
    std::deque<Handed> inbox_;
    std::size_t originals_ = 0;      // entries of inbox_ that are the lane's batches
    bool copying_ = false;           // the copier holds one taken from inbox_
    std::deque<EgressBatch> queue_;  // copies, for the sender, in offer order
    std::function<void(std::string_view)> thread_setup_;
    bool closing_ = false;
    bool finished_ = false;
    bool started_ = false;
    bool closed_ = false;
    std::thread copier_;
    std::thread thread_;
};

}  // namespace pelvaro::ipc
