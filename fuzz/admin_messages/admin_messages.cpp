// Administration messages from the network: the message reader, and for a ConfigUpdate the pushed
// configuration through config_from_json, the password masking of the audit log and back through
// config_to_json, which must read back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pelvaro/admin/audit.hpp"
#include "pelvaro/admin/messages.hpp"
#include "pelvaro/conf/forms.hpp"

namespace {

using namespace pelvaro;

void check_config(const nlohmann::json& value) {
    auto config = conf::config_from_json(value);
    const nlohmann::json masked = admin::mask_passwords(value);
    if (masked.type() != value.type()) std::abort();
    if (!config) return;
    // Text read from JSON is UTF-8, so it can always be written back.
    auto json = conf::config_to_json(*config);
    if (!json) std::abort();
    auto again = conf::config_from_json(*json);
    if (!again || !(*again == *config)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = admin::decode_admin_message(text);
    if (message) {
        if (const auto* update = std::get_if<admin::ConfigUpdate>(&*message)) check_config(update->config);
        if (const auto* ack = std::get_if<admin::RegistrationAck>(&*message)) {
            // An instance id is stored byte for byte; it must at least be text we can send back.
            if (!admin::serialise_admin_message(admin::ConfigAck{0, false, ack->instance_id}).ok())
                std::abort();
        }
    }
    // The same bytes as a bare configuration value.
    try {
        const auto value = nlohmann::json::parse(text);
        check_config(value);
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
