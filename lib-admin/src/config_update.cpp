#include <exception>
#include <optional>
#include <string>

#include "pelvaro/admin/channel.hpp"
#include "pelvaro/conf/forms.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/conf/reload.hpp"
#include "pelvaro/engine/runnable.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::admin {

namespace {

void line(std::uint64_t version, const std::string& text) {
    // The texts quote pushed values: control characters are escaped before they reach the terminal.
    const std::string out = "[admin-ws] config update v" + std::to_string(version) + " \xE2\x80\x94 " +
                            utf8::escape_control(text);
    log::line(out);
}

// ["pipeline", "persistence"]
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += nlohmann::json(items[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out + "]";
}

// What the next start makes of the push written as the file.
Result<conf::Config, conf::ServiceError> next_start_config(const AdminContext& context,
                                                           const conf::Config& pushed) {
    if (context.next_start_config) return context.next_start_config(pushed);
    conf::Config merged = conf::default_config();
    conf::merge_config(merged, pushed);
    auto valid = conf::validate_config(std::move(merged));
    if (!valid) return err(conf::ServiceError::config(std::move(valid).error()));
    return std::move(*valid);
}

// The checks a start applies, run on what the next start would make of the push. A push failing them
// would keep the service down at its next start.
std::optional<std::string> refused_at_next_start(const AdminContext& context, const conf::Config& pushed) {
    auto effective = next_start_config(context, pushed);
    if (!effective) {
        const auto& e = effective.error();
        if (const auto* config = std::get_if<conf::ServiceError::Config>(&e.value)) {
            if (const auto* invalid = std::get_if<conf::ConfigError::Invalid>(&config->error.value)) {
                return invalid->message;
            }
            return config->error.display();
        }
        return e.display();
    }
    const auto memory_limit = context.memory_limit ? context.memory_limit() : std::nullopt;
    if (auto runnable = engine::check_runnable(*effective, memory_limit); !runnable) return runnable.error();
    return std::nullopt;
}

}  // namespace

Result<conf::ConfigDiff, AdminError> check_config_update(const std::filesystem::path& config_path,
                                                         const nlohmann::json& pushed) {
    const conf::Config stored = conf::load_from_file(config_path);
    auto next = conf::config_from_json(pushed);
    if (!next) return err(AdminError::persistence("parse new config: " + next.error()));
    for (const auto& ingress : next->ingress) {
        bool known = false;
        for (const auto& b : next->broker) known = known || b.name == ingress.broker;
        if (!known) {
            return err(AdminError::persistence("ingress '" + ingress.namespace_ +
                                               "' references unknown broker '" + ingress.broker + "'"));
        }
    }
    auto diff = conf::diff_configs(stored, *next);
    if (!diff) return err(AdminError::persistence(diff.error()));
    return std::move(*diff);
}

namespace {

// The reason may come from a reader that quotes raw bytes of the push: the answer must still be
// writable as JSON, or the push would go unanswered.
ConfigAck invalid_config(std::uint64_t version, const std::string& reason) {
    const std::string text = "invalid config: " + utf8::lossy(reason);
    line(version, text);
    return {version, false, text};
}

// Steps up to the save: the push as a configuration, its checks and the file. Either the diff of a
// saved push or the refusal to answer with.
struct Vetted {
    std::optional<conf::Config> parsed;
    std::optional<conf::ConfigDiff> diff;
    std::optional<ConfigAck> refusal;
};

Vetted vet(AdminContext& context, std::uint64_t version, const nlohmann::json& config) {
    auto parsed = conf::config_from_json(config);
    if (!parsed) return {.refusal = invalid_config(version, parsed.error())};
    auto checked = check_config_update(context.config_path, config);
    if (!checked) {
        const std::string text = checked.error().display();
        line(version, "rejected: " + text);
        return {.refusal = ConfigAck{version, false, text}};
    }
    if (auto refused = refused_at_next_start(context, *parsed)) return {.refusal = invalid_config(version, *refused)};
    if (auto saved = conf::save_config(context.config_path, *parsed); !saved) {
        const std::string text = saved.error().display();
        line(version, "write failed: " + text);
        return {.refusal = ConfigAck{version, false, text}};
    }
    return {std::move(*parsed), std::move(*checked), std::nullopt};
}

}  // namespace

ConfigAck refuse_unreadable_push(const UnreadablePush& push) {
    line(push.version, "ack (not yet applied)");
    return invalid_config(push.version, push.reason);
}

ConfigAck handle_config_update(AdminContext& context, std::atomic<bool>& restart_flag, std::uint64_t version,
                               const nlohmann::json& config) {
    line(version, "ack (not yet applied)");
    Vetted vetted;
    try {
        vetted = vet(context, version, config);
    } catch (const std::exception& e) {
        // Whatever in the reading of a push throws (a JSON accessor, an allocation), the push is refused
        // and answered; the thread and the process go on.
        return invalid_config(version, e.what());
    }
    if (vetted.refusal) return *vetted.refusal;
    append_session_log(context.state_dir, true, config);

    const conf::Config& parsed = *vetted.parsed;
    const conf::ConfigDiff& diff = *vetted.diff;
    if (!diff.restart_sections.empty()) {
        line(version, "restart required: " + debug_list(diff.restart_sections));
        restart_flag.store(true, std::memory_order_release);
        return {version, true, std::nullopt};
    }
    if (!diff.lanes_to_add.empty() || !diff.lanes_to_remove.empty() || !diff.mqtt_changes.empty() ||
        !diff.hot_reloadable.empty()) {
        auto lanes = conf::resolve_ingress(parsed);
        if (lanes && context.config_update_tx) {
            (*context.config_update_tx)(conf::ConfigReload{diff, std::move(*lanes)});
            line(version, "hot-reload dispatched");
        }
        return {version, true, std::nullopt};
    }
    line(version, "no changes");
    return {version, true, std::nullopt};
}

}  // namespace pelvaro::admin
