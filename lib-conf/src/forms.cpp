/*
 * Converts `Config` between three forms. The JSON writer emits every key and then checks that
 * every string is UTF-8. The JSON reader is table-driven: it accepts each structure either as an
 * object keyed by field name or as a positional array, and builds error texts. `TomlWriter`
 * produces the TOML text that `save_config` writes atomically. Readers stop at the first failure
 * and report it as an optional string. `TomlWriter` instead keeps going after a failure, remembers
 * only the first error, and returns it from `finish`.
 */
#include "pelvaro/conf/forms.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::conf {

namespace {

using json = nlohmann::json;
using Error = std::optional<std::string>;  // a reading step's failure, or nothing

// ---------------------------------------------------------------- to JSON

template <class T>
json opt(const std::optional<T>& v) {
    // An empty optional becomes JSON null, so the key is present with a null value rather than
    // left out.
    return v ? json(*v) : json(nullptr);
}

json opt_scheduling(const std::optional<SchedulingPolicy>& v) {
    // A scheduling policy is stored as its name string.
    return v ? json(std::string(scheduling_name(*v))) : json(nullptr);
}

// The place (`broker[0].name`) of the first string in `value` that is not UTF-8. The JSON value holds such
// a text, but every writer of its text (the Register message, the audit log) would fail later.
std::optional<std::string> first_non_utf8(const json& value, const std::string& place = {}) {
    // Walks depth-first: array items by index, object members in iteration order. Top-level keys
    // get no leading dot. Example: an invalid `out["broker"][1]["password"]` yields
    // "broker[1].password". If the root itself is a bad string, the empty place is returned.
    if (value.is_string()) {
        if (utf8::valid(value.get_ref<const std::string&>())) return std::nullopt;
        return place;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto p = first_non_utf8(value[i], place + "[" + std::to_string(i) + "]")) return p;
        }
    }
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (auto p = first_non_utf8(item, place.empty() ? key : place + "." + key)) return p;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- from JSON

// How a value is shown in a reading error.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_unsigned:
        case json::value_t::number_integer:
            return "integer `" + v.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            // The `replace` handler keeps `dump` from throwing on a string that is not valid
            // UTF-8.
            return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "unexpected value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

template <class T>
Error read_uint(const json& v, std::string_view type_name, T& out) {
    // Example with u8: 300 gives "invalid value: integer `300`, expected u8". Negative integers
    // take the second error branch, and floats, strings and other values are reported as an
    // invalid type.
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u > max) return "invalid value: " + describe(v) + ", expected " + std::string(type_name);
        out = static_cast<T>(u);
        return std::nullopt;
    }
    if (v.is_number_integer())
        return "invalid value: " + describe(v) + ", expected " + std::string(type_name);
    return invalid_type(v, type_name);
}

template <class T>
Error read_opt_uint(const json& v, std::string_view type_name, std::optional<T>& out) {
    // Null clears the field. Otherwise the field is assigned only after a successful read, so a
    // failure leaves it untouched.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto e = read_uint(v, type_name, value)) return e;
    out = value;
    return std::nullopt;
}

Error read_string(const json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
}

Error read_opt_string(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto e = read_string(v, s)) return e;
    out = std::move(s);
    return std::nullopt;
}

