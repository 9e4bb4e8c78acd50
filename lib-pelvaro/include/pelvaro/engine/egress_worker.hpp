// The egress thread of a lane: takes the batches its consumer thread queues and streams them to the
// Strovik server (and the persistence endpoint when enabled) through the lane's egress sink.
//
// Stopping loses nothing that was queued: after the lane's stop flag is set the thread keeps sending until
// the consumer thread has finished its final flush (`consumer_done`), then sends what is still queued and
// drains acknowledgements for at most `stop_budget` in all; whatever is left then is dropped with one line
// giving the count of batches and rows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelvaro/arrow/schema.hpp"
#include "pelvaro/engine/egress_channel.hpp"
#include "pelvaro/engine/lane_shared.hpp"
#include "pelvaro/engine/placement.hpp"

namespace pelvaro::engine {

// Retry pacing of the egress thread; the defaults are the service's, tests shorten them.
struct EgressTiming {
    // A batch or a sink that the Strovik server cannot take yet is tried again after this back-off,
    // doubling up to retry_max.
    std::chrono::milliseconds retry_initial{100};
    std::chrono::milliseconds retry_max{2000};
    // From the moment the consumer has finished: the longest the thread goes on sending at stop.
    std::chrono::milliseconds stop_budget{2000};
};

struct EgressArgs {
    std::uint32_t lane = 0;
    // CPU, pinning, realtime and priority; the worker sets the role word "egress" itself.
    ThreadPlacementSettings placement;
    std::string strovik_endpoint;      // host:port
    std::string persistence_endpoint;  // host:port; not resolved when persistence is disabled
    std::string namespace_;            // the lane's namespace when the lane was built
    arrow::SchemaPtr schema;           // the lane schema for the handshake; null: no handshake
    bool persistence_enabled = false;
    // Where the persistence road's thread runs (persistence_thread_cpus); empty: where it was started.
    std::vector<std::uint64_t> persistence_cpus;
    std::uint8_t frame_flag = 1;
    EgressConsumer queue;                     // the egress thread's end of the lane's EgressChannel
    std::shared_ptr<std::atomic<bool>> stop;  // lane_stop_flag (read relaxed)
    // Set (release) by the consumer thread after its final tick flush, and by the lane build when the
    // consumer thread never started; the egress thread ends only after it reads true.
    std::shared_ptr<std::atomic<bool>> consumer_done;
    std::shared_ptr<LaneStats> stats;  // the egress group is written here
    EgressTiming timing{};
};

// The thread body ("arena-lane-{}-egress"). Returns after the stop described above.
void run_egress_worker(EgressArgs args);

}  // namespace pelvaro::engine
