#include "pelvaro/subscriber/sparkplug_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

namespace pelvaro::subscriber {
namespace {

using Pairs = std::vector<sparkplug::BirthAlias>;

std::vector<std::string> nodes_of(const std::vector<RebirthRequest>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.broker_label + ":" + r.group_id + "/" + r.edge_node_id);
    return out;
}

std::string name_of(SparkplugSharedState& s, std::string_view label, std::string_view topic,
                    std::uint64_t alias) {
    const auto parts = node_key_parts(label, topic);
    if (!parts) return "<no key>";
    const auto map = find_alias_map(s, *parts);
    if (!map) return "<no map>";
    const std::string* name = map->find(alias);
    return name == nullptr ? "<none>" : *name;
}

TEST(NodeKey, TopicsToKeys) {
    struct Case {
        std::string_view topic;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"spBv1.0/G/NDATA/E", std::string("lab\x01G/E")},
        {"spBv1.0/G/DDATA/E/dev/more", std::string("lab\x01G/E")},
        {"spBv1.0/G//E", std::string("lab\x01G/E")},  // the message type is not examined
        {"spBv1.0/STATE/host", std::nullopt},
        {"spBv1.0/STATE/G/E", std::nullopt},
        {"spBv1.0//NDATA/E", std::nullopt},
        {"spBv1.0/G/NDATA/", std::nullopt},
        {"spBv1.0/G/NDATA", std::nullopt},
        {"spbv1.0/G/NDATA/E", std::nullopt},
        {"plant/line1/temp", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node_key("lab", c.topic), c.key) << c.topic;
        // Looking a key up by its parts finds the whole key.
        if (const auto p = node_key_parts("lab", c.topic)) {
            const NodeKeyHash h{1234};
            EXPECT_EQ(h(*p), h(*c.key)) << c.topic;
            EXPECT_TRUE(NodeKeyEqual{}(*p, *c.key)) << c.topic;
            EXPECT_FALSE(NodeKeyEqual{}(*p, *c.key + "x")) << c.topic;
        }
    }
}

TEST(AliasMapLookup, DenseAndSparseAliases) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> aliases;  // named "n<alias>"; a repeat gets "r<alias>"
        std::vector<std::uint64_t> absent;
    };
    const Case cases[] = {
        {"empty", {}, {0, 1}},
        {"dense from zero", {0, 1, 2, 3}, {4, 1000, ~std::uint64_t{0}}},
        {"dense with gaps", {5, 9, 2000}, {0, 6, 2001}},
        {"sparse", {7, 1u << 20, 1ull << 40, ~std::uint64_t{0}}, {0, 8, (1u << 20) + 1, (1ull << 40) - 1}},
        {"single huge", {~std::uint64_t{0} - 1}, {~std::uint64_t{0}, 0}},
        {"repeats keep the last", {3, 3, 1ull << 50, 1ull << 50}, {2}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::uint64_t, AliasMap::Name>> entries;
        std::set<std::uint64_t> seen;
        for (const auto a : c.aliases) {
            const bool repeat = !seen.insert(a).second;
            entries.emplace_back(
                a, std::make_shared<const std::string>((repeat ? "r" : "n") + std::to_string(a)));
        }
        const AliasMap map(entries);
        EXPECT_EQ(map.size(), seen.size()) << c.name;
        for (const auto a : seen) {
            const bool repeated = std::count(c.aliases.begin(), c.aliases.end(), a) > 1;
            ASSERT_NE(map.find(a), nullptr) << c.name << " " << a;
            EXPECT_EQ(*map.find(a), (repeated ? "r" : "n") + std::to_string(a)) << c.name;
        }
        for (const auto a : c.absent) EXPECT_EQ(map.find(a), nullptr) << c.name << " " << a;
        EXPECT_EQ(map.entries().size(), seen.size()) << c.name;
    }
}

TEST(RebirthQueue, OneRequestPerNodeUntilItsBirth) {
    SparkplugSharedState s;
    const auto drain = [&](std::string_view label = "b") {
        return nodes_of(drain_rebirth_requests(s, label));
    };
    queue_rebirth_request(s, "b", "spBv1.0/G/DDATA/E/d1");
    queue_rebirth_request(s, "b", "spBv1.0/G/DDATA/E/d2");  // same node: nothing more
    queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E");
    queue_rebirth_request(s, "b", "spBv1.0/STATE/x");   // no node
    queue_rebirth_request(s, "b", "spBv1.0//NDATA/E");  // empty group
    EXPECT_EQ(drain(), std::vector<std::string>{"b:G/E"});
    queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E");  // still pending
    EXPECT_TRUE(drain().empty());

    // The node's BIRTH with aliases ends the wait.
    EXPECT_EQ(register_birth_aliases(s, "b", "spBv1.0/G/NBIRTH/E", Pairs{{1, "a"}}).size(), 1u);
    queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E");
    EXPECT_EQ(drain(), std::vector<std::string>{"b:G/E"});
}

