#include "pelvaro/engine/mqtt_worker.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "mqtt_receive.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::engine {
namespace {

using mqtt_receive::Connection;
using mqtt_receive::Ended;
using mqtt_receive::kMinReceiveBuffer;
using subscriber::MqttConnectConfig;
using subscriber::MqttError;

// Sleeps `total`, in short steps so that a lane stop is never held by the wait.
void wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stop.load(std::memory_order_relaxed)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
}

}  // namespace

void arena_mqtt_worker(MqttWorkerArgs& args) {
    const std::atomic<bool>& stop = *args.stop_flag;
    prom::LanePublishedCounter published(args.broker_label, args.lane_label);
    std::vector<std::uint8_t> buf;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const MqttConnectConfig config = args.settings->load();
        std::optional<MqttError> error;
        auto stream = subscriber::connect_broker(config, &stop);
        if (!stream) {
            error = std::move(stream).error();
        } else {
            auto hs = subscriber::mqtt_handshake(*stream, config, &stop);
            if (!hs) {
                error = std::move(hs).error();
            } else {
                const std::size_t size = std::max(config.receive_buffer_size, kMinReceiveBuffer);
                if (buf.size() != size) buf.assign(size, 0);
                Connection conn(args, published, buf, std::move(*stream), std::move(*hs), config.keepalive_s);
                Ended end = conn.run();
                switch (end.why) {
                    case Ended::Why::Stopped:
                        return;
                    case Ended::Why::Reconnect:
                        continue;
                    case Ended::Why::Closed:
                        break;
                    case Ended::Why::Failed:
                        error = std::move(end.error);
                        break;
                }
            }
        }
        // A connect or handshake cut short by the stop is no error worth a line.
        if (error && !subscriber::is_stopped(*error))
            log::linef("Arena MQTT worker error: %s", utf8::escape_control(error->display()).c_str());
        if (stop.load(std::memory_order_relaxed)) return;
        // Also after a closed connection: two clients with one client id would otherwise take turns
        // at the broker in a tight loop.
        wait_unless_stopped(stop, std::chrono::seconds(1));
    }
}

void run_mqtt_worker(MqttWorkerArgs args) {
    ThreadPlacementSettings placement = args.placement;
    placement.role = "mqtt";
    place_lane_thread(placement);
    arena_mqtt_worker(args);
}

}  // namespace pelvaro::engine
