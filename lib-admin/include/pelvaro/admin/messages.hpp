// The administration messages in both directions and their JSON wire form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/conf/admin_error.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::admin {

using conf::AdminError;

enum class ServiceType { Pelvaro, Strovik, Persistence };

struct Register {
    ServiceType service_type = ServiceType::Pelvaro;
    std::optional<std::string> git_hash;
    std::optional<std::string> version;
    std::optional<std::string> hostname;
    std::vector<std::string> capabilities;
    nlohmann::json config;
};

struct Heartbeat {
    std::optional<float> cpu_percent;
    std::optional<float> memory_percent;
    std::optional<std::uint64_t> network_in_bytes;
    std::optional<float> disk_usage_percent;
};

struct ConfigAck {
    std::uint64_t version = 0;
    bool accepted = false;
    std::optional<std::string> error;
};

using ServiceToAdminMessage = std::variant<Register, Heartbeat, ConfigAck>;

struct RegistrationAck {
    std::string instance_id;
};

struct ConfigUpdate {
    std::uint64_t version = 0;
    nlohmann::json config;
};

struct Restart {};
struct Drain {};

using AdminToServiceMessage = std::variant<RegistrationAck, ConfigUpdate, Restart, Drain>;

// service_type "pelvaro"; git hash, version and configuration from the context; hostname from HOSTNAME.
Register build_register(const AdminContext& context);

// The compact wire text of an outgoing message, or Protocol "serialise: {}".
Result<std::string, AdminError> serialise_admin_message(const ServiceToAdminMessage& message);

// One incoming message from its text, or nothing when it breaks any acceptance rule.
std::optional<AdminToServiceMessage> decode_admin_message(std::string_view text);

// A push that cannot be read: a text refused by decode_admin_message that still names a ConfigUpdate
// ("type" "ConfigUpdate" once, one "payload" object with one readable "version"). Such a push is
// answered with a refusal like any other, never dropped unanswered.
struct UnreadablePush {
    std::uint64_t version = 0;
    std::string reason;  // what could not be read; quotes none of the pushed text
};

// The unreadable push in `text`, or nothing when `text` decodes or names no ConfigUpdate with a version.
// Strings that cannot be read (lone surrogates, bad escapes, control characters, bytes that are not
// UTF-8) are passed over to find the version, which may stand after them.
std::optional<UnreadablePush> unreadable_config_update(std::string_view text);

}  // namespace pelvaro::admin
