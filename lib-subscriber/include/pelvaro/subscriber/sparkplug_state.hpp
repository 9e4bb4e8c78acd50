// What the lanes of one engine share about the Sparkplug Edge Nodes they hear: each node's alias map, the
// nodes asked for a fresh BIRTH that have not sent one yet, and the rebirth commands waiting to be published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelvaro/sparkplug/wire.hpp"

namespace pelvaro::buffers {
struct NodeMapMemo;
}

namespace pelvaro::subscriber {

// Node key: broker label, the byte 0x01, group id, "/", edge node id. Looked up from its three parts so
// the decoder's per-message lookup builds no string.
struct NodeKeyParts {
    std::string_view label;
    std::string_view group;
    std::string_view edge;
};

// Parts of the node key of a Sparkplug node topic: "spBv1.0/", not "STATE/", then group, message type and
// edge node with the group and edge node non-empty; later segments (a device) are ignored.
std::optional<NodeKeyParts> node_key_parts(std::string_view broker_label, std::string_view topic) noexcept;
std::optional<std::string> node_key(std::string_view broker_label, std::string_view topic);
std::string join_node_key(const NodeKeyParts& parts);

// Hashing of node keys, seeded per map; whole keys and their parts hash alike.
struct NodeKeyHash {
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view key) const noexcept;
    std::size_t operator()(const std::string& key) const noexcept { return (*this)(std::string_view(key)); }
    std::size_t operator()(const NodeKeyParts& parts) const noexcept;
};
struct NodeKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    bool operator()(const NodeKeyParts& a, std::string_view b) const noexcept;
    bool operator()(std::string_view a, const NodeKeyParts& b) const noexcept { return (*this)(b, a); }
};

// Alias to metric name of one node. Published maps are never changed: a BIRTH publishes a new one. Read once
// per alias-only metric of every message, so lookups touch flat arrays: an array indexed by alias when the
// aliases are dense (the usual 0..n), else a sorted array searched by halves.
class AliasMap {
  public:
    using Name = std::shared_ptr<const std::string>;

    AliasMap() = default;
    // A later entry for an alias replaces an earlier one.
    explicit AliasMap(std::vector<std::pair<std::uint64_t, Name>> entries);

    const std::string* find(std::uint64_t alias) const noexcept {
        if (!dense_.empty() || sorted_.empty()) {
            return alias < dense_.size() ? dense_[static_cast<std::size_t>(alias)].get() : nullptr;
        }
        std::size_t lo = 0, n = sorted_.size();
        while (n > 1) {
            const std::size_t half = n / 2;
            if (sorted_[lo + half].first <= alias) lo += half;
            n -= half;
        }
        return sorted_[lo].first == alias ? sorted_[lo].second.get() : nullptr;
    }
    std::size_t size() const noexcept { return count_; }
    // Aliases below this bound are held by index (0 for a map searched by halves).
    std::size_t dense_bound() const noexcept { return dense_.size(); }
    // Every (alias, name) in ascending alias order; names are shared, not copied.
    std::vector<std::pair<std::uint64_t, Name>> entries() const;

  private:
    std::vector<Name> dense_;                             // by alias; null where absent
    std::vector<std::pair<std::uint64_t, Name>> sorted_;  // by ascending alias, when not dense
    std::size_t count_ = 0;
};
using AliasMapPtr = std::shared_ptr<const AliasMap>;

struct RebirthRequest {
    std::string node_key;
    std::string group_id;
    std::string edge_node_id;
    std::string broker_label;  // the label of the lane that queued it; only that broker's lanes publish it
};

// One per engine start, shared by every lane. The three locks are never held together.
struct SparkplugSharedState {
    SparkplugSharedState();
    SparkplugSharedState(const SparkplugSharedState&) = delete;
    SparkplugSharedState& operator=(const SparkplugSharedState&) = delete;

    struct AliasRegistry {
        mutable std::shared_mutex lock;
        std::unordered_map<std::string, AliasMapPtr, NodeKeyHash, NodeKeyEqual> maps;
        // Raised under the write lock after every change of maps, so a reader's memo of a lookup stays good
        // while it reads the same value.
        std::atomic<std::uint64_t> generation{0};
    } alias_registry;

    struct PendingRebirth {
        std::mutex lock;
        std::unordered_set<std::string, NodeKeyHash, NodeKeyEqual> nodes;
        std::size_t bytes = 0;         // node key bytes held in `nodes`
        std::uint64_t dropped = 0;     // requests the bound refused since the engine started
        std::uint64_t unreported = 0;  // of those, not yet in a line
        std::chrono::steady_clock::time_point last_line{};
    } pending_rebirth;

    struct RebirthQueue {
        std::mutex lock;
        std::deque<RebirthRequest> requests;
    } rebirth_queue;
};

// The node's current alias map, or null; takes the read lock for the one lookup.
AliasMapPtr find_alias_map(const SparkplugSharedState& state, const NodeKeyParts& key);

// The alias map of the node of a topic (null when the topic names no node or the node has none), through a
// lane's memo of its last lookup: while no BIRTH has changed the registry and the topic or at least the node
// is the memo's, no lock is taken. The map stays alive in the memo until its next lookup.
const AliasMap* node_alias_map(const SparkplugSharedState& state, std::string_view broker_label,
                               std::string_view topic, buffers::NodeMapMemo& memo);

// Placeholder (the alias in decimal digits) and metric name of one alias-correction row.
struct AliasCorrection {
    std::string placeholder;
    std::string real_name;
};

// Publishes the node's new alias map (its current one plus the pairs, a later pair replacing an alias) and
// takes the node out of pending_rebirth. Returns one correction per pair, in order, when the node was
// pending; empty otherwise and when the topic names no node.
std::vector<AliasCorrection> register_birth_aliases(SparkplugSharedState& state,
                                                    std::string_view broker_label, std::string_view topic,
                                                    std::span<const sparkplug::BirthAlias> pairs);

// Puts a node back into pending_rebirth after its correction batch could not be built or queued, so that its
// next BIRTH produces the correction again. Queues no request.
void restore_pending_rebirth(SparkplugSharedState& state, std::string_view broker_label,
                             std::string_view topic);

// Nodes waiting for a rebirth (queued, or asked and not born again yet) are bounded in number and in node
// key bytes: a publisher that invents node names must not grow the process, and at 64 requests a second
// the last of 4,096 is asked about a minute later. The queue holds at most one request per waiting node.
inline constexpr std::size_t MAX_PENDING_REBIRTHS = 4'096;
inline constexpr std::size_t MAX_PENDING_REBIRTH_BYTES = std::size_t{1} << 20;

enum class RebirthQueued : std::uint8_t { Queued, AlreadyPending, Dropped, NoNode };

// Asks the node of a marked message for a fresh BIRTH: queued once until the node's next BIRTH with aliases.
// Past the bound a new node's request is dropped, counted in pending_rebirth.dropped, and told in a line at
// most once a second; a node already waiting keeps its place.
RebirthQueued queue_rebirth_request(SparkplugSharedState& state, std::string_view broker_label,
                                    std::string_view topic);

inline constexpr std::size_t MAX_REBIRTH_DRAIN = 64;

// The oldest queued requests whose broker label is `broker_label` (at most 64), removed from the queue,
// oldest first; requests of other labels stay queued in their order.
std::vector<RebirthRequest> drain_rebirth_requests(SparkplugSharedState& state,
                                                   std::string_view broker_label);

}  // namespace pelvaro::subscriber
