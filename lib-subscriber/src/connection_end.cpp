#include "pelvaro/subscriber/connection_end.hpp"

#include <cctype>

#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::subscriber {

ConnectionEnd end_closed_by_broker() {
    return {"connection closed by the broker", "closed"};
}

ConnectionEnd end_by_error(const MqttError& e) {
    ConnectionEnd end{e.display(),
                      std::to_string(static_cast<int>(e.kind())) + ':' + std::to_string(e.code()) + ':'};
    // A refusal or a DISCONNECT is its code: the broker's Reason String, whatever it says, is no cause of
    // its own.
    if (e.kind() == MqttError::Kind::ConnectionRefused || e.kind() == MqttError::Kind::Disconnected) {
        return end;
    }
    // A dead link says how long it waited, a malformed packet its first bytes: the same cause either way.
    int bracket = 0;
    for (const char c : e.detail()) {
        if (c == '[') ++bracket;
        if (bracket == 0 && std::isdigit(static_cast<unsigned char>(c)) == 0) end.kind += c;
        if (c == ']' && bracket > 0) --bracket;
    }
    return end;
}

std::string EndLines::line(const LaneBroker& who, const ConnectionEnd& end, Clock::time_point now) {
    const auto tail = repeats_.pass(end.kind, now);
    if (!tail) return {};
    return "Arena MQTT worker error: lane " + who.lane + ", broker '" + utf8::escape_control(who.broker) +
           "' at " + utf8::escape_control(who.host) + ':' + std::to_string(who.port) + ": " +
           utf8::escape_control(end.cause) + *tail;
}

}  // namespace pelvaro::subscriber
