// Turns a parsed TOML document into a Config. Keys are visited in the table's (byte) order and the
// first failure ends the reading, so the reported error does not depend on document order.
#include <charconv>
#include <cmath>
#include <limits>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::conf {

namespace {

using toml::Kind;
using toml::Table;
using toml::TomlError;
using toml::uint128;
using toml::Value;

// Builds the digits by repeated division by 10, putting each remainder in front: 307 gives "7",
// then "07", then "307".
std::string u128_decimal(uint128 v) {
    if (v == 0) return "0";
    std::string digits;
    while (v != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return digits;
}

// Fixed notation writes every integer digit, so 1e300 needs over 300 characters, and 512 holds any
// finite double written this way. A whole value gains ".0", so 3.0 reads "3.0".
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// How an offending value is described in "invalid type" and "invalid value" messages.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::String:
            return "string " + utf8::quote(v.string);
        case Kind::Integer: {
            // Integers print plainly up to u64's maximum when positive and down to -2^63 when
            // negative. Beyond that the text adds "as u128" or "as i128", so -9223372036854775809
            // becomes "integer `-9223372036854775809` as i128". Zero is reported as `0` whatever
            // its sign.
            constexpr uint128 kU64Max = std::numeric_limits<std::uint64_t>::max();
            constexpr uint128 kI64MinMagnitude = uint128{1} << 63;
            if (v.magnitude == 0) return "integer `0`";
            const std::string digits = u128_decimal(v.magnitude);
            if (!v.negative) {
                return v.magnitude <= kU64Max ? "integer `" + digits + "`"
                                              : "integer `" + digits + "` as u128";
            }
            return v.magnitude <= kI64MinMagnitude ? "integer `-" + digits + "`"
                                                   : "integer `-" + digits + "` as i128";
        }
        case Kind::Float:
            return "floating point `" + float_text(v.floating) + "`";
        case Kind::Boolean:
            return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::Array:
            return "sequence";
        case Kind::Table:
        // Datetimes are described as a map, like tables.
        case Kind::Datetime:
            return "map";
    }
    return "map";
}

// Names the kind in read_scheduling's "expected table, found ..." message.
const char* kind_word(const Value& v) {
    switch (v.kind) {
        case Kind::String:
            return "string";
        case Kind::Integer:
            return "integer";
        case Kind::Float:
            return "float";
        case Kind::Boolean:
            return "boolean";
        case Kind::Datetime:
            return "datetime";
        case Kind::Array:
            return "array";
        case Kind::Table:
            return "table";
    }
    return "table";
}

// Carries the path of keys leading to the value being read, and the first failure. Callers push a
// key before reading its value and pop it afterwards, whether the read failed or not. fail copies
// the path at that moment, so the error points at the nested key.
class Reader {
  public:
    explicit Reader(std::shared_ptr<const std::string> input) : input_(std::move(input)) {}

    std::optional<TomlError> error;

    // Returns false so a caller can write return fail(...). Every false result in this file comes
    // through here, so error is set whenever reading stops.
    bool fail(std::string message, const Value& at) {
        error = TomlError{std::move(message), input_, path_, at.span};
        return false;
    }

    void push(std::string_view key) { path_.emplace_back(key); }
    void pop() { path_.pop_back(); }

    // Literals the reader could not hold fail wherever they appear, ignored keys included.
    bool check_overflow(const Value& v) {
        if (!v.overflowed) return true;
        return fail(v.kind == Kind::Float ? "floating-point number overflowed" : "integer number overflowed",
                    v);
    }

    // Walks keys and array elements that Config does not use, only to report an overflowed literal
    // inside them. Array elements push no key, so such an error carries the enclosing path.
    bool walk_ignored(const Value& v) {
        if (!check_overflow(v)) return false;
        if (v.kind == Kind::Array) {
            for (const Value& e : v.array)
                if (!walk_ignored(e)) return false;
        } else if (v.kind == Kind::Table) {
            for (const auto& [key, e] : v.table) {
                push(key);
                const bool ok = walk_ignored(e);
                pop();
                if (!ok) return false;
            }
        }
        return true;
    }

    bool invalid_type(const Value& v, std::string_view expected) {
        return fail("invalid type: " + describe(v) + ", expected " + std::string(expected), v);
    }

    bool read_text(const Value& v, std::string& out) {
        if (!check_overflow(v)) return false;
        if (v.kind != Kind::String) return invalid_type(v, "a string");
        out = v.string;
        return true;
    }

    bool read_bool(const Value& v, bool& out) {
        if (!check_overflow(v)) return false;
        if (v.kind != Kind::Boolean) return invalid_type(v, "a boolean");
        out = v.boolean;
        return true;
    }

