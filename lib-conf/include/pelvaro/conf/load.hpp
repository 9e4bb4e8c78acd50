// The effective configuration: defaults < file < environment < command line, then hierarchy mappings,
// admin host and port, and validation.
#pragma once

#include <filesystem>
#include <vector>

#include "pelvaro/conf/args.hpp"
#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::conf {

// --config when given; else pelvaro.toml in PELVARO_CONFIG_DIR (or the working directory) when it
// exists, else config.toml there. Never fails.
std::filesystem::path find_config_file(const Args& args);

// Every section present and every pipeline/strovik/persistence/admin key set; or the error that ends
// the process: Io for a malformed --broker/--ingress/--hierarchy, Config otherwise.
Result<Config, ServiceError> load_effective_config(const Args& args);

// The same with `file` in place of the configuration file's contents: what a start would make of a
// configuration before it is written.
Result<Config, ServiceError> effective_config_with_file(const Args& args, Config file);

// The file as written, without defaults, environment or validation; default_config on any failure.
Config load_from_file(const std::filesystem::path& path);

// What the file sets replaces the base; lists replace whole when the file's list is not empty.
void merge_config(Config& base, Config file);

// Fills the spec file of ingress entries that have none, first mapping per namespace wins.
Config apply_hierarchy_mappings(Config config, std::vector<HierarchyMapping> mappings);

Result<Config, ConfigError> validate_config(Config config);

}  // namespace pelvaro::conf
