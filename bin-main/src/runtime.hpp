// One pass's runtime: the configuration it was built from and the not-yet-started engine holding the
// runtime plan, built by build_runtime_plan, which also prints the start-up banner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "pelvaro/conf/args.hpp"
#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/engine/metrics_event.hpp"
#include "pelvaro/engine/pipeline.hpp"
#include "pelvaro/result.hpp"
#include "status.hpp"

namespace pelvaro::service {

struct ServiceRuntime {
    conf::Config config;
    engine::Pipeline pipeline;
    HierarchySpecs hierarchy_specs;  // one (namespace, spec file) pair per lane that has a spec file
    bool cpu_pin = true;
};

// The plan's record from a loaded configuration and its expanded lanes (no printing).
engine::RuntimePlan assemble_plan(const conf::Config& config, std::vector<conf::LaneConfig> lanes,
                                  std::uint16_t process_id);

// The effective configuration, refused like a validation failure (ConfigError Invalid) when this
// machine could not run it.
Result<conf::Config, conf::ServiceError> load_runnable_config(const conf::Args& args);

// Prints the banner of a configuration that load_runnable_config returned (read from `config_file`, empty
// when no file was read), expands its ingress entries into lanes and returns the runtime; WaitingForConfig
// when no lane results. The sender is consumed in every case.
Result<ServiceRuntime, conf::ServiceError> build_runtime_plan(conf::Config config, std::uint16_t process_id,
                                                              std::optional<engine::MetricsSender> sender,
                                                              std::string_view config_file = {});

// `path` (what conf::find_config_file chose) when a load reads it; empty when there is no such file.
std::string config_file_read(const std::filesystem::path& path);
// The same from a load of its own (load_runnable_config).
Result<ServiceRuntime, conf::ServiceError> build_runtime_plan(const conf::Args& args,
                                                              std::uint16_t process_id,
                                                              std::optional<engine::MetricsSender> sender);

// The process id for the life of the process and where it came from, as the status report names it:
// "CLI" (--process-id), "PELVARO_PROCESS_ID" or "random".
struct ProcessIdChoice {
    std::uint16_t id = 0;
    std::string source;
};
ProcessIdChoice choose_process_id(std::optional<std::uint16_t> from_command_line);

// What the status report shows for a runtime.
StatusInputs status_inputs(std::uint16_t process_id, std::string process_id_source,
                           const ServiceRuntime& runtime);

}  // namespace pelvaro::service
