// What the lanes of one engine share about the Sparkplug Edge Nodes they hear: each node's alias map, the
// nodes asked for a fresh BIRTH that have not sent one yet, and the rebirth commands waiting to be published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
    std::uint64_t ticket = 0;  // which wait of the node it belongs to (a node may wait, leave and wait again)
};

// Nodes waiting for a rebirth (queued, or asked and not born again yet) are bounded in number and in node
// key bytes: a publisher that invents node names must not grow the process, and at 64 requests a second
// the last of 4,096 is asked about a minute later.
inline constexpr std::size_t MAX_PENDING_REBIRTHS = 4'096;
inline constexpr std::size_t MAX_PENDING_REBIRTH_BYTES = std::size_t{1} << 20;
// A node leaves the waiting set this long after its request was queued or, once sent, after it was asked,
// whether or not it answered: nodes that are gone, never answer or never receive the command must not hold
// places for good. Long enough for a full queue (4,096 at 64 a second) to be sent before any of it lapses.
inline constexpr std::chrono::seconds REBIRTH_WAIT_LIMIT{120};
// A command whose write failed this many times (each time ending its connection) is given up: a command
// that never goes out must not hold the queue or fill the log.
inline constexpr std::uint8_t MAX_REBIRTH_SEND_FAILURES = 3;

// One per engine start, shared by every lane. The two locks are never held together.
struct SparkplugSharedState {
    using Clock = std::chrono::steady_clock;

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

    // The waiting set and the queue of requests not yet sent share one lock: a node's stage and its place
    // in the queue change together.
    struct PendingRebirth {
        // Queued: its request waits in `queue`. Sending: a lane has drained it and not yet said how the
        // send went (or holds it for its next connection after a failed send). Asked: sent, no BIRTH yet.
        // Answered: a BIRTH without aliases came; the node still takes a BIRTH's aliases as a correction
        // (its devices' DBIRTHs usually follow) but gives way to a new node when the set is full.
        // GivenUp: its command can never go out to its broker (larger than the broker takes) or failed too
        // often; it is not asked again until its wait lapses, and gives way like an answered node.
        enum class Stage : std::uint8_t { Queued, Sending, Asked, Answered, GivenUp };
        using Expiries = std::multimap<Clock::time_point, const std::string*>;
        using Places = std::list<const std::string*>;
        struct Node {
            Stage stage = Stage::Queued;
            std::uint8_t failed_sends = 0;
            std::uint64_t ticket = 0;
            std::uint32_t label_len = 0;  // the key's parts: label, 0x01, group, "/", edge node
            std::uint32_t group_len = 0;
            Expiries::iterator expiry;
            Places::iterator place;  // in `queue` while Queued, in `answered` while Answered
        };

        std::mutex lock;
        std::unordered_map<std::string, Node, NodeKeyHash, NodeKeyEqual> nodes;
        std::size_t bytes = 0;  // node key bytes held in `nodes`
        Expiries expiries;      // every node by the time it leaves unless something frees it sooner
        Places queue;           // Queued nodes, oldest first
        Places answered;        // Answered and GivenUp nodes, the first to give way first
        std::uint64_t tickets = 0;

        // Requests that ended without a BIRTH for another reason than a full set, counted like the drops:
        // one line for every second that had any, with its count and the total.
        struct Tally {
            std::uint64_t total = 0;
            std::uint64_t unreported = 0;
            Clock::time_point since{};
            std::string first;  // "group/edge" of the first of the second, as the line shows it
            std::string why;    // and what happened to it
        };
        Tally lapsed;    // still unsent when the wait lapsed
        Tally failed;    // failed writes of a command
        Tally given_up;  // commands given up

        std::uint64_t dropped = 0;     // requests the bound refused since the engine started
        std::uint64_t unreported = 0;  // of those, not yet in a line
        Clock::time_point unreported_since{};
        std::string first_unreported;  // "group/edge" of the first of them, as the line shows it
    } pending_rebirth;

