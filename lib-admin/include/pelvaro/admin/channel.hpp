// The administration thread's body and the operations it is built from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/admin/connection.hpp"
#include "pelvaro/admin/messages.hpp"
#include "pelvaro/conf/lanes.hpp"

namespace pelvaro::admin {

// Serialises and sends one message: Protocol "serialise: {}" or Network "WS send: {}".
Result<void, AdminError> send_admin_message(AdminConnection& connection,
                                            const ServiceToAdminMessage& message);

// The stored configuration file against the pushed one: the diff, or Persistence "parse new config: {}",
// "ingress '{}' references unknown broker '{}'" or the diff's own error.
Result<conf::ConfigDiff, AdminError> check_config_update(const std::filesystem::path& config_path,
                                                         const nlohmann::json& pushed);

// The whole road of one push: checks, save, audit record, restart or hot reload. Returns the answer.
ConfigAck handle_config_update(AdminContext& context, std::atomic<bool>& restart_flag, std::uint64_t version,
                               const nlohmann::json& config);

// The answer to a push that cannot be read: its lines and a refusal, as for a configuration that is
// not one. Nothing is saved or applied.
ConfigAck refuse_unreadable_push(const UnreadablePush& push);

// Registers, keeps the heartbeat, obeys the server and reconnects with back-off until a flag is set.
void run_admin_channel(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag);

}  // namespace pelvaro::admin