TEST(RebirthQueue, DrainsAtMost64OldestFirst) {
    SparkplugSharedState s;
    for (int i = 0; i < 100; ++i) queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E" + std::to_string(i));
    const auto first = drain_rebirth_requests(s, "b");
    const auto second = drain_rebirth_requests(s, "b");
    ASSERT_EQ(first.size(), 64u);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_EQ(first.front().edge_node_id, "E0");
    EXPECT_EQ(first.back().edge_node_id, "E63");
    EXPECT_EQ(second.front().edge_node_id, "E64");
    EXPECT_EQ(second.back().edge_node_id, "E99");
    EXPECT_EQ(first.front().node_key, "b\x01G/E0");
    EXPECT_TRUE(drain_rebirth_requests(s, "b").empty());
}

TEST(RebirthQueue, EachBrokerDrainsOnlyItsOwnRequests) {
    SparkplugSharedState s;
    queue_rebirth_request(s, "east", "spBv1.0/G/NDATA/E1");
    queue_rebirth_request(s, "west", "spBv1.0/G/NDATA/E1");  // same node names, another plant
    queue_rebirth_request(s, "east", "spBv1.0/G/NDATA/E2");
    queue_rebirth_request(s, "west", "spBv1.0/G/NDATA/E2");
    EXPECT_TRUE(drain_rebirth_requests(s, "north").empty());
    EXPECT_EQ(nodes_of(drain_rebirth_requests(s, "west")),
              (std::vector<std::string>{"west:G/E1", "west:G/E2"}));
    EXPECT_EQ(nodes_of(drain_rebirth_requests(s, "east")),
              (std::vector<std::string>{"east:G/E1", "east:G/E2"}));
}

// A flood of new node names fills the bound, by count or by key bytes, and stops there: later new nodes are
// dropped and counted, a node that was waiting keeps its place, and a BIRTH makes room again.
TEST(RebirthQueue, BoundedInNodesAndBytes) {
    struct Case {
        const char* name;
        std::size_t edge_bytes;  // length of each invented edge node id
        std::size_t admitted;    // nodes the bound takes, the first one included
    };
    const std::size_t key_overhead = std::string("b\x01G/").size();
    const Case cases[] = {
        {"short names: the node count binds", 8, MAX_PENDING_REBIRTHS},
        {"long names: the key bytes bind", 400, MAX_PENDING_REBIRTH_BYTES / (key_overhead + 400)},
    };
    for (const auto& c : cases) {
        SparkplugSharedState s;
        const auto topic = [&](std::size_t i) {
            std::string edge = std::to_string(i);
            edge.insert(0, c.edge_bytes - edge.size(), 'e');
            return "spBv1.0/G/NDATA/" + edge;
        };
        ASSERT_EQ(queue_rebirth_request(s, "b", topic(0)), RebirthQueued::Queued) << c.name;
        std::size_t queued = 1;
        for (std::size_t i = 1; i < c.admitted + 500; ++i) {
            queued += queue_rebirth_request(s, "b", topic(i)) == RebirthQueued::Queued;
        }
        EXPECT_EQ(queued, c.admitted) << c.name;
        EXPECT_EQ(s.pending_rebirth.nodes.size(), c.admitted) << c.name;
        EXPECT_LE(s.pending_rebirth.bytes, MAX_PENDING_REBIRTH_BYTES) << c.name;
        EXPECT_EQ(s.pending_rebirth.dropped, 500u) << c.name;
        // The node queued before the flood is still first, and asking again changes nothing.
        EXPECT_EQ(queue_rebirth_request(s, "b", topic(0)), RebirthQueued::AlreadyPending) << c.name;
        const auto first = drain_rebirth_requests(s, "b");
        ASSERT_FALSE(first.empty()) << c.name;
        EXPECT_EQ("spBv1.0/G/NDATA/" + first.front().edge_node_id, topic(0)) << c.name;

        // Drained requests still wait for their BIRTH; one BIRTH lets one new node in.
        EXPECT_EQ(queue_rebirth_request(s, "b", topic(c.admitted + 1000)), RebirthQueued::Dropped) << c.name;
        EXPECT_EQ(
            register_birth_aliases(s, "b", "spBv1.0/G/NBIRTH/" + first.front().edge_node_id, Pairs{{1, "a"}})
                .size(),
            1u)
            << c.name;
        EXPECT_EQ(queue_rebirth_request(s, "b", topic(c.admitted + 1000)), RebirthQueued::Queued) << c.name;
        EXPECT_EQ(queue_rebirth_request(s, "b", topic(c.admitted + 1001)), RebirthQueued::Dropped) << c.name;
    }
}

