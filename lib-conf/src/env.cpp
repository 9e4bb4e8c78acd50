/*
 * Layers `PELVARO_*` environment variables over a `Config` that was already loaded. Scalar
 * overrides go through `set_if`, which touches a section only when its variable is set and parses.
 * An unset or unparsable variable therefore leaves that section exactly as it was, including
 * absent. Broker and ingress entries are read by consecutive index: each one replaces the list
 * position it names or is appended past the end. `env_admin_port` also exposes the admin port
 * override on its own, outside a full `Config`.
 */
#include "pelvaro/conf/env.hpp"

#include <string>

#include "source_text.hpp"

namespace pelvaro::conf {

namespace {

using detail::env_text;
using detail::parse_uint;

template <class T>
std::optional<T> env_uint(const std::string& name) {
    // An unset variable gives nullopt before any parsing is tried; otherwise the result is
    // whatever `parse_uint<T>` makes of the text.
    auto text = env_text(name.c_str());
    if (!text) return std::nullopt;
    return parse_uint<T>(*text);
}

// Comparing an optional string with a literal is false when the optional is empty. So an unset
// variable and any other spelling, such as "TRUE" or "1", both give nullopt; only the exact
// lowercase words count.
std::optional<bool> parse_bool(const std::optional<std::string>& text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::optional<bool> env_bool(const std::string& name) {
    return parse_bool(env_text(name.c_str()));
}

std::string indexed(std::string_view list, std::size_t index, std::string_view field) {
    // Example: `indexed("BROKER", 2, "HOST")` gives "PELVARO_BROKER_2_HOST".
    return "PELVARO_" + std::string(list) + "_" + std::to_string(index) + "_" + std::string(field);
}

template <class T>
T& present(std::optional<T>& section) {
    // Creates a default-constructed section on first use, so a single override can build a section
    // the loaded config did not have.
    if (!section) section.emplace();
    return *section;
}

template <class T, class V>
void set_if(std::optional<T>& section, std::optional<V> T::*field, std::optional<V> value) {
    // Only a present value reaches the section. For example, an unset `PELVARO_STROVIK_PORT`
    // leaves an absent `config.strovik` absent instead of creating an empty one.
    if (value) present(section).*field = std::move(value);
}

}  // namespace

std::optional<std::uint16_t> env_admin_port() {
    return env_uint<std::uint16_t>("PELVARO_ADMIN_PORT");
}

// Takes the config by value and returns the changed copy. Scalar overrides come first, then the
// indexed list entries.
Config apply_env_overrides(Config config) {
    set_if(config.pipeline, &PipelineConfig::tick_us, env_uint<std::uint64_t>("PELVARO_PIPELINE_TICK_US"));
    set_if(config.pipeline, &PipelineConfig::egress_queue_depth,
           env_uint<std::size_t>("PELVARO_PIPELINE_EGRESS_QUEUE_DEPTH"));
    set_if(config.pipeline, &PipelineConfig::ring_size, env_uint<std::size_t>("PELVARO_PIPELINE_RING_SIZE"));

    // The pipeline-named variable, when present at all, hides the threading-named one.
    if (auto pin = env_text("PELVARO_PIPELINE_CPU_PIN")) {
        // A set but unrecognised value here gives nullopt and leaves `cpu_pin` unchanged; the
        // threading-named variable is not tried as a fallback.
        set_if(config.threading, &ThreadingConfig::cpu_pin, parse_bool(pin));
    } else {
        set_if(config.threading, &ThreadingConfig::cpu_pin, env_bool("PELVARO_THREADING_CPU_PIN"));
    }
    if (auto sched = env_text("PELVARO_THREADING_SCHEDULING")) {
        // A name that `scheduling_from_name` does not recognise yields an empty value, so
        // scheduling keeps its loaded setting.
        set_if(config.threading, &ThreadingConfig::scheduling, scheduling_from_name(*sched));
    }
    set_if(config.threading, &ThreadingConfig::realtime_priority,
           env_uint<std::uint8_t>("PELVARO_THREADING_REALTIME_PRIORITY"));

    set_if(config.strovik, &StrovikConfig::addr, env_text("PELVARO_STROVIK_ADDR"));
    set_if(config.strovik, &StrovikConfig::port, env_uint<std::uint16_t>("PELVARO_STROVIK_PORT"));
    set_if(config.persistence, &PersistenceConfig::addr, env_text("PELVARO_PERSISTENCE_ADDR"));
    set_if(config.persistence, &PersistenceConfig::port, env_uint<std::uint16_t>("PELVARO_PERSISTENCE_PORT"));
    set_if(config.persistence, &PersistenceConfig::enabled, env_bool("PELVARO_PERSISTENCE_ENABLED"));
    set_if(config.admin, &AdminConfig::host, env_text("PELVARO_ADMIN_HOST"));
    set_if(config.admin, &AdminConfig::port, env_admin_port());

    // Indexed entries address list positions; the first index without its key variable ends them.
    for (std::size_t i = 0;; ++i) {
        // Example: with `BROKER_0_NAME` and `BROKER_1_NAME` set but not `BROKER_2_NAME`, positions
        // 0 and 1 are overridden and the loop stops at 2. If only indexes 0 and 2 are set, index 2
        // is never read. Loaded brokers past the last index are kept.
        auto name = env_text(indexed("BROKER", i, "NAME").c_str());
        if (!name) break;
        // The entry is built from scratch, so a field without its variable gets this code's
        // default (localhost, 1883, empty optionals), not the loaded entry's value.
        BrokerConfig b;
        b.name = std::move(*name);
        b.host = env_text(indexed("BROKER", i, "HOST").c_str()).value_or("localhost");
        b.port = env_uint<std::uint16_t>(indexed("BROKER", i, "PORT")).value_or(1883);
        b.username = env_text(indexed("BROKER", i, "USERNAME").c_str());
        b.password = env_text(indexed("BROKER", i, "PASSWORD").c_str());
        b.qos = env_uint<std::uint8_t>(indexed("BROKER", i, "QOS"));
        b.keepalive_s = env_uint<std::uint16_t>(indexed("BROKER", i, "KEEPALIVE_S"));
        // Indexes run from 0 without gaps, so `i` is at most `size()` here and `push_back` lands
        // exactly at position `i`.
        if (i < config.broker.size()) {
            config.broker[i] = std::move(b);
        } else {
            config.broker.push_back(std::move(b));
        }
    }
    for (std::size_t j = 0;; ++j) {
        auto broker = env_text(indexed("INGRESS", j, "BROKER").c_str());
        if (!broker) break;
        IngressConfig in;
        in.broker = std::move(*broker);
        in.namespace_ = env_text(indexed("INGRESS", j, "NAMESPACE").c_str()).value_or("default");
        // The default client id depends on the index: j = 3 gives "pelvaro-client-3".
        in.client_id = env_text(indexed("INGRESS", j, "CLIENT_ID").c_str())
                           .value_or("pelvaro-client-" + std::to_string(j));
        in.topic = env_text(indexed("INGRESS", j, "TOPIC").c_str()).value_or("spBv1.0/#");
        in.shared_count = env_uint<std::uint16_t>(indexed("INGRESS", j, "SHARED_COUNT"));
        in.hierarchy_spec_file = env_text(indexed("INGRESS", j, "HIERARCHY_SPEC_FILE").c_str());
        if (j < config.ingress.size()) {
            config.ingress[j] = std::move(in);
        } else {
            config.ingress.push_back(std::move(in));
        }
    }
    return config;
}

}  // namespace pelvaro::conf
