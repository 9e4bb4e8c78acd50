/*
 * Checks, before anything starts, that a configuration can run: tick and QoS bounds, ingress
 * entries that resolve, hierarchy spec files that load, enough memory for every expanded lane, and
 * MQTT handshake packets that pass their check. The memory estimate adds the fixed per-lane
 * buffers, the parts that grow with ring size and egress queue depth, and the hierarchy columns of
 * each lane's spec. All of it uses saturating arithmetic, so huge counts clamp to the 64-bit
 * maximum instead of wrapping. process_memory_limit picks the smallest limit the system reports,
 * and binary_size with limit_text turn a refusal into readable text.
 */
#include "pelvaro/engine/runnable.hpp"

#include <cstdio>
#include <limits>
#include <map>

#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/engine/lane.hpp"
#include "pelvaro/hierarchy/spec.hpp"
#include "pelvaro/subscriber/mqtt_connection.hpp"
#include "pelvaro/sysinfo/memory_limit.hpp"
#include "pelvaro/sysinfo/sysinfo.hpp"

namespace pelvaro::engine {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    // Clamps to kMax where a + b would wrap; e.g. kMax - 1 plus 5 gives kMax.
    return a > kMax - b ? kMax : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // __builtin_mul_overflow reports whether the exact product fits; a product that does not is
    // clamped to kMax.
    return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

// 1.1 GiB, 23.4 GiB, 40.0 TiB.
std::string binary_size(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Starts at KiB, so a size under 1024 bytes prints as a fraction of a KiB; e.g. 512 bytes
    // gives "0.5 KiB".
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Divides until below 1024 or at the last unit; e.g. 3 × 2^30 bytes goes 3145728 KiB, 3072
    // MiB, then "3.0 GiB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    return buf;
}

// What refused the lanes, and how much it allows.
std::string limit_text(const sysinfo::MemoryLimit& limit) {
    const std::string size = binary_size(limit.bytes);
    switch (limit.kind) {
        case sysinfo::MemoryLimitKind::MemTotal:
            // MemTotal, and any kind the switch does not list, use the machine-wide wording below.
            break;
        case sysinfo::MemoryLimitKind::CgroupV2:
            return "the cgroup memory limit (memory.max) is " + size;
        case sysinfo::MemoryLimitKind::CgroupV1:
            return "the cgroup memory limit (memory.limit_in_bytes) is " + size;
        case sysinfo::MemoryLimitKind::AddressSpace:
            return "the address-space limit (RLIMIT_AS) leaves " + size;
    }
    return "this machine has " + size;
}

}  // namespace

std::uint64_t lane_hierarchy_bytes(std::uint64_t field_count) {
    // An entry without a spec has no hierarchy columns at all.
    if (field_count == 0) return 0;
    // One set of columns per category, each kCategoryBufferRows rows deep.
    return sat_mul(kCategoryCount, buffers::hierarchy_columns_bytes(field_count, kCategoryBufferRows));
}

std::uint64_t lane_memory_bytes(std::uint64_t ring_size, std::uint64_t egress_queue_depth) {
    // Fixed category buffers and arena first, then the parts that grow with ring_size and
    // egress_queue_depth.
    std::uint64_t total = sat_mul(kCategoryCount, buffers::category_buffer_bytes(kCategoryBufferRows));
    total = sat_add(total, kLaneArenaCapacity + kLaneArenaSlack);
    // Every ring slot costs a RingSlot and an ArenaRecord.
    total = sat_add(total, sat_mul(ring_size, sizeof(RingSlot) + sizeof(ArenaRecord)));
    return sat_add(total, sat_mul(egress_queue_depth, sizeof(ipc::EgressBatch)));
}

std::optional<sysinfo::MemoryLimit> process_memory_limit() {
    // The binary, its libraries, heap and threads stay when lanes are added; their address space is
    // not there for the lanes.
    static const std::uint64_t before_lanes = [] {
        // Measured once, at the first call; an unreadable or unparsable /proc/self/stat gives 0.
        const auto text = sysinfo::read_text("/proc/self/stat");
        const auto st = text ? sysinfo::parse_proc_stat(*text) : std::nullopt;
        return st ? st->virtual_bytes : 0;
    }();
    // Of all the limits read, the smallest decides; when none is found the result is empty.
    return sysinfo::smallest_memory_limit(sysinfo::read_memory_limits(before_lanes));
}

Result<std::shared_ptr<const hierarchy::CompiledHierarchySpec>, std::string> load_lane_spec(
    const std::string& path) {
    auto loaded = hierarchy::load_hierarchy_spec_file(path);
    if (!loaded) return err("Failed to load hierarchy spec '" + path + "': " + loaded.error().display());
    auto compiled = hierarchy::compile_hierarchy_spec(loaded.value());
    if (!compiled)
        return err("Failed to compile hierarchy spec '" + path + "': " + compiled.error().display());
    return std::make_shared<const hierarchy::CompiledHierarchySpec>(std::move(compiled).value());
}

