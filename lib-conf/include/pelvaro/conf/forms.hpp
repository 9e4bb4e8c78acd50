// The configuration's JSON form (what the administration channel sends and receives) and its TOML form
// (what is saved after a remote change). None of them validates.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pelvaro/conf/admin_error.hpp"
#include "pelvaro/conf/config.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::conf {

// All seven sections (null when absent), every key of a present section (null when unset); objects keep
// their keys sorted. Passwords are included: this is the configuration's owner-facing form. Fails, naming
// the key ("`broker[0].name` is not valid UTF-8 text"), when a text could not be written as JSON.
Result<nlohmann::json, std::string> config_to_json(const Config& config);

// Object or array form of every structure; the first failure as text ("missing field `topic`",
// "invalid type: ..., expected u16", "invalid length 2, expected struct PipelineConfig with 3 elements").
Result<Config, std::string> config_from_json(const nlohmann::json& value);

// The TOML document; fails when a pipeline value exceeds a signed 64-bit integer.
Result<std::string, std::string> config_to_toml(const Config& config);

// config_to_toml then write_file_atomic; a rendering failure is Persistence "config serialize: {}" and
// leaves the file untouched.
Result<void, AdminError> save_config(const std::filesystem::path& path, const Config& config);

}  // namespace pelvaro::conf
