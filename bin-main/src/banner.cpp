/*
 * Builds the startup banner and the shutdown box as plain text: configuration values with their
 * defaults, ANSI-colored strings, 80-column boxed section headers and console::Table renderings.
 * banner_first_part shows the version, config source, pipeline settings, IPC endpoints and
 * configured ingress, and stops after a warning when there is no ingress. banner_second_part takes
 * the resolved lanes and draws them as a tree by namespace and broker, then a lane table, the
 * distinct topics and memory estimates. print_stdout passes text through console::for_terminal
 * before writing and flushing, and the other print helpers go through it.
 */
#include "banner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "pelvaro/console/figlet.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::service {

namespace {

using console::Align;
using console::Column;
using console::Table;

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// snprintf fills the 64-byte buffer and truncates longer output; fixed(5.0, 2) gives "5.00".
std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Each getter falls back to a default when the config section is absent or the field is unset: a
// 5000 µs tick, 16384 ring slots, 64 egress batches and ports 50054 and 50053.
std::uint64_t tick_us(const conf::Config& c) {
    return c.pipeline && c.pipeline->tick_us ? *c.pipeline->tick_us : 5000;
}
std::uint64_t ring_size(const conf::Config& c) {
    return c.pipeline && c.pipeline->ring_size ? *c.pipeline->ring_size : 16384;
}
std::uint64_t queue_depth(const conf::Config& c) {
    return c.pipeline && c.pipeline->egress_queue_depth ? *c.pipeline->egress_queue_depth : 64;
}
std::string strovik_endpoint(const conf::Config& c) {
    const std::uint16_t port = c.strovik && c.strovik->port ? *c.strovik->port : 50054;
    return conf::strovik_addr(c) + ":" + std::to_string(port);
}
std::string persistence_endpoint(const conf::Config& c) {
    const std::uint16_t port = c.persistence && c.persistence->port ? *c.persistence->port : 50053;
    return conf::persistence_addr(c) + ":" + std::to_string(port);
}
// Persistence counts as enabled only when it is set to true explicitly.
bool persistence_enabled(const conf::Config& c) {
    return c.persistence && c.persistence->enabled.value_or(false);
}

// Used only for the BUFFER ALLOCATION estimates: ring memory is slots × 200 bytes, and slab memory
// is this fixed amount per lane.
constexpr std::uint64_t kSlabBytesPerLane = 1'001'390'080;
constexpr std::uint64_t kRingBytesPerSlot = 200;

}  // namespace

// Each helper wraps its text in a start code and a matching reset; the colour helpers reset only
// the foreground with 39, and bold_cyan also resets bold.
std::string bold(std::string_view t) {
    return "\x1b[1m" + std::string(t) + "\x1b[0m";
}
std::string dim(std::string_view t) {
    return "\x1b[2m" + std::string(t) + "\x1b[0m";
}
std::string bold_cyan(std::string_view t) {
    return "\x1b[1m\x1b[36m" + std::string(t) + "\x1b[39m\x1b[0m";
}
std::string cyan(std::string_view t) {
    return "\x1b[36m" + std::string(t) + "\x1b[39m";
}
std::string green(std::string_view t) {
    return "\x1b[32m" + std::string(t) + "\x1b[39m";
}
std::string yellow(std::string_view t) {
    return "\x1b[33m" + std::string(t) + "\x1b[39m";
}

// Uses binary units: 1,001,390,080 bytes is exactly 955 × 2^20, so it shows as "955.00 MB",
// because it is below 2^30.
std::string format_bytes(std::uint64_t n) {
    const auto d = static_cast<double>(n);
    if (n >= (1ULL << 30)) return fixed(d / static_cast<double>(1ULL << 30), 2) + " GB";
    if (n >= (1ULL << 20)) return fixed(d / static_cast<double>(1ULL << 20), 2) + " MB";
    if (n >= 1024) return fixed(d / 1024.0, 1) + " KB";
    return std::to_string(n) + " B";
}

