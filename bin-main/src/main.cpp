// Process entry: the exporter, the command line, the process id, the signal watcher and the live-feed
// channel are set up once; then every pass of the restart loop loads the configuration, starts the
// administration thread, builds and starts the engine, and supervises it until a shutdown or a restart.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "banner.hpp"
#include "metrics_server.hpp"
#include "pelvaro/admin/admin.hpp"
#include "pelvaro/conf/args.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/conf/forms.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/conf/reload.hpp"
#include "pelvaro/engine/pipeline.hpp"
#include "pelvaro/engine/snapshot_sync.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/prometheus/exporter.hpp"
#include "pelvaro/result.hpp"
#include "pelvaro/thread/thread.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "runtime.hpp"
#include "status.hpp"

#ifndef PELVARO_GIT_HASH
#define PELVARO_GIT_HASH "0000000000000000000000000000000000000000"
#endif

namespace {

using namespace pelvaro;
using conf::ServiceError;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Ends the process at once with a message: a service thread that cannot be started, or a configuration
// that cannot be written as JSON, leaves nothing sensible to run.
[[noreturn]] void stop_process(const char* message) {
    log::line(message);
    std::fflush(nullptr);
    ::_exit(1);
}

// ------------------------------------------------------------------ signals

// SIGINT, SIGTERM and SIGHUP only post this semaphore (async-signal-safe); the "ctrl-c" thread does the
// rest.
sem_t g_signal_sem;
// The last stop signal, for the line that names it; a lock-free atomic may be stored in a handler.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int sig) {
    g_stop_signal.store(sig, std::memory_order_relaxed);
    ::sem_post(&g_signal_sem);
}

const char* stop_signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a stop signal";
    }
}

std::string errno_text(int code) {
    return conf::IoError::from_errno(code).display();
}

pelvaro::Result<void, ServiceError> install_signal_watcher(const Flag& shutdown_flag) {
    auto fail = [](const std::string& why) {
        return pelvaro::err(ServiceError::io(conf::IoError::other("Failed to set Ctrl+C handler: " + why)));
    };
    if (::sem_init(&g_signal_sem, 0, 0) != 0) return fail(errno_text(errno));
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    // Service managers and containers stop a process with SIGTERM: it drains the lanes like Ctrl+C does.
    // A hang-up (a closed terminal, a supervisor's reload signal) would otherwise kill the process with
    // messages already acknowledged to the broker: it stops the same orderly way. SIGQUIT keeps its
    // default action.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(sig, &action, nullptr) != 0) return fail(errno_text(errno));
    }
    auto watcher = thread::start_thread("ctrl-c", [flag = shutdown_flag] {
        for (;;) {
            if (::sem_wait(&g_signal_sem) != 0) continue;  // interrupted: wait again
            log::line(std::string("[signal] ") +
                      stop_signal_name(g_stop_signal.load(std::memory_order_relaxed)) +
                      " received \u2014 stopping");
            flag->store(true, std::memory_order_release);
        }
    });
    if (!watcher) return fail(errno_text(watcher.error()));
    watcher->detach();
    return {};
}

// ------------------------------------------------------------------ helpers

template <class F>
thread::Thread spawn_named(const char* name, F body, const char* failure) {
    auto started = thread::start_thread(name, std::move(body));
    if (!started) stop_process(failure);
    return std::move(started).value();
}