Error read_opt_bool(const json& v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

std::string unknown_variant(std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected one of `default`, `realtime`";
}

// Accepts either a bare name such as "realtime" or a one-key map whose value is null. Example:
// {"realtime": 1} gives "invalid type: integer `1`, expected unit variant".
Error read_scheduling(const json& v, std::optional<SchedulingPolicy>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (v.is_string()) {
        const auto name = v.get<std::string>();
        const auto policy = scheduling_from_name(name);
        if (!policy) return unknown_variant(name);
        out = policy;
        return std::nullopt;
    }
    if (v.is_object()) {
        // A map with no keys or with several keys is rejected before any key is looked at.
        if (v.size() != 1) return "invalid value: map, expected map with a single key";
        const auto first = v.begin();
        const std::string& key = first.key();
        const json& unit = first.value();
        const auto policy = scheduling_from_name(key);
        if (!policy) return unknown_variant(key);
        if (!unit.is_null()) return invalid_type(unit, "unit variant");
        out = policy;
        return std::nullopt;
    }
    return invalid_type(v, "string or map");
}

// One key of a structure: how its value is read, what a missing key means in the object form (a default,
// or a "missing field" failure), and whether the array form may leave it off (then the same default).
struct Field {
    std::string_view name;
    // Writes into the structure being built; it returns an error text on failure.
    std::function<Error(const json&)> read;
    // Called for a key that is absent in object form, and in array form for positions past the end
    // when `array_default` is set.
    std::function<Error()> missing;
    // When false, an array that ends before this position is rejected as too short.
    bool array_default = false;
};

// In object form, unknown keys are ignored and the first failing known key, in key order, decides
// the error. Array example for `BrokerConfig` (7 fields): ["a","h"] fills name and host, port
// defaults to 1883, and username has no array default. That gives "invalid length 3, expected
// struct BrokerConfig with 7 elements". An 8-element array fails with "invalid length 8, expected
// fewer elements in array".
Error read_struct(const json& v, std::string_view name, std::span<const Field> fields) {
    if (v.is_object()) {
        // Marks which fields were seen, so that `missing` runs only for the rest after all keys
        // are read.
        std::vector<bool> given(fields.size(), false);
        for (const auto& [key, value] : v.items()) {  // keys in ascending byte order
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != key) continue;
                given[i] = true;
                if (auto e = fields[i].read(value)) return e;
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (given[i]) continue;
            if (auto e = fields[i].missing()) return e;
        }
        return std::nullopt;
    }
    if (v.is_array()) {
        if (v.size() > fields.size()) {
            return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                if (auto e = fields[i].read(v[i])) return e;
            } else if (fields[i].array_default) {
                if (auto e = fields[i].missing()) return e;
            } else {
                return "invalid length " + std::to_string(i) + ", expected struct " + std::string(name) +
                       " with " + std::to_string(fields.size()) + " elements";
            }
        }
        return std::nullopt;
    }
    return invalid_type(v, "struct " + std::string(name));
}

Error nothing() {
    return std::nullopt;
}

std::function<Error()> missing_field(std::string_view name) {
    // Captures a `string_view`. Every call site passes a literal, so the viewed text outlives the
    // lambda.
    return [name] { return Error("missing field `" + std::string(name) + "`"); };
}

Error read_pipeline(const json& v, PipelineConfig& p) {
    // The lambdas capture `p` by reference; `read_struct` calls them at once, while `p` is still
    // alive.
    const Field fields[] = {
        {"tick_us", [&](const json& x) { return read_opt_uint(x, "u64", p.tick_us); }, nothing},
        {"egress_queue_depth", [&](const json& x) { return read_opt_uint(x, "usize", p.egress_queue_depth); },
         nothing},
        {"ring_size", [&](const json& x) { return read_opt_uint(x, "usize", p.ring_size); }, nothing},
    };
    return read_struct(v, "PipelineConfig", fields);
}

Error read_threading(const json& v, ThreadingConfig& t) {
    const Field fields[] = {
        {"cpu_pin", [&](const json& x) { return read_opt_bool(x, t.cpu_pin); }, nothing},
        {"realtime_priority", [&](const json& x) { return read_opt_uint(x, "u8", t.realtime_priority); },
         nothing},
        {"scheduling", [&](const json& x) { return read_scheduling(x, t.scheduling); }, nothing},
    };
    return read_struct(v, "ThreadingConfig", fields);
}

Error read_broker(const json& v, BrokerConfig& b) {
    // Table order is the positional order of the array form. Name and host are required in both
    // forms, while port falls back to 1883 in both.
    const Field fields[] = {
        {"name", [&](const json& x) { return read_string(x, b.name); }, missing_field("name")},
        {"host", [&](const json& x) { return read_string(x, b.host); }, missing_field("host")},
        {"port", [&](const json& x) { return read_uint(x, "u16", b.port); },
         [&]() -> Error {
             b.port = 1883;
             return std::nullopt;
         },
         true},
        {"username", [&](const json& x) { return read_opt_string(x, b.username); }, nothing},
        {"password", [&](const json& x) { return read_opt_string(x, b.password); }, nothing},
        {"qos", [&](const json& x) { return read_opt_uint(x, "u8", b.qos); }, nothing, true},
        {"keepalive_s", [&](const json& x) { return read_opt_uint(x, "u16", b.keepalive_s); }, nothing, true},
    };
    return read_struct(v, "BrokerConfig", fields);
}