    // A negative sign is accepted only on zero, so "-0" reads as 0. A value out of range gives
    // "invalid value", not "invalid type": port = 70000 with max 65535 reports "invalid value:
    // integer `70000`, expected u16".
    bool read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
        if (!check_overflow(v)) return false;
        if (v.kind != Kind::Integer) return invalid_type(v, expected);
        if ((v.negative && v.magnitude != 0) || v.magnitude > max) {
            return fail("invalid value: " + describe(v) + ", expected " + std::string(expected), v);
        }
        out = static_cast<std::uint64_t>(v.magnitude);
        return true;
    }

    // The bound is T's maximum, so the narrowing cast below keeps every accepted value; for
    // std::uint8_t, anything above 255 is rejected first.
    template <class T>
    bool read_uint(const Value& v, std::string_view expected, T& out) {
        std::uint64_t raw = 0;
        if (!read_unsigned(v, std::numeric_limits<T>::max(), expected, raw)) return false;
        out = static_cast<T>(raw);
        return true;
    }

    // Accepts the name as a string, scheduling = "realtime", or as a one-key table whose value is
    // an empty table or empty array, { realtime = {} }. The name is checked before its key is
    // pushed, so an unknown name reports the outer path. { default = 1 } fails under default with
    // "expected table, found integer".
    bool read_scheduling(const Value& v, SchedulingPolicy& out) {
        if (!check_overflow(v)) return false;
        if (v.kind == Kind::String) return scheduling_name_to(v.string, v, out);
        if (v.kind != Kind::Table) return fail("wanted string or table", v);
        if (v.table.empty()) return fail("wanted exactly 1 element, found 0 elements", v);
        if (v.table.size() > 1) return fail("wanted exactly 1 element, more than 1 element", v);
        const auto& [name, inner] = *v.table.begin();
        if (!scheduling_name_to(name, v, out)) return false;
        push(name);
        bool ok = check_overflow(inner);
        if (ok) {
            if (inner.kind == Kind::Table) {
                if (!inner.table.empty()) ok = fail("expected empty table", inner);
            } else if (inner.kind == Kind::Array) {
                if (!inner.array.empty()) ok = fail("expected empty array", inner);
            } else {
                ok = fail(std::string("expected table, found ") + kind_word(inner), inner);
            }
        }
        pop();
        return ok;
    }

  private:
    // In table form, at is the whole table, so an unknown name is located at the table's span.
    bool scheduling_name_to(const std::string& name, const Value& at, SchedulingPolicy& out) {
        if (auto p = scheduling_from_name(name)) {
            out = *p;
            return true;
        }
        return fail("unknown variant `" + name + "`, expected `default` or `realtime`", at);
    }

    // Shared, so each TomlError keeps the source text alive for its message.
    std::shared_ptr<const std::string> input_;
    std::vector<std::string> path_;
};

// One key of a section or list entry: how it reads, and whether the document may lack it (the member
// then keeps its default).
template <class T>
struct Field {
    std::string_view name;
    // A plain function pointer: the captureless lambdas in the shapes below convert to it.
    bool (*read)(Reader&, const Value&, T&);
    bool required;       // table form: "missing field" when absent
    bool may_leave_off;  // array form: may be missing at the end of the array
};

template <class T, std::size_t N>
struct Shape {
    std::string_view type_text;  // "struct BrokerConfig"
    // The order of fields is also the element order of the array form.
    Field<T> fields[N];
};

// A struct may be written as a table of named keys or as an array in field order. In table form,
// unknown keys are only walked for overflow, and required fields still absent after all keys fail
// at the table's span; may_leave_off is not used there. In array form, required is not used: a
// missing position fails unless its field may be left off, and extra elements are walked. An empty
// array for PipelineConfig fails at once with "invalid length 0, expected struct PipelineConfig
// with 3 elements".
template <class T, std::size_t N>
bool read_struct(Reader& r, const Value& v, const Shape<T, N>& shape, T& out) {
    if (!r.check_overflow(v)) return false;
    if (v.kind == Kind::Table) {
        bool seen[N] = {};
        for (const auto& [key, value] : v.table) {
            const Field<T>* field = nullptr;
            for (std::size_t i = 0; i < N; ++i) {
                if (shape.fields[i].name == key) {
                    field = &shape.fields[i];
                    seen[i] = true;
                }
            }
            r.push(key);
            const bool ok = field != nullptr ? field->read(r, value, out) : r.walk_ignored(value);
            r.pop();
            if (!ok) return false;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && shape.fields[i].required) {
                return r.fail("missing field `" + std::string(shape.fields[i].name) + "`", v);
            }
        }
        return true;
    }
    if (v.kind == Kind::Array) {
        for (std::size_t i = 0; i < N; ++i) {
            const Field<T>& field = shape.fields[i];
            if (i < v.array.size()) {
                if (!field.read(r, v.array[i], out)) return false;
            } else if (!field.may_leave_off) {
                // The reported length is i, the position of the first missing field that may not
                // be left off.
                return r.fail("invalid length " + std::to_string(i) + ", expected " +
                                  std::string(shape.type_text) + " with " + std::to_string(N) + " elements",
                              v);
            }
        }
        for (std::size_t i = N; i < v.array.size(); ++i)
            if (!r.walk_ignored(v.array[i])) return false;
        return true;
    }
    return r.invalid_type(v, shape.type_text);
}

