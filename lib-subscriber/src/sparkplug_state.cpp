/*
 * Holds Sparkplug state shared by all lanes: the alias map of each edge node, and the nodes
 * awaiting a rebirth. Alias maps are immutable and replaced whole under a write lock, and a
 * generation counter lets each lane's memo revalidate cheaply. Pending rebirths move from Queued
 * to Sending when drained and to Asked once sent. They end as Answered or GivenUp, or are erased
 * by a BIRTH with aliases, an NDEATH or expiry. Every entry point takes the lock and lapses
 * overdue nodes first. Drops, failures and give-ups are tallied into at most one line per second
 * each.
 */
#include "pelvaro/subscriber/sparkplug_state.hpp"

#include <algorithm>
#include <random>

#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::subscriber {
namespace {

constexpr std::string_view SPARKPLUG_PREFIX = "spBv1.0/";
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

// FNV-1a over the bytes. It continues from h, so a seeded or partial hash can be extended piece by
// piece.
std::uint64_t mix_bytes(std::uint64_t h, std::string_view bytes) noexcept {
    for (const char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * FNV_PRIME;
    return h;
}

// Spreads the high bits into the low ones before the value is used to pick a bucket.
std::uint64_t finish(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

using Pending = SparkplugSharedState::PendingRebirth;
using Stage = Pending::Stage;
using Clock = SparkplugSharedState::Clock;
using NodeIt = decltype(Pending::nodes)::iterator;

// Each node has exactly one expiry entry. Its iterator is kept so the entry can be erased when the
// wait restarts or the node leaves.
void add_expiry(Pending& p, NodeIt it, Clock::time_point now) {
    it->second.expiry = p.expiries.emplace(now + REBIRTH_WAIT_LIMIT, &it->first);
}

// Takes the node out of the queue or the answered list, whichever holds it.
void unplace(Pending& p, Pending::Node& n) {
    // Sending and Asked nodes sit in neither list, so nothing is erased for them.
    if (n.stage == Stage::Queued) p.queue.erase(n.place);
    if (n.stage == Stage::Answered || n.stage == Stage::GivenUp) p.answered.erase(n.place);
}

// "group/edge" as the lines show a node.
std::string shown_node(std::string_view group, std::string_view edge) {
    return utf8::escape_control(group) + "/" + utf8::escape_control(edge);
}

std::string shown_node(std::string_view key, const Pending::Node& n) {
    // The key layout is label, 0x01, group, '/', edge. label_len + 1 skips the label and its
    // separator, and the edge starts one past the group's slash.
    return shown_node(key.substr(n.label_len + 1, n.group_len), key.substr(n.label_len + n.group_len + 2));
}

// The line of a tally for the second that began with its first unreported event, once that second is over;
// the caller holds the lock.
void flush_tally(Pending::Tally& t, Clock::time_point now, const char* format) {
    // Example: events at 10.2 s and 10.9 s produce no line until a call at or after 11.2 s, which
    // reports both.
    if (t.unreported == 0 || now - t.since < std::chrono::seconds(1)) return;
    log::linef(format, t.first.c_str(), t.why.c_str(), static_cast<unsigned long long>(t.unreported),
               static_cast<unsigned long long>(t.total));
    t.unreported = 0;
}

constexpr const char* LAPSED_LINE =
    "[SPARKPLUG] rebirth request for %s dropped: %s; %llu unsent requests dropped in the last second, %llu "
    "since the start";
constexpr const char* FAILED_LINE =
    "[MQTT] rebirth NCMD publish failed for %s: %s; %llu sends failed in the last second, %llu since the "
    "start";
constexpr const char* GIVEN_UP_LINE =
    "[MQTT] rebirth NCMD for %s given up: %s; %llu commands given up in the last second, %llu since the "
    "start";

void note(Pending::Tally& t, const char* format, std::string first, std::string_view why,
          Clock::time_point now) {
    flush_tally(t, now, format);  // one after the second of the last ones closes it first
    // The first event of a new second supplies the node and reason named in its line.
    if (t.unreported == 0) {
        t.since = now;
        t.first = std::move(first);
        t.why.assign(why);
    }
    ++t.total;
    ++t.unreported;
}

void erase_node(Pending& p, NodeIt it) {
    unplace(p, it->second);
    p.expiries.erase(it->second.expiry);
    // bytes is the sum of key sizes, kept in step with nodes for the byte bound.
    p.bytes -= it->first.size();
    p.nodes.erase(it);
}

// Nodes whose wait has lapsed leave; every entry point calls this first, under the lock. A request that
// never went out is said, like a dropped one.
void lapse(Pending& p, Clock::time_point now) {
    // expiries is ordered by time, so overdue entries are taken from the front until one still
    // lies ahead.
    while (!p.expiries.empty() && p.expiries.begin()->first <= now) {
        const auto it = p.nodes.find(*p.expiries.begin()->second);
        // Asked, Answered and GivenUp nodes leave silently. Only requests that never went out
        // count as dropped.
        if (it->second.stage == Stage::Queued || it->second.stage == Stage::Sending) {
            static const std::string why =
                "still unsent " + std::to_string(REBIRTH_WAIT_LIMIT.count()) + " s after it was queued";
            note(p.lapsed, LAPSED_LINE, shown_node(it->first, it->second), why, now);
        }
        erase_node(p, it);
    }
}

// The node waits no more for a command that will not go out; the caller holds the lock.
void give_up(Pending& p, NodeIt it, std::string_view why, Clock::time_point now) {
    unplace(p, it->second);
    it->second.stage = Stage::GivenUp;
    // A given-up node stays for a fresh full wait, so new requests for it are refused as already
    // pending until it lapses.
    it->second.place = p.answered.insert(p.answered.end(), &it->first);
    p.expiries.erase(it->second.expiry);
    add_expiry(p, it, now);
    note(p.given_up, GIVEN_UP_LINE, shown_node(it->first, it->second), why, now);
}

bool full_for(const Pending& p, std::size_t key_bytes) {
    return p.nodes.size() >= MAX_PENDING_REBIRTHS || p.bytes + key_bytes > MAX_PENDING_REBIRTH_BYTES;
}

// Takes a node into pending_rebirth at `stage` (Queued: at the back of the queue; or Asked) when the bound
// leaves room, if need be by letting nodes that answered without aliases go; the caller holds the lock.
bool admit_pending(Pending& p, const NodeKeyParts& parts, std::string key, Stage stage,
                   Clock::time_point now) {
    // The oldest answered or given-up nodes are evicted first. Nodes still waiting are never
    // evicted to make room.
    while (full_for(p, key.size()) && !p.answered.empty()) {
        erase_node(p, p.nodes.find(*p.answered.front()));
    }
    if (full_for(p, key.size())) return false;
    p.bytes += key.size();
    const auto it = p.nodes.emplace(std::move(key), Pending::Node{}).first;
    Pending::Node& n = it->second;
    n.stage = stage;
    // A fresh ticket tells this entry apart from an earlier one with the same key, which holder_of
    // relies on.
    n.ticket = ++p.tickets;
    n.label_len = static_cast<std::uint32_t>(parts.label.size());
    n.group_len = static_cast<std::uint32_t>(parts.group.size());
    add_expiry(p, it, now);
    if (stage == Stage::Queued) n.place = p.queue.insert(p.queue.end(), &it->first);
    return true;
}

// The drop line for the second that began with the first unreported drop, once that second is over; the
// caller holds the lock.
void flush_dropped(Pending& p, Clock::time_point now) {
    if (p.unreported == 0 || now - p.unreported_since < std::chrono::seconds(1)) return;
    log::linef(
        "[SPARKPLUG] rebirth request for %s dropped: %zu nodes (%zu bytes of node keys) already wait for "
        "a rebirth; %llu requests dropped in the last second, %llu since the start",
        p.first_unreported.c_str(), p.nodes.size(), p.bytes, static_cast<unsigned long long>(p.unreported),
        static_cast<unsigned long long>(p.dropped));
    p.unreported = 0;
}

void note_dropped(Pending& p, const NodeKeyParts& node, Clock::time_point now) {
    flush_dropped(p, now);  // a drop after the second of the last ones closes it first
    if (p.unreported == 0) {
        p.unreported_since = now;
        // The line names the node of the first drop in its second.
        p.first_unreported = shown_node(node.group, node.edge);
    }
    ++p.dropped;
    ++p.unreported;
}

RebirthRequest request_of(const std::string& key, const Pending::Node& n) {
    const std::string_view k = key;
    // Label, group and edge are cut back out of the key using the stored lengths.
    return {key, std::string(k.substr(n.label_len + 1, n.group_len)),
            std::string(k.substr(n.label_len + n.group_len + 2)), std::string(k.substr(0, n.label_len)),
            n.ticket};
}

// The node entry a drained request still belongs to, or none.
NodeIt holder_of(Pending& p, const RebirthRequest& r) {
    const auto it = p.nodes.find(r.node_key);
    // Example: a node drained with ticket 7 lapses and is queued again as ticket 9. The old
    // request no longer holds it, so its outcome is ignored.
    if (it == p.nodes.end() || it->second.ticket != r.ticket || it->second.stage != Stage::Sending) {
        return p.nodes.end();
    }
    return it;
}

std::uint64_t random_seed() {
    std::random_device rd;
    // Two 32-bit draws fill the 64-bit seed.
    return (std::uint64_t{rd()} << 32) ^ rd() ^ 0xcbf29ce484222325ull;
}

std::string alias_digits(std::uint64_t alias) {
    return std::to_string(alias);
}

// Aliases up to this far above twice their count still go into the array indexed by alias.
constexpr std::uint64_t DENSE_SLACK = 1024;

}  // namespace

AliasMap::AliasMap(std::vector<std::pair<std::uint64_t, Name>> entries) {
    // The stable sort keeps input order among equal aliases, so the later of two duplicates stays
    // last.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keep the last entry of each alias.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Keeps only the last entry of a run of equal aliases: (5,a), (3,b), (5,c) sorts to (3,b),
        // (5,a), (5,c) and keeps (3,b), (5,c).
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
        entries[kept++] = std::move(entries[i]);
    }
    entries.resize(kept);
    count_ = kept;
    if (kept == 0) return;
    const std::uint64_t max_alias = entries.back().first;
    // Dense when the largest alias is below 2·count + 1024. Ten aliases up to 1043 use a 1044-slot
    // vector, while one alias of 5000 goes to the sorted list.
    if (max_alias < 2 * std::uint64_t{kept} + DENSE_SLACK) {
        dense_.resize(static_cast<std::size_t>(max_alias) + 1);
        for (auto& [alias, name] : entries) dense_[static_cast<std::size_t>(alias)] = std::move(name);
    } else {
        sorted_ = std::move(entries);
    }
}

std::vector<std::pair<std::uint64_t, AliasMap::Name>> AliasMap::entries() const {
    // Both forms return their pairs in ascending alias order.
    if (dense_.empty()) return sorted_;
    std::vector<std::pair<std::uint64_t, Name>> out;
    out.reserve(count_);
    for (std::size_t a = 0; a < dense_.size(); ++a) {
        // Slots without an alias hold empty names and are skipped.
        if (dense_[a]) out.emplace_back(a, dense_[a]);
    }
    return out;
}

std::optional<NodeKeyParts> node_key_parts(std::string_view broker_label, std::string_view topic) noexcept {
    // Node topics look like spBv1.0/group/type/edge, optionally followed by a device. STATE topics
    // name no node.
    if (!topic.starts_with(SPARKPLUG_PREFIX)) return std::nullopt;
    std::string_view rest = topic.substr(SPARKPLUG_PREFIX.size());
    if (rest.starts_with("STATE/")) return std::nullopt;
    const std::size_t g_end = rest.find('/');
    if (g_end == std::string_view::npos) return std::nullopt;
    const std::size_t t_end = rest.find('/', g_end + 1);
    if (t_end == std::string_view::npos) return std::nullopt;
    std::size_t e_end = rest.find('/', t_end + 1);
    if (e_end == std::string_view::npos) e_end = rest.size();
    // Example: "spBv1.0/G1/DDATA/E1/D1" gives group G1 and edge E1. The type and device are not
    // part of the node.
    NodeKeyParts p{broker_label, rest.substr(0, g_end), rest.substr(t_end + 1, e_end - t_end - 1)};
    if (p.group.empty() || p.edge.empty()) return std::nullopt;
    return p;
}

std::string join_node_key(const NodeKeyParts& p) {
    std::string key;
    key.reserve(p.label.size() + p.group.size() + p.edge.size() + 2);
    // The 0x01 after the label keeps a label from running into a group name in the key.
    key.append(p.label).append(1, '\x01').append(p.group).append(1, '/').append(p.edge);
    return key;
}

std::optional<std::string> node_key(std::string_view broker_label, std::string_view topic) {
    const auto parts = node_key_parts(broker_label, topic);
    if (!parts) return std::nullopt;
    return join_node_key(*parts);
}

std::size_t NodeKeyHash::operator()(std::string_view key) const noexcept {
    return finish(mix_bytes(seed, key));
}

// Mixes the same bytes in the same order as join_node_key, so parts and their joined string hash
// alike. Lookups by NodeKeyParts depend on that.
std::size_t NodeKeyHash::operator()(const NodeKeyParts& p) const noexcept {
    std::uint64_t h = mix_bytes(seed, p.label);
    h = mix_bytes(h, "\x01");
    h = mix_bytes(h, p.group);
    h = mix_bytes(h, "/");
    return finish(mix_bytes(h, p.edge));
}

bool NodeKeyEqual::operator()(const NodeKeyParts& a, std::string_view b) const noexcept {
    const std::size_t l = a.label.size(), g = a.group.size();
    // Compares piece by piece against the joined layout, so no key string has to be built.
    return b.size() == l + g + a.edge.size() + 2 && b.substr(0, l) == a.label && b[l] == '\x01' &&
           b.substr(l + 1, g) == a.group && b[l + 1 + g] == '/' && b.substr(l + g + 2) == a.edge;
}

SparkplugSharedState::SparkplugSharedState()
    : alias_registry{{}, decltype(alias_registry.maps)(16, NodeKeyHash{random_seed()})},
      pending_rebirth{{}, decltype(pending_rebirth.nodes)(16, NodeKeyHash{random_seed()})} {}

AliasMapPtr find_alias_map(const SparkplugSharedState& state, const NodeKeyParts& key) {
    std::shared_lock lock(state.alias_registry.lock);
    const auto it = state.alias_registry.maps.find(key);
    return it == state.alias_registry.maps.end() ? nullptr : it->second;
}

const AliasMap* node_alias_map(const SparkplugSharedState& state, std::string_view broker_label,
                               std::string_view topic, buffers::NodeMapMemo& memo) {
    const auto& registry = state.alias_registry;
    // The acquire load pairs with the release increment in register_birth_aliases.
    const std::uint64_t generation = registry.generation.load(std::memory_order_acquire);
    const bool current = memo.state == &state && memo.generation == generation;
    // Fast path: the same topic on the same state, with no alias change since the memo was made.
    if (current && memo.topic == topic && memo.label == broker_label) return memo.map.get();
    const auto key = node_key_parts(broker_label, topic);
    // Another topic of the memorised node (another device) keeps the map; anything else looks it up.
    if (!current || !key || !memo.has_node || !NodeKeyEqual{}(*key, memo.node_key)) {
        memo.has_node = key.has_value();
        memo.node_key.clear();  // keeps its room, so a lane's usual nodes stop allocating
        memo.generation = generation;
        AliasMapPtr map;
        if (key) {
            memo.node_key.append(key->label)
                .append(1, '\x01')
                .append(key->group)
                .append(1, '/')
                .append(key->edge);
            std::shared_lock lock(registry.lock);
            const auto it = registry.maps.find(*key);
            if (it != registry.maps.end()) map = it->second;
            // The generation is reread under the shared lock. Writers bump it under the unique
            // lock, so it matches the map just found.
            memo.generation = registry.generation.load(std::memory_order_relaxed);
        }
        // The memo still holds its map here, so an equal address is the same (unchanged) map.
        if (map != memo.map) ++memo.map_epoch;
        memo.map = std::move(map);
    }
    memo.state = &state;
    memo.topic.assign(topic);
    memo.label.assign(broker_label);
    return memo.map.get();
}

std::vector<AliasCorrection> register_birth_aliases(SparkplugSharedState& state,
                                                    std::string_view broker_label, std::string_view topic,
                                                    std::span<const sparkplug::BirthAlias> pairs) {
    const auto parts = node_key_parts(broker_label, topic);
    if (!parts) return {};
    std::string key = join_node_key(*parts);

    // Names are made before the write lock, which holds back the decoders of every lane.
    std::vector<std::pair<std::uint64_t, AliasMap::Name>> added;
    added.reserve(pairs.size());
    for (const auto& p : pairs) added.emplace_back(p.alias, std::make_shared<const std::string>(p.name));
    {
        std::unique_lock lock(state.alias_registry.lock);
        // Inserts an empty slot when the node has no map yet.
        auto& slot = state.alias_registry.maps[key];
        // Earlier aliases stay, sharing their names; the BIRTH's pairs come after them and so replace them.
        std::vector<std::pair<std::uint64_t, AliasMap::Name>> entries;
        if (slot) entries = slot->entries();
        entries.insert(entries.end(), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
        // The new map replaces the old one. Readers still holding the old pointer keep their
        // unchanged view.
        slot = std::make_shared<const AliasMap>(std::move(entries));
        // The bump makes every lane's memo look the map up again.
        state.alias_registry.generation.fetch_add(1, std::memory_order_release);
    }
    bool was_pending = false;
    {
        auto& p = state.pending_rebirth;
        std::lock_guard lock(p.lock);
        lapse(p, state.clock());
        const auto it = p.nodes.find(key);
        // A BIRTH with aliases ends any rebirth wait for the node.
        was_pending = it != p.nodes.end();
        if (was_pending) erase_node(p, it);
    }
    // Corrections are returned only for nodes that were awaiting a rebirth, with each alias as
    // decimal text.
    if (!was_pending) return {};
    std::vector<AliasCorrection> out;
    out.reserve(pairs.size());
    for (const auto& p : pairs) out.push_back({alias_digits(p.alias), std::string(p.name)});
    return out;
}

void note_birth_without_aliases(SparkplugSharedState& state, std::string_view broker_label,
                                std::string_view topic) {
    const auto parts = node_key_parts(broker_label, topic);
    if (!parts) return;
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    lapse(p, state.clock());
    const auto it = p.nodes.find(*parts);
    // An already Answered node is left untouched and keeps its earlier expiry.
    if (it == p.nodes.end() || it->second.stage == Stage::Answered) return;
    unplace(p, it->second);
    it->second.stage = Stage::Answered;
    // Answered nodes stay until expiry or eviction, so no new request is queued for them
    // meanwhile.
    it->second.place = p.answered.insert(p.answered.end(), &it->first);
}

void note_node_death(SparkplugSharedState& state, std::string_view broker_label, std::string_view topic) {
    const auto parts = node_key_parts(broker_label, topic);
    if (!parts) return;
    // The message type sits between the group and the edge node.
    const std::size_t type_at = SPARKPLUG_PREFIX.size() + parts->group.size() + 1;
    if (topic.substr(type_at, 7) != "NDEATH/") return;
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    lapse(p, state.clock());
    if (const auto it = p.nodes.find(*parts); it != p.nodes.end()) erase_node(p, it);
}

void restore_pending_rebirth(SparkplugSharedState& state, std::string_view broker_label,
                             std::string_view topic) {
    const auto parts = node_key_parts(broker_label, topic);
    if (!parts) return;
    std::string key = join_node_key(*parts);
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    const auto now = state.clock();
    lapse(p, now);
    // Restored as Asked, so the node is waited for but not queued to send. An existing entry is
    // left as it is.
    if (p.nodes.contains(key) || admit_pending(p, *parts, std::move(key), Stage::Asked, now)) return;
    note_dropped(p, *parts, now);
}

RebirthQueued queue_rebirth_request(SparkplugSharedState& state, std::string_view broker_label,
                                    std::string_view topic) {
    const auto parts = node_key_parts(broker_label, topic);
    if (!parts) return RebirthQueued::NoNode;
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    const auto now = state.clock();
    lapse(p, now);
    if (p.nodes.contains(*parts)) return RebirthQueued::AlreadyPending;  // on its way, in its place
    if (!admit_pending(p, *parts, join_node_key(*parts), Stage::Queued, now)) {
        note_dropped(p, *parts, now);
        return RebirthQueued::Dropped;
    }
    return RebirthQueued::Queued;
}

void report_rebirth_drops(SparkplugSharedState& state) {
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    const auto now = state.clock();
    lapse(p, now);
    // Writes out tallies whose second has passed, even when no new event arrives to close them.
    flush_dropped(p, now);
    flush_tally(p.lapsed, now, LAPSED_LINE);
    flush_tally(p.failed, now, FAILED_LINE);
    flush_tally(p.given_up, now, GIVEN_UP_LINE);
}

std::vector<RebirthRequest> drain_rebirth_requests(SparkplugSharedState& state, std::string_view broker_label,
                                                   std::size_t max) {
    std::vector<RebirthRequest> out;
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    lapse(p, state.clock());
    // Takes only this lane's nodes, up to max and in queue order. Other lanes' nodes stay in
    // place.
    for (auto at = p.queue.begin(); at != p.queue.end() && out.size() < max;) {
        const std::string& key = **at;
        Pending::Node& n = p.nodes.find(key)->second;
        // The length check makes the prefix test exact, so label "a" does not take a key whose
        // label is "ab".
        if (n.label_len != broker_label.size() || !key.starts_with(broker_label)) {
            ++at;
            continue;
        }
        out.push_back(request_of(key, n));
        // Sending nodes sit in no list; holder_of later finds them by key and ticket.
        n.stage = Stage::Sending;
        at = p.queue.erase(at);
    }
    return out;
}

void rebirth_request_sent(SparkplugSharedState& state, const RebirthRequest& request) {
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    const auto now = state.clock();
    lapse(p, now);
    if (const auto it = holder_of(p, request); it != p.nodes.end()) {
        // Once sent, the node waits anew, for the full limit, for a BIRTH.
        it->second.stage = Stage::Asked;
        p.expiries.erase(it->second.expiry);
        add_expiry(p, it, now);
    }
}

void rebirth_request_given_up(SparkplugSharedState& state, const RebirthRequest& request,
                              std::string_view why) {
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    const auto now = state.clock();
    lapse(p, now);
    if (const auto it = holder_of(p, request); it != p.nodes.end()) give_up(p, it, why, now);
}

bool rebirth_send_failed(SparkplugSharedState& state, const RebirthRequest& request, std::string_view why) {
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    const auto now = state.clock();
    lapse(p, now);
    // Every failure counts in the tally, even when the node no longer holds the request.
    note(p.failed, FAILED_LINE, shown_node(request.group_id, request.edge_node_id), why, now);
    const auto it = holder_of(p, request);
    // Returns true only on the failure that reaches MAX_REBIRTH_SEND_FAILURES, which gives the
    // node up.
    if (it == p.nodes.end() || ++it->second.failed_sends < MAX_REBIRTH_SEND_FAILURES) return false;
    give_up(p, it, std::to_string(MAX_REBIRTH_SEND_FAILURES) + " sends failed, the last: " + std::string(why),
            now);
    return true;
}

void return_rebirth_requests(SparkplugSharedState& state, std::vector<RebirthRequest> requests) {
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    lapse(p, state.clock());
    // From the last, each in front of the one before it: they go out first and in their order.
    for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
        // Requests whose node has since moved on are dropped instead of being queued again.
        if (const auto it = holder_of(p, *r); it != p.nodes.end()) {
            it->second.stage = Stage::Queued;
            it->second.place = p.queue.insert(p.queue.begin(), &it->first);
        }
    }
}

void forget_settled_rebirth_requests(SparkplugSharedState& state, std::vector<RebirthRequest>& requests) {
    auto& p = state.pending_rebirth;
    std::lock_guard lock(p.lock);
    lapse(p, state.clock());
    // Keeps only requests whose nodes still hold them as Sending with the same ticket.
    std::erase_if(requests, [&](const RebirthRequest& r) { return holder_of(p, r) == p.nodes.end(); });
}

}  // namespace pelvaro::subscriber
