// Runs the administration thread the way main does, without the engine, so end-to-end tests can
// drive it against a test administration server: one pass per restart, a "startup" audit record
// per pass, hot reloads printed on stdout as JSON lines, SIGINT as shutdown.
//
//   pelvaro_admin_driver --config FILE --state-dir DIR [--cert-dir DIR] [--heartbeat SECONDS]
//                        [--unwritable-register]
//
// --unwritable-register puts a text that is not UTF-8 into the Register's configuration, which main
// never lets through, so the channel's handling of a message that cannot be written can be watched.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/conf/forms.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/conf/reload.hpp"

namespace {

std::atomic<bool> g_interrupted{false};

void on_signal(int) {
    g_interrupted.store(true);
}

nlohmann::json diff_json(const pelvaro::conf::ConfigDiff& d) {
    return {{"restart_sections", d.restart_sections},
            {"hot_reloadable", d.hot_reloadable},
            {"mqtt_changes", d.mqtt_changes},
            {"lanes_to_add", d.lanes_to_add},
            {"lanes_to_remove", d.lanes_to_remove}};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelvaro;
    std::filesystem::path config_path, state_dir, cert_dir = admin::kCertDir;
    std::uint64_t heartbeat = 1;
    bool unwritable_register = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--unwritable-register") {
            unwritable_register = true;
            continue;
        }
        if (i + 1 == argc) break;
        const char* value = argv[++i];
        if (flag == "--config") config_path = value;
        if (flag == "--state-dir") state_dir = value;
        if (flag == "--cert-dir") cert_dir = value;
        if (flag == "--heartbeat") heartbeat = std::stoull(value);
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    auto shutdown_flag = std::make_shared<std::atomic<bool>>(false);
    // As main's start does: the memory limits are first read before any pass begins.
    (void)engine::process_memory_limit();

    for (int pass = 1;; ++pass) {
        const conf::Config config = conf::load_from_file(config_path);
        admin::AdminContext ctx;
        ctx.host = admin::admin_host_from_env();
        ctx.port = admin::admin_port_from_env();
        ctx.state_dir = state_dir;
        ctx.config_path = config_path;
        ctx.git_hash = "0123456789abcdef0123456789abcdef01234567";
        ctx.version = "0.1.0";
        ctx.tls = admin::load_tls_material("pelvaro", cert_dir);
        ctx.config_json = conf::config_to_json(config).value();
        if (unwritable_register) ctx.config_json["broker"][0]["name"] = "b\xFF";
        ctx.heartbeat_interval_secs = heartbeat;
        auto [tx, rx] = conf::config_update_channel();
        auto restart_flag = std::make_shared<std::atomic<bool>>(false);
        admin::append_session_log(state_dir, false, conf::config_to_json(config).value());
        std::cout << "PASS " << pass << std::endl;
        admin::spawn_admin_thread(std::move(ctx), shutdown_flag, restart_flag, std::move(tx)).detach();

        while (true) {
            if (g_interrupted.load()) shutdown_flag->store(true);
            if (auto reload = rx.try_recv()) {
                nlohmann::json lanes = nlohmann::json::array();
                for (const auto& l : reload->lanes) lanes.push_back(l.namespace_);
                std::cout << "RELOAD "
                          << nlohmann::json{{"diff", diff_json(reload->diff)}, {"lanes", lanes}}.dump()
                          << std::endl;
            }
            if (shutdown_flag->load()) {
                std::cout << "SHUTDOWN" << std::endl;
                return 0;
            }
            if (restart_flag->load()) {
                std::cout << "RESTART" << std::endl;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}