// Reads into a local so the optional is set only on success; a key left out keeps it empty.
template <class T>
bool read_opt_uint(Reader& r, const Value& v, std::string_view expected, std::optional<T>& out) {
    T x{};
    if (!r.read_uint(v, expected, x)) return false;
    out = x;
    return true;
}

bool read_opt_bool(Reader& r, const Value& v, std::optional<bool>& out) {
    bool b = false;
    if (!r.read_bool(v, b)) return false;
    out = b;
    return true;
}

bool read_opt_string(Reader& r, const Value& v, std::optional<std::string>& out) {
    std::string s;
    if (!r.read_text(v, s)) return false;
    out = std::move(s);
    return true;
}

// No pipeline field is required by key and none may be left off an array, so the array form needs
// all three elements.
const Shape<PipelineConfig, 3> kPipeline{
    "struct PipelineConfig",
    {
        {"tick_us",
         [](Reader& r, const Value& v, PipelineConfig& c) { return read_opt_uint(r, v, "u64", c.tick_us); },
         false, false},
        {"egress_queue_depth",
         [](Reader& r, const Value& v, PipelineConfig& c) {
             return read_opt_uint(r, v, "usize", c.egress_queue_depth);
         },
         false, false},
        {"ring_size",
         [](Reader& r, const Value& v, PipelineConfig& c) {
             return read_opt_uint(r, v, "usize", c.ring_size);
         },
         false, false},
    }};

const Shape<ThreadingConfig, 3> kThreading{
    "struct ThreadingConfig",
    {
        {"cpu_pin",
         [](Reader& r, const Value& v, ThreadingConfig& c) { return read_opt_bool(r, v, c.cpu_pin); }, false,
         false},
        {"realtime_priority",
         [](Reader& r, const Value& v, ThreadingConfig& c) {
             return read_opt_uint(r, v, "u8", c.realtime_priority);
         },
         false, false},
        {"scheduling",
         [](Reader& r, const Value& v, ThreadingConfig& c) {
             SchedulingPolicy p{};
             if (!r.read_scheduling(v, p)) return false;
             c.scheduling = p;
             return true;
         },
         false, false},
    }};

// name and host are required by key. In array form, username and password cannot be left off, so
// an array needs at least five elements, and only qos and keepalive_s may then be missing.
const Shape<BrokerConfig, 7> kBroker{
    "struct BrokerConfig",
    {
        {"name", [](Reader& r, const Value& v, BrokerConfig& c) { return r.read_text(v, c.name); }, true,
         false},
        {"host", [](Reader& r, const Value& v, BrokerConfig& c) { return r.read_text(v, c.host); }, true,
         false},
        {"port", [](Reader& r, const Value& v, BrokerConfig& c) { return r.read_uint(v, "u16", c.port); },
         false, true},
        {"username",
         [](Reader& r, const Value& v, BrokerConfig& c) { return read_opt_string(r, v, c.username); }, false,
         false},
        {"password",
         [](Reader& r, const Value& v, BrokerConfig& c) { return read_opt_string(r, v, c.password); }, false,
         false},
        {"qos", [](Reader& r, const Value& v, BrokerConfig& c) { return read_opt_uint(r, v, "u8", c.qos); },
         false, true},
        {"keepalive_s",
         [](Reader& r, const Value& v, BrokerConfig& c) { return read_opt_uint(r, v, "u16", c.keepalive_s); },
         false, true},
    }};

