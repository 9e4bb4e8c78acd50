/*
 * Derives a device identifier: "linux", the build architecture and the text of the first readable
 * machine-id file are joined with 0xFF separators, hashed by siphash13 and printed as "HW-" and 16
 * upper-case hex digits.
 */
#include "pelvaro/admin/identity.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::admin {

namespace {

// Callers pass rotations from 13 to 32 only.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Little-endian load of n bytes, n at most 8; n of 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !utf8::valid(text)) return std::nullopt;
    return text;
}

}  // namespace

// One round per 8-byte block and three after the final block, the SipHash-1-3 layout.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t m = load_le(data.data() + i, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The final block holds the remaining 0 to 7 bytes with the length mod 256 in its top byte;
    // for 11 bytes it is the last 3 bytes and 11 << 56.
    const std::uint64_t last = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(data.data() + i, n - i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string_view architecture_name() {
#if defined(__aarch64__)
    return "aarch64";
#elif defined(__x86_64__)
    return "x86_64";
#else
#error "unsupported architecture"
#endif
}

std::string device_identity_from(const std::vector<std::filesystem::path>& machine_id_files) {
    std::string bytes = "linux";
    // 0xFF never occurs in valid UTF-8, and the file text is checked for validity, so the
    // separators keep the fields apart.
    bytes += '\xFF';
    bytes += architecture_name();
    bytes += '\xFF';
    // Only the first file that opens and holds valid UTF-8 is used; with none, the hash covers the
    // OS and architecture alone.
    for (const auto& path : machine_id_files) {
        if (auto text = read_utf8_file(path)) {
            bytes += utf8::trim_white_space(*text);
            bytes += '\xFF';
            break;
        }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint64_t h = siphash13(0, 0, std::span<const unsigned char>(p, bytes.size()));
    // "HW-", 16 digits and the terminator fill exactly 20 bytes.
    char out[20];
    std::snprintf(out, sizeof out, "HW-%016llX", static_cast<unsigned long long>(h));
    return out;
}

std::string device_identity() {
    return device_identity_from({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

}  // namespace pelvaro::admin