Error read_ingress(const json& v, IngressConfig& in) {
    // In object form a missing namespace becomes "default", but broker, client_id and topic are
    // required. In array form, though, only the first three positions must be present.
    const Field fields[] = {
        {"namespace", [&](const json& x) { return read_string(x, in.namespace_); },
         [&]() -> Error {
             in.namespace_ = "default";
             return std::nullopt;
         },
         true},
        {"broker", [&](const json& x) { return read_string(x, in.broker); }, missing_field("broker")},
        {"client_id", [&](const json& x) { return read_string(x, in.client_id); },
         missing_field("client_id")},
        {"shared_count", [&](const json& x) { return read_opt_uint(x, "u16", in.shared_count); }, nothing,
         true},
        {"topic", [&](const json& x) { return read_string(x, in.topic); }, missing_field("topic")},
        {"hierarchy_spec_file", [&](const json& x) { return read_opt_string(x, in.hierarchy_spec_file); },
         nothing, true},
    };
    return read_struct(v, "IngressConfig", fields);
}

Error read_strovik(const json& v, StrovikConfig& s) {
    // No field here has `array_default`, so the array form must list both positions even though an
    // absent key is fine in the object form.
    const Field fields[] = {
        {"addr", [&](const json& x) { return read_opt_string(x, s.addr); }, nothing},
        {"port", [&](const json& x) { return read_opt_uint(x, "u16", s.port); }, nothing},
    };
    return read_struct(v, "StrovikConfig", fields);
}

Error read_persistence(const json& v, PersistenceConfig& p) {
    // Every key may be left out of the object form, but an array must have exactly three elements.
    const Field fields[] = {
        {"addr", [&](const json& x) { return read_opt_string(x, p.addr); }, nothing},
        {"port", [&](const json& x) { return read_opt_uint(x, "u16", p.port); }, nothing},
        {"enabled", [&](const json& x) { return read_opt_bool(x, p.enabled); }, nothing},
    };
    return read_struct(v, "PersistenceConfig", fields);
}

Error read_admin(const json& v, AdminConfig& a) {
    // Example: ["h"] fails with "invalid length 1, expected struct AdminConfig with 2 elements".
    const Field fields[] = {
        {"host", [&](const json& x) { return read_opt_string(x, a.host); }, nothing},
        {"port", [&](const json& x) { return read_opt_uint(x, "u16", a.port); }, nothing},
    };
    return read_struct(v, "AdminConfig", fields);
}

// A section: null is absent, anything else is read as the structure.
template <class S>
Error read_section(const json& v, std::optional<S>& out, Error (*read)(const json&, S&)) {
    // Null clears the section. Any other value must read fully before the section is replaced.
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    S section{};
    if (auto e = read(v, section)) return e;
    out = std::move(section);
    return std::nullopt;
}

template <class E>
Error read_list(const json& v, std::vector<E>& out, Error (*read)(const json&, E&)) {
    // Unlike a section, a null list is rejected as an invalid type. Items are collected in a local
    // vector, so `out` changes only when every item reads.
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<E> list;
    list.reserve(v.size());
    for (const auto& item : v) {
        E entry{};
        if (auto e = read(item, entry)) return e;
        list.push_back(std::move(entry));
    }
    out = std::move(list);
    return std::nullopt;
}

// ---------------------------------------------------------------- to TOML