Result<void, std::string> check_runnable(const conf::Config& config,
                                         std::optional<sysinfo::MemoryLimit> memory_limit) {
    const conf::PipelineConfig defaults = *conf::default_config().pipeline;
    // A config without a pipeline section is checked against the default pipeline.
    const conf::PipelineConfig& p = config.pipeline ? *config.pipeline : defaults;
    // An absent tick_us takes the default; only an explicit 0 is refused here.
    if (p.tick_us.value_or(*defaults.tick_us) == 0) return err("pipeline.tick_us must be at least 1, got 0");
    for (const auto& b : config.broker) {
        // An absent qos passes; only a set value above 2 is refused.
        if (b.qos && *b.qos > 2) {
            return err("broker '" + b.name + "': qos must be 0, 1 or 2, got " + std::to_string(*b.qos));
        }
    }
    auto entries = conf::resolve_ingress(config);
    if (!entries) return err(std::move(entries).error());

    // Each spec file is read once, however many entries name it; its field count weighs on the memory.
    std::map<std::string, Result<std::size_t, std::string>> specs;
    for (const auto& e : *entries) {
        if (!e.hierarchy_spec_file) continue;
        const std::string& path = *e.hierarchy_spec_file;
        // The map keeps success and failure alike per path, so a file named by several entries is
        // loaded once.
        auto known = specs.find(path);
        if (known == specs.end()) {
            auto spec = load_lane_spec(path);
            // Starts as an empty error and is overwritten on both branches.
            Result<std::size_t, std::string> fields = err(std::string());
            if (spec) {
                fields = spec.value()->field_count;
            } else {
                fields = err(std::move(spec).error());
            }
            known = specs.emplace(path, std::move(fields)).first;
        }
        // The first entry, in ingress order, that names a broken spec ends the check with its
        // namespace.
        if (!known->second) return err("ingress '" + e.namespace_ + "': " + known->second.error());
    }

    // Counted before any lane is expanded: a shared count of 65,535 on many entries must not be
    // materialised just to be refused.
    if (memory_limit) {
        // Unset pipeline values take their defaults; this block runs only when a memory limit is
        // known.
        const std::uint64_t ring = p.ring_size.value_or(*defaults.ring_size);
        const std::uint64_t depth = p.egress_queue_depth.value_or(*defaults.egress_queue_depth);
        // Per-lane memory without hierarchy columns.
        const std::uint64_t each = lane_memory_bytes(ring, depth);
        std::uint64_t lanes = 0;
        std::uint64_t total = 0;
        // The spec whose columns weigh most on one lane, named in the refusal.
        std::uint64_t widest = 0;
        const std::string* widest_path = nullptr;
        for (const auto& e : *entries) {
            const std::uint64_t n = conf::expanded_lane_count(e);
            // specs.at finds every path here: each named spec was loaded above, and any failure
            // has already returned.
            const std::uint64_t fields = e.hierarchy_spec_file ? specs.at(*e.hierarchy_spec_file).value() : 0;
            lanes += n;
            // Each of the n lanes costs the fixed share plus its spec's columns; e.g. 4 lanes of 1
            // GiB each with 0.5 GiB of columns add 6 GiB.
            total = sat_add(total, sat_mul(n, sat_add(each, lane_hierarchy_bytes(fields))));
            // Strict greater-than: among specs with the same field count, the first entry's path
            // is the one named.
            if (fields > widest) {
                widest = fields;
                widest_path = &*e.hierarchy_spec_file;
            }
        }
        // A saturated total of kMax is over any limit below it, so overflowing counts are refused
        // too.
        if (total > memory_limit->bytes) {
            std::string columns;
            if (widest_path) {
                columns = "; the " + std::to_string(widest) + " fields of hierarchy spec '" + *widest_path +
                          "' add " + binary_size(lane_hierarchy_bytes(widest)) + " to each of its lanes";
            }
            // A single lane gets singular wording and no separate per-lane figure.
            return err("not enough memory: " + std::to_string(lanes) +
                       (lanes == 1 ? " lane needs " : " lanes need ") + binary_size(total) + " (" +
                       (lanes == 1 ? std::string() : binary_size(each) + " each ") + "with ring_size " +
                       std::to_string(ring) + " and egress_queue_depth " + std::to_string(depth) + columns +
                       "), " + limit_text(*memory_limit));
        }
    }

    for (const auto& e : *entries) {
        const std::string where = "ingress '" + e.namespace_ + "': ";
        // The longest client id of a shared entry is that of its last lane.
        const std::uint16_t shared = conf::expanded_lane_count(e);
        // An unshared entry is checked as it is, a shared one as its lane numbered shared - 1;
        // e.g. lane 3 for a count of 4.
        const conf::LaneConfig lane = shared >= 2
                                          ? conf::shared_lane(e, static_cast<std::uint16_t>(shared - 1),
                                                              std::string(conf::kSharedFragmentLength, '0'))
                                          : e;
        // The first entry whose lane settings fail check_handshake_packets ends the check, with
        // its namespace in front of the detail.
        if (auto fits = subscriber::check_handshake_packets(mqtt_config_from_entry(lane)); !fits) {
            return err(where + fits.error().detail());
        }
    }
    // Empty braces make the successful Result<void>.
    return {};
}

}  // namespace pelvaro::engine
