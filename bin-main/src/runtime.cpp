/*
 * Turns the command-line arguments into a ready service runtime. It loads the effective
 * configuration and rejects it if it cannot run within the process memory limit. It then resolves
 * ingress, expands the lanes and prints the banner in two parts around that step. A runtime plan
 * is assembled from configured values or fixed defaults and wrapped in a pipeline. Helpers also
 * pick the process id, preferring the command line, and gather the inputs of the status report.
 */
#include "runtime.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "banner.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/engine/runnable.hpp"
#include "pelvaro/engine/snapshot_sync.hpp"

namespace pelvaro::service {

// Each optional setting falls back to a default when either its section or its field is absent.
// For example, with no pipeline section the tick is 5000 microseconds, the ring holds 16384
// entries and the egress queue depth is 64.
engine::RuntimePlan assemble_plan(const conf::Config& config, std::vector<conf::LaneConfig> lanes,
                                  std::uint16_t process_id) {
    engine::RuntimePlan plan;
    const std::uint16_t strovik_port = config.strovik && config.strovik->port ? *config.strovik->port : 50054;
    const std::uint16_t persistence_port =
        config.persistence && config.persistence->port ? *config.persistence->port : 50053;
    plan.strovik_endpoint = conf::strovik_addr(config) + ":" + std::to_string(strovik_port);
    plan.persistence_endpoint = conf::persistence_addr(config) + ":" + std::to_string(persistence_port);
    plan.lanes = std::move(lanes);
    const auto& p = config.pipeline;
    plan.tick_interval = engine::TickInterval::from_micros(p && p->tick_us ? *p->tick_us : 5000);
    plan.ring_size = p && p->ring_size ? *p->ring_size : 16384;
    // The arena capacity ignores the configuration: it is always 268,435,456 bytes (256 MiB).
    plan.arena_capacity = 268'435'456;
    plan.egress_queue_depth = p && p->egress_queue_depth ? *p->egress_queue_depth : 64;
    plan.time_check_interval = 64;
    plan.process_id = process_id;
    plan.threading = config.threading.value_or(conf::ThreadingConfig{});
    // Persistence is on only when its section exists and `enabled` is explicitly true.
    plan.persistence_enabled = config.persistence && config.persistence->enabled.value_or(false);
    plan.frame_flags = 1;
    return plan;
}

Result<conf::Config, conf::ServiceError> load_runnable_config(const conf::Args& args) {
    auto loaded = conf::load_effective_config(args);
    if (!loaded) return loaded;
    // A plan that cannot run within the process memory limit is reported as an
    // invalid-configuration error, not a separate kind.
    if (auto runnable = engine::check_runnable(*loaded, engine::process_memory_limit()); !runnable) {
        return err(conf::ServiceError::config(conf::ConfigError::invalid(std::move(runnable).error())));
    }
    return loaded;
}

Result<ServiceRuntime, conf::ServiceError> build_runtime_plan(const conf::Args& args,
                                                              std::uint16_t process_id,
                                                              std::optional<engine::MetricsSender> sender) {
    auto loaded = load_runnable_config(args);
    if (!loaded) return err(std::move(loaded).error());
    // The banner receives the found config file's path only if that file exists, otherwise an
    // empty string.
    return build_runtime_plan(std::move(*loaded), process_id, std::move(sender),
                              config_file_read(conf::find_config_file(args)));
}

std::string config_file_read(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload makes a filesystem failure read as "not there" instead of throwing.
    return std::filesystem::exists(path, ec) ? path.string() : std::string();
}

Result<ServiceRuntime, conf::ServiceError> build_runtime_plan(conf::Config config, std::uint16_t process_id,
                                                              std::optional<engine::MetricsSender> sender,
                                                              std::string_view config_file) {
    // The first banner part prints before ingress is resolved, so it appears even when a later
    // step fails.
    print_stdout(banner_first_part(config, config_file));

    auto resolved = conf::resolve_ingress(config);
    if (!resolved) return err(conf::ServiceError::config(conf::ConfigError::invalid(resolved.error())));
    auto lanes = conf::expand_lanes(*resolved);
    if (!lanes) return err(conf::ServiceError::io(conf::IoError::other(lanes.error())));
    // Zero lanes is not treated as a failure: the caller is told to wait for configuration.
    if (lanes->empty()) return err(conf::ServiceError{conf::ServiceError::WaitingForConfig{}});

    print_stdout(banner_second_part(config, *lanes));

    HierarchySpecs specs;
    for (const auto& lane : *lanes) {
        // Only lanes with a hierarchy spec file contribute a pair of namespace and file.
        if (lane.hierarchy_spec_file) specs.emplace_back(lane.namespace_, *lane.hierarchy_spec_file);
    }
    engine::RuntimePlan plan = assemble_plan(config, std::move(*lanes), process_id);
    if (sender) plan = engine::with_metrics_sender(std::move(plan), std::move(*sender));
    // CPU pinning defaults to on: either the threading section or its cpu_pin field being absent
    // counts as true.
    const bool cpu_pin = !config.threading || config.threading->cpu_pin.value_or(true);
    return ServiceRuntime{std::move(config), engine::Pipeline(std::move(plan)), std::move(specs), cpu_pin};
}

ProcessIdChoice choose_process_id(std::optional<std::uint16_t> from_command_line) {
    if (from_command_line) return {*from_command_line, "CLI"};
    const engine::ResolvedProcessId resolved = engine::resolve_process_id_with_source();
    return {resolved.id, resolved.source};
}

StatusInputs status_inputs(std::uint16_t process_id, std::string process_id_source,
                           const ServiceRuntime& runtime) {
    StatusInputs in;
    in.process_id = process_id;
    in.process_id_source = std::move(process_id_source);
    // Counts the lane statuses the pipeline reports, not the lanes in the configuration.
    in.active_lanes = engine::lane_statuses(runtime.pipeline).size();
    in.cpu_pin = runtime.cpu_pin;
    in.hierarchy_specs = runtime.hierarchy_specs;
    return in;
}

}  // namespace pelvaro::service