// In array form the order is namespace, broker, client_id, shared_count, topic,
// hierarchy_spec_file. topic, at position four, may not be missing, so at least five elements are
// needed.
const Shape<IngressConfig, 6> kIngress{
    "struct IngressConfig",
    {
        {"namespace",
         [](Reader& r, const Value& v, IngressConfig& c) { return r.read_text(v, c.namespace_); }, false,
         true},
        {"broker", [](Reader& r, const Value& v, IngressConfig& c) { return r.read_text(v, c.broker); }, true,
         false},
        {"client_id", [](Reader& r, const Value& v, IngressConfig& c) { return r.read_text(v, c.client_id); },
         true, false},
        {"shared_count",
         [](Reader& r, const Value& v, IngressConfig& c) {
             return read_opt_uint(r, v, "u16", c.shared_count);
         },
         false, true},
        {"topic", [](Reader& r, const Value& v, IngressConfig& c) { return r.read_text(v, c.topic); }, true,
         false},
        {"hierarchy_spec_file",
         [](Reader& r, const Value& v, IngressConfig& c) {
             return read_opt_string(r, v, c.hierarchy_spec_file);
         },
         false, true},
    }};

// Like kPipeline, this shape and the two after it require no key in table form and every element
// in array form.
const Shape<StrovikConfig, 2> kStrovik{
    "struct StrovikConfig",
    {
        {"addr", [](Reader& r, const Value& v, StrovikConfig& c) { return read_opt_string(r, v, c.addr); },
         false, false},
        {"port",
         [](Reader& r, const Value& v, StrovikConfig& c) { return read_opt_uint(r, v, "u16", c.port); },
         false, false},
    }};

const Shape<PersistenceConfig, 3> kPersistence{
    "struct PersistenceConfig",
    {
        {"addr",
         [](Reader& r, const Value& v, PersistenceConfig& c) { return read_opt_string(r, v, c.addr); }, false,
         false},
        {"port",
         [](Reader& r, const Value& v, PersistenceConfig& c) { return read_opt_uint(r, v, "u16", c.port); },
         false, false},
        {"enabled",
         [](Reader& r, const Value& v, PersistenceConfig& c) { return read_opt_bool(r, v, c.enabled); },
         false, false},
    }};

const Shape<AdminConfig, 2> kAdmin{
    "struct AdminConfig",
    {
        {"host", [](Reader& r, const Value& v, AdminConfig& c) { return read_opt_string(r, v, c.host); },
         false, false},
        {"port", [](Reader& r, const Value& v, AdminConfig& c) { return read_opt_uint(r, v, "u16", c.port); },
         false, false},
    }};

// Reads into a fresh T, so keys absent from the section keep T's own member values. out is set
// only when the section is present and reads cleanly.
template <class T, std::size_t N>
bool read_section(Reader& r, const Value& v, const Shape<T, N>& shape, std::optional<T>& out) {
    T section{};
    if (!read_struct(r, v, shape, section)) return false;
    out = std::move(section);
    return true;
}

// A list must be an array, and each entry may itself be a table or an array. The vector is
// replaced only after every entry has been read.
template <class T, std::size_t N>
bool read_list(Reader& r, const Value& v, const Shape<T, N>& shape, std::vector<T>& out) {
    if (!r.check_overflow(v)) return false;
    if (v.kind != Kind::Array) return r.invalid_type(v, "a sequence");
    std::vector<T> entries;
    entries.reserve(v.array.size());
    for (const Value& e : v.array) {
        T entry{};
        if (!read_struct(r, e, shape, entry)) return false;
        entries.push_back(std::move(entry));
    }
    out = std::move(entries);
    return true;
}

}  // namespace

// Sends each top-level key to its section or list reader; unknown keys are walked only for
// overflowed literals. Keys absent from the document leave their members as Config's default
// constructor made them.
Result<Config, TomlError> config_from_toml(const Table& document, std::shared_ptr<const std::string> input) {
    Reader r(std::move(input));
    Config config;
    for (const auto& [key, value] : document) {
        r.push(key);
        bool ok = true;
        if (key == "pipeline") {
            ok = read_section(r, value, kPipeline, config.pipeline);
        } else if (key == "threading") {
            ok = read_section(r, value, kThreading, config.threading);
        } else if (key == "broker") {
            ok = read_list(r, value, kBroker, config.broker);
        } else if (key == "ingress") {
            ok = read_list(r, value, kIngress, config.ingress);
        } else if (key == "strovik") {
            ok = read_section(r, value, kStrovik, config.strovik);
        } else if (key == "persistence") {
            ok = read_section(r, value, kPersistence, config.persistence);
        } else if (key == "admin") {
            ok = read_section(r, value, kAdmin, config.admin);
        } else {
            ok = r.walk_ignored(value);
        }
        r.pop();
        // error is always set here, since every failing read ends in fail. The key has already
        // been popped, and the error holds the path from the moment of failure.
        if (!ok) return err(std::move(*r.error));
    }
    return config;
}

}  // namespace pelvaro::conf
