// Conversion fixture: each input line is "<topic hex> <payload hex>"; each output line is
// "<kind> <converted payload hex>", or "-" when the payload is left as received.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "pelvaro/json/converter.hpp"

namespace {

// Returns false on an odd length or any non-hex character; `out` may then hold a partial result.
// Empty input gives empty `out` and true.
bool from_hex(const std::string& hex, std::string& out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "4A" gives 4 * 16 + 10 = 74.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

int main() {
    std::string line;
    std::string topic;
    std::string payload;
    static constexpr char kDigits[] = "0123456789abcdef";
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string topic_hex = line.substr(0, space);
        // A line with no space is all topic, with an empty payload.
        const std::string payload_hex = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (!from_hex(topic_hex, topic) || !from_hex(payload_hex, payload)) {
            std::cerr << "convert_fixture: bad input line\n";
            // Stops at the first bad line; lines already converted have been printed.
            return 2;
        }
        const auto r = pelvaro::json::convert_json_payload(topic, payload);
        if (!r) {
            // The converter returned nothing, meaning the payload is left as received.
            std::cout << "-\n";
            continue;
        }
        std::string hex;
        for (std::uint8_t b : r->bytes) {
            // Lowercase, high nibble first: byte 0xAB gives "ab"; a uint8_t keeps both indices in
            // 0..15.
            hex.push_back(kDigits[b >> 4]);
            hex.push_back(kDigits[b & 15]);
        }
        // The kind is printed as its integer value.
        std::cout << static_cast<int>(r->kind) << ' ' << hex << '\n';
    }
    return 0;
}