class TomlWriter {
  public:
    // A new block: one empty line before every block but the first.
    void block(std::string_view header) {
        // The root lines for empty lists count as output, so even the first header gets a blank
        // line after them.
        if (!out_.empty()) out_ += '\n';
        out_ += header;
        out_ += '\n';
    }
    void line(std::string_view raw) {
        out_ += raw;
        out_ += '\n';
    }
    void opt_str(std::string_view key, const std::optional<std::string>& v) {
        if (v) str(key, *v);
    }
    void str(std::string_view key, std::string_view v) {
        // Invalid text drops the whole key line and records only the first such error; writing
        // continues so that `finish` decides the result.
        if (!utf8::valid(v)) {
            if (!error_) error_ = "`" + std::string(key) + "` is not valid UTF-8 text";
            return;
        }
        out_ += key;
        out_ += " = \"";
        out_ += utf8::escape_toml(v);
        out_ += "\"\n";
    }
    template <class T>
    void uint(std::string_view key, const std::optional<T>& v) {
        if (v) uint(key, static_cast<std::uint64_t>(*v));
    }
    // TOML integers are signed 64-bit, so a value like a u64 `tick_us` of 9223372036854775808 is
    // reported instead of written.
    void uint(std::string_view key, std::uint64_t v) {
        // TOML integers are signed 64-bit.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            if (!error_) {
                error_ = "`" + std::string(key) + "` = " + std::to_string(v) +
                         " is out of range for a TOML integer (at most 9223372036854775807)";
            }
            return;
        }
        out_ += key;
        out_ += " = ";
        out_ += std::to_string(v);
        out_ += '\n';
    }
    void boolean(std::string_view key, const std::optional<bool>& v) {
        // An absent optional writes nothing, since TOML has no null.
        if (!v) return;
        out_ += key;
        out_ += *v ? " = true\n" : " = false\n";
    }

    // Callable only on an rvalue, and it moves the text out. A recorded error wins over any text
    // written.
    Result<std::string, std::string> finish() && {
        if (error_) return err(std::move(*error_));
        return std::move(out_);
    }

  private:
    std::string out_;
    std::optional<std::string> error_;
};

}  // namespace

Result<json, std::string> config_to_json(const Config& config) {
    // Every one of the seven top-level keys is written, with null for an absent section, so the
    // output shape does not depend on which sections exist.
    json out = json::object();
    if (config.pipeline) {
        const auto& p = *config.pipeline;
        out["pipeline"] = {{"tick_us", opt(p.tick_us)},
                           {"egress_queue_depth", opt(p.egress_queue_depth)},
                           {"ring_size", opt(p.ring_size)}};
    } else {
        out["pipeline"] = nullptr;
    }
    if (config.threading) {
        const auto& t = *config.threading;
        out["threading"] = {{"cpu_pin", opt(t.cpu_pin)},
                            {"realtime_priority", opt(t.realtime_priority)},
                            {"scheduling", opt_scheduling(t.scheduling)}};
    } else {
        out["threading"] = nullptr;
    }
    json brokers = json::array();
    for (const auto& b : config.broker) {
        brokers.push_back({{"name", b.name},
                           {"host", b.host},
                           {"port", b.port},
                           {"username", opt(b.username)},
                           {"password", opt(b.password)},
                           {"qos", opt(b.qos)},
                           {"keepalive_s", opt(b.keepalive_s)}});
    }
    out["broker"] = std::move(brokers);
    json ingress = json::array();
    for (const auto& in : config.ingress) {
        ingress.push_back({{"namespace", in.namespace_},
                           {"broker", in.broker},
                           {"client_id", in.client_id},
                           {"shared_count", opt(in.shared_count)},
                           {"topic", in.topic},
                           {"hierarchy_spec_file", opt(in.hierarchy_spec_file)}});
    }
    out["ingress"] = std::move(ingress);
    out["strovik"] = config.strovik
                         ? json{{"addr", opt(config.strovik->addr)}, {"port", opt(config.strovik->port)}}
                         : json(nullptr);
    out["persistence"] = config.persistence ? json{{"addr", opt(config.persistence->addr)},
                                                   {"port", opt(config.persistence->port)},
                                                   {"enabled", opt(config.persistence->enabled)}}
                                            : json(nullptr);
    out["admin"] = config.admin ? json{{"host", opt(config.admin->host)}, {"port", opt(config.admin->port)}}
                                : json(nullptr);
    // The place is named, the value never shown: it may be a password.
    if (auto place = first_non_utf8(out)) return err("`" + *place + "` is not valid UTF-8 text");
    return out;
}

