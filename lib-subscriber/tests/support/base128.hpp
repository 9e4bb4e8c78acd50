// Base-128 integers, low seven bits first with a continuation bit: protobuf varints and MQTT lengths
// are both written this way.
#pragma once

#include <cstdint>
#include <vector>

namespace test_support {

inline void append_base128(std::vector<std::uint8_t>& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        out.push_back(b);
    } while (v != 0);
}

}  // namespace test_support
