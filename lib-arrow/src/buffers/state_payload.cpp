/*
 * Turns a STATE message payload into one boolean row named ONLINE for the topic and stores it in
 * the buffer. The payload is either a JSON object, searched as text for its online and timestamp
 * members rather than parsed, or exactly ONLINE or OFFLINE. Empty payloads are refused without a
 * log line. Invalid UTF-8, a JSON object without online, and any other form are logged and
 * refused.
 */
#include "pelvaro/buffers/state_payload.hpp"

#include <optional>

#include "pelvaro/log/line.hpp"
#include "pelvaro/tsc/wall_clock.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::buffers {
namespace {

// The "timestamp" member as nanoseconds: the first run of ASCII digits after the key, read as a signed 64-bit
// count of milliseconds; nothing when the key or the digits are missing or the number does not fit.
std::optional<std::int64_t> json_timestamp_nanos(std::string_view text) {
    const std::size_t key = text.find("\"timestamp\"");
    if (key == std::string_view::npos) return std::nullopt;
    // 11 is the length of the quoted key, so the scan starts just after it and skips every
    // non-digit character, such as the colon and spaces.
    std::size_t i = key + 11;
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    if (i == text.size()) return std::nullopt;
    std::int64_t ms = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int d = text[i] - '0';
        // Stops before ms * 10 + d would exceed INT64_MAX; such a timestamp yields nothing and the
        // caller falls back to the wall clock.
        if (ms > (INT64_MAX - d) / 10) return std::nullopt;
        ms = ms * 10 + d;
    }
    // Wraps beyond the nanosecond range instead of overflowing.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ms) * 1'000'000u);
}

}  // namespace

bool parse_state_payload(HierarchyBuffer& buffer, std::string_view topic,
                         std::span<const std::uint8_t> payload, std::int64_t ingress_ns) {
    if (payload.empty()) return false;
    const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!utf8::valid(raw)) {
        log::linef("[STATE] Invalid UTF-8 in STATE payload on topic=%s (%zu bytes)",
                   utf8::escape_log_keeping_malformed(topic).c_str(), payload.size());
        return false;
    }
    // Leading and trailing white space is ignored both for the JSON check and for the exact
    // ONLINE/OFFLINE comparison.
    const std::string_view text = utf8::trim_white_space(raw);

    bool online = false;
    std::int64_t t = 0;
    if (!text.empty() && text.front() == '{') {
        const std::size_t key = text.find("\"online\"");
        if (key == std::string_view::npos) {
            log::linef("[STATE] JSON STATE payload missing 'online' field on topic=%s: %s",
                       utf8::escape_log_keeping_malformed(topic).c_str(),
                       utf8::escape_log_keeping_malformed(text).c_str());
            return false;
        }
        // 8 is the length of the quoted key.
        const std::string_view rest = text.substr(key + 8);
        const std::size_t first_true = rest.find("true");
        // Online means a true appears after the key with no false before it: {"online": true} is
        // online, while {"online": false, "x": true} is not.
        online = first_true != std::string_view::npos &&
                 rest.substr(0, first_true).find("false") == std::string_view::npos;
        const std::optional<std::int64_t> stamped = json_timestamp_nanos(text);
        // A missing or unreadable timestamp uses the current wall-clock time.
        t = stamped ? *stamped : tsc::wall_clock_ns();
    } else if (text == "ONLINE" || text == "OFFLINE") {
        online = text == "ONLINE";
        t = tsc::wall_clock_ns();
    } else {
        log::linef("[STATE] Unknown STATE payload '%s' on topic=%s",
                   utf8::escape_log_keeping_malformed(text).c_str(),
                   utf8::escape_log_keeping_malformed(topic).c_str());
        return false;
    }

    SlabRow row;
    // The same time serves as both the row timestamp and the publisher egress.
    row.timestamp = t;
    row.seq = 0;
    row.broker_key = buffer.broker_key;
    // The topic and the fixed metric name are interned into the buffer's lane dictionaries, which
    // adds them if new.
    row.topic_key = intern_string(buffer.topic_dict, topic);
    row.metric_name_key = intern_string(buffer.metric_name_dict, "ONLINE");
    row.data_type = sparkplug::datatype::boolean;
    row.alias = NO_ALIAS;
    row.kind = ValueColumn::Bool;
    row.bool_value = online;
    row.publisher_egress = t;
    row.pelvaro_ingress = ingress_ns;
    // The result is whatever store_row reports.
    return store_row(buffer, row);
}

}  // namespace pelvaro::buffers
