/*
 * Sends each egress batch to the primary endpoint, hands it on to an optional persistence
 * forwarder, and keeps per-endpoint health. build_egress_sink resolves the addresses and builds
 * the connections. connect_sinks connects the primary, then starts the forwarder whether or not
 * that connect succeeded. send_to_sinks writes to the primary, records the outcome, then offers
 * the batch to persistence. The ack draining, settling and carry-over helpers act on the primary
 * connection only.
 */
#include "pelvaro/ipc/sink.hpp"

#include <chrono>
#include <limits>

#include "pelvaro/log/line.hpp"

namespace pelvaro::ipc {

namespace {

// Counters stop at the maximum instead of wrapping back to zero.
void sat_inc(std::uint64_t& v) noexcept {
    if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

std::string at(const EndpointHealth& h) {
    return "[" + h.endpoint_name + " @ " + h.addr.to_string() + "]";
}

std::string lane_at(const IpcConnection& c) {
    return "[" + c.endpoint_name() + " @ " + c.config().addr.to_string() + "] [Lane " +
           std::to_string(c.config().lane_id) + " | ns=" + c.namespace_name() + "]";
}

// Drops the acknowledgement value and keeps only success or the error.
Result<void, IpcError> to_void(Result<BatchAck, IpcError> r) {
    if (!r) return err(std::move(r).error());
    return Ok{};
}

}  // namespace

void record_failure(EndpointHealth& h, std::string_view namespace_, std::string_view table,
                    std::uint64_t snapshot_id, std::uint64_t rows, std::string_view kind_label,
                    std::string_view text) {
    const std::string ns(namespace_);
    const std::string kind(kind_label);
    sat_inc(h.consecutive_failures);
    sat_inc(h.total_failures);
    h.last_kind = kind;
    // The first failure after a healthy spell is logged in full and flips the endpoint to
    // unhealthy.
    if (h.healthy) {
        log::escaped_line("🔴 " + at(h) + " [ns=" + ns + "] FAILING — kind=" + kind +
                          " table=" + std::string(table) + " snap=" + std::to_string(snapshot_id) +
                          " rows=" + std::to_string(rows) + " err=" + std::string(text));
        h.healthy = false;
    } else if (h.consecutive_failures % 200 == 0) {
        log::escaped_line("🔴 " + at(h) + " [ns=" + ns + "] still FAILING — " +
                          std::to_string(h.consecutive_failures) + " consecutive failures, total_failures=" +
                          std::to_string(h.total_failures) + " kind=" + kind + " err=" + std::string(text));
    }
}

void record_health(EndpointHealth& h, std::string_view namespace_, std::string_view table,
                   std::uint64_t snapshot_id, std::uint64_t rows, const IpcError* error) {
    // A null error means success; otherwise the error is labelled and described, then counted by
    // record_failure.
    if (error != nullptr) {
        record_failure(h, namespace_, table, snapshot_id, rows, error_kind_label(*error), error->to_string());
        return;
    }
    sat_inc(h.successes);
    // On recovery the length of the streak that just ended is logged before it is zeroed and the
    // last kind is cleared.
    if (!h.healthy) {
        log::escaped_line("🟢 " + at(h) + " [ns=" + std::string(namespace_) + "] RECOVERED after " +
                          std::to_string(h.consecutive_failures) + " consecutive failures (last_kind=" +
                          h.last_kind.value_or("?") + ") — table=" + std::string(table) +
                          " snap=" + std::to_string(snapshot_id) + " rows=" + std::to_string(rows));
        h.consecutive_failures = 0;
        h.healthy = true;
        h.last_kind.reset();
    }
}

Result<EgressSink, IpcError> build_egress_sink(std::string_view strovik_endpoint,
                                               std::string_view persistence_endpoint, std::uint32_t lane_id,
                                               bool persistence_enabled, std::uint8_t frame_flag,
                                               arrow::SchemaPtr schema, std::string_view namespace_) {
    // The primary config is built first, and any resolution error returns before the persistence
    // endpoint is looked at.
    auto primary_cfg = new_client_config(strovik_endpoint, lane_id);
    if (!primary_cfg) return err(std::move(primary_cfg).error());
    // A disabled persistence endpoint is neither resolved nor connected.
    std::optional<ClientConfig> secondary_cfg;
    if (persistence_enabled) {
        auto r = new_client_config(persistence_endpoint, lane_id);
        if (!r) return err(std::move(r).error());
        secondary_cfg = std::move(*r);
    }
    // The address is copied out because the config is moved into the connection on the next line.
    const SocketAddress primary_addr = primary_cfg->addr;
    // The forwarder pointer starts null and is set below only when persistence is enabled.
    EgressSink sink{
        IpcConnection(std::move(*primary_cfg), "Strovik", std::string(namespace_), schema, frame_flag),
        EndpointHealth{primary_addr, "Strovik"}, nullptr, persistence_enabled};
    if (secondary_cfg) {
        const SocketAddress addr = secondary_cfg->addr;
        sink.persistence =
            std::make_unique<PersistenceForwarder>(IpcConnection(std::move(*secondary_cfg), "Persistence",
                                                                 std::string(namespace_), schema, frame_flag),
                                                   EndpointHealth{addr, "Persistence"});
    }
    return sink;
}

// Only the primary connection takes this limit; the forwarder installs its own limit in its
// constructor.
void set_wait_limit(EgressSink& sink, const std::shared_ptr<WaitLimit>& limit) {
    sink.primary.set_wait_limit(limit);
}

Result<void, IpcError> connect_sinks(EgressSink& sink) {
    if (auto r = connect_with_retries(sink.primary); !r) {
        const char* kind = error_kind_label(r.error());
        log::escaped_line("❌ " + lane_at(sink.primary) + " initial connect FAILED: kind=" + kind +
                          " err=" + r.error().to_string());
        sink.primary_health.healthy = false;
        sink.primary_health.last_kind = kind;
        // The forwarder starts even when the primary failed, but without connecting now; it tries
        // to connect when it sends its first batch.
        if (sink.persistence) sink.persistence->start(false);
        return r;
    }
    log::escaped_line("✅ " + lane_at(sink.primary) + " connected, schema handshake OK");
    sink.primary_health.consecutive_failures = 0;
    sink.primary_health.healthy = true;
    // After the primary is up, the forwarder connects at once on its own thread.
    if (sink.persistence) sink.persistence->start(true);
    return Ok{};
}

Result<void, IpcError> send_to_sinks(EgressSink& sink, const EgressBatch& b, SinkTargets targets) {
    const std::uint64_t rows = b.rows();
    const std::string_view table =
        b.alias_correction ? "alias_correction" : sparkplug::category_name(b.category);
    // Times one send and logs any over 50 ms except alias corrections; every outcome goes into
    // that endpoint's health.
    auto send = [&](IpcConnection& conn, EndpointHealth& health) {
        const auto start = Clock::now();
        auto r = to_void(send_batch(conn, b));
        const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
        if (ms > 50 && !b.alias_correction) {
            log::escaped_line("⚠️  " + at(health) + " slow send " + std::to_string(ms) +
                              "ms (ns=" + b.namespace_ + " table=" + std::string(table) +
                              " rows=" + std::to_string(rows) + ")");
        }
        record_health(health, b.namespace_, table, b.snapshot_id, rows, r ? nullptr : &r.error());
        return r;
    };
    // The primary is written first; offer only queues or copies the batch and does not wait on the
    // persistence endpoint.
    auto outcome = send(sink.primary, sink.primary_health);
    // Whatever happens to the offered batch, only the primary's outcome is returned.
    if (targets == SinkTargets::All && sink.persistence) sink.persistence->offer(b);
    return outcome;
}

Result<void, IpcError> flush_pending_acks(EgressSink& sink) {
    return drain_acks(sink.primary);
}

Result<void, IpcError> settle_sinks(EgressSink& sink) {
    return settle_unacknowledged(sink.primary);
}

void close_persistence(EgressSink& sink, Clock::time_point deadline) {
    if (sink.persistence) sink.persistence->close(deadline);
}

// Passes the frames the old primary still awaits acknowledgements for to the new sink's primary.
void carry_over_unacknowledged(EgressSink& from, EgressSink& to) {
    to.primary.adopt_unacknowledged(from.primary.take_unacknowledged());
}

// Counts only the primary; frames the forwarder still awaits are not included.
std::size_t unacknowledged(const EgressSink& sink) noexcept {
    return sink.primary.unacknowledged();
}

}  // namespace pelvaro::ipc
