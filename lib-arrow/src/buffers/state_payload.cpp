#include "pelvaro/buffers/state_payload.hpp"

#include <time.h>

#include <optional>

#include "pelvaro/log/line.hpp"

namespace pelvaro::buffers {
namespace {

// Decodes one UTF-8 scalar at text[i]; returns its length in bytes, 0 when the sequence is invalid.
std::size_t utf8_scalar(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const std::size_t left = text.size() - i;
    const unsigned char c = b(0);
    const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

bool valid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_scalar(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Trims Unicode White_Space from both ends of valid UTF-8.
std::string_view trim(std::string_view text) {
    char32_t cp;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = utf8_scalar(text, begin, cp);
        if (!is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        utf8_scalar(text, start, cp);
        if (!is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The "timestamp" member as nanoseconds: the first run of ASCII digits after the key, read as a signed 64-bit
// count of milliseconds; nothing when the key or the digits are missing or the number does not fit.
std::optional<std::int64_t> json_timestamp_nanos(std::string_view text) {
    const std::size_t key = text.find("\"timestamp\"");
    if (key == std::string_view::npos) return std::nullopt;
    std::size_t i = key + 11;
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    if (i == text.size()) return std::nullopt;
    std::int64_t ms = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int d = text[i] - '0';
        if (ms > (INT64_MAX - d) / 10) return std::nullopt;
        ms = ms * 10 + d;
    }
    // Wraps beyond the nanosecond range instead of overflowing.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ms) * 1'000'000u);
}

}  // namespace

std::string escape_log_text(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (NEL, CSI, ...) in UTF-8.
            const auto c1 = static_cast<unsigned char>(text[++i]);
            out += "\\u{";
            out += hex[c1 >> 4];
            out += hex[c1 & 15];
            out += '}';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::int64_t wall_clock_nanos() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool parse_state_payload(HierarchyBuffer& buffer, std::string_view topic,
                         std::span<const std::uint8_t> payload, std::int64_t ingress_ns) {
    if (payload.empty()) return false;
    const std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!valid_utf8(raw)) {
        log::linef("[STATE] Invalid UTF-8 in STATE payload on topic=%s (%zu bytes)",
                   escape_log_text(topic).c_str(), payload.size());
        return false;
    }
    const std::string_view text = trim(raw);

    bool online = false;
    std::int64_t t = 0;
    if (!text.empty() && text.front() == '{') {
        const std::size_t key = text.find("\"online\"");
        if (key == std::string_view::npos) {
            log::linef("[STATE] JSON STATE payload missing 'online' field on topic=%s: %s",
                       escape_log_text(topic).c_str(), escape_log_text(text).c_str());
            return false;
        }
        const std::string_view rest = text.substr(key + 8);
        const std::size_t first_true = rest.find("true");
        online = first_true != std::string_view::npos &&
                 rest.substr(0, first_true).find("false") == std::string_view::npos;
        const std::optional<std::int64_t> stamped = json_timestamp_nanos(text);
        t = stamped ? *stamped : wall_clock_nanos();
    } else if (text == "ONLINE" || text == "OFFLINE") {
        online = text == "ONLINE";
        t = wall_clock_nanos();
    } else {
        log::linef("[STATE] Unknown STATE payload '%s' on topic=%s", escape_log_text(text).c_str(),
                   escape_log_text(topic).c_str());
        return false;
    }

    SlabRow row;
    row.timestamp = t;
    row.seq = 0;
    row.broker_key = buffer.broker_key;
    row.topic_key = intern_string(buffer.topic_dict, topic);
    row.metric_name_key = intern_string(buffer.metric_name_dict, "ONLINE");
    row.data_type = sparkplug::datatype::boolean;
    row.alias = NO_ALIAS;
    row.kind = ValueColumn::Bool;
    row.bool_value = online;
    row.publisher_egress = t;
    row.pelvaro_ingress = ingress_ns;
    return store_row(buffer, row);
}

}  // namespace pelvaro::buffers
