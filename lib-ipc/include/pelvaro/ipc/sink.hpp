// A lane's egress sink: the connection to the Strovik server, which receives every batch, and, only when
// persistence is enabled, the persistence road; one health record per endpoint turns runs of failures into
// rate-limited lines.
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
#include "pelvaro/ipc/health.hpp"
#include "pelvaro/ipc/persistence.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::ipc {

struct EgressSink {
    IpcConnection primary;  // "Strovik"
    EndpointHealth primary_health;
    // "Persistence", only when persistence is enabled: a road of its own that never holds back the primary.
    std::unique_ptr<PersistenceForwarder> persistence;
    bool persistence_enabled = false;
};

// Resolves the Strovik endpoint and, only when persistence is enabled, the persistence endpoint; connects
// nothing. A resolver failure is returned unchanged.
Result<EgressSink, IpcError> build_egress_sink(std::string_view strovik_endpoint,
                                               std::string_view persistence_endpoint, std::uint32_t lane_id,
                                               bool persistence_enabled, std::uint8_t frame_flag,
                                               arrow::SchemaPtr schema, std::string_view namespace_);

void set_wait_limit(EgressSink& sink, const std::shared_ptr<WaitLimit>& limit);

// The first connect of the Strovik endpoint; once it succeeded, the persistence road starts and connects on
// its own thread (otherwise at its first batch). The Strovik endpoint's outcome.
Result<void, IpcError> connect_sinks(EgressSink& sink);

// Which endpoints a send goes to: a batch that the Strovik server did not take is tried again on it alone,
// since the persistence endpoint already had its turn.
enum class SinkTargets { All, StrovikOnly };

// One batch (a tick's batch or an alias correction) to the Strovik server, then (when enabled) handed to
// the persistence road without waiting. The outcome is the Strovik endpoint's.
Result<void, IpcError> send_to_sinks(EgressSink& sink, const EgressBatch& batch,
                                     SinkTargets targets = SinkTargets::All);

// Drains the acknowledgements of the Strovik connection (the persistence road drains its own).
Result<void, IpcError> flush_pending_acks(EgressSink& sink);

// At stop: reconnects and resends where the Strovik connection still holds unacknowledged frames, then
// drains it. Its outcome.
Result<void, IpcError> settle_sinks(EgressSink& sink);

// Ends the persistence road: it may send what it holds until `deadline`; the rest is counted lost.
void close_persistence(EgressSink& sink, Clock::time_point deadline);

// Moves the unacknowledged Strovik frames of a sink that is being replaced to its replacement.
void carry_over_unacknowledged(EgressSink& from, EgressSink& to);

// Frames the sink still holds for acknowledgement or resend, on the Strovik connection.
std::size_t unacknowledged(const EgressSink& sink) noexcept;

}  // namespace pelvaro::ipc
