/*
 * Tests the steps from a loaded Config to running ingress lanes. resolve_ingress joins each
 * ingress entry with its broker. diff_configs compares a stored config with a new one and sorts
 * each change into restart sections, hot-reloadable fields, MQTT connection changes, and lanes to
 * add or remove. expand_lanes turns a shared_count into several lanes with distinct client ids. A
 * last test checks the channel that carries a ConfigReload to its consumer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "config_builders.hpp"
#include "pelvaro/conf/lanes.hpp"
#include "pelvaro/conf/reload.hpp"

namespace pelvaro::conf {
namespace {

using testing::broker;
using testing::ingress;

// Namespaces a and b share broker b1 and c uses b2, so one broker edit can touch two lanes.
Config base() {
    Config c = default_config();
    c.broker = {broker("b1", "h1"), broker("b2", "h2")};
    c.ingress = {ingress("a", "b1"), ingress("b", "b1"), ingress("c", "b2")};
    return c;
}

// A later broker with a repeated name is ignored, not refused. The lane takes host, port,
// credentials and qos from the first broker of that name and shared_count from the entry, and
// key_prefix is set from the broker name.
TEST(ResolveIngress, JoinsEachEntryWithTheFirstBrokerOfItsName) {
    Config c = base();
    c.broker[0].username = "u";
    c.broker[0].password = "p";
    c.broker[0].qos = 1;
    c.broker.push_back(broker("b1", "later-duplicate"));
    c.ingress[0].shared_count = 4;
    auto lanes = resolve_ingress(c);
    ASSERT_TRUE(lanes.ok());
    ASSERT_EQ(lanes->size(), 3U);
    const LaneConfig& a = (*lanes)[0];
    EXPECT_EQ(a.namespace_, "a");
    EXPECT_EQ(a.key_prefix, "b1");
    EXPECT_EQ(a.host, "h1");
    EXPECT_EQ(a.username, "u");
    EXPECT_EQ(a.password, "p");
    EXPECT_EQ(a.qos, 1);
    EXPECT_EQ(a.shared_count, 4);
    EXPECT_EQ(a.port, 1883);
    EXPECT_EQ((*lanes)[2].host, "h2");

    // Names are compared exactly, so B1 matches nothing, and the whole resolve fails naming both
    // the broker and the namespace.
    c.ingress.push_back(ingress("z", "B1"));  // names are case-sensitive
    auto bad = resolve_ingress(c);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "unknown broker 'B1' for namespace 'z'");
}

// An address set in its table is returned as is, even when empty; only an absent table or an unset
// addr falls back to 127.0.0.1.
TEST(Addresses, SetAddrWinsEvenWhenEmpty) {
    Config c;
    EXPECT_EQ(strovik_addr(c), "127.0.0.1");
    EXPECT_EQ(persistence_addr(c), "127.0.0.1");
    c.strovik = StrovikConfig{"", std::nullopt};
    c.persistence = PersistenceConfig{"10.0.0.1", std::nullopt, std::nullopt};
    EXPECT_EQ(strovik_addr(c), "");
    EXPECT_EQ(persistence_addr(c), "10.0.0.1");
}

using Edit = std::function<void(Config&)>;
using List = std::vector<std::string>;

// One row of the table: edits applied to the stored and the next config, each starting from
// base(), and the five lists diff_configs must return.
struct DiffCase {
    const char* name;
    Edit stored_edit;
    Edit next_edit;
    List restart, hot, mqtt, add, remove;
};

// Restart sections (pipeline, strovik, persistence) are reported on any difference, including an
// empty table against an absent one and an unset key against its default value. A shared_count
// change is hot-reloadable. A host, password or topic change is an MQTT connection change, listed
// once per affected lane. A namespace on one side only becomes a lane to add or remove. Qos,
// keepalive, threading, admin, client_id and hierarchy_spec_file changes are not reported.
TEST(DiffConfigs, Table) {
    const Edit none = [](Config&) {};
    const DiffCase cases[] = {
        {"equal", none, none, {}, {}, {}, {}, {}},
        {"pipeline absent in both",
         [](Config& c) { c.pipeline.reset(); },
         [](Config& c) { c.pipeline.reset(); },
         {},
         {},
         {},
         {},
         {}},
        {"empty pipeline table against none",
         [](Config& c) { c.pipeline.reset(); },
         [](Config& c) { c.pipeline = PipelineConfig{}; },
         {"pipeline"},
         {},
         {},
         {},
         {}},
        {"unset tick_us against 5000",
         [](Config& c) { c.pipeline->tick_us.reset(); },
         none,
         {"pipeline"},
         {},
         {},
         {},
         {}},
        {"persistence enabled false against unset",
         none,
         [](Config& c) { c.persistence->enabled.reset(); },
         {"persistence"},
         {},
         {},
         {},
         {}},
        {"all three restart sections, in order",
         none,
         [](Config& c) {
             // Edited in reverse order, yet restart_sections comes back as pipeline, strovik,
             // persistence, so its order does not follow the edits.
             c.persistence->port = 1;
             c.strovik.reset();
             c.pipeline->ring_size = 8;
         },
         {"pipeline", "strovik", "persistence"},
         {},
         {},
         {},
         {}},
        {"qos, keepalive, threading, admin, client_id, one-lane shared_count: nothing",
         none,
         [](Config& c) {
             c.broker[0].qos = 2;
             c.broker[0].keepalive_s = 5;
             c.threading->cpu_pin = false;
             c.admin.reset();
             c.ingress[0].client_id = "other";
             c.ingress[0].shared_count = 1;  // unset, 0 and 1 all give one lane
             c.ingress[1].shared_count = 0;
             c.ingress[0].hierarchy_spec_file = "x.toml";
         },
         {},
         {},
         {},
         {},
         {}},
        {"shared_count raised to 3",
         none,
         [](Config& c) { c.ingress[0].shared_count = 3; },
         {},
         {"ingress.shared_count"},
         {},
         {},
         {}},
        {"shared_count lowered 2 -> 1 beside an added namespace",
         [](Config& c) { c.ingress[0].shared_count = 2; },
         [](Config& c) {
             // Going from 2 to 1 is still reported, even though 1 gives the same single lane as
             // unset.
             c.ingress[0].shared_count = 1;
             c.ingress.push_back(ingress("n", "b1"));
         },
         {},
         {"ingress.shared_count"},
         {},
         {"n"},
         {}},
        {"shared_count 2 -> 3 with the topic changed",
         [](Config& c) { c.ingress[0].shared_count = 2; },
         [](Config& c) {
             // Both changes are reported for the same lane: one hot entry and one connection
             // entry.
             c.ingress[0].shared_count = 3;
             c.ingress[0].topic = "t9";
         },
         {},
         {"ingress.shared_count"},
         {"ingress.connection"},
         {},
         {}},
        {"broker host used by two namespaces",
         none,
         [](Config& c) { c.broker[0].host = "h9"; },
         {},
         {},
         {"ingress.connection", "ingress.connection"},
         {},
         {}},
        {"password set against unset",
         none,
         [](Config& c) { c.broker[1].password = "s"; },
         {},
         {},
         {"ingress.connection"},
         {},
         {}},
        {"namespace renamed",
         none,
         [](Config& c) { c.ingress[2].namespace_ = "d"; },
         {},
         {},
         {},
         {"d"},
         {"c"}},
        {"broker renamed with its ingress",
         none,
         [](Config& c) {
             // Renaming a broker together with the entry that uses it gives only a broker_name hot
             // change, with no connection change.
             c.broker[1].name = "b3";
             c.ingress[2].broker = "b3";
         },
         {},
         {"ingress.broker_name"},
         {},
         {},
         {}},
        {"repeated namespace: last entry wins",
         none,
         [](Config& c) {
             c.ingress[0].topic = "changed";           // shadowed by the repeat below
             c.ingress.push_back(ingress("a", "b1"));  // same as stored
         },
         {},
         {},
         {},
         {},
         {}},
        {"repeated namespace that changes is listed once",
         none,
         [](Config& c) {
             // The two added repeats of a collapse to the last one, topic t3, which differs from
             // the stored topic, so a single connection change is reported.
             c.ingress.push_back(ingress("a", "b1", "t2"));
             c.ingress.push_back(ingress("a", "b1", "t3"));
         },
         {},
         {},
         {"ingress.connection"},
         {},
         {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Config stored = base();
        Config next = base();
        tc.stored_edit(stored);
        tc.next_edit(next);
        auto diff = diff_configs(stored, next);
        ASSERT_TRUE(diff.ok()) << diff.error();
        // restart_sections is compared in order; the other four lists are compared sorted, so only
        // their contents count.
        auto sorted = [](List l) {
            std::sort(l.begin(), l.end());
            return l;
        };
        EXPECT_EQ(diff->restart_sections, tc.restart);
        EXPECT_EQ(sorted(diff->hot_reloadable), sorted(tc.hot));
        EXPECT_EQ(sorted(diff->mqtt_changes), sorted(tc.mqtt));
        EXPECT_EQ(sorted(diff->lanes_to_add), sorted(tc.add));
        EXPECT_EQ(sorted(diff->lanes_to_remove), sorted(tc.remove));
        // empty() must be true exactly when all five lists are empty.
        EXPECT_EQ(diff->empty(), tc.restart.empty() && tc.hot.empty() && tc.mqtt.empty() && tc.add.empty() &&
                                     tc.remove.empty());
    }
}

// The stored config is resolved as well, so a stored ingress entry that names a missing broker
// fails the whole diff, even though next is valid.
TEST(DiffConfigs, StoredFileWithUnknownBrokerFails) {
    Config stored;
    stored.broker = {broker("other", "h")};
    stored.ingress = {ingress("default", "b1")};
    auto diff = diff_configs(stored, base());
    ASSERT_FALSE(diff.ok());
    EXPECT_EQ(diff.error(), "unknown broker 'b1' for namespace 'default'");
}

// True when id is prefix followed by exactly 12 lowercase hex digits; for example, edge-0- plus 12
// digits is 19 characters.
bool fragment_ok(const std::string& id, const std::string& prefix) {
    if (id.rfind(prefix, 0) != 0 || id.size() != prefix.size() + 12) return false;
    return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                       [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// An unset shared_count, 0 or 1 gives one lane with the entry's own client id and shared_count set
// to 1. From 2 up, each lane's client id is the id, the lane index and 12 hex digits joined by
// dashes. The topic gets a $share/workers/ prefix unless it already starts with $share/ in lower
// case; $SHARE and a bare $share are both prefixed.
TEST(ExpandLanes, SharedCountTable) {
    struct Case {
        std::optional<std::uint16_t> shared;
        std::string topic;
        std::string want_topic;
        std::size_t lanes;
    };
    const Case cases[] = {
        {std::nullopt, "a/b", "a/b", 1},
        {0, "a/b", "a/b", 1},
        {1, "a/b", "a/b", 1},
        {2, "a/b", "$share/workers/a/b", 2},
        {3, "$share/g/x", "$share/g/x", 3},
        {2, "$SHARE/g/x", "$share/workers/$SHARE/g/x", 2},
        {2, "$share", "$share/workers/$share", 2},
    };
    for (const auto& tc : cases) {
        // 99 stands for an unset shared_count in the trace label only.
        SCOPED_TRACE(tc.topic + " x" + std::to_string(tc.shared.value_or(99)));
        LaneConfig l;
        l.namespace_ = "ns";
        l.client_id = "edge";
        l.topic = tc.topic;
        l.shared_count = tc.shared;
        l.hierarchy_spec_file = "spec.toml";
        auto out = expand_lanes({l});
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out->size(), tc.lanes);
        std::set<std::string> ids;
        for (std::size_t i = 0; i < out->size(); ++i) {
            const auto& lane = (*out)[i];
            EXPECT_EQ(lane.topic, tc.want_topic);
            EXPECT_EQ(lane.hierarchy_spec_file, "spec.toml");
            if (tc.lanes == 1) {
                EXPECT_EQ(lane.client_id, "edge");
                EXPECT_EQ(lane.shared_count, 1);
            } else {
                EXPECT_TRUE(fragment_ok(lane.client_id, "edge-" + std::to_string(i) + "-")) << lane.client_id;
                EXPECT_EQ(lane.shared_count, tc.shared);
            }
            ids.insert(lane.client_id);
        }
        EXPECT_EQ(ids.size(), tc.lanes) << "client ids are distinct";
    }
}

// Entries are expanded in input order and are not merged by namespace, so two lanes plus one lane
// give three, the unshared entry last with its id unchanged. The hex suffix differs between two
// calls on the same input.
TEST(ExpandLanes, EntriesKeepOrderAndBuildsDrawNewIds) {
    LaneConfig first;
    first.namespace_ = "a";
    first.client_id = "x";
    first.topic = "t";
    first.shared_count = 2;
    LaneConfig second = first;
    second.namespace_ = "a";  // same namespace: no merging
    second.shared_count.reset();
    auto one = expand_lanes({first, second});
    auto two = expand_lanes({first, second});
    ASSERT_TRUE(one.ok() && two.ok());
    ASSERT_EQ(one->size(), 3U);
    EXPECT_EQ((*one)[2].client_id, "x");
    EXPECT_NE((*one)[0].client_id, (*two)[0].client_id);
}

// try_recv returns empty at once when nothing is queued. Messages arrive in send order from any
// copy of the sender, and dropping one copy leaves the channel open while another sender lives.
// Once the receiver is gone, send returns false.
TEST(ConfigUpdateChannel, PollsWithoutBlockingAndSeesGoneSenders) {
    auto [tx, rx] = config_update_channel();
    EXPECT_FALSE(rx.try_recv().has_value());
    ConfigReload msg;
    msg.diff.lanes_to_add = {"a"};
    {
        // A copied sender feeds the same queue as tx.
        ConfigUpdateSender clone = tx;
        EXPECT_TRUE(clone.send(msg));
    }
    EXPECT_TRUE(tx.send(ConfigReload{}));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->diff.lanes_to_add, List{"a"});
    EXPECT_TRUE(rx.try_recv().has_value());
    EXPECT_FALSE(rx.try_recv().has_value());

    auto [tx2, rx2] = config_update_channel();
    { auto dropped = std::move(rx2); }
    EXPECT_FALSE(tx2.send(ConfigReload{})) << "a send to a finished pass reports failure";
}

}  // namespace
}  // namespace pelvaro::conf
