#include "pelvaro/subscriber/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"

namespace pelvaro::subscriber {
namespace {

using sparkplug::SparkplugDecodeError;

void fail(buffers::HierarchyBuffer& buffer, std::string_view topic, std::size_t len,
          const SparkplugDecodeError& e) {
    report_decode_error(topic, len, e);
    buffer.needs_rebirth = 0;
}

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (len == 0 || text.size() - i < len) return 0;
    return sparkplug::is_valid_utf8(text.substr(i, len)) ? len : 0;
}

// The topic as echoed in a log line: control characters (C0, DEL, C1) and bytes that are not UTF-8
// escaped, so a publisher can neither end nor forge a line.
std::string escape_topic(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = utf8_sequence(text, i);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (len == 0 || c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            out += "\\u{";
            out += hex[c1 >> 4];
            out += hex[c1 & 15];
            out += '}';
        } else {
            out.append(text.substr(i, len));
        }
        i += len == 0 ? 1 : len;
    }
    return out;
}

}  // namespace

std::string decode_error_line(std::string_view topic, std::size_t payload_len,
                              const SparkplugDecodeError& error) {
    std::string line = "[DECODE ERROR] topic=";
    line += escape_topic(topic);
    line += " bytes=";
    line += std::to_string(payload_len);
    line += " err=";
    line += sparkplug::debug_string(error);
    line += '\n';
    return line;
}

void report_decode_error(std::string_view topic, std::size_t payload_len, const SparkplugDecodeError& error) {
    const std::string line = decode_error_line(topic, payload_len, error);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::uint64_t decode_payload(buffers::HierarchyBuffer& buffer, std::string_view topic,
                             std::span<const std::uint8_t> payload, std::int64_t ingress_ns) {
    if (payload.empty()) return 0;

    // One map per message: a BIRTH that replaces it meanwhile does not change this message's names.
    const bool shared = buffer.sparkplug_state != nullptr;
    // Held by the buffer's memo until the next message.
    const AliasMap* aliases =
        shared ? node_alias_map(*buffer.sparkplug_state, buffer.key_prefix, topic, buffer.node_map_memo)
               : nullptr;

    sparkplug::MetricBodies bodies;
    const auto header = sparkplug::read_payload_header(payload, bodies);
    if (!header) {
        fail(buffer, topic, payload.size(), header.error());
        return 0;
    }
    const std::uint64_t timestamp = header->timestamp.value_or(0);
    const auto seq = static_cast<std::uint8_t>(header->seq.value_or(0));

    std::uint64_t rows = 0;
    bool mark = false;
    char digits[24];
    const auto alias_digits = [&digits](std::uint64_t alias) {
        const auto r = std::to_chars(digits, digits + sizeof digits, alias);
        return std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
    };
    auto& memo = buffer.node_map_memo;
    const bool slotted = aliases != nullptr;
    if (slotted) {
        // Grows only with a larger map than any before, so a known node's messages do not allocate.
        const std::size_t bound = std::min(aliases->dense_bound(), buffers::NodeMapMemo::MAX_ALIAS_SLOTS);
        if (memo.alias_slots.size() < bound) memo.alias_slots.resize(bound);
    }
    // Read once: the row stores below could change anything, for all the compiler knows.
    buffers::NodeMapMemo::AliasSlot* const slots = memo.alias_slots.data();
    const std::size_t slot_count = slotted ? memo.alias_slots.size() : 0;
    const std::uint64_t map_epoch = memo.map_epoch;
    const bool has_hierarchy = buffer.hierarchy.has_value();
    buffers::MessageRowWriter rows_of_message(buffer, topic, timestamp, seq, ingress_ns);
    using sparkplug::MetricFields;
    MetricFields metric;
    SparkplugDecodeError error;
    std::size_t noted = 0;
    std::size_t pos = bodies.resume;
    std::span<const std::uint8_t> body;
    for (;;) {
        // The bodies the first pass noted, then the rest of the payload.
        auto step = sparkplug::MetricStep::Metric;
        if (noted < bodies.count) {
            body = bodies.at(noted++);
        } else {
            step = sparkplug::next_metric_body(payload, pos, body, error);
        }
        if (step == sparkplug::MetricStep::End) break;
        if (step == sparkplug::MetricStep::Failed || !sparkplug::parse_metric_body(body, metric, error)) {
            fail(buffer, topic, payload.size(), error);
            return 0;
        }
        if (metric.null()) continue;
        std::string_view name;  // empty for a name known only by its key
        std::uint32_t key = buffers::NO_KEY;
        bool stored = false;
        if (metric.has(MetricFields::NAME)) {
            name = metric.name();
            mark = mark || name.starts_with(ALIAS_PLACEHOLDER_PREFIX);
            stored = rows_of_message.append(metric, name);
        } else if (!shared || !metric.has(MetricFields::ALIAS)) {
            name = "unknown";
            stored = rows_of_message.append(metric, name);
        } else if (metric.alias < slot_count) {
            // The node's aliases by slot: resolved once per map, then by one load.
            auto& slot = slots[static_cast<std::size_t>(metric.alias)];
            if (slot.epoch == map_epoch) {
                mark = mark || slot.placeholder;
                stored = rows_of_message.append_keyed(metric, [&] { return key = slot.key; });
            } else {
                const std::string* found = aliases->find(metric.alias);
                name = found != nullptr ? std::string_view(*found) : alias_digits(metric.alias);
                const bool placeholder = name.starts_with(ALIAS_PLACEHOLDER_PREFIX);
                mark = mark || placeholder;
                stored = rows_of_message.append_keyed(metric, [&] {
                    key = rows_of_message.name_key(name);
                    slot = {map_epoch, key, placeholder};
                    return key;
                });
            }
        } else {
            const std::string* found = aliases ? aliases->find(metric.alias) : nullptr;
            name = found != nullptr ? std::string_view(*found) : alias_digits(metric.alias);
            mark = mark || name.starts_with(ALIAS_PLACEHOLDER_PREFIX);
            stored = rows_of_message.append(metric, name);
        }
        if (stored) {
            ++rows;
            if (has_hierarchy) {
                if (key != buffers::NO_KEY && name.empty()) name = buffer.metric_name_dict.at(key);
                const auto match = hierarchy::match_hierarchy(*buffer.hierarchy->spec, topic, name);
                buffers::append_hierarchy_row(*buffer.hierarchy, match);
            }
        }
    }
    buffer.needs_rebirth = mark ? 1 : 0;
    return rows;
}

}  // namespace pelvaro::subscriber
