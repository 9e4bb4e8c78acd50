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
    // A dead link says how long it waited, a refusal its code (kept above): the same cause either way.
    for (const char c : e.detail()) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) end.kind += c;
    }
    return end;
}

std::string EndLines::line(const LaneBroker& who, const ConnectionEnd& end, Clock::time_point now) {
    // Causes are few; a broker that makes up new ones forever costs at most this many entries.
    if (seen_.size() >= 64 && !seen_.contains(end.kind)) seen_.clear();
    auto [it, fresh] = seen_.try_emplace(end.kind);
    Seen& seen = it->second;
    if (!fresh && now - seen.written < window_) {
        ++seen.counted;
        return {};
    }
    std::string text = "Arena MQTT worker error: lane " + who.lane + ", broker '" +
                       utf8::escape_control(who.broker) + "' at " + utf8::escape_control(who.host) + ':' +
                       std::to_string(who.port) + ": " + utf8::escape_control(end.cause);
    if (seen.counted != 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - seen.written).count();
        text +=
            " (" + std::to_string(seen.counted + 1) + " times in the last " + std::to_string(secs) + " s)";
    }
    seen.written = now;
    seen.counted = 0;
    return text;
}

}  // namespace pelvaro::subscriber
