// One endpoint's health: counts of failed and successful sends that turn a run of failures into
// rate-limited lines (the first failure, every 200th consecutive one, the recovery).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelvaro/ipc/connection.hpp"
#include "pelvaro/ipc/error.hpp"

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
// A failure that is no IpcError (a batch the endpoint's own queue had no room for): its kind label and text.
void record_failure(EndpointHealth& health, std::string_view namespace_, std::string_view table,
                    std::uint64_t snapshot_id, std::uint64_t rows, std::string_view kind,
                    std::string_view text);

}  // namespace pelvaro::ipc
