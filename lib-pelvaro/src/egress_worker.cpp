#include "pelvaro/engine/egress_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/ipc/connection.hpp"
#include "pelvaro/ipc/protocol.hpp"
#include "pelvaro/ipc/sink.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/tsc/wall_clock.hpp"

namespace pelvaro::engine {

namespace {

using ipc::Clock;
using std::to_string;

constexpr std::chrono::milliseconds kPersistenceHandover{500};

// Errors that a later attempt may cure: the endpoint down, a broken or timed-out connection. A batch that
// can never be sent (an over-long name, an Arrow error) is not retried.
bool retriable(const ipc::IpcError& e) {
    if (e.is_disconnected()) return true;
    if (!e.is_io()) return false;
    return std::get<ipc::IoError>(e.v).kind != ipc::IoErrorKind::InvalidInput;
}

class Backoff {
  public:
    explicit Backoff(const EgressTiming& t)
        : initial_(t.retry_initial), max_(t.retry_max), next_(t.retry_initial) {}
    std::chrono::milliseconds next() {
        const auto d = next_;
        next_ = std::min(max_, next_ * 2);
        return d;
    }
    void reset() { next_ = initial_; }

  private:
    std::chrono::milliseconds initial_, max_, next_;
};

enum class Outcome { Done, RetryNow, RetryLater };

class EgressWorker {
  public:
    explicit EgressWorker(EgressArgs a)
        : args_(std::move(a)),
          done_(args_.consumer_done ? args_.consumer_done : args_.stop),
          limit_(std::make_shared<ipc::WaitLimit>(done_, args_.timing.stop_budget)),
          backoff_(args_.timing),
          current_ns_(args_.namespace_) {
        if (!args_.stats) args_.stats = std::make_shared<LaneStats>();
    }

    void run() {
        ThreadPlacementSettings placement = args_.placement;
        placement.lane = args_.lane;
        placement.role = "egress";
        place_lane_thread(placement);

        (void)start_sink(args_.namespace_);
        log::escaped_line("Lane " + to_string(args_.lane) + " [" + args_.namespace_ +
                          "] egress worker started");
        loop();
        finish();
    }

  private:
    bool stopping() const { return args_.stop->load(std::memory_order_relaxed); }
    bool out_of_time() { return limit_->expired(); }

    std::optional<ipc::EgressSink> build_sink(const std::string& ns, const std::string& failure_prefix) {
        auto r = ipc::build_egress_sink(args_.strovik_endpoint, args_.persistence_endpoint, args_.lane,
                                        args_.persistence_enabled, args_.frame_flag, args_.schema, ns);
        if (!r) {
            log::escaped_line(failure_prefix + r.error().to_string());
            return std::nullopt;
        }
        ipc::set_wait_limit(*r, limit_);
        if (r->persistence) {
            r->persistence->count_losses_into(
                std::shared_ptr<ipc::PersistenceLosses>(args_.stats, &args_.stats->egress.persistence_lost));
            // "arena-lane-N-persistence" (the sender) and "arena-lane-N-replica" (the copier).
            r->persistence->set_thread_setup(
                [cpus = args_.persistence_cpus, lane = to_string(args_.lane)](std::string_view role) {
                    const std::string name = "arena-lane-" + lane + "-" + std::string(role);
                    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
                    place_persistence_thread(cpus);
                });
        }
        return std::optional<ipc::EgressSink>(std::move(*r));
    }

    // Builds and connects the first sink; false when it cannot be built yet.
    bool start_sink(const std::string& ns) {
        auto built = build_sink(ns, "Lane " + to_string(args_.lane) + ": Failed to create IPC client: ");
        if (!built) return false;
        sink_.emplace(std::move(*built));
        current_ns_ = ns;
        if (auto r = ipc::connect_sinks(*sink_); !r)
            log::escaped_line("Lane " + to_string(args_.lane) +
                              ": Failed to connect IPC client: " + r.error().to_string());
        return true;
    }

    // Sleeps, cut short when the stop budget runs out.
    void sleep_for(std::chrono::milliseconds d) {
        const auto end = Clock::now() + d;
        for (;;) {
            auto until = end;
            if (const auto dl = limit_->deadline()) until = std::min(until, *dl);
            const auto now = Clock::now();
            if (now >= until) return;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
        }
    }

    std::optional<ipc::EgressBatch> take() {
        if (prefetched_) return std::exchange(prefetched_, std::nullopt);
        return egress_pop(args_.queue);
    }

