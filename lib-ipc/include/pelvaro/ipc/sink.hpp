// A lane's egress sink: the connection to the Strovik server, which receives every batch, and, only when
// persistence is enabled, the connection to the persistence endpoint; one health record per endpoint
// turns runs of failures into rate-limited lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/arrow/schema.hpp"
#include "pelvaro/ipc/connection.hpp"
#include "pelvaro/ipc/error.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::ipc {

struct EndpointHealth {
    SocketAddress addr;
    std::string endpoint_name;
    std::uint64_t consecutive_failures = 0;  // saturating
    std::uint64_t total_failures = 0;        // saturating
    std::uint64_t successes = 0;             // saturating
    std::optional<std::string> last_kind;
    bool healthy = true;
};

// A failed send (error set) or a successful one (error null): counters, and at most one line.
void record_health(EndpointHealth& health, std::string_view namespace_, std::string_view table,
                   std::uint64_t snapshot_id, std::uint64_t rows, const IpcError* error);

struct EgressSink {
    IpcConnection primary;                   // "Strovik"
    std::optional<IpcConnection> secondary;  // "Persistence", only when persistence is enabled
    EndpointHealth primary_health;
    std::optional<EndpointHealth> secondary_health;
    bool persistence_enabled = false;
    // A persistence endpoint that is down never holds back the Strovik server: while it is unreachable it
    // gets one connect attempt (no retries) at most every kPersistenceRetry, and sends in between are
    // counted as failures without waiting.
    Clock::time_point persistence_retry_at{};
};

inline constexpr Millis kPersistenceRetry{2000};

// Resolves the Strovik endpoint and, only when persistence is enabled, the persistence endpoint; connects
// nothing. A resolver failure is returned unchanged.
Result<EgressSink, IpcError> build_egress_sink(std::string_view strovik_endpoint,
                                               std::string_view persistence_endpoint, std::uint32_t lane_id,
                                               bool persistence_enabled, std::uint8_t frame_flag,
                                               arrow::SchemaPtr schema, std::string_view namespace_);

void set_wait_limit(EgressSink& sink, const std::shared_ptr<WaitLimit>& limit);

// The first connect of both endpoints; the persistence endpoint only after the Strovik one succeeded.
Result<void, IpcError> connect_sinks(EgressSink& sink);

// Which endpoints a send goes to: a batch that the Strovik server did not take is tried again on it alone,
// since the persistence endpoint already had its turn.
enum class SinkTargets { All, StrovikOnly };

// One batch (a tick's batch or an alias correction) to the Strovik server, then (when enabled) the
// persistence endpoint. The outcome is the Strovik endpoint's, whatever the persistence endpoint did; the
// latter only feeds its health record.
Result<void, IpcError> send_to_sinks(EgressSink& sink, const EgressBatch& batch,
                                     SinkTargets targets = SinkTargets::All);

// Drains the acknowledgements of the Strovik connection, then of the persistence one; the first failure
// is returned (a failure of the first skips the second).
Result<void, IpcError> flush_pending_acks(EgressSink& sink);

// At stop: reconnects and resends where a connection still holds unacknowledged frames, then drains both
// connections. The Strovik endpoint's outcome; the persistence endpoint is tried but never holds it back.
Result<void, IpcError> settle_sinks(EgressSink& sink);

// Moves the unacknowledged frames of a sink that is being replaced to its replacement.
void carry_over_unacknowledged(EgressSink& from, EgressSink& to);

// Frames the sink still holds for acknowledgement or resend, on the Strovik connection.
std::size_t unacknowledged(const EgressSink& sink) noexcept;

}  // namespace pelvaro::ipc
