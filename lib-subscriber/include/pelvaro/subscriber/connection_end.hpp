// Why a lane's broker connection ended, and the one line that says so: every end but a stop writes
// "Arena MQTT worker error: {}" with the lane, the broker's name and address and the cause inside. A
// cause that repeats on one lane (two clients taking one session from each other) is written once per
// window and counted in between. A cause is the kind of end and its code: a broker's Reason String, or a
// number in a text of ours, does not make a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pelvaro/subscriber/mqtt_connection.hpp"
#include "pelvaro/subscriber/repeat_window.hpp"

namespace pelvaro::subscriber {

struct ConnectionEnd {
    std::string cause;  // what the line says
    std::string kind;   // ends of one kind count as repeats
};

// The broker closed the connection without a word (no DISCONNECT).
ConnectionEnd end_closed_by_broker();
// A connect, handshake or receive-loop error: refusal, DISCONNECT, I/O failure, dead link, protocol error.
ConnectionEnd end_by_error(const MqttError& e);

// Whom a lane's lines are about.
struct LaneBroker {
    std::string lane;
    std::string broker;  // the configured broker name
    std::string host;
    std::uint16_t port = 0;
};

// One lane's end lines.
class EndLines {
  public:
    using Clock = RepeatWindow::Clock;
    explicit EndLines(Clock::duration window = std::chrono::seconds(30)) : repeats_(window) {}

    // The line for this end ("" when it is only counted); the caller writes it.
    std::string line(const LaneBroker& who, const ConnectionEnd& end, Clock::time_point now);

  private:
    RepeatWindow repeats_;
};

}  // namespace pelvaro::subscriber
