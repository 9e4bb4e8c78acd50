// Lines that may come back at every connection of a lane (an end, what the broker says): each kind is
// written at most once per window, and the ones held back in between are counted and said with the next
// one written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pelvaro::subscriber {

class RepeatWindow {
  public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatWindow(Clock::duration window) : window_(window) {}

    // Nothing when a line of `kind` is held back now; else what that line ends with: "" or
    // " (N times in the last S s)".
    std::optional<std::string> pass(const std::string& kind, Clock::time_point now);

  private:
    struct Seen {
        Clock::time_point written;
        std::uint64_t counted = 0;  // held back since then
    };
    Clock::duration window_;
    std::map<std::string, Seen> seen_;
};

}  // namespace pelvaro::subscriber
