// Remote administration as main sees it: the context handed to the administration thread, the client
// certificate material, the thread start, the state directory and the audit log.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/conf/reload.hpp"
#include "pelvaro/engine/runnable.hpp"
#include "pelvaro/result.hpp"
#include "pelvaro/thread/thread.hpp"

namespace pelvaro::admin {

// Where the service looks for its client certificate set.
inline constexpr std::string_view kCertDir = "/etc/korvo/certs";

// The three PEM texts of the client certificate set, read together. The key's bytes are overwritten
// with zeros before its memory is released. `load_error` is set when the service's certificate or key
// file is installed but the set cannot be read: every connection attempt then fails with a crypto
// error instead of falling back to a plain connection.
struct TlsMaterial {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
    std::optional<std::string> load_error;

    TlsMaterial() = default;
    TlsMaterial(std::string ca, std::string cert, std::string key);
    TlsMaterial(const TlsMaterial&) = default;
    TlsMaterial(TlsMaterial&&) noexcept = default;
    TlsMaterial& operator=(const TlsMaterial& other);
    TlsMaterial& operator=(TlsMaterial&& other) noexcept;
    ~TlsMaterial();
};

// Hands one hot-reload message to main: the sending side of the pass's configuration update channel,
// as a callable. It never blocks; a message for a receiver that is gone is dropped.
using ConfigUpdateSender = std::function<void(conf::ConfigReload)>;

// Main's shared flags. The administration thread only ever sets them (release stores).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Everything the administration thread needs; built by main at every pass and moved into the thread.
struct AdminContext {
    std::string host = "localhost";
    std::uint16_t port = 8444;
    std::filesystem::path state_dir;
    std::filesystem::path config_path;
    std::optional<std::string> git_hash;
    std::optional<std::string> version;
    std::optional<TlsMaterial> tls;
    nlohmann::json config_json;
    std::uint64_t heartbeat_interval_secs = 1;
    std::optional<ConfigUpdateSender> config_update_tx;
    // What a pushed configuration's lanes are weighed against, read at each push (a limit may change
    // while the service runs); nothing skips that check.
    std::function<std::optional<sysinfo::MemoryLimit>()> memory_limit = engine::process_memory_limit;
    // What the next start makes of a pushed configuration written as the file: main adds its environment
    // and command line, which may change what the push alone would give. Unset: the built-in defaults
    // under the push.
    std::function<Result<conf::Config, conf::ServiceError>(conf::Config)> next_start_config;
};

// PELVARO_ADMIN_HOST when set (an empty value too), else "localhost".
std::string admin_host_from_env();
// PELVARO_ADMIN_PORT as the configuration reads it (a leading "+" allowed), else 8444.
std::uint16_t admin_port_from_env();

// The client certificate set "ca.crt", "{name}.crt", "{name}.key" of `dir` when ca.crt exists and all
// three read as UTF-8 text. Nothing (a plain connection) when neither {name}.crt nor {name}.key is
// there; a set with `load_error` when one of them is there but the set cannot be read. Never fails;
// the content is parsed at connect time.
std::optional<TlsMaterial> load_tls_material(
    std::string_view name, const std::filesystem::path& dir = std::filesystem::path(kCertDir));

// The given directory unchanged; else $HOME/.pelvaro when HOME is set and valid UTF-8; else ".pelvaro".
std::filesystem::path resolve_state_dir(const std::optional<std::filesystem::path>& dir = std::nullopt);

// Appends one audit record ("startup", or "admin" when is_admin) to dir/session.log.jsonl. Passwords
// in `changes` are recorded as "***". Reports nothing: a failed append writes no record.
void append_session_log(const std::filesystem::path& dir, bool is_admin, const nlohmann::json& changes);

// Starts the "admin-ws" thread: stores `sender` into the context and runs the administration channel
// until `shutdown_flag` or `restart_flag` is set. The process stops with "failed to spawn admin-ws
// thread" when the thread cannot be started. Main detaches the returned thread.
thread::Thread spawn_admin_thread(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag,
                                  ConfigUpdateSender sender);
// The same with the channel's sender itself.
thread::Thread spawn_admin_thread(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag,
                                  conf::ConfigUpdateSender sender);

}  // namespace pelvaro::admin
