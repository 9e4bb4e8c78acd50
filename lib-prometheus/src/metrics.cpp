/*
 * Keeps the program's counters and gauges and turns them into one Prometheus text exposition.
 * Gauges register in a shared prometheus::Registry on their first set. Integer counters are
 * reported only once created. The per-lane published counts live in a separate map that hands out
 * counters by address. Process figures come from a collector reading /proc. gather merges these
 * four sources into families, sorts the series within each family by label values and the families
 * by name, and encode_metrics serializes the result. Every part reaches the same function-local
 * Registry.
 */
#include "pelvaro/prometheus/metrics.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <tuple>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "pelvaro/log/line.hpp"
#include "process_collector.hpp"

namespace pelvaro::prom {

IntCounter BATCHES_SENT_TOTAL{"pelvaro_batches_sent_total", "Batches successfully sent to Flight server"};
IntCounter BATCHES_DROPPED_TOTAL{"pelvaro_batches_dropped_total",
                                 "Batches dropped due to egress channel backpressure"};
IntCounter MESSAGES_DROPPED_TOTAL{"pelvaro_messages_dropped_total",
                                  "Messages dropped due to SPSC ring buffer backpressure"};
IntCounter MESSAGES_OVERSIZED_TOTAL{"pelvaro_messages_oversized_total",
                                    "Messages rejected due to payload exceeding MAX_PAYLOAD_SIZE"};

Gauge SYSTEM_CPU_CORES{"pelvaro_system_cpu_cores", "Number of CPU cores"};
GaugeVec SYSTEM_CPU_USAGE_PERCENT{"pelvaro_system_cpu_usage_percent", "Per-core CPU usage percentage", "cpu"};
Gauge PROCESS_CPU_USAGE_PERCENT{"pelvaro_process_cpu_usage_percent", "Process CPU usage percentage"};
Gauge PROCESS_MEMORY_RSS_BYTES{"pelvaro_process_memory_rss_bytes",
                               "Process resident set size (physical memory) in bytes"};
Gauge SYSTEM_MEMORY_USED_BYTES{"pelvaro_system_memory_used_bytes", "Used system memory in bytes"};
Gauge SYSTEM_MEMORY_TOTAL_BYTES{"pelvaro_system_memory_total_bytes", "Total system memory in bytes"};
GaugeVec NETWORK_RECEIVED_BYTES_TOTAL{"pelvaro_network_received_bytes_total",
                                      "Network bytes received per interface", "interface"};
Gauge PROCESS_MEMORY_VIRTUAL_BYTES{"pelvaro_process_memory_virtual_bytes",
                                   "Process virtual memory size in bytes"};
GaugeVec NETWORK_ERRORS_RECEIVED_TOTAL{"pelvaro_network_errors_received_total",
                                       "Network receive errors per interface", "interface"};
Gauge SYSTEM_MEMORY_AVAILABLE_BYTES{"pelvaro_system_memory_available_bytes",
                                    "Available system memory in bytes"};
GaugeVec NETWORK_PACKETS_RECEIVED_TOTAL{"pelvaro_network_packets_received_total",
                                        "Network packets received per interface", "interface"};
GaugeVec NETWORK_TRANSMITTED_BYTES_TOTAL{"pelvaro_network_transmitted_bytes_total",
                                         "Network bytes transmitted per interface", "interface"};
GaugeVec NETWORK_ERRORS_TRANSMITTED_TOTAL{"pelvaro_network_errors_transmitted_total",
                                          "Network transmit errors per interface", "interface"};
GaugeVec NETWORK_PACKETS_TRANSMITTED_TOTAL{"pelvaro_network_packets_transmitted_total",
                                           "Network packets transmitted per interface", "interface"};

namespace {

constexpr std::string_view PUBLISHED_NAME = "pelvaro_lane_published_total";
constexpr std::string_view PUBLISHED_HELP = "Messages published to SPSC ring per lane and topic";

// pelvaro_lane_published_total: series are never removed, so the counters' addresses stay valid for the
// lanes' caches.
class PublishedVec {
  public:
    // Looks the key up under a shared lock first. It then repeats the lookup under the exclusive
    // lock, because another thread may have inserted the series between the two locks. The
    // returned pointer stays valid because the map owns each counter through a unique_ptr and
    // nothing is ever erased.
    std::atomic<std::uint64_t>* series(const std::string& broker, const std::string& lane,
                                       std::string_view topic) {
        std::string label = sanitize_utf8(topic);
        {
            std::shared_lock lock(mu_);
            if (auto it = series_.find(std::tie(broker, lane, label)); it != series_.end())
                return it->second.get();
        }
        std::unique_lock lock(mu_);
        if (auto it = series_.find(std::tie(broker, lane, label)); it != series_.end())
            return it->second.get();
        // operator[] starts a new broker/lane pair at zero topics. With a limit of 3, topics a, b
        // and c each get a series; d and e both land on the OVERFLOW_TOPIC series, which does not
        // count toward the limit.
        LaneTopics& lt = lanes_[{broker, lane}];
        if (lt.topics >= MAX_TOPICS_PER_LANE) {
            // The warned flag keeps the warning to a single line per lane, however many topics
            // overflow.
            if (!lt.warned) {
                lt.warned = true;
                log::linef(
                    "WARNING: lane %s on broker %s has %zu topic series in %s; further topics are "
                    "counted under topic=\"%s\"",
                    lane.c_str(), broker.c_str(), MAX_TOPICS_PER_LANE, PUBLISHED_NAME.data(),
                    OVERFLOW_TOPIC.data());
            }
            label.assign(OVERFLOW_TOPIC);
            if (auto it = series_.find(std::tie(broker, lane, label)); it != series_.end())
                return it->second.get();
        } else {
            ++lt.topics;
        }
        // Both lookups missed, so this always inserts a fresh counter starting at zero.
        auto [it, inserted] = series_.emplace(Key{broker, lane, std::move(label)},
                                              std::make_unique<std::atomic<std::uint64_t>>(0));
        return it->second.get();
    }