    // Every time read above comes from here; tests set their own.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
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
// waiting (answered without aliases included); empty otherwise and when the topic names no node.
std::vector<AliasCorrection> register_birth_aliases(SparkplugSharedState& state,
                                                    std::string_view broker_label, std::string_view topic,
                                                    std::span<const sparkplug::BirthAlias> pairs);

// A BIRTH of the node that registered no aliases (none listed, or its payload unreadable): the node has
// answered, so its request is not sent any more and its place goes to the next new node that needs one.
// Until then a BIRTH of it with aliases (its devices' DBIRTHs) still brings the correction.
void note_birth_without_aliases(SparkplugSharedState& state, std::string_view broker_label,
                                std::string_view topic);

// An NDEATH: the node is gone, so it leaves the waiting set (an unsent request with it). Other topics,
// DDEATH included, change nothing.
void note_node_death(SparkplugSharedState& state, std::string_view broker_label, std::string_view topic);

// Puts a node back into pending_rebirth after its correction batch could not be built or queued, so that its
// next BIRTH produces the correction again. Queues no request.
void restore_pending_rebirth(SparkplugSharedState& state, std::string_view broker_label,
                             std::string_view topic);

enum class RebirthQueued : std::uint8_t { Queued, AlreadyPending, Dropped, NoNode };

// Asks the node of a marked message for a fresh BIRTH: queued once while the node waits. Past the bound a
// new node takes the place of the node that answered first without aliases; with none, its request is
// dropped, counted in pending_rebirth.dropped and told in the drop line; a node already waiting keeps its
// place.
RebirthQueued queue_rebirth_request(SparkplugSharedState& state, std::string_view broker_label,
                                    std::string_view topic);

// Lets lapsed waits end, then writes the lines of the requests dropped (the set full, or still unsent when
// the wait lapsed), of the failed writes and of the commands given up, each for the second that began with
// the first of them, once that second is over: one line of a kind for every second that had any, whether or
// not a later one comes. Lanes call it several times a second; a drop calls it too.
void report_rebirth_drops(SparkplugSharedState& state);

inline constexpr std::size_t MAX_REBIRTH_DRAIN = 64;

// The oldest queued requests whose broker label is `broker_label` (at most `max`), removed from the queue,
// oldest first; requests of other labels stay queued in their order. The caller then says of each whether
// it was sent (rebirth_request_sent), given up (rebirth_request_given_up) or gives it back
// (return_rebirth_requests); until then it stays where it is in the waiting set.
std::vector<RebirthRequest> drain_rebirth_requests(SparkplugSharedState& state, std::string_view broker_label,
                                                   std::size_t max = MAX_REBIRTH_DRAIN);

// The command can never go out to the request's broker (`why`): the node is not asked again until its wait,
// started anew, lapses, and gives way to a new node when the set is full. Counted in the given-up line.
void rebirth_request_given_up(SparkplugSharedState& state, const RebirthRequest& request,
                              std::string_view why);

// Writing the command failed (`why`): counted in the failed-send line. True when this was the node's
// MAX_REBIRTH_SEND_FAILURES-th failure and the command is given up; otherwise the caller gives it back.
bool rebirth_send_failed(SparkplugSharedState& state, const RebirthRequest& request, std::string_view why);

// The request went out: the node's wait for its BIRTH starts now.
void rebirth_request_sent(SparkplugSharedState& state, const RebirthRequest& request);

// Requests that could not be sent go back to the front of the queue, in their order, for the next drain;
// those whose node no longer waits for them are dropped.
void return_rebirth_requests(SparkplugSharedState& state, std::vector<RebirthRequest> requests);

// Removes from `requests` those whose node no longer waits for them (it answered, died or its wait lapsed).
void forget_settled_rebirth_requests(SparkplugSharedState& state, std::vector<RebirthRequest>& requests);

}  // namespace pelvaro::subscriber