    void count_sent(std::uint64_t rows) {
        ++sent_batches_;
        sent_rows_ += rows;
        args_.stats->egress.sent_batches.store(sent_batches_, std::memory_order_relaxed);
        args_.stats->egress.sent_rows.store(sent_rows_, std::memory_order_relaxed);
    }
    // A batch that failed for good: it and its rows are lost, and counted as dropped like any other loss.
    void count_failed(std::uint64_t rows) {
        ++send_errors_;
        lost_rows_ += rows;
        args_.stats->egress.send_errors.store(send_errors_, std::memory_order_relaxed);
        args_.stats->egress.dropped_rows.store(lost_rows_, std::memory_order_relaxed);
        count_dropped(1);
    }
    // Batches the Strovik server refused were counted as sent when they were written: they are losses,
    // never resent (a server that refused one would refuse it again). Their lines were written when the
    // refusals were read.
    void count_rejected() {
        if (!sink_) return;
        for (const auto& f : sink_->primary.take_rejected()) {
            if (f.alias_correction) continue;  // corrections are not counted as sent
            sent_batches_ -= std::min<std::uint64_t>(sent_batches_, 1);
            sent_rows_ -= std::min(sent_rows_, f.rows);
            args_.stats->egress.sent_batches.store(sent_batches_, std::memory_order_relaxed);
            args_.stats->egress.sent_rows.store(sent_rows_, std::memory_order_relaxed);
            count_failed(f.rows);
        }
    }
    void count_dropped(std::uint64_t batches) {
        dropped_batches_ += batches;
        args_.stats->egress.dropped_batches.store(dropped_batches_, std::memory_order_relaxed);
        prom::inc_batches_dropped(batches);
    }
    // A failed attempt that is made again: not an error of the lane while the batch still goes out.
    void count_retry() {
        ++send_retries_;
        args_.stats->egress.send_retries.store(send_retries_, std::memory_order_relaxed);
    }

    void loop() {
        std::optional<ipc::EgressBatch> held;  // the entry in hand, kept until it is sent or given up
        bool retry = false;
        std::uint32_t empty_polls = 0;
        for (;;) {
            if (!held) {
                held = take();
                retry = false;
            }
            if (!held) {
                if (stopping() && done_->load(std::memory_order_acquire)) {
                    // The consumer has ended: what it queued before is visible now.
                    held = take();
                    if (!held) return;
                    continue;
                }
                (void)limit_->deadline();
                settle_when_idle();
                empty_polls = idle_backoff(empty_polls);
                continue;
            }
            empty_polls = 0;
            const Outcome o = process(*held, retry);
            if (o == Outcome::Done) {
                held.reset();
                backoff_.reset();
            } else {
                retry = true;
                if (out_of_time()) {
                    leftover_.push_back(std::move(*held));
                    return;
                }
                if (o == Outcome::RetryLater) sleep_for(backoff_.next());
            }
            if (out_of_time()) {
                if (held) leftover_.push_back(std::move(*held));
                return;
            }
        }
    }

    // The new sink takes over the frames the old one still holds, connects (sending them again after its
    // handshake), and only then replaces the old one, whose connections close with their lines.
    // A connection that broke after the queue ran empty still holds unacknowledged batches: bring them home
    // without waiting for the next batch, paced by the retry back-off.
    void settle_when_idle() {
        if (!sink_ || ipc::unacknowledged(*sink_) == 0) return;
        const auto& primary = sink_->primary;
        if (primary.connected() && !primary.broken()) return;
        const auto now = Clock::now();
        if (now < next_settle_) return;
        if (ipc::settle_sinks(*sink_)) {
            idle_backoff_.reset();
        } else {
            next_settle_ = Clock::now() + idle_backoff_.next();
        }
        count_rejected();
    }

    void change_namespace(const ipc::EgressBatch& e) {
        log::escaped_line("Lane " + to_string(args_.lane) + ": namespace changed '" + current_ns_ + "' → '" +
                          e.namespace_ + "', re-registering with Strovik");
        auto next =
            build_sink(e.namespace_, "Lane " + to_string(args_.lane) + ": failed to recreate IPC client: ");
        if (!next) return;
        ipc::carry_over_unacknowledged(*sink_, *next);
        if (auto r = ipc::connect_sinks(*next); !r)
            log::escaped_line("Lane " + to_string(args_.lane) +
                              ": egress reconnect failed: " + r.error().to_string());
        // The old persistence road gets a moment to send what it holds; it never waits on the new one.
        ipc::close_persistence(*sink_, Clock::now() + kPersistenceHandover);
        sink_.reset();
        sink_.emplace(std::move(*next));
        current_ns_ = e.namespace_;
    }