void sleep_for(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

bool is_set(const Flag& f) {
    return f->load(std::memory_order_acquire);
}

void report_config_update(const conf::ConfigReload& reload) {
    log::lines(service::config_update_text(reload));
}

ServiceError engine_error(const engine::PipelineError& e) {
    return ServiceError{ServiceError::PelvaroError{e.display(), e.debug()}};
}

// ------------------------------------------------------------------ the service

struct Process {
    conf::Args args;
    std::uint16_t process_id = 0;
    std::string process_id_source;
    Flag shutdown_flag = std::make_shared<std::atomic<bool>>(false);
    engine::MetricsSender metrics_tx;
    std::optional<engine::MetricsReceiver> metrics_rx;  // handed to the metrics server with the first plan
};

enum class PassEnd { Shutdown, Restart };

// The live feed starts with the first plan built in the process and runs for the rest of its life.
void start_metrics_server_once(Process& proc, const service::ServiceRuntime& runtime) {
    if (!proc.metrics_rx) return;
    auto state =
        metrics::make_metrics_server_state(static_cast<std::uint32_t>(runtime.pipeline.plan().lanes.size()));
    auto thread = spawn_named(
        "metrics-server",
        [state, rx = std::move(*proc.metrics_rx)]() mutable {
            metrics::run_metrics_server(state, std::move(rx));
        },
        "Failed to spawn metrics server thread");
    proc.metrics_rx.reset();
    thread.detach();
}

// Runs the engine of one pass until a shutdown or a restart is asked for, then stops it and joins its lanes.
pelvaro::Result<PassEnd, ServiceError> run_engine(Process& proc, service::ServiceRuntime runtime,
                                                  conf::ConfigUpdateReceiver& updates,
                                                  const Flag& restart_flag) {
    start_metrics_server_once(proc, runtime);
    // A configuration that cannot be written as JSON gets no start record.
    if (auto json = conf::config_to_json(runtime.config)) {
        admin::append_session_log(admin::resolve_state_dir(), false, *json);
    }
    if (auto started = engine::start_pipeline(runtime.pipeline); !started) {
        return pelvaro::err(engine_error(started.error()));
    }
    service::print_stdout(service::runtime_status_text(
        service::status_inputs(proc.process_id, proc.process_id_source, runtime)));

    std::optional<std::vector<engine::LaneStatus>> previous;
    unsigned cycle = 0;
    for (;;) {
        if (is_set(proc.shutdown_flag) || is_set(restart_flag)) break;
        if (auto reload = updates.try_recv(); reload && runtime.pipeline.running()) {
            // A stop asked for while the reload waits for the lanes it removes is honoured at once.
            const auto stop_requested = [&] { return is_set(proc.shutdown_flag) || is_set(restart_flag); };
            if (auto applied = engine::apply_diff(runtime.pipeline, reload->diff, std::move(reload->lanes),
                                                  stop_requested);
                !applied) {
                log::line("[hot-reload] apply_diff error: " +
                          utf8::escape_control(applied.error().display()));
            }
        }
        if (cycle <= 3) {
            ++cycle;
        } else {
            cycle = 0;
            if (runtime.pipeline.running()) {
                auto current = engine::lane_statuses(runtime.pipeline);
                service::print_stats_lines(current, previous, engine::ended_lane_failures());
                previous = std::move(current);
            }
        }
        sleep_for(std::chrono::milliseconds(100));
    }

    service::print_shutdown_box();
    engine::shutdown_pipeline(runtime.pipeline);
    service::print_stdout("  " + service::green("\u2713") + " Shutdown complete\n\n");
    if (is_set(proc.shutdown_flag)) return PassEnd::Shutdown;
    log::line("Restart requested \u2014 restarting pipeline");
    return PassEnd::Restart;
}

// One pass of the restart loop.
pelvaro::Result<PassEnd, ServiceError> run_pass(Process& proc) {
    auto restart_flag = std::make_shared<std::atomic<bool>>(false);
    const auto config_path = conf::find_config_file(proc.args);
    const std::string config_file = service::config_file_read(config_path);
    // A mistyped --config would otherwise run on the defaults without a word.
    if (proc.args.config && config_file.empty()) {
        log::line("[config] --config file '" + utf8::escape_control(*proc.args.config) +
                  "' does not exist \u2014 using the built-in defaults, environment and command line");
    }
    auto pass_config = service::load_runnable_config(proc.args);
    if (!pass_config) return pelvaro::err(std::move(pass_config).error());

    auto [update_tx, update_rx] = conf::config_update_channel();
    admin::AdminContext context;
    context.host = admin::admin_host_from_env();
    context.port = admin::admin_port_from_env();
    context.state_dir = admin::resolve_state_dir();
    context.config_path = config_path;
    context.git_hash = std::string(PELVARO_GIT_HASH);
    context.version = std::string(service::kVersion);
    context.tls = admin::load_tls_material("pelvaro");
    auto config_json = conf::config_to_json(*pass_config);
    if (!config_json) stop_process(("Failed to serialize Config to JSON: " + config_json.error()).c_str());
    context.config_json = std::move(*config_json);
    context.heartbeat_interval_secs = 1;
    // A push is checked as the next pass would load it, the environment and command line over it.
    context.next_start_config = [args = proc.args](conf::Config pushed) {
        return conf::effective_config_with_file(args, std::move(pushed));
    };
    // The administration thread of a pass is never joined: it sees its pass's restart flag and ends itself.
    admin::spawn_admin_thread(std::move(context), proc.shutdown_flag, restart_flag, std::move(update_tx))
        .detach();

    // The configuration this pass loaded and checked is the one its engine runs.
    auto runtime =
        service::build_runtime_plan(std::move(*pass_config), proc.process_id, proc.metrics_tx, config_file);
    if (runtime) return run_engine(proc, std::move(*runtime), update_rx, restart_flag);
    if (!std::holds_alternative<ServiceError::WaitingForConfig>(runtime.error().value)) {
        return pelvaro::err(std::move(runtime).error());
    }

    log::line("[config] No broker/ingress defined \u2014 waiting for config from admin...");
    for (;;) {
        if (is_set(proc.shutdown_flag)) return PassEnd::Shutdown;
        if (is_set(restart_flag)) {
            log::line("[config] Restart signal received \u2014 rebuilding with new config");
            return PassEnd::Restart;
        }
        auto reload = update_rx.try_recv();
        if (!reload) {
            // A shutdown is seen within 100 ms; the queue is looked at every second as before.
            for (int i = 0; i < 10 && !is_set(proc.shutdown_flag) && !is_set(restart_flag); ++i) {
                sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        // The administration thread has already saved the new configuration: it is read from the file.
        report_config_update(*reload);
        if (is_set(proc.shutdown_flag)) return PassEnd::Shutdown;
        if (is_set(restart_flag)) return PassEnd::Restart;
        auto rebuilt = service::build_runtime_plan(proc.args, proc.process_id, proc.metrics_tx);
        if (!rebuilt) {
            log::line("[config] Failed to build runtime after admin config push: " +
                      utf8::escape_control(rebuilt.error().display()));
            restart_flag->store(true, std::memory_order_release);
            return PassEnd::Restart;
        }
        return run_engine(proc, std::move(*rebuilt), update_rx, restart_flag);
    }
}

pelvaro::Result<void, ServiceError> run(Process& proc) {
    if (auto installed = install_signal_watcher(proc.shutdown_flag); !installed) {
        return pelvaro::err(std::move(installed).error());
    }
    auto [tx, rx] = broadcast::channel<engine::LaneMetricsEvent>(engine::METRICS_CHANNEL_CAPACITY);
    proc.metrics_tx = std::move(tx);
    proc.metrics_rx.emplace(std::move(rx));
    for (;;) {
        auto pass = run_pass(proc);
        if (!pass) return pelvaro::err(std::move(pass).error());
        if (*pass == PassEnd::Shutdown) return {};
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output (a pipe whose reader went away) fails writes instead of killing the
    // process with batches in flight.
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<prom::ExporterHandle> exporter;
    if (auto started = prom::start_exporter(prom::EXPORTER_PORT)) {
        exporter.emplace(std::move(*started));
    } else {
        log::line("WARNING: Failed to start Prometheus exporter: " + started.error().display());
    }

    Process proc;
    proc.args = conf::parse_args_or_exit(argc, argv);
    auto process_id = service::choose_process_id(proc.args.process_id);
    proc.process_id = process_id.id;
    proc.process_id_source = std::move(process_id.source);

    auto result = run(proc);
    if (exporter) prom::stop_exporter(*exporter);
    int status = 0;
    if (!result) {
        log::linef("Error: %s", result.error().debug().c_str());
        status = 1;
    }
    // The one place the process ends: lanes are stopped and joined and the exporter is stopped by now.
    // Threads that are never joined (administration, live feed, signal watcher) end with the process
    // here, without running static destructors under their feet.
    std::fflush(nullptr);
    ::_exit(status);
}
