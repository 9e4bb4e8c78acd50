#include "pelvaro/subscriber/decode.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>

#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/log/line.hpp"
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
    log::lines(line);
}

namespace {

using sparkplug::MetricFields;

// What the metrics of one message share on their way to rows: the node's alias map and the buffer's alias
// slots for it, the row writer, the count of rows and the rebirth mark.
class MessageDecoder {
  public:
    MessageDecoder(buffers::HierarchyBuffer& buffer, std::string_view topic, const AliasMap* aliases,
                   buffers::MessageRowWriter& writer) noexcept
        : buffer_(buffer),
          topic_(topic),
          aliases_(aliases),
          writer_(writer),
          shared_(buffer.sparkplug_state != nullptr),
          has_hierarchy_(buffer.hierarchy.has_value()) {
        auto& memo = buffer.node_map_memo;
        if (aliases != nullptr) {
            // Grows only with a larger map than any before, so a known node's messages do not allocate.
            const std::size_t bound = std::min(aliases->dense_bound(), buffers::NodeMapMemo::MAX_ALIAS_SLOTS);
            if (memo.alias_slots.size() < bound) memo.alias_slots.resize(bound);
            slot_count_ = memo.alias_slots.size();
        }
        slots_ = memo.alias_slots.data();
        map_epoch_ = memo.map_epoch;
    }

    // The row of one metric, if it has a storable value; its name marks the message or not either way.
    [[gnu::always_inline]] void metric(const MetricFields& metric) {
        if (metric.null()) return;
        std::string_view name;  // empty for a name known only by its key
        std::uint32_t key = buffers::NO_KEY;
        buffers::NodeMapMemo::AliasSlot* fill = nullptr;  // a slot to fill with the name's key
        bool placeholder = false;
        if (metric.has(MetricFields::NAME)) {
            name = metric.name();
            placeholder = name.starts_with(ALIAS_PLACEHOLDER_PREFIX);
        } else if (!shared_ || !metric.has(MetricFields::ALIAS)) {
            name = "unknown";
        } else {
            // The node's aliases by slot: resolved once per map, then by one load.
            auto* slot = metric.alias < slot_count_ ? &slots_[static_cast<std::size_t>(metric.alias)] : nullptr;
            if (slot != nullptr && slot->epoch == map_epoch_) {
                key = slot->key;
                placeholder = slot->placeholder;
            } else {
                const std::string* found = aliases_ != nullptr ? aliases_->find(metric.alias) : nullptr;
                name = found != nullptr ? std::string_view(*found) : alias_digits(metric.alias);
                placeholder = name.starts_with(ALIAS_PLACEHOLDER_PREFIX);
                fill = slot;
            }
        }
        mark_ = mark_ || placeholder;
        const bool stored = writer_.append_keyed(metric, [&] {
            if (key == buffers::NO_KEY) {
                key = writer_.name_key(name);
                if (fill != nullptr) *fill = {map_epoch_, key, placeholder};
            }
            return key;
        });
        if (!stored) return;
        ++rows_;
        if (has_hierarchy_) {
            if (name.empty() && key != buffers::NO_KEY) name = buffer_.metric_name_dict.at(key);
            const auto match = hierarchy::match_hierarchy(*buffer_.hierarchy->spec, topic_, name);
            buffers::append_hierarchy_row(*buffer_.hierarchy, match);
        }
    }

    std::uint64_t rows() const noexcept { return rows_; }
    bool mark() const noexcept { return mark_; }

  private:
    std::string_view alias_digits(std::uint64_t alias) {
        const auto r = std::to_chars(digits_, digits_ + sizeof digits_, alias);
        return {digits_, static_cast<std::size_t>(r.ptr - digits_)};
    }

