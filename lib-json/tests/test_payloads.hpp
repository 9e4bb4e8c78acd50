// Builders for expected converter output.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pelvaro/sparkplug/payload.hpp"

namespace pelvaro::json::testing {

using sparkplug::ByteBuffer;
using sparkplug::Payload;
using Value = Payload::Metric::Value;

// Builds a metric marked non-null; timestamp, alias and properties keep their Payload::Metric
// defaults, to be set by the with_ helpers below.
inline Payload::Metric metric(std::string name, std::uint32_t datatype, Value v) {
    Payload::Metric m;
    m.name = std::move(name);
    m.datatype = datatype;
    m.is_null = false;
    m.value = std::move(v);
    return m;
}

// Takes the metric by value and returns the changed copy, so helpers nest, e.g.
// with_ts(with_alias(metric(...), 3), 100).
inline Payload::Metric with_ts(Payload::Metric m, std::uint64_t ts) {
    m.timestamp = ts;
    return m;
}

inline Payload::Metric with_alias(Payload::Metric m, std::uint64_t alias) {
    m.alias = alias;
    return m;
}

inline Payload::Metric with_quality(Payload::Metric m, std::uint64_t q) {
    Payload::PropertyValue pv;
    pv.type = 8;
    pv.is_null = false;
    pv.value = q;
    // Replaces the whole property set, so any properties set earlier are dropped.
    m.properties = Payload::PropertySet{{"qualityCode"}, {pv}};
    return m;
}

inline Payload payload(std::uint64_t ts, std::optional<std::uint64_t> seq,
                       std::vector<Payload::Metric> metrics) {
    Payload p;
    p.timestamp = ts;
    p.seq = seq;
    p.metrics = std::move(metrics);
    return p;
}

inline Payload one(Payload::Metric m) {
    // Timestamp 0 and a present sequence number of 0, not an absent one.
    return payload(0, 0, {std::move(m)});
}

inline Value I64(std::int64_t v) {
    // Keeps the two's-complement bits in the unsigned alternative: I64(-1) stores
    // 18446744073709551615.
    return static_cast<std::uint64_t>(v);
}
inline Value U32(std::uint32_t v) {
    return v;
}
inline Value F64(double v) {
    return v;
}
inline Value F32(float v) {
    return v;
}
inline Value Bool(bool v) {
    return v;
}
inline Value Str(std::string v) {
    return v;
}

}  // namespace pelvaro::json::testing