// A test's own clock for the host state.
struct FakeClock {
    SparkplugSharedState::Clock::time_point now{std::chrono::hours(1)};
    void attach(SparkplugSharedState& s) {
        s.clock = [this] { return now; };
    }
};

std::string waiting_topic(std::size_t i, std::string_view type = "NDATA") {
    return "spBv1.0/G/" + std::string(type) + "/n" + std::to_string(i);
}

// Every waiting node was asked (its NCMD went out) and then nothing, or something that ends its wait, came
// back: a new node is asked once the place is free, never while all still wait.
TEST(RebirthWaits, PlacesFreedAfterTheSetFilled) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        // Done to each of the waiting nodes (by its number); then the clock reads `later` after the first
        // NCMD went out.
        std::function<void(SparkplugSharedState&, std::size_t)> each;
        SparkplugSharedState::Clock::duration later;
        bool freed;
        RebirthQueued node1_again;  // the next marked message of one of the nodes that waited
    };
    const Case cases[] = {
        {"NDEATH", [](auto& s, std::size_t i) { note_node_death(s, "b", waiting_topic(i, "NDEATH")); },
         seconds(0), true, RebirthQueued::Queued},
        {"NBIRTH without aliases",
         [](auto& s, std::size_t i) { note_birth_without_aliases(s, "b", waiting_topic(i, "NBIRTH")); },
         seconds(0), true, RebirthQueued::AlreadyPending},
        {"DBIRTH without aliases",
         [](auto& s, std::size_t i) {
             note_birth_without_aliases(s, "b", waiting_topic(i, "DBIRTH") + "/d");
         },
         seconds(0), true, RebirthQueued::AlreadyPending},
        {"BIRTH with aliases",
         [](auto& s, std::size_t i) {
             (void)register_birth_aliases(s, "b", waiting_topic(i, "NBIRTH"), Pairs{{1, "a"}});
         },
         seconds(0), true, RebirthQueued::Queued},
        {"no answer for the wait limit", nullptr, REBIRTH_WAIT_LIMIT, true, RebirthQueued::Queued},
        {"no answer, just short of the limit", nullptr, REBIRTH_WAIT_LIMIT - seconds(1), false,
         RebirthQueued::AlreadyPending},
        {"DDEATH of a device",
         [](auto& s, std::size_t i) { note_node_death(s, "b", waiting_topic(i, "DDEATH") + "/d"); },
         seconds(0), false, RebirthQueued::AlreadyPending},
    };
    for (const auto& c : cases) {
        SparkplugSharedState s;
        FakeClock clock;
        clock.attach(s);
        for (std::size_t i = 0; i < MAX_PENDING_REBIRTHS; ++i) {
            ASSERT_EQ(queue_rebirth_request(s, "b", waiting_topic(i)), RebirthQueued::Queued) << c.name;
        }
        // All of them asked, at the drain's pace.
        const auto first_sent = clock.now;
        for (std::size_t sent = 0; sent < MAX_PENDING_REBIRTHS; clock.now += seconds(1)) {
            for (const auto& r : drain_rebirth_requests(s, "b")) {
                rebirth_request_sent(s, r);
                ++sent;
            }
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(queue_rebirth_request(s, "b", "spBv1.0/F/NDATA/newcomer"), RebirthQueued::Dropped)
            << c.name;
        (void)::testing::internal::GetCapturedStderr();

        if (c.each) {
            for (std::size_t i = 0; i < MAX_PENDING_REBIRTHS; ++i) c.each(s, i);
        }
        clock.now = std::max(clock.now, first_sent + c.later);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(queue_rebirth_request(s, "b", "spBv1.0/F/NDATA/newcomer"),
                  c.freed ? RebirthQueued::Queued : RebirthQueued::Dropped)
            << c.name;
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nodes_of(drain_rebirth_requests(s, "b")),
                  c.freed ? std::vector<std::string>{"b:F/newcomer"} : std::vector<std::string>{})
            << c.name;
        EXPECT_LE(s.pending_rebirth.nodes.size(), MAX_PENDING_REBIRTHS) << c.name;
        EXPECT_EQ(queue_rebirth_request(s, "b", waiting_topic(1)), c.node1_again) << c.name;
    }
}

