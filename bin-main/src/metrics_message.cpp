/*
 * Turns each live-feed message into one JSON object text. metrics_message_to_json dispatches on
 * the variant's held type to a to_json overload, and each overload chains a JsonWriter. The writer
 * opens the object with a "type" field and appends one comma-led key per call. finish closes the
 * object and moves the text out, so it must be the last call.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "metrics_server.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::metrics {

namespace {

class JsonWriter {
  public:
    // Because "type" is always written first, every later field can start with a comma in name
    // without checking whether it is the first.
    explicit JsonWriter(std::string_view type) {
        out_ = "{\"type\":\"";
        out_ += type;
        out_ += '"';
    }
    JsonWriter& u64(std::string_view key, std::uint64_t v) {
        name(key);
        char buf[24];
        // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room
        // and r.ptr is always valid here.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
        return *this;
    }
    // Shortest text that reads back as the same float; exponents without "+" or leading zeros.
    JsonWriter& f32(std::string_view key, float v) {
        name(key);
        // JSON has no form for NaN or infinity, so such values are sent as null.
        if (!std::isfinite(v)) {
            out_ += "null";
            return *this;
        }
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
        const auto e = text.find('e');
        if (e == std::string_view::npos) {
            out_ += text;
            return *this;
        }
        // Example: to_chars writes "1e+20" as "1e20" and "1e-05" as "1e-5", keeping the mantissa
        // and the "e" unchanged.
        out_ += text.substr(0, e + 1);
        std::string_view exp = text.substr(e + 1);
        if (!exp.empty() && exp[0] == '-') {
            out_ += '-';
            exp.remove_prefix(1);
        } else if (!exp.empty() && exp[0] == '+') {
            exp.remove_prefix(1);
        }
        while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
        out_ += exp;
        return *this;
    }
    JsonWriter& str(std::string_view key, std::string_view v) {
        name(key);
        out_ += '"';
        // Invalid UTF-8 is replaced before escaping, so the frame stays valid JSON whatever bytes
        // the topic or value held.
        out_ += utf8::escape_json(utf8::lossy(v));
        out_ += '"';
        return *this;
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

  private:
    void name(std::string_view key) {
        out_ += ",\"";
        out_ += key;
        out_ += "\":";
    }
    std::string out_;
};

std::string to_json(const Throughput& m) {
    return JsonWriter("throughput")
        .str("stream", m.stream == Stream::Lane ? "lane" : "aggregate")
        .u64("timestamp_ns", m.timestamp_ns)
        .u64("msgs", m.msgs)
        .u64("metrics", m.metrics)
        .f32("tick_secs", m.tick_secs)
        .u64("lane_id", m.lane_id)
        .u64("snapshot_id", m.snapshot_id)
        .finish();
}

std::string to_json(const SampleRow& m) {
    return JsonWriter("sample_row")
        .u64("snapshot_id", m.snapshot_id)
        .u64("timestamp_ns", m.timestamp_ns)
        .str("topic", m.topic)
        .str("metric_name", m.metric_name)
        .str("value", m.value)
        .u64("lane_id", m.lane_id)
        .finish();
}

std::string to_json(const System& m) {
    return JsonWriter("system")
        .u64("timestamp_ns", m.timestamp_ns)
        .f32("cpu_percent", m.cpu_percent)
        .u64("memory_bytes", m.memory_bytes)
        .u64("memory_total_bytes", m.memory_total_bytes)
        .u64("lane_count", m.lane_count)
        .u64("batches_sent", m.batches_sent)
        .u64("batches_dropped", m.batches_dropped)
        .u64("network_rx_bytes_per_sec", m.network_rx_bytes_per_sec)
        .u64("network_tx_bytes_per_sec", m.network_tx_bytes_per_sec)
        .u64("uptime_secs", m.uptime_secs)
        .str("os_name", m.os_name)
        .str("hostname", m.hostname)
        .str("cpu_brand", m.cpu_brand)
        .u64("cpu_cores", m.cpu_cores)
        .finish();
}

}  // namespace

std::string metrics_message_to_json(const MetricsMessage& message) {
    return std::visit([](const auto& m) { return to_json(m); }, message);
}

}  // namespace pelvaro::metrics
