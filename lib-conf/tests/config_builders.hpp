// Test fixture helpers: brokers and ingress entries with the fields a case cares about.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pelvaro/conf/config.hpp"

namespace pelvaro::conf::testing {

inline BrokerConfig broker(std::string name, std::string host, std::uint16_t port = 1883) {
    BrokerConfig b;
    b.name = std::move(name);
    b.host = std::move(host);
    b.port = port;
    return b;
}

inline IngressConfig ingress(std::string ns, std::string broker_name, std::string topic = "spBv1.0/#") {
    IngressConfig in;
    in.namespace_ = std::move(ns);
    in.broker = std::move(broker_name);
    in.client_id = "edge";
    in.topic = std::move(topic);
    return in;
}

}  // namespace pelvaro::conf::testing
