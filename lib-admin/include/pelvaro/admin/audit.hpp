// The audit log's pieces that are worth testing on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace pelvaro::admin {

// "version" of an audit record: a non-negative integer that fits 64 bits, else nothing.
std::optional<std::uint64_t> audit_record_version(const nlohmann::json& value);

// The number the next record appended to `log_path` gets: one more than the last complete record's.
std::uint64_t next_audit_version(const std::filesystem::path& log_path);

// `changes` with every broker password (table and array form of a configuration) shown as "***".
nlohmann::json mask_passwords(nlohmann::json changes);

}  // namespace pelvaro::admin
