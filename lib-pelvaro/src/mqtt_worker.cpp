#include "pelvaro/engine/mqtt_worker.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "mqtt_receive.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/subscriber/broker_limits.hpp"
#include "pelvaro/subscriber/connection_end.hpp"

namespace pelvaro::engine {
namespace {

using mqtt_receive::Connection;
using mqtt_receive::Ended;
using mqtt_receive::kMinReceiveBuffer;
using subscriber::ConnectionEnd;
using subscriber::MqttConnectConfig;
using subscriber::MqttError;

// The lane, its broker's configured name (as the lane's identity has it now) and address.
subscriber::LaneBroker who(const MqttWorkerArgs& args, const MqttConnectConfig& config) {
    std::string name = args.identity ? args.identity->load()->key_prefix : args.broker_label;
    return {args.lane_label, std::move(name), config.host, config.port};
}

// Sleeps `total`, in short steps so that a lane stop is never held by the wait. The rebirth drop line, which
// the receive loop tells, is told from here while the lane has no connection.
void wait_unless_stopped(const MqttWorkerArgs& args, std::chrono::milliseconds total) {
    const std::atomic<bool>& stop = *args.stop_flag;
    const auto until = std::chrono::steady_clock::now() + total;
    while (!stop.load(std::memory_order_relaxed)) {
        if (args.sparkplug_state) subscriber::report_rebirth_drops(*args.sparkplug_state);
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
    subscriber::EndLines end_lines;
    subscriber::BrokerSays broker_says;
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const MqttConnectConfig config = args.settings->load();
        std::optional<ConnectionEnd> end;
        auto stream = subscriber::connect_broker(config, &stop);
        // A connect or handshake cut short by the stop is no end worth a line.
        const auto failed = [&](const MqttError& e) {
            if (!subscriber::is_stopped(e)) end = subscriber::end_by_error(e);
        };
        if (!stream) {
            failed(stream.error());
        } else {
            auto hs = subscriber::mqtt_handshake(*stream, config, &stop);
            if (!hs) {
                failed(hs.error());
            } else {
                for (const auto& line : broker_says.lines(config, hs->reason_string, hs->assigned_client_id,
                                                          std::chrono::steady_clock::now())) {
                    log::line(line);
                }
                const std::size_t size = std::max(config.receive_buffer_size, kMinReceiveBuffer);
                if (buf.size() != size) buf.assign(size, 0);
                Connection conn(args, published, buf, std::move(*stream), std::move(*hs));
                Ended ended = conn.run();
                switch (ended.why) {
                    case Ended::Why::Stopped:
                        return;
                    case Ended::Why::Reconnect:
                        continue;
                    case Ended::Why::Closed:
                        end = subscriber::end_closed_by_broker();
                        break;
                    case Ended::Why::Failed:
                        failed(*ended.error);
                        break;
                }
            }
        }
        if (end) {
            const std::string line =
                end_lines.line(who(args, config), *end, std::chrono::steady_clock::now());
            if (!line.empty()) log::line(line);
        }
        if (stop.load(std::memory_order_relaxed)) return;
        // Also after a closed connection: two clients with one client id would otherwise take turns
        // at the broker in a tight loop.
        wait_unless_stopped(args, std::chrono::seconds(1));
    }
}

void run_mqtt_worker(MqttWorkerArgs args) {
    ThreadPlacementSettings placement = args.placement;
    placement.role = "mqtt";
    place_lane_thread(placement);
    arena_mqtt_worker(args);
}

}  // namespace pelvaro::engine