    buffers::HierarchyBuffer& buffer_;
    std::string_view topic_;
    const AliasMap* aliases_;
    buffers::MessageRowWriter& writer_;
    bool shared_;
    bool has_hierarchy_;
    buffers::NodeMapMemo::AliasSlot* slots_ = nullptr;  // read once: row stores could change them for all
    std::size_t slot_count_ = 0;                        // the compiler knows
    std::uint64_t map_epoch_ = 0;
    std::uint64_t rows_ = 0;
    bool mark_ = false;
    char digits_[24];
};

// The usual payload in one pass, storing each metric's row as it is read: timestamp and seq before the
// metrics (seq may also follow them), metrics with tag 0x12, other fields skipped. Gives up, with every row
// of the message taken back, at anything the two passes settle differently from one: an error anywhere, a
// timestamp after a metric, a field 1, 2 or 3 with another wire type. Nothing is reported here.
std::optional<std::uint64_t> decode_in_one_pass(buffers::HierarchyBuffer& buffer, std::string_view topic,
                                                std::span<const std::uint8_t> payload, std::int64_t ingress_ns,
                                                const AliasMap* aliases) {
    const std::uint8_t* const data = payload.data();
    const std::size_t size = payload.size();
    std::size_t pos = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t seq = 0;
    // Timestamp and seq ahead of the first metric.
    while (pos < size && (data[pos] == 0x08 || data[pos] == 0x18)) {
        std::size_t at = pos + 1;
        std::uint64_t v = 0;
        if (!sparkplug::detail::fast_varint(data, size, at, v)) return std::nullopt;
        (data[pos] == 0x08 ? timestamp : seq) = v;
        pos = at;
    }
    buffers::MessageRowWriter writer(buffer, topic, timestamp, 0, ingress_ns);
    MessageDecoder decoder(buffer, topic, aliases, writer);
    const auto give_up = [&writer] {
        writer.discard();
        return std::nullopt;
    };
    MetricFields metric;
    sparkplug::SparkplugDecodeError error;
    std::span<const std::uint8_t> body;
    while (pos < size) {
        std::uint16_t w = 0;
        if (size - pos >= 2) std::memcpy(&w, data + pos, 2);
        if (std::endian::native == std::endian::little && (w & 0x80FFu) == 0x0012u) {
            // A metric shorter than 128 bytes: tag and length from one load.
            const std::size_t len = w >> 8;
            if (len > size - pos - 2) return give_up();
            body = {data + pos + 2, len};
            pos += 2 + len;
        } else {
            std::size_t at = pos;
            std::uint64_t tag = 0;
            if (!sparkplug::detail::fast_varint(data, size, at, tag)) return give_up();
            const auto field = static_cast<std::uint32_t>(tag) >> 3u;
            const auto wire_type = static_cast<std::uint32_t>(tag) & 7u;
            if (field == 2) {
                if (wire_type != 2 || !sparkplug::detail::fast_delimited(data, size, at, body)) return give_up();
                pos = at;
            } else if (field == 3 && wire_type == 0) {
                if (!sparkplug::detail::fast_varint(data, size, at, seq)) return give_up();
                pos = at;
                continue;
            } else if (field == 1 || field == 3) {
                return give_up();
            } else {
                if (sparkplug::detail::read_top_level_field(payload, pos, body, error) < 0) return give_up();
                continue;
            }
        }
        if (!sparkplug::parse_metric_body(body, metric, error)) return give_up();
        decoder.metric(metric);
    }
    writer.set_seq(static_cast<std::uint8_t>(seq));
    buffer.needs_rebirth = decoder.mark() ? 1 : 0;
    return decoder.rows();
}

}  // namespace

namespace detail {

std::uint64_t decode_in_two_passes(buffers::HierarchyBuffer& buffer, std::string_view topic,
                                   std::span<const std::uint8_t> payload, std::int64_t ingress_ns,
                                   const AliasMap* aliases) {
    // First pass: timestamp and seq wherever they stand, the whole top level checked before any row.
    sparkplug::MetricBodies bodies;
    const auto header = sparkplug::read_payload_header(payload, bodies);
    if (!header) {
        fail(buffer, topic, payload.size(), header.error());
        return 0;
    }
    buffers::MessageRowWriter writer(buffer, topic, header->timestamp.value_or(0),
                                     static_cast<std::uint8_t>(header->seq.value_or(0)), ingress_ns);
    MessageDecoder decoder(buffer, topic, aliases, writer);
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
        decoder.metric(metric);
    }
    buffer.needs_rebirth = decoder.mark() ? 1 : 0;
    return decoder.rows();
}

const AliasMap* message_alias_map(buffers::HierarchyBuffer& buffer, std::string_view topic) {
    // One map per message: a BIRTH that replaces it meanwhile does not change this message's names. Held by
    // the buffer's memo until the next message.
    return buffer.sparkplug_state != nullptr
               ? node_alias_map(*buffer.sparkplug_state, buffer.key_prefix, topic, buffer.node_map_memo)
               : nullptr;
}

}  // namespace detail

std::uint64_t decode_payload(buffers::HierarchyBuffer& buffer, std::string_view topic,
                             std::span<const std::uint8_t> payload, std::int64_t ingress_ns) {
    if (payload.empty()) return 0;
    const AliasMap* aliases = detail::message_alias_map(buffer, topic);
    // Hierarchy rows cannot be taken back, so such buffers always go through the two passes.
    if (!buffer.hierarchy) {
        if (const auto rows = decode_in_one_pass(buffer, topic, payload, ingress_ns, aliases)) return *rows;
    }
    return detail::decode_in_two_passes(buffer, topic, payload, ingress_ns, aliases);
}

}  // namespace pelvaro::subscriber
