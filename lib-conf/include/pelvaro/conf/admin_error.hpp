// The administration subsystem's error, and the atomic file replacement that the configuration save and
// the state directory share. It lives here so the configuration save can return it; lib-admin re-uses it.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pelvaro/result.hpp"

namespace pelvaro::conf {

struct AdminError {
    // Declared in this order; each carries one message.
    enum class Kind { Crypto, Network, Protocol, Persistence };
    Kind kind = Kind::Persistence;
    std::string message;

    static AdminError crypto(std::string m) { return {Kind::Crypto, std::move(m)}; }
    static AdminError network(std::string m) { return {Kind::Network, std::move(m)}; }
    static AdminError protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
    static AdminError persistence(std::string m) { return {Kind::Persistence, std::move(m)}; }

    // "crypto error: {}", "network error: {}", "protocol error: {}", "persistence error: {}".
    std::string display() const;
    // Crypto("..."), Network("..."), ... with the message quoted.
    std::string debug() const;
    bool operator==(const AdminError&) const = default;
};

// Replaces the file at `path` with `contents` so that a reader sees the whole old or the whole new file,
// also after a power cut: the parent is created when missing; the temporary file (the target's extension
// replaced by "tmp") is created with the permission bits of the file it replaces (0600 for a new file),
// written, synced, renamed over the target, and the directory is synced. Failures are Persistence:
// "failed to create directory {}: {}", "failed to write {}: {}", "failed to rename {} → {}: {}".
Result<void, AdminError> write_file_atomic(const std::filesystem::path& path, std::span<const char> contents);
inline Result<void, AdminError> write_file_atomic(const std::filesystem::path& path,
                                                  std::string_view contents) {
    return write_file_atomic(path, std::span<const char>(contents.data(), contents.size()));
}

// The temporary path of write_file_atomic: pelvaro.toml -> pelvaro.tmp, instance_id -> instance_id.tmp,
// a.b.c -> a.b.tmp, .pelvaro -> .pelvaro.tmp.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

}  // namespace pelvaro::conf