// A node that answered with a BIRTH without aliases (an NBIRTH whose metrics have none) still gets the
// correction from the DBIRTHs that follow, and is not asked again meanwhile.
TEST(RebirthWaits, AnsweredNodeTakesTheDeviceBirthCorrection) {
    SparkplugSharedState s;
    queue_rebirth_request(s, "b", "spBv1.0/G/DDATA/E/d1");
    for (const auto& r : drain_rebirth_requests(s, "b")) rebirth_request_sent(s, r);
    note_birth_without_aliases(s, "b", "spBv1.0/G/NBIRTH/E");
    EXPECT_EQ(queue_rebirth_request(s, "b", "spBv1.0/G/DDATA/E/d1"), RebirthQueued::AlreadyPending);
    EXPECT_EQ(register_birth_aliases(s, "b", "spBv1.0/G/DBIRTH/E/d1", Pairs{{4, "temp"}}).size(), 1u);
    EXPECT_TRUE(s.pending_rebirth.nodes.empty());
}

// A request a lane could not send goes back for the next drain, ahead of the others and in its order, as
// long as its node still waits for it; its wait runs from when it was queued.
TEST(RebirthWaits, UnsentRequestsGoOutOnTheNextDrain) {
    struct Case {
        const char* name;
        std::function<void(SparkplugSharedState&, FakeClock&)> meanwhile;  // between the drain and the return
        std::vector<std::string> next_drain;
    };
    const Case cases[] = {
        {"nothing", [](auto&, auto&) {}, {"b:G/E1", "b:G/E2", "b:G/E3"}},
        {"a node died",
         [](auto& s, auto&) { note_node_death(s, "b", "spBv1.0/G/NDEATH/E1"); },
         {"b:G/E2", "b:G/E3"}},
        {"a node answered",
         [](auto& s, auto&) { note_birth_without_aliases(s, "b", "spBv1.0/G/NBIRTH/E2"); },
         {"b:G/E1", "b:G/E3"}},
        {"the wait lapsed", [](auto&, auto& clock) { clock.now += REBIRTH_WAIT_LIMIT; }, {}},
    };
    for (const auto& c : cases) {
        SparkplugSharedState s;
        FakeClock clock;
        clock.attach(s);
        queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E1");
        queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E2");
        auto unsent = drain_rebirth_requests(s, "b");
        queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E3");
        // Still waiting while a lane holds them: asking again queues nothing.
        EXPECT_EQ(queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E1"), RebirthQueued::AlreadyPending)
            << c.name;
        c.meanwhile(s, clock);
        auto kept = unsent;
        forget_settled_rebirth_requests(s, kept);
        return_rebirth_requests(s, std::move(unsent));
        const auto next = drain_rebirth_requests(s, "b");
        EXPECT_EQ(nodes_of(next), c.next_drain) << c.name;
        const std::size_t returned =
            std::count_if(next.begin(), next.end(), [](const auto& r) { return r.edge_node_id != "E3"; });
        EXPECT_EQ(kept.size(), returned) << c.name;
    }
}

// One drop line for every second that had drops, told once that second is over whether or not a later
// drop comes, counting exactly the drops of that second.
TEST(RebirthDropLine, EverySecondWithDropsIsToldWithItsCount) {
    using std::chrono::milliseconds;
    struct Step {
        int at_ms;
        bool drop;  // else the lanes' periodic report
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> lines;  // "<node>: <in the last second>/<since the start>"
    };
    const Case cases[] = {
        {"a burst and no later drop",
         {{0, true},
          {20, true},
          {40, true},
          {60, true},
          {100, true},
          {500, false},
          {999, false},
          {1000, false},
          {1100, false},
          {5000, false}},
         {"x0: 5/5"}},
        {"a later drop closes the earlier second first",
         {{0, true}, {50, true}, {7000, true}, {7900, false}, {8000, false}},
         {"x0: 2/2", "x2: 1/3"}},
        {"drops through two seconds, no report between",
         {{0, true}, {600, true}, {1000, true}, {1400, true}, {1999, false}, {2000, false}},
         {"x0: 2/2", "x2: 2/4"}},
        {"no drops, no line", {{0, false}, {3000, false}}, {}},
    };
    for (const auto& c : cases) {
        SparkplugSharedState s;
        FakeClock clock;
        clock.attach(s);
        for (std::size_t i = 0; i < MAX_PENDING_REBIRTHS; ++i)
            queue_rebirth_request(s, "b", waiting_topic(i));
        const auto start = clock.now;
        std::size_t dropped = 0;
        ::testing::internal::CaptureStderr();
        for (const auto& st : c.steps) {
            clock.now = start + milliseconds(st.at_ms);
            if (st.drop) {
                queue_rebirth_request(s, "b", "spBv1.0/F/NDATA/x" + std::to_string(dropped++));
            } else {
                report_rebirth_drops(s);
            }
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            char node[16] = "";
            unsigned long long in_second = 0, total = 0;
            int end = 0;
            const int got =
                std::sscanf(line.c_str(),
                            "[SPARKPLUG] rebirth request for F/%15[^ ] dropped: 4096 nodes (%*u bytes of "
                            "node keys) already wait for a rebirth; %llu requests dropped in the last "
                            "second, %llu since the start%n",
                            node, &in_second, &total, &end);
            EXPECT_TRUE(got == 3 && static_cast<std::size_t>(end) == line.size()) << line;
            lines.push_back(std::string(node) + ": " + std::to_string(in_second) + "/" +
                            std::to_string(total));
        }
        EXPECT_EQ(lines, c.lines) << c.name << "\n" << err;
    }
}

TEST(BirthAliases, MapsGrowAndCorrectionsOnlyForPendingNodes) {
    SparkplugSharedState s;
    const std::string_view birth = "spBv1.0/G/NBIRTH/E";
    // Never marked: registered, no corrections.
    EXPECT_TRUE(register_birth_aliases(s, "b", birth, Pairs{{1, "one"}, {2, "two"}}).empty());
    EXPECT_EQ(name_of(s, "b", "spBv1.0/G/NDATA/E", 1), "one");
    EXPECT_EQ(name_of(s, "other", "spBv1.0/G/NDATA/E", 1), "<no map>");

    // Pending: one correction per pair in BIRTH order, repeats included; the later name wins in the map.
    queue_rebirth_request(s, "b", "spBv1.0/G/NDATA/E");
    const auto c = register_birth_aliases(s, "b", birth, Pairs{{7, "first"}, {2, "deux"}, {7, "second"}});
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].placeholder + "=" + c[0].real_name, "7=first");
    EXPECT_EQ(c[1].placeholder + "=" + c[1].real_name, "2=deux");
    EXPECT_EQ(c[2].placeholder + "=" + c[2].real_name, "7=second");
    EXPECT_EQ(name_of(s, "b", "spBv1.0/G/DDATA/E/dev", 7), "second");
    EXPECT_EQ(name_of(s, "b", "spBv1.0/G/DDATA/E/dev", 2), "deux");
    EXPECT_EQ(name_of(s, "b", "spBv1.0/G/DDATA/E/dev", 1), "one");  // omitted by the later BIRTH: kept

    // No longer pending; restoring the mark brings the correction back with the next BIRTH.
    EXPECT_TRUE(register_birth_aliases(s, "b", birth, Pairs{{1, "one"}}).empty());
    restore_pending_rebirth(s, "b", birth);
    EXPECT_EQ(register_birth_aliases(s, "b", birth, Pairs{{1, "uno"}}).size(), 1u);
    EXPECT_TRUE(register_birth_aliases(s, "b", "spBv1.0/STATE/E", Pairs{{1, "x"}}).empty());
}

TEST(BirthAliases, FetchedMapOutlivesItsReplacement) {
    SparkplugSharedState s;
    (void)register_birth_aliases(s, "b", "spBv1.0/G/NBIRTH/E", Pairs{{1, "old"}});
    const auto held = find_alias_map(s, *node_key_parts("b", "spBv1.0/G/NDATA/E"));
    (void)register_birth_aliases(s, "b", "spBv1.0/G/NBIRTH/E", Pairs{{1, "new"}});
    EXPECT_EQ(*held->find(1), "old");
    EXPECT_EQ(name_of(s, "b", "spBv1.0/G/NDATA/E", 1), "new");
}

}  // namespace
}  // namespace pelvaro::subscriber