Result<Config, std::string> config_from_json(const json& value) {
    // A positional top-level array needs at least five items. The four leading fields default, but
    // `strovik` does not, so [] fails with "invalid length 4, expected struct Config with 7
    // elements". In object form {} yields a default `Config`.
    Config c;
    const Field fields[] = {
        {"pipeline", [&](const json& x) { return read_section(x, c.pipeline, read_pipeline); }, nothing,
         true},
        {"threading", [&](const json& x) { return read_section(x, c.threading, read_threading); }, nothing,
         true},
        {"broker", [&](const json& x) { return read_list(x, c.broker, read_broker); }, nothing, true},
        {"ingress", [&](const json& x) { return read_list(x, c.ingress, read_ingress); }, nothing, true},
        {"strovik", [&](const json& x) { return read_section(x, c.strovik, read_strovik); }, nothing},
        {"persistence", [&](const json& x) { return read_section(x, c.persistence, read_persistence); },
         nothing},
        {"admin", [&](const json& x) { return read_section(x, c.admin, read_admin); }, nothing},
    };
    if (auto e = read_struct(value, "Config", fields)) return err(std::move(*e));
    return c;
}

Result<std::string, std::string> config_to_toml(const Config& config) {
    TomlWriter w;
    // TOML needs root keys before the first table header, so these lines come first. They keep
    // empty lists named in the document instead of leaving them out.
    if (config.broker.empty()) w.line("broker = []");
    if (config.ingress.empty()) w.line("ingress = []");
    if (config.pipeline) {
        w.block("[pipeline]");
        w.uint("tick_us", config.pipeline->tick_us);
        w.uint("egress_queue_depth", config.pipeline->egress_queue_depth);
        w.uint("ring_size", config.pipeline->ring_size);
    }
    if (config.threading) {
        w.block("[threading]");
        w.boolean("cpu_pin", config.threading->cpu_pin);
        w.uint("realtime_priority", config.threading->realtime_priority);
        // Optional values that are absent are left out, because TOML has no null to write.
        if (config.threading->scheduling) w.str("scheduling", scheduling_name(*config.threading->scheduling));
    }
    // Each entry becomes an array-of-tables block, in list order.
    for (const auto& b : config.broker) {
        w.block("[[broker]]");
        w.str("name", b.name);
        w.str("host", b.host);
        w.uint("port", b.port);
        w.opt_str("username", b.username);
        w.opt_str("password", b.password);
        w.uint("qos", b.qos);
        w.uint("keepalive_s", b.keepalive_s);
    }
    for (const auto& in : config.ingress) {
        w.block("[[ingress]]");
        w.str("namespace", in.namespace_);
        w.str("broker", in.broker);
        w.str("client_id", in.client_id);
        w.uint("shared_count", in.shared_count);
        w.str("topic", in.topic);
        w.opt_str("hierarchy_spec_file", in.hierarchy_spec_file);
    }
    if (config.strovik) {
        w.block("[strovik]");
        w.opt_str("addr", config.strovik->addr);
        w.uint("port", config.strovik->port);
    }
    if (config.persistence) {
        w.block("[persistence]");
        w.opt_str("addr", config.persistence->addr);
        w.uint("port", config.persistence->port);
        w.boolean("enabled", config.persistence->enabled);
    }
    if (config.admin) {
        w.block("[admin]");
        w.opt_str("host", config.admin->host);
        w.uint("port", config.admin->port);
    }
    // The writer is moved from, as `finish` requires; any recorded error replaces the text.
    return std::move(w).finish();
}

Result<void, AdminError> save_config(const std::filesystem::path& path, const Config& config) {
    // If serialization fails, the error is wrapped with a "config serialize:" prefix and no file
    // is written.
    auto document = config_to_toml(config);
    if (!document) return err(AdminError::persistence("config serialize: " + document.error()));
    return write_file_atomic(path, std::string_view(*document));
}

}  // namespace pelvaro::conf
