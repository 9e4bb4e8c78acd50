// Broker-side help for the lane tests: keeping a scripted connection open until the test has checked what
// it wanted, so that a slow test thread never sees the broker's close (and the lane's reconnect) instead.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>

#include "../../lib-subscriber/tests/support/mqtt_peers.hpp"

namespace pelvaro::engine::peer {

// Keeps the connection until `done` is set, the lane closes it or 60 s have passed. Answers the lane's
// PINGREQs, so that a lane with a short keepalive does not give the connection up meanwhile; anything else
// it sends is read and dropped.
inline void hold_open(int fd, const std::atomic<bool>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < until) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 50) <= 0) continue;
        const auto p = mqtt_test::read_packet(fd, 5000);
        if (!p) return;
        if (*p == mqtt_test::Bytes{0xC0, 0x00}) mqtt_test::write_all(fd, mqtt_test::Bytes{0xD0, 0x00});
    }
}

}  // namespace pelvaro::engine::peer
