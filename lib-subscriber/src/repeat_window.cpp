#include "pelvaro/subscriber/repeat_window.hpp"

namespace pelvaro::subscriber {

std::optional<std::string> RepeatWindow::pass(const std::string& kind, Clock::time_point now) {
    // Kinds are few; a peer that makes up new ones forever costs at most this many entries.
    if (seen_.size() >= 64 && !seen_.contains(kind)) seen_.clear();
    auto [it, fresh] = seen_.try_emplace(kind);
    Seen& seen = it->second;
    if (!fresh && now - seen.written < window_) {
        ++seen.counted;
        return std::nullopt;
    }
    std::string tail;
    if (seen.counted != 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - seen.written).count();
        tail = " (" + std::to_string(seen.counted + 1) + " times in the last " + std::to_string(secs) + " s)";
    }
    seen.written = now;
    seen.counted = 0;
    return tail;
}

}  // namespace pelvaro::subscriber