    void collect(std::vector<prometheus::MetricFamily>& out) const {
        std::shared_lock lock(mu_);
        // Before the first publish, no family is emitted at all, rather than an empty one.
        if (series_.empty()) return;
        prometheus::MetricFamily fam;
        fam.name = PUBLISHED_NAME;
        fam.help = PUBLISHED_HELP;
        fam.type = prometheus::MetricType::Counter;
        fam.metric.reserve(series_.size());
        for (const auto& [key, value] : series_) {
            prometheus::ClientMetric m;
            m.label = {{"broker", std::get<0>(key)}, {"lane", std::get<1>(key)}, {"topic", std::get<2>(key)}};
            // Each relaxed load reads one counter on its own, so the series in a scrape are not a
            // single consistent snapshot.
            m.counter.value = static_cast<double>(value->load(std::memory_order_relaxed));
            fam.metric.push_back(std::move(m));
        }
        out.push_back(std::move(fam));
    }

  private:
    using Key = std::tuple<std::string, std::string, std::string>;
    // The distinct topic series of one broker/lane pair (overflow excluded), and whether the cap
    // warning was already logged.
    struct LaneTopics {
        std::size_t topics = 0;
        bool warned = false;
    };
    mutable std::shared_mutex mu_;
    // std::less<> lets find take a std::tie of references, so lookups build no Key copies of the
    // strings.
    std::map<Key, std::unique_ptr<std::atomic<std::uint64_t>>, std::less<>> series_;
    std::map<std::pair<std::string, std::string>, LaneTopics> lanes_;
};

struct Registry {
    prometheus::Registry gauges;
    PublishedVec published;
    ProcessCollector process{"/proc"};
};

// A function-local static, so it is constructed on first use and its initialization is
// thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

// gather reports only the counters listed here.
IntCounter* const COUNTERS[] = {&BATCHES_SENT_TOTAL, &BATCHES_DROPPED_TOTAL, &MESSAGES_DROPPED_TOTAL,
                                &MESSAGES_OVERSIZED_TOTAL};

}  // namespace

void IntCounter::create() noexcept {
    // The registry exists before the counter shows in a gather.
    (void)registry();
    created_.store(true, std::memory_order_release);
}

prometheus::Gauge& Gauge::gauge() {
    // call_once builds and registers the family once, even when several threads set the gauge for
    // the first time together. Add({}) creates its single unlabeled gauge, whose address is kept.
    std::call_once(once_, [this] {
        auto& fam = prometheus::BuildGauge()
                        .Name(std::string(name_))
                        .Help(std::string(help_))
                        .Register(registry().gauges);
        gauge_ = &fam.Add({});
    });
    return *gauge_;
}

void Gauge::set(double v) {
    gauge().Set(v);
}

prometheus::Family<prometheus::Gauge>& GaugeVec::family() {
    // Only the family is built here. Its labelled children are added one by one in set.
    std::call_once(once_, [this] {
        family_ = &prometheus::BuildGauge()
                       .Name(std::string(name_))
                       .Help(std::string(help_))
                       .Register(registry().gauges);
    });
    return *family_;
}

void GaugeVec::set(std::string_view label_value, double v) {
    // Add with labels already present returns the existing child, so repeated sets for one label
    // value update one series.
    family().Add({{std::string(label_), sanitize_utf8(label_value)}}).Set(v);
}

LanePublishedCounter::LanePublishedCounter(std::string broker, std::string lane)
    : broker_(sanitize_utf8(broker)), lane_(sanitize_utf8(lane)) {}

// Goes through the registry's locked lookup and remembers the result in cache_ under the raw
// topic. Once cache_ holds twice MAX_TOPICS_PER_LANE entries, new topics are no longer cached, and
// each of their increments takes this path again.
void LanePublishedCounter::slow_increment(std::string_view topic) {
    std::atomic<std::uint64_t>* counter = registry().published.series(broker_, lane_, topic);
    // Raw topics that differ only in invalid bytes share one series; the cache stays bounded all the same.
    if (cache_.size() < 2 * MAX_TOPICS_PER_LANE) cache_.emplace(std::string(topic), counter);
    counter->fetch_add(1, std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> gather() {
    Registry& r = registry();
    std::vector<prometheus::MetricFamily> out = r.gauges.Collect();
    r.published.collect(out);
    for (const IntCounter* c : COUNTERS) {
        // A counter never created is left out entirely, not shown as zero.
        if (!c->created()) continue;
        prometheus::MetricFamily fam;
        fam.name = c->name();
        fam.help = c->help();
        fam.type = prometheus::MetricType::Counter;
        prometheus::ClientMetric m;
        m.counter.value = static_cast<double>(c->value());
        fam.metric.push_back(std::move(m));
        out.push_back(std::move(fam));
    }
    r.process.collect(out);
    for (auto& fam : out) {
        // Compares only label values, pair by pair in label order. Series with equal values keep
        // their relative order.
        std::stable_sort(fam.metric.begin(), fam.metric.end(),
                         [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
                             return std::lexicographical_compare(
                                 a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
                                 [](const auto& x, const auto& y) { return x.value < y.value; });
                         });
    }
    // Orders families by name, so the output does not depend on registration order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

std::string encode_metrics() {
    std::ostringstream os;
    prometheus::TextSerializer{}.Serialize(os, gather());
    return std::move(os).str();
}

}  // namespace pelvaro::prom
