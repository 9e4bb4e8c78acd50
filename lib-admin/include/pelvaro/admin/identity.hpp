// The device identity sent with plain administration connections: "HW-" and 16 upper-case hex digits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pelvaro::admin {

// SipHash-1-3 with the given 128-bit key (k0 from bytes 0..7, k1 from 8..15, little-endian).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> data);

// The processor architecture's name as the identity hashes it ("aarch64" on the target hosts).
std::string_view architecture_name();

// The identity from the first machine-id file of `machine_id_files` that reads as UTF-8.
std::string device_identity_from(const std::vector<std::filesystem::path>& machine_id_files);

// The identity of this host: /etc/machine-id, else /var/lib/dbus/machine-id. Never fails.
std::string device_identity();

}  // namespace pelvaro::admin
