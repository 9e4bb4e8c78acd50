/*
 * Builds the text the service prints about itself: the runtime status report, the periodic [stats]
 * block and the lines for a pushed configuration. runtime_status_text fills console tables from a
 * StatusInputs. stats_lines sums lane statuses with totals, derives rates against the previous
 * snapshot with rate_of, and formats numbers through format_count and format_rate.
 * print_stats_lines builds the whole block first and hands it to log::lines in one call. Nothing
 * is kept between calls: the caller passes the previous snapshot and the failure counts of lanes
 * that have already ended.
 */
#include "status.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "banner.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/console/table.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::service {

namespace {

// Throughput over the running lanes; failures over those and every lane that ended before.
struct Totals {
    std::uint64_t messages = 0, rows = 0, sent_rows = 0;
    engine::FailureCounts failures;
};

// Throughput sums cover only the lanes in `list`. Failures start from `ended` and add each lane
// through FailureCounts' += taking a LaneStatus. An empty list returns `ended` with zero
// throughput.
Totals totals(std::span<const engine::LaneStatus> list, const engine::FailureCounts& ended = {}) {
    Totals t;
    t.failures = ended;
    for (const auto& s : list) {
        t.messages += s.messages;
        t.rows += s.rows;
        t.sent_rows += s.sent_rows;
        t.failures += s;
    }
    return t;
}

// " dropped_rows={} dropped_msgs={}" when rows or messages were lost, else nothing.
std::string losses(std::uint64_t rows, std::uint64_t messages) {
    // Returning an empty string lets callers append the result as it is, and lets stats_lines test
    // `.empty()` to learn whether anything was lost.
    if (rows == 0 && messages == 0) return {};
    return " dropped_rows=" + std::to_string(rows) + " dropped_msgs=" + std::to_string(messages);
}

// A block spans five 100 ms cycles, 0.5 s, so doubling the change gives a per-second rate: 600 now
// against 400 before gives 400.0. When the sum did not grow, for example because a lane left and
// its counts went with it, the result is 0 instead of a wrapped unsigned difference.
double rate_of(std::uint64_t now, std::uint64_t before) {
    return now > before ? 2.0 * static_cast<double>(now - before) : 0.0;
}

}  // namespace

// Output order: the RUNTIME STATUS table, the fixed feature table, then the READY section. Only
// the first table depends on `in`.
std::string runtime_status_text(const StatusInputs& in) {
    std::string out = section_header("RUNTIME STATUS");
    console::Table table = config_table(25, 0);
    table.add_row({"Process ID", std::to_string(in.process_id) + " (from " + in.process_id_source + ")"});
    table.add_row({"Active Lanes", std::to_string(in.active_lanes)});
    table.add_row({"CPU Pinning", in.cpu_pin ? "\u25cf enabled" : "\u25cb disabled"});
    if (in.hierarchy_specs.empty()) {
        table.add_row({"Hierarchy Parsing", "\u25cb disabled (no lanes)"});
    } else {
        // A spec file is shown once, with the first namespace that uses it; the count counts every lane.
        std::vector<std::string> files;
        std::string shown;
        for (const auto& [ns, file] : in.hierarchy_specs) {
            // A linear search per pair keeps the first-seen order. For {(a, x.toml), (b, x.toml),
            // (c, y.toml)} the row reads "enabled (3 lane(s): a → x.toml, c → y.toml)".
            if (std::find(files.begin(), files.end(), file) != files.end()) continue;
            files.push_back(file);
            if (!shown.empty()) shown += ", ";
            shown += ns + " \u2192 " + file;
        }
        table.add_row({"Hierarchy Parsing", "\u25cf enabled (" + std::to_string(in.hierarchy_specs.size()) +
                                                " lane(s): " + shown + ")"});
    }
    out += table.render() + "\n\n";
    out += "  " + bold("Compile-time Features") + ":\n";
    console::Table features = feature_table();
    // Every feature row is fixed text. Only the port numbers come from the header's constants.
    features.add_row({"metrics", "Live metrics WebSocket feed (port " + std::to_string(kLiveFeedPort) + ")",
                      "\u2713 enabled"});
    features.add_row({"prometheus", "Prometheus endpoint (port " + std::to_string(kPrometheusPort) + ")",
                      "\u2713 enabled"});
    features.add_row({"sys-records", "System timing columns", "\u2713 enabled"});
    out += features.render() + "\n";
    out += section_header("READY");
    out += "\n  " + green("\u25b6") + " Subscribed to Sparkplug topics, waiting for messages...\n";
    out += "  " + green("\u25b6") + " Press " + bold("Ctrl+C") + " to initiate graceful shutdown\n\n";
    return out;
}

