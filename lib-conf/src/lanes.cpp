/*
 * Turns the parsed configuration into lanes, one per ingress entry, and compares two
 * configurations. resolve_ingress joins each ingress entry with the broker of the same name to
 * build a LaneConfig. expand_lanes then turns a lane whose shared count is 2 or more into that
 * many copies on a shared topic, each with a client id made distinct by an index and a random
 * fragment. diff_configs resolves both configurations and keys their lanes by namespace through
 * LaneMap. It sorts what differs into sections needing a restart, lanes to add or remove,
 * connection changes and hot-reloadable fields. strovik_addr and persistence_addr return a fixed
 * local address when no address is set.
 */
#include "pelvaro/conf/lanes.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

namespace pelvaro::conf {

namespace {

// Twelve lower-case hex digits: the first 8 and the next 4 digits of a fresh random (version 4) UUID,
// all of them random bits.
Result<std::string, std::string> uuid_fragment() {
    // getrandom may fill fewer bytes than asked, so the loop keeps reading into the rest of the
    // array until all 16 are set. An interrupted call (EINTR) is retried, and any other failure
    // ends with the errno text.
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err("random source failed: " + std::string(std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Only bytes 0 to 5 are written, each as two digits with the high nibble first, e.g. 0x3A
    // gives "3a", so the result is always 12 characters long.
    for (std::size_t i = 0; i < 6; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

// Namespace -> lane; the last ingress entry of a namespace wins. Keeps first-appearance order.
struct LaneMap {
    std::vector<std::string> order;
    // Points into the vector given to the constructor, so the map is only usable while that vector
    // lives unchanged.
    std::map<std::string, const LaneConfig*, std::less<>> by_ns;

    // insert_or_assign replaces the pointer for a repeated namespace but reports inserted only the
    // first time. So order holds each namespace once, at its first position: ingress a, b, a gives
    // order a, b, with a pointing at the third lane.
    explicit LaneMap(const std::vector<LaneConfig>& lanes) {
        for (const auto& lane : lanes) {
            auto [it, inserted] = by_ns.insert_or_assign(lane.namespace_, &lane);
            if (inserted) order.push_back(lane.namespace_);
        }
    }
    const LaneConfig* find(const std::string& ns) const {
        auto it = by_ns.find(ns);
        return it == by_ns.end() ? nullptr : it->second;
    }
};

// Two absent sections count as unchanged, and presence on one side only counts as changed. `same`
// is called only when both are present, so it never sees an empty optional.
template <class Section, class Same>
bool section_changed(const std::optional<Section>& a, const std::optional<Section>& b, Same same) {
    if (!a && !b) return false;
    if (a.has_value() != b.has_value()) return true;
    return !same(*a, *b);
}

}  // namespace

// Brokers are searched by name in order and the first match wins. An entry naming no broker fails
// the whole call, with its namespace in the message. There is one lane per entry in ingress order,
// and a repeated namespace is kept.
Result<std::vector<LaneConfig>, std::string> resolve_ingress(const Config& config) {
    std::vector<LaneConfig> lanes;
    lanes.reserve(config.ingress.size());
    for (const auto& in : config.ingress) {
        const BrokerConfig* broker = nullptr;
        for (const auto& b : config.broker) {
            if (b.name == in.broker) {
                broker = &b;
                break;
            }
        }
        if (broker == nullptr) {
            return err("unknown broker '" + in.broker + "' for namespace '" + in.namespace_ + "'");
        }
        LaneConfig lane;
        lane.namespace_ = in.namespace_;
        // key_prefix is the broker's name, not the namespace.
        lane.key_prefix = broker->name;
        lane.host = broker->host;
        lane.client_id = in.client_id;
        lane.topic = in.topic;
        lane.username = broker->username;
        lane.password = broker->password;
        lane.hierarchy_spec_file = in.hierarchy_spec_file;
        lane.shared_count = in.shared_count;
        lane.keepalive_s = broker->keepalive_s;
        lane.qos = broker->qos;
        lane.port = broker->port;
        lanes.push_back(std::move(lane));
    }
    return lanes;
}

std::string strovik_addr(const Config& config) {
    if (config.strovik && config.strovik->addr) return *config.strovik->addr;
    return "127.0.0.1";
}

std::string persistence_addr(const Config& config) {
    if (config.persistence && config.persistence->addr) return *config.persistence->addr;
    return "127.0.0.1";
}

// A topic already starting with "$share/" is kept, and any other is put in the "workers" share
// group, e.g. "t/#" becomes "$share/workers/t/#". The client id becomes id-index-fragment, e.g.
// "c-0-" followed by the twelve random digits.
LaneConfig shared_lane(const LaneConfig& lane, std::uint16_t index, std::string_view fragment) {
    LaneConfig copy = lane;
    if (lane.topic.rfind("$share/", 0) != 0) copy.topic = "$share/workers/" + lane.topic;
    copy.client_id = lane.client_id + "-" + std::to_string(index) + "-" + std::string(fragment);
    return copy;
}

// No shared count, 0 and 1 all mean a single lane, while e.g. 4 gives 4.
std::uint16_t expanded_lane_count(const LaneConfig& lane) {
    const std::uint16_t n = lane.shared_count.value_or(1);
    return n < 2 ? 1 : n;
}

// A single lane is copied with shared_count set to 1, and its topic and client id are left as they
// are. A lane of count n becomes n consecutive lanes with indexes 0 to n-1, each with its own
// fragment. A failing random source aborts the whole expansion, and nothing is returned.
Result<std::vector<LaneConfig>, std::string> expand_lanes(const std::vector<LaneConfig>& lanes) {
    std::vector<LaneConfig> out;
    for (const auto& lane : lanes) {
        const std::uint16_t n = expanded_lane_count(lane);
        if (n < 2) {
            out.push_back(lane);
            out.back().shared_count = 1;
            continue;
        }
        for (std::uint16_t i = 0; i < n; ++i) {
            auto fragment = uuid_fragment();
            if (!fragment) return err(std::move(fragment).error());
            out.push_back(shared_lane(lane, i, *fragment));
        }
    }
    return out;
}

// Sections are compared whole with ==, so adding, dropping or editing pipeline, strovik or
// persistence lists that section for restart. Ingress is compared after resolution, so an unknown
// broker in either configuration makes the whole diff fail.
Result<ConfigDiff, std::string> diff_configs(const Config& stored, const Config& next) {
    ConfigDiff diff;
    if (section_changed(stored.pipeline, next.pipeline,
                        [](const auto& a, const auto& b) { return a == b; })) {
        diff.restart_sections.emplace_back("pipeline");
    }
    if (section_changed(stored.strovik, next.strovik, [](const auto& a, const auto& b) { return a == b; })) {
        diff.restart_sections.emplace_back("strovik");
    }
    if (section_changed(stored.persistence, next.persistence,
                        [](const auto& a, const auto& b) { return a == b; })) {
        diff.restart_sections.emplace_back("persistence");
    }
    auto old_lanes = resolve_ingress(stored);
    if (!old_lanes) return err(std::move(old_lanes).error());
    auto new_lanes = resolve_ingress(next);
    if (!new_lanes) return err(std::move(new_lanes).error());
    const LaneMap old_map(*old_lanes);
    const LaneMap new_map(*new_lanes);
    // Removals follow the stored order, while additions and changes follow the new order.
    for (const auto& ns : old_map.order) {
        if (new_map.find(ns) == nullptr) diff.lanes_to_remove.push_back(ns);
    }
    for (const auto& ns : new_map.order) {
        const LaneConfig* now = new_map.find(ns);
        const LaneConfig* was = old_map.find(ns);
        if (was == nullptr) {
            diff.lanes_to_add.push_back(ns);
            continue;
        }
        // The label is pushed once for every namespace whose connection fields differ, so it can
        // appear several times. client_id, qos, keepalive and the spec file take no part in this
        // test.
        if (was->host != now->host || was->port != now->port || was->topic != now->topic ||
            was->username != now->username || was->password != now->password) {
            diff.mqtt_changes.emplace_back("ingress.connection");
        }
        if (was->key_prefix != now->key_prefix) diff.hot_reloadable.emplace_back("ingress.broker_name");
        // Another number of lanes also changes their topic (plain or "$share/workers/..."): the running
        // lanes of the namespace are replaced, so the push must reach the engine.
        if (expanded_lane_count(*was) != expanded_lane_count(*now)) {
            diff.hot_reloadable.emplace_back("ingress.shared_count");
        }
    }
    return diff;
}

}  // namespace pelvaro::conf
