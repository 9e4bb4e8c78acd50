// Sparkplug B messages the benchmarks feed to a lane or a decoder.
#pragma once

#include <cstdint>
#include <utility>

#include "pelvaro/sparkplug/datatype.hpp"
#include "pelvaro/sparkplug/payload.hpp"

namespace pelvaro::bench {

// The encoded payload of `count` float64 metrics, metric i holding i * 1.5; `label(i, metric)` gives each
// its name or alias.
template <class Label>
sparkplug::ByteBuffer float64_metrics(std::uint64_t seq, int count, Label&& label) {
    sparkplug::Payload p;
    p.timestamp = 1'700'000'000'000;
    p.seq = seq;
    for (int i = 0; i < count; ++i) {
        sparkplug::Payload::Metric m;
        label(i, m);
        m.datatype = sparkplug::datatype::float64;
        m.value = double{i * 1.5};
        p.metrics.push_back(std::move(m));
    }
    sparkplug::ByteBuffer out;
    (void)sparkplug::encode_payload(p, out);
    return out;
}

}  // namespace pelvaro::bench