    Outcome process(ipc::EgressBatch& e, bool retry) {
        if (!retry) {
            if (e.rows() == 0) return Outcome::Done;
            if (e.namespace_.size() > ipc::kMaxNameLength) {
                // Never sendable: dropped and counted, so it cannot block the lane or replace the sink.
                count_failed(e.rows());
                log::escaped_line("Lane " + to_string(args_.lane) + " [" + e.namespace_ + "] send error (" +
                                  std::string(sparkplug::category_name(e.category)) +
                                  "): I/O error: namespace/table_name exceed 255 bytes");
                return Outcome::Done;
            }
            if (e.namespace_ != current_ns_ && sink_) change_namespace(e);
        }
        // A sink that could not be built yet (a name that does not resolve yet) is tried again first.
        if (!sink_ && !start_sink(e.namespace_)) return Outcome::RetryLater;
        // A batch the Strovik server did not take goes to it again alone: the persistence endpoint had it.
        const auto targets = retry ? ipc::SinkTargets::StrovikOnly : ipc::SinkTargets::All;
        const std::string prefix = "Lane " + to_string(args_.lane) + " [" + e.namespace_ + "] ";
        if (e.alias_correction) {
            auto r = ipc::send_to_sinks(*sink_, e, targets);
            if (r) return Outcome::Done;
            log::escaped_line(prefix + "alias-correction send error: " + r.error().to_string());
            return verdict(r.error());
        }
        auto stamped = buffers::stamp_egress_time(e.batch, tsc::wall_clock_ns());
        if (!stamped) {
            count_failed(e.rows());
            log::escaped_line("Lane " + to_string(args_.lane) +
                              " failed to fill egress column: " + stamped.error().to_string());
            return Outcome::Done;
        }
        const std::string_view table = sparkplug::category_name(e.category);
        // The stamped copy goes out; a retry stamps the queued batch again at its own time.
        auto queued = std::exchange(e.batch, std::move(*stamped));
        auto r = ipc::send_to_sinks(*sink_, e, targets);
        e.batch = std::move(queued);
        count_rejected();
        Outcome o = Outcome::Done;
        if (r) {
            count_sent(e.rows());
        } else {
            log::escaped_line(prefix + "send error (" + std::string(table) + "): " + r.error().to_string());
            o = verdict(r.error());
            if (o == Outcome::Done) {
                count_failed(e.rows());
            } else {
                count_retry();
            }
        }
        if (o == Outcome::Done) {
            prefetched_ = egress_pop(args_.queue);
            if (!prefetched_) {
                // The frames stay held and go again after a reconnect.
                if (auto f = ipc::flush_pending_acks(*sink_); !f) {
                    count_retry();
                    log::escaped_line(prefix + "flush_pending_acks error: " + f.error().to_string());
                }
                count_rejected();
            }
        }
        return o;
    }

    // A rejection read from the window belongs to an earlier frame: this batch was not written and goes
    // again at once. Errors a later attempt may cure wait for the back-off; others drop the batch.
    static Outcome verdict(const ipc::IpcError& e) {
        if (e.is_server()) return Outcome::RetryNow;
        return retriable(e) ? Outcome::RetryLater : Outcome::Done;
    }

    void finish() {
        // Acknowledgements of what was sent, and a resend of what a broken connection still holds.
        while (sink_ && ipc::unacknowledged(*sink_) > 0 && !out_of_time()) {
            if (ipc::settle_sinks(*sink_)) break;
            sleep_for(backoff_.next());
        }
        count_rejected();
        // Persistence may use what is left of the stop budget; what it still holds then is counted lost.
        if (sink_) ipc::close_persistence(*sink_, limit_->deadline().value_or(Clock::now()));
        std::uint64_t batches = 0, rows = 0;
        for (const auto& e : leftover_) {
            ++batches;
            rows += e.rows();
        }
        if (prefetched_) {
            ++batches;
            rows += prefetched_->rows();
            prefetched_.reset();
        }
        while (auto e = egress_pop(args_.queue)) {
            if (e->rows() == 0) continue;
            ++batches;
            rows += e->rows();
        }
        if (sink_) {
            for (const auto& f : sink_->primary.take_unacknowledged()) {
                ++batches;
                rows += f.rows();
            }
        }
        if (batches > 0) {
            count_dropped(batches);
            lost_rows_ += rows;
            args_.stats->egress.dropped_rows.store(lost_rows_, std::memory_order_relaxed);
            log::escaped_line("Lane " + to_string(args_.lane) + " [" + current_ns_ +
                              "] egress stopped with " + to_string(batches) + " batches (" + to_string(rows) +
                              " rows) undelivered; dropped");
        }
        log::escaped_line("Lane " + to_string(args_.lane) + " [" + args_.namespace_ +
                          "] egress worker shutting down");
        sink_.reset();
    }

    EgressArgs args_;
    std::shared_ptr<std::atomic<bool>> done_;
    std::shared_ptr<ipc::WaitLimit> limit_;
    Backoff backoff_;
    std::string current_ns_;
    std::optional<ipc::EgressSink> sink_;
    std::optional<ipc::EgressBatch> prefetched_;
    std::vector<ipc::EgressBatch> leftover_;
    Backoff idle_backoff_{args_.timing};
    Clock::time_point next_settle_{};
    std::uint64_t sent_batches_ = 0, sent_rows_ = 0, send_errors_ = 0, send_retries_ = 0,
                  dropped_batches_ = 0;
    std::uint64_t lost_rows_ = 0;  // of batches failed for good or undelivered at the stop
};

}  // namespace

void run_egress_worker(EgressArgs args) {
    EgressWorker(std::move(args)).run();
}

}  // namespace pelvaro::engine