// Uses decimal thresholds with one decimal place: 1,500,000 gives "1.5M" and 999 gives "999".
std::string format_count(std::uint64_t n) {
    const auto d = static_cast<double>(n);
    if (n >= 1'000'000'000) return fixed(d / 1e9, 1) + "B";
    if (n >= 1'000'000) return fixed(d / 1e6, 1) + "M";
    if (n >= 1000) return fixed(d / 1000.0, 1) + "K";
    return std::to_string(n);
}

Table config_table(std::size_t first_min, std::size_t last_min) {
    return Table({{"Parameter", Align::Left, first_min}, {"Value", Align::Left, last_min}});
}

Table feature_table() {
    return Table(
        {{"Feature", Align::Left, 0}, {"Description", Align::Left, 0}, {"Status", Align::Center, 0}});
}

// Centres the title inside an 80-column box using its byte count: "IPC ENDPOINTS" (13) gets 32
// spaces on the left and 35 on the right; the bold codes are not counted, and titles longer than
// 78 or 80 get no padding on that side.
std::string section_header(std::string_view title) {
    const std::size_t n = title.size();
    const std::size_t left = n <= 78 ? (78 - n) / 2 : 0;
    const std::size_t right = n + left <= 80 ? 80 - n - left : 0;
    std::string out = "\n\u256d" + repeat("\u2500", 80) + "\u256e\n";
    out += "\u2502" + std::string(left, ' ') + bold(title) + std::string(right, ' ') + "\u2502\n";
    out += "\u2570" + repeat("\u2500", 80) + "\u256f\n";
    return out;
}

std::string shutdown_box() {
    std::string out = "\n\u256d" + repeat("\u2500", 80) + "\u256e\n";
    // 33 + 13 + 34 fills the 80 inner columns, and the whole line, bars included, is yellow.
    out += yellow("\u2502" + std::string(33, ' ') + "SHUTTING DOWN" + std::string(34, ' ') + "\u2502") + "\n";
    out += "\u2570" + repeat("\u2500", 80) + "\u256f\n";
    return out;
}

std::string banner_first_part(const conf::Config& config, std::string_view config_file) {
    std::string out;
    // The figure is added only if figlet_standard returns one; otherwise the banner starts at the
    // subtitle.
    if (auto figure = console::figlet_standard("Pelvaro")) out += bold_cyan(*figure) + "\n";
    out += std::string(14, ' ') + dim("High-Performance Sparkplug B \u2192 Arrow Data Pipeline") + "\n";
    out += "\n";
    out += dim(repeat("\u2550", 80)) + "\n";

    out += section_header("SYSTEM CONFIGURATION");
    Table system = config_table(30, 45);
    const std::uint64_t tick = tick_us(config);
    system.add_row({"Version", std::string(kVersion)});
    system.add_row({"Config File", config_file.empty() ? std::string("none read (built-in defaults)")
                                                       : std::string(config_file)});
    system.add_row({"Config Priority", "file \u2192 env \u2192 CLI"});
    // Shows the tick in both units: 5000 gives "5000µs (5.00ms)".
    system.add_row({"Tick Interval", std::to_string(tick) + "\u00b5s (" +
                                         fixed(static_cast<double>(tick) / 1000.0, 2) + "ms)"});
    system.add_row({"Ring Buffer Size", std::to_string(ring_size(config)) + " slots/lane"});
    system.add_row({"Batch Channel Capacity", std::to_string(queue_depth(config)) + " batches"});
    out += system.render() + "\n";

    out += section_header("IPC ENDPOINTS");
    Table ipc({{"Endpoint", Align::Left, 25}, {"Address", Align::Left, 30}, {"Status", Align::Center, 0}});
    ipc.add_row({"Strovik (Arrow IPC)", strovik_endpoint(config), "\u25cf active"});
    ipc.add_row({"Persistence (IPC)", persistence_endpoint(config),
                 persistence_enabled(config) ? "\u25cf active" : "\u25cb disabled"});
    out += ipc.render() + "\n";

    out += section_header("MQTT INGRESS CONFIGURATION");
    // Without ingress sources the warning ends the banner here, so no ingress table is added.
    if (config.ingress.empty()) {
        out += "  " + yellow("\u26a0") +
               " No ingress sources configured. Use --broker and --ingress or define [[broker]] and "
               "[[ingress]] in "
               "config.\n";
        return out;
    }
    // A 64-bit sum: the count is shown, never wrapped.
    std::uint64_t clients = 0;
    // Entries without shared_count count as one client: one entry with 4 and one unset give 5.
    for (const auto& in : config.ingress) clients += in.shared_count.value_or(1);
    out += "  Configured ingress sources: " + green(std::to_string(config.ingress.size())) +
           "  \u2502  Total MQTT clients: " + green(std::to_string(clients)) + "\n";
    out += "\n";
    Table ingress({{"#", Align::Right, 0},
                   {"Namespace", Align::Left, 0},
                   {"Broker", Align::Center, 0},
                   {"Host", Align::Center, 0},
                   {"Port", Align::Center, 0},
                   {"Clients", Align::Center, 0},
                   {"Auth", Align::Center, 0},
                   {"TLS", Align::Center, 0}});
    // If resolve_ingress fails, no rows are added and the table is rendered with its header only.
    if (auto lanes = conf::resolve_ingress(config)) {
        std::size_t index = 1;
        for (const auto& lane : *lanes) {
            ingress.add_row({std::to_string(index++), lane.namespace_, lane.key_prefix,
                             console::cut_text(lane.host, 25), std::to_string(lane.port),
                             std::to_string(lane.shared_count.value_or(1)),
                             lane.username ? "\u2713" : "\u2013", "auto"});
        }
    }
    out += ingress.render() + "\n";
    return out;
}

std::string banner_second_part(const conf::Config& config, const std::vector<conf::LaneConfig>& lanes) {
    std::string out = "\n  Pelvaro Pipeline\n  \u2514\u2500 INGRESS\n";

    // Namespaces, and broker groups within them, in order of first appearance.
    struct Group {
        std::string key;
        std::vector<std::size_t> lanes;
    };
    struct Namespace {
        std::string name;
        std::vector<Group> groups;
    };
    std::vector<Namespace> tree;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const auto& lane = lanes[i];
        const std::string key = lane.key_prefix + " (" + lane.host + ":" + std::to_string(lane.port) + ")";
        auto ns = std::find_if(tree.begin(), tree.end(),
                               [&](const Namespace& n) { return n.name == lane.namespace_; });
        // insert returns an iterator to the new element, so ns stays valid after the vector grows.
        if (ns == tree.end()) ns = tree.insert(tree.end(), Namespace{lane.namespace_, {}});
        auto group =
            std::find_if(ns->groups.begin(), ns->groups.end(), [&](const Group& g) { return g.key == key; });
        if (group == ns->groups.end()) group = ns->groups.insert(ns->groups.end(), Group{key, {}});
        group->lanes.push_back(i);
    }
    for (std::size_t n = 0; n < tree.size(); ++n) {
        const bool last_ns = n + 1 == tree.size();
        const std::string p1 = last_ns ? "   " : "\u2502  ";
        const auto& groups = tree[n].groups;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            // The group line closes its branch with └─ only when it is the last group overall and
            // has a single lane; otherwise lane lines still follow below it.
            const bool final_group = last_ns && g + 1 == groups.size();
            const bool single = groups[g].lanes.size() == 1;
            out += "  " + p1 + "  " + (final_group && single ? "\u2514\u2500" : "\u251c\u2500") + " [" +
                   utf8::escape_control(tree[n].name) + "] " + utf8::escape_control(groups[g].key) + "\n";
            const std::string p2 = final_group ? "   " : "\u2502  ";
            for (std::size_t l = 0; l < groups[g].lanes.size(); ++l) {
                const std::size_t index = groups[g].lanes[l];
                const bool last_lane = final_group && l + 1 == groups[g].lanes.size();
                out += "  " + p1 + "  " + p2 + "  " + (last_lane ? "\u2514\u2500" : "\u251c\u2500") +
                       " Lane " + std::to_string(index) + ": " +
                       utf8::escape_control(lanes[index].client_id) + "\n";
            }
        }
    }
    out += "  \u2514\u2500 EGRESS\n";
    out += "     \u251c\u2500 Strovik: " + utf8::escape_control(strovik_endpoint(config)) + "\n";
    out += persistence_enabled(config)
               ? "     \u2514\u2500 Persistence: " + utf8::escape_control(persistence_endpoint(config)) + "\n"
               : std::string("     \u2514\u2500 Persistence: disabled\n");
    out += "\n";

    out += section_header("MQTT CLIENT LANES");
    out += "  Total lanes: " + green(std::to_string(lanes.size())) + "\n\n";
    Table lane_table(
        {{"Lane", Align::Right, 0}, {"Client ID", Align::Left, 0}, {"Target Broker", Align::Left, 0}});
    std::vector<std::string> topics;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const auto& lane = lanes[i];
        lane_table.add_row({std::to_string(i), console::cut_text(lane.client_id, 35),
                            "[" + lane.namespace_ + "] " +
                                console::cut_text(lane.host + ":" + std::to_string(lane.port), 25)});
        // Topics are de-duplicated in order of first appearance by a linear search.
        if (std::find(topics.begin(), topics.end(), lane.topic) == topics.end()) topics.push_back(lane.topic);
    }
    out += lane_table.render() + "\n\n";
    out += "  " + bold("Topic Subscriptions") + ":\n";
    for (const auto& topic : topics) {
        // rfind with position 0 tests only for the "$share/" prefix, which marks shared
        // subscriptions.
        out += "    " + cyan("\u2192") + " " + utf8::escape_control(topic) +
               (topic.rfind("$share/", 0) == 0 ? dim(" (shared)") : "") + "\n";
    }

    out += section_header("BUFFER ALLOCATION");
    // For example, 4 lanes with 16384 slots give 13,107,200 ring bytes in total ("12.50 MB") and 4
    // × 955 MB of slab memory ("3.73 GB").
    const std::uint64_t n = lanes.size();
    const std::uint64_t r = ring_size(config);
    Table buffers = config_table(30, 25);
    buffers.add_row({"Active Lanes", std::to_string(n)});
    buffers.add_row({"Ring Buffer Size", std::to_string(r) + " slots/lane"});
    buffers.add_row({"Est. Ring Memory/Lane", format_bytes(r * kRingBytesPerSlot)});
    buffers.add_row({"Est. Total Ring Memory", format_bytes(r * kRingBytesPerSlot * n)});
    // These two rows are fixed text, not read from the configuration.
    buffers.add_row({"Slab Cap (all categories)", "65536 rows/lane"});
    buffers.add_row({"Slabs Per Category", "16"});
    buffers.add_row({"Est. Slab Memory/Lane", format_bytes(kSlabBytesPerLane) + " (mlock'd)"});
    buffers.add_row({"Est. Total Slab Memory", format_bytes(n * kSlabBytesPerLane) + " (mlock'd)"});
    out += buffers.render() + "\n";
    return out;
}

void print_stdout(std::string_view text) {
    // Text goes through for_terminal before the write, and the flush puts it out before this call
    // returns.
    const std::string shown = console::for_terminal(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

void print_section_header(std::string_view title) {
    print_stdout(section_header(title));
}
void print_shutdown_box() {
    print_stdout(shutdown_box());
}

}  // namespace pelvaro::service
