// The service's Prometheus metric set: process-wide handles, created and registered on first use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <prometheus/metric_family.h>

namespace prometheus {
class Gauge;
template <typename T>
class Family;
}  // namespace prometheus

namespace pelvaro::prom {

// Topic series one lane may create in pelvaro_lane_published_total; later topics count under OVERFLOW_TOPIC.
inline constexpr std::size_t MAX_TOPICS_PER_LANE = 10'000;
inline constexpr std::string_view OVERFLOW_TOPIC = "other";

// An unsigned 64-bit counter that enters the registry at its first increment.
class IntCounter {
  public:
    constexpr IntCounter(std::string_view name, std::string_view help) : name_(name), help_(help) {}
    IntCounter(const IntCounter&) = delete;
    IntCounter& operator=(const IntCounter&) = delete;

    void inc() noexcept { inc(1); }
    // n at once (a stopping lane's losses); nothing, not even the metric, for 0.
    void inc(std::uint64_t n) noexcept {
        if (n == 0) return;
        if (!created_.load(std::memory_order_acquire)) create();
        value_.fetch_add(n, std::memory_order_relaxed);
    }
    // The running count; reading it does not create the metric.
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }
    bool created() const noexcept { return created_.load(std::memory_order_acquire); }
    std::string_view name() const noexcept { return name_; }
    std::string_view help() const noexcept { return help_; }

  private:
    void create() noexcept;

    std::string_view name_;
    std::string_view help_;
    std::atomic<bool> created_{false};
    std::atomic<std::uint64_t> value_{0};
};

// A gauge (integer or float; both are stored as a double by the registry) created at its first set.
class Gauge {
  public:
    constexpr Gauge(std::string_view name, std::string_view help) : name_(name), help_(help) {}
    Gauge(const Gauge&) = delete;
    Gauge& operator=(const Gauge&) = delete;
    void set(double v);

  private:
    prometheus::Gauge& gauge();

    std::string_view name_;
    std::string_view help_;
    std::once_flag once_;
    prometheus::Gauge* gauge_ = nullptr;
};

// A gauge family under one label name; each label value gets its series when first set.
class GaugeVec {
  public:
    constexpr GaugeVec(std::string_view name, std::string_view help, std::string_view label)
        : name_(name), help_(help), label_(label) {}
    GaugeVec(const GaugeVec&) = delete;
    GaugeVec& operator=(const GaugeVec&) = delete;
    void set(std::string_view label_value, double v);

  private:
    prometheus::Family<prometheus::Gauge>& family();

    std::string_view name_;
    std::string_view help_;
    std::string_view label_;
    std::once_flag once_;
    prometheus::Family<prometheus::Gauge>* family_ = nullptr;
};

extern IntCounter BATCHES_SENT_TOTAL;
extern IntCounter BATCHES_DROPPED_TOTAL;
extern IntCounter MESSAGES_DROPPED_TOTAL;
extern IntCounter MESSAGES_OVERSIZED_TOTAL;

extern Gauge SYSTEM_CPU_CORES;
extern GaugeVec SYSTEM_CPU_USAGE_PERCENT;
extern Gauge PROCESS_CPU_USAGE_PERCENT;
extern Gauge PROCESS_MEMORY_RSS_BYTES;
extern Gauge SYSTEM_MEMORY_USED_BYTES;
extern Gauge SYSTEM_MEMORY_TOTAL_BYTES;
extern GaugeVec NETWORK_RECEIVED_BYTES_TOTAL;
extern Gauge PROCESS_MEMORY_VIRTUAL_BYTES;
extern GaugeVec NETWORK_ERRORS_RECEIVED_TOTAL;
extern Gauge SYSTEM_MEMORY_AVAILABLE_BYTES;
extern GaugeVec NETWORK_PACKETS_RECEIVED_TOTAL;
extern GaugeVec NETWORK_TRANSMITTED_BYTES_TOTAL;
extern GaugeVec NETWORK_ERRORS_TRANSMITTED_TOTAL;
extern GaugeVec NETWORK_PACKETS_TRANSMITTED_TOTAL;

// The lane threads' counters.
inline void inc_messages_oversized() noexcept {
    MESSAGES_OVERSIZED_TOTAL.inc();
}
inline void inc_messages_dropped(std::uint64_t n = 1) noexcept {
    MESSAGES_DROPPED_TOTAL.inc(n);
}
inline void inc_batches_sent() noexcept {
    BATCHES_SENT_TOTAL.inc();
}
inline void inc_batches_dropped(std::uint64_t n = 1) noexcept {
    BATCHES_DROPPED_TOTAL.inc(n);
}
// What pelvaro_batches_dropped_total shows (0 before the first drop); the live feed reports the same count.
inline std::uint64_t batches_dropped() noexcept {
    return BATCHES_DROPPED_TOTAL.value();
}

// pelvaro_lane_published_total for one lane: one per lane MQTT worker, used by that thread only. It keeps
// the lane's series by topic so that a message costs one hash lookup and one relaxed atomic addition.
class LanePublishedCounter {
  public:
    LanePublishedCounter(std::string broker, std::string lane);
    LanePublishedCounter(const LanePublishedCounter&) = delete;
    LanePublishedCounter& operator=(const LanePublishedCounter&) = delete;

    void increment(std::string_view topic) {
        if (auto it = cache_.find(topic); it != cache_.end()) {
            it->second->fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slow_increment(topic);
    }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    void slow_increment(std::string_view topic);

    std::string broker_;
    std::string lane_;
    std::unordered_map<std::string, std::atomic<std::uint64_t>*, Hash, std::equal_to<>> cache_;
};

// Every metric family of the process-wide registry, standard process metrics included, sorted by name with
// each family's series sorted by label values.
std::vector<prometheus::MetricFamily> gather();

// The registry in the text exposition format 0.0.4.
std::string encode_metrics();

}  // namespace pelvaro::prom