// Thresholds are checked from the largest down: 1,500,000 gives "1.5M", 2,345 gives "2.3K" and
// 998.4 gives "998". Rounding can reach the next unit's size without switching to it: 999,960 is
// below one million, so it prints as "1000.0K".
std::string format_rate(double r) {
    char buf[64];
    if (r >= 1'000'000.0) {
        std::snprintf(buf, sizeof buf, "%.1fM", r / 1'000'000.0);
    } else if (r >= 1000.0) {
        std::snprintf(buf, sizeof buf, "%.1fK", r / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", r);
    }
    return buf;
}

std::string stats_lines(std::span<const engine::LaneStatus> current,
                        const std::optional<std::vector<engine::LaneStatus>>& previous,
                        const engine::FailureCounts& ended) {
    std::string out;
    // Only a capacity hint: about 128 bytes per lane line plus 256 for the total line.
    out.reserve(128 * current.size() + 256);
    const Totals now = totals(current, ended);
    const engine::FailureCounts& f = now.failures;
    double msg_rate = 0.0;
    double row_rate = 0.0;
    // With no previous snapshot, as in a pass's first block, both rates stay 0.
    if (previous) {
        // Built without `ended`, because only its throughput sums are read.
        const Totals before = totals(*previous);
        msg_rate = rate_of(now.messages, before.messages);
        row_rate = rate_of(now.sent_rows, before.sent_rows);
    }
    out += "[stats] msgs=" + format_count(now.messages) + " rows_flushed=" + format_count(now.rows) +
           " rows_sent=" + format_count(now.sent_rows) + " msg/s=" + format_rate(msg_rate) +
           " row/s=" + format_rate(row_rate);
    const std::string lost = losses(f.dropped_rows, f.dropped_messages);
    // When any failure counter or loss is non-zero, dropped and errors are printed even if they
    // are 0, while retries appear only when non-zero. Retries alone (3) give " dropped=0 errors=0
    // retries=3".
    if (f.dropped_batches != 0 || f.send_errors != 0 || !lost.empty() || f.send_retries != 0) {
        out += " dropped=" + std::to_string(f.dropped_batches) + " errors=" + std::to_string(f.send_errors) +
               lost;
        if (f.send_retries != 0) out += " retries=" + std::to_string(f.send_retries);
    }
    // Best-effort persistence losses, apart from the Strovik road's.
    if (f.persistence_dropped_batches != 0) {
        out += " persistence_dropped=" + std::to_string(f.persistence_dropped_batches) +
               " persistence_dropped_rows=" + std::to_string(f.persistence_dropped_rows);
    }
    out += '\n';
    for (const auto& s : current) {
        // Zero capacity gives 0% so nothing divides by zero. The percentage is truncated, so 999
        // of 1000 bytes shows 99%.
        const std::uint32_t pct =
            s.arena.capacity == 0 ? 0
                                  : static_cast<std::uint32_t>(static_cast<double>(s.arena.used_bytes) /
                                                               static_cast<double>(s.arena.capacity) * 100.0);
        // The lane key goes through escape_control, so control characters in it reach the log
        // escaped instead of raw.
        out += "[stats] lane " + std::to_string(s.lane_id) + " [" + utf8::escape_control(s.lane_key) +
               "] msgs=" + format_count(s.messages) + " batches=" + format_count(s.batches) +
               " arena=" + std::to_string(pct) + "% in_flight=" + std::to_string(s.arena.in_flight) +
               " wraps=" + std::to_string(s.arena.wraps);
        if (s.dropped_batches != 0) out += " dropped=" + std::to_string(s.dropped_batches);
        out += losses(s.dropped_rows, s.dropped_messages);
        out += '\n';
    }
    return out;
}

void print_stats_lines(std::span<const engine::LaneStatus> current,
                       const std::optional<std::vector<engine::LaneStatus>>& previous,
                       const engine::FailureCounts& ended) {
    const std::string text = stats_lines(current, previous, ended);
    // One write, so the block is never interleaved with other threads' lines.
    log::lines(text);
}

// The header line and the ingress count are always written, even when every diff list is empty.
// Each list prints as brackets around comma-separated entries, each entry passed through
// utf8::quote.
std::string config_update_text(const conf::ConfigReload& reload) {
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ", ";
            out += utf8::quote(items[i]);
        }
        return out + "]";
    };
    std::string out = "[config] Received config update from admin:\n";
    const auto& d = reload.diff;
    if (!d.lanes_to_add.empty()) out += "[config]   lanes to add: " + list(d.lanes_to_add) + "\n";
    if (!d.lanes_to_remove.empty()) out += "[config]   lanes to remove: " + list(d.lanes_to_remove) + "\n";
    if (!d.mqtt_changes.empty()) out += "[config]   mqtt changes: " + list(d.mqtt_changes) + "\n";
    if (!d.hot_reloadable.empty()) out += "[config]   hot-reloadable: " + list(d.hot_reloadable) + "\n";
    out += "[config]   ingress sources: " + std::to_string(reload.lanes.size()) + "\n";
    return out;
}

}  // namespace pelvaro::service
