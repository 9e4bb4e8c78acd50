// Turns JSON and plain-text MQTT payloads into Sparkplug B payloads so that a lane handles every message
// alike. Runs on each lane's mqtt thread for every PUBLISH: it never fails, logs nothing and keeps no
// state; a declined payload is kept as received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pelvaro/json/coerce.hpp"
#include "pelvaro/sparkplug/payload.hpp"
#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::json {

struct ConvertedPayload {
    // 0 (ds_birth) for asset-information, properties and flat metrics on ".props" topics, else 2
    // (ds_data). The consumer classifies by topic; this is informational.
    std::uint8_t kind = sparkplug::ds_data;
    sparkplug::ByteBuffer bytes;  // the encoded Sparkplug B Payload
};

// Nothing for an empty payload, a STATE topic, a binary (Sparkplug B) payload or a payload no form
// accepts. Converting allocates only the result (working memory is per-thread and reused).
std::optional<ConvertedPayload> convert_json_payload(std::span<const std::uint8_t> topic,
                                                     std::span<const std::uint8_t> payload);
std::optional<ConvertedPayload> convert_json_payload(std::string_view topic, std::string_view payload);

// The single forms, each parsing the payload afresh; used by the tests and by whoever needs one form.
using FormResult = Result<sparkplug::Payload, ConvertFailure>;
FormResult convert_flat_metric(std::string_view payload, std::string_view topic);
FormResult convert_properties(std::string_view payload);
FormResult convert_asset_info(std::string_view payload);
FormResult convert_sparkplug_json(std::string_view payload);
FormResult convert_generic_object(std::string_view payload);
FormResult convert_plain_text(std::string_view topic, std::string_view payload);

}  // namespace pelvaro::json
