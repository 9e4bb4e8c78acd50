// Flat metric, Sparkplug-style JSON and generic object forms.
#include <algorithm>
#include <cstring>
#include <limits>

#include "forms.hpp"

namespace pelvaro::json::detail {

namespace {

ConvertFailure shape(std::string_view what) {
    return ConvertFailure{ConvertError::wrong_shape, what};
}

}  // namespace

bool is_props_topic(std::string_view topic) noexcept {
    return topic.size() >= 6 && topic.substr(topic.size() - 6) == ".props";
}

Field read_u64(const Document& doc, std::uint32_t idx, bool allow_null, std::uint64_t& out) {
    if (idx == 0) return Field::absent;
    const Node& n = doc.node(idx);
    if (n.type == JsonType::null) return allow_null ? Field::absent : Field::wrong;
    if (n.type != JsonType::uinteger) return Field::wrong;
    out = n.u;
    return Field::present;
}

Field read_string(const Document& doc, std::uint32_t idx, bool allow_null, std::string_view& out) {
    if (idx == 0) return Field::absent;
    const Node& n = doc.node(idx);
    if (n.type == JsonType::null) return allow_null ? Field::absent : Field::wrong;
    if (n.type != JsonType::string) return Field::wrong;
    out = doc.str(n);
    return Field::present;
}

bool untyped_value(const Document& doc, std::uint32_t idx, CoercedValue& out) {
    const Node& n = doc.node(idx);
    switch (n.type) {
        case JsonType::boolean:
            out.datatype = datatype::boolean;
            out.member = ValueMember::boolean_value;
            out.boolean_value = n.b;
            return true;
        case JsonType::uinteger:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.datatype = datatype::int64;
                out.member = ValueMember::long_value;
                out.long_value = n.u;
            } else {
                out.datatype = datatype::float64;
                out.member = ValueMember::double_value;
                out.double_value = static_cast<double>(n.u);
            }
            return true;
        case JsonType::integer:
            out.datatype = datatype::int64;
            out.member = ValueMember::long_value;
            out.long_value = static_cast<std::uint64_t>(n.i);
            return true;
        case JsonType::floating:
            out.datatype = datatype::float64;
            out.member = ValueMember::double_value;
            out.double_value = n.d;
            return true;
        case JsonType::string:
            out.datatype = datatype::string;
            out.member = ValueMember::string_value;
            out.set_borrowed(doc.str(n));
            return true;
        default:
            return false;
    }
}

FormOutcome flat_metric_form(Workspace& ws, std::string_view topic) {
    const Document& doc = ws.doc;
    static constexpr std::array<std::string_view, 5> kKeys = {"name", "value", "timestamp", "qualityCode",
                                                              "dataType"};
    std::array<std::uint32_t, 5> at{};
    if (doc.node(0).type != JsonType::object || !collect_keys(doc, 0, kKeys, at))
        return err(shape("flat metric"));

    std::string_view name;
    std::uint64_t ts = 0;
    std::uint64_t quality = 0;
    std::string_view hint;
    if (read_string(doc, at[0], false, name) != Field::present) return err(shape("name"));
    if (at[1] == 0) return err(shape("value"));
    if (read_u64(doc, at[2], false, ts) != Field::present) return err(shape("timestamp"));
    const Field q = read_u64(doc, at[3], true, quality);
    if (q == Field::wrong) return err(shape("qualityCode"));
    if (read_string(doc, at[4], false, hint) != Field::present) return err(shape("dataType"));

    auto coerced = coerce_value(doc.value(at[1]), hint);
    if (!coerced) return err(coerced.error());
    MetricView& m = ws.new_metric();
    m.name = name;
    m.value = *coerced;
    m.timestamp = ts;
    if (q == Field::present) m.quality_code = quality;
    return PayloadView{ts, std::uint64_t{0}, ws.metrics(),
                       static_cast<std::uint8_t>(is_props_topic(topic) ? 0 : 2)};
}

namespace {

// One entry of "metrics": an object, or an array of name, value, type, timestamp, alias.
Result<MetricView, ConvertFailure> json_metric(const Document& doc, std::uint32_t idx) {
    const Node& n = doc.node(idx);
    std::uint32_t name = 0, value = 0, type = 0, alias = 0, ts = 0;
    if (n.type == JsonType::object) {
        static constexpr std::array<std::string_view, 5> kKeys = {"name", "value", "type", "alias",
                                                                  "timestamp"};
        std::array<std::uint32_t, 5> at{};
        if (!collect_keys(doc, idx, kKeys, at)) return err(shape("metric"));
        name = at[0], value = at[1], type = at[2], alias = at[3], ts = at[4];
    } else if (n.type == JsonType::array && n.count == 5) {
        std::array<std::uint32_t, 5> items{};
        for_each_element(doc, idx, [&](std::uint32_t k, std::uint32_t e) {
            items[k] = e;
            return true;
        });
        name = items[0], value = items[1], type = items[2], ts = items[3], alias = items[4];
    } else {
        return err(shape("metric"));
    }

    MetricView m;
    std::string_view hint;
    std::uint64_t v = 0;
    if (read_string(doc, name, false, m.name) != Field::present) return err(shape("name"));
    if (value == 0) return err(shape("value"));
    const Field has_hint = read_string(doc, type, true, hint);
    if (has_hint == Field::wrong) return err(shape("type"));
    switch (read_u64(doc, alias, true, v)) {
        case Field::wrong:
            return err(shape("alias"));
        case Field::present:
            m.alias = v;
            break;
        case Field::absent:
            break;
    }
    switch (read_u64(doc, ts, true, v)) {
        case Field::wrong:
            return err(shape("timestamp"));
        case Field::present:
            m.timestamp = v;
            break;
        case Field::absent:
            break;
    }
    auto coerced =
        coerce_value(doc.value(value), has_hint == Field::present ? std::optional(hint) : std::nullopt);
    if (!coerced) return err(coerced.error());
    m.value = *coerced;
    return m;
}

}  // namespace

FormOutcome sparkplug_json_form(Workspace& ws, std::string_view payload) {
    const Document& doc = ws.doc;
    static constexpr std::array<std::string_view, 3> kKeys = {"timestamp", "metrics", "seq"};
    std::array<std::uint32_t, 3> at{};
    if (doc.node(0).type != JsonType::object || !collect_keys(doc, 0, kKeys, at))
        return err(shape("payload"));
    // Only a "metrics" member of the outermost object makes a Sparkplug-style payload (the word
    // anywhere else would turn any object into an empty payload), and the key must be written
    // plainly: the quoted word has to appear in the text.
    if (at[1] == 0 || payload.find("\"metrics\"") == std::string_view::npos) {
        return err(ConvertFailure{ConvertError::no_metrics_key, {}});
    }

    PayloadView p;
    std::uint64_t v = 0;
    switch (read_u64(doc, at[0], false, v)) {
        case Field::wrong:
            return err(shape("timestamp"));
        case Field::present:
            p.timestamp = v;
            break;
        case Field::absent:
            break;
    }
    switch (read_u64(doc, at[2], true, v)) {
        case Field::wrong:
            return err(shape("seq"));
        case Field::present:
            p.seq = v;
            break;
        case Field::absent:
            break;
    }
    if (doc.node(at[1]).type != JsonType::array) return err(shape("metrics"));
    ConvertFailure failure{ConvertError::wrong_shape, {}};
    bool ok = true;
    for_each_element(doc, at[1], [&](std::uint32_t, std::uint32_t e) {
        auto m = json_metric(doc, e);
        if (!m) {
            failure = m.error();
            ok = false;
            return false;
        }
        ws.new_metric() = *m;
        return true;
    });
    if (!ok) return err(failure);
    p.metrics = ws.metrics();
    p.kind = sparkplug::ds_data;
    return p;
}

namespace {

// Byte order of keys (unsigned, as string_view compares), deciding most pairs on their first byte.
bool key_less(std::string_view a, std::string_view b) noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
}

// Room for n more bytes after the first `used` of a scratch buffer whose size is its capacity.
char* room(std::string& buf, std::size_t used, std::size_t n) {
    if (buf.size() - used < n) buf.resize(std::max(buf.size() * 2, used + n));
    return buf.data() + used;
}

// Depth-first over the document; each scalar leaf becomes a metric named by its path. The path of the
// current container lives in ws.path (path_len bytes); leaf names are written once, into ws.names.
struct Flattener {
    static constexpr std::uint32_t kSmallObject = 8;

    Workspace& ws;
    const Document& doc;
    std::size_t path_len = 0;
    std::size_t names_len = 0;

    // Every leaf repeats its whole path, so a small document with a long key over many leaves would
    // expand to gigabytes. Names past the largest payload a lane accepts (262,144 bytes) can only give a
    // payload the lane drops, so the walk stops there and the form fails.
    static constexpr std::size_t kMaxNamesBytes = 262'144;
    bool too_large = false;

    void leaf(std::string_view segment, std::uint32_t idx) {
        const std::size_t name_len = path_len + (path_len != 0 ? 1 : 0) + segment.size();
        if (names_len + name_len > kMaxNamesBytes) {
            too_large = true;
            return;
        }
        MetricView& m = ws.new_metric();
        untyped_value(doc, idx, m.value);
        ws.name_offsets.push_back(static_cast<std::uint32_t>(names_len));
        const std::size_t sep = path_len != 0 ? 1 : 0;
        char* out = room(ws.names, names_len, path_len + sep + segment.size());
        copy_bytes(out, ws.path.data(), path_len);
        if (sep != 0) out[path_len] = '/';
        copy_bytes(out + path_len + sep, segment.data(), segment.size());
        names_len += path_len + sep + segment.size();
    }

    void enter(std::string_view segment, std::uint32_t value) {
        if (too_large) return;
        const JsonType t = doc.node(value).type;
        if (t == JsonType::null) return;
        if (t != JsonType::object && t != JsonType::array) {
            leaf(segment, value);
            return;
        }
        const std::size_t mark = path_len;
        const std::size_t sep = mark != 0 ? 1 : 0;
        char* out = room(ws.path, mark, sep + segment.size());
        if (sep != 0) out[0] = '/';
        copy_bytes(out + sep, segment.data(), segment.size());
        path_len = mark + sep + segment.size();
        walk(value);
        path_len = mark;
    }

    void walk(std::uint32_t idx) {
        const Node& n = doc.node(idx);
        if (n.type == JsonType::array) {
            for_each_element(doc, idx, [&](std::uint32_t k, std::uint32_t e) {
                char digits[12];
                const std::size_t len = format_index(k, digits);
                enter(std::string_view(digits, len), e);
                return !too_large;
            });
            return;
        }
        // An object: members in ascending byte order of their keys; of a repeated key the last one counts.
        if (n.count == 1) {
            enter(doc.str(doc.node(idx + 1)), idx + 2);
            return;
        }
        if (n.count <= kSmallObject) {
            // Small objects, the usual case, sort on the stack: a stable insertion sort on the key
            // alone, since members arrive in document order.
            struct Slot {  // left uninitialised: only the first `count` are ever read
                const char* key;
                std::uint32_t key_len;
                std::uint32_t value;
                std::string_view view() const { return {key, key_len}; }
            };
            std::array<Slot, kSmallObject> keys;
            std::uint32_t count = 0;
            for_each_member(doc, idx, [&](const Member& m) {
                const Slot e{m.key.data(), static_cast<std::uint32_t>(m.key.size()), m.value};
                std::uint32_t j = count++;
                for (; j > 0 && key_less(m.key, keys[j - 1].view()); --j) keys[j] = keys[j - 1];
                keys[j] = e;
                return true;
            });
            for (std::uint32_t i = 0; i < count; ++i) {
                if (i + 1 < count && keys[i + 1].view() == keys[i].view()) continue;
                enter(keys[i].view(), keys[i].value);
            }
            return;
        }
        const std::size_t base = ws.keys.size();
        std::uint32_t pos = 0;
        for_each_member(doc, idx, [&](const Member& m) {
            ws.keys.push_back(KeyEntry{m.key, m.value, pos++});
            return true;
        });
        // Ties broken by position: the order of std::stable_sort without its scratch allocation.
        std::sort(ws.keys.begin() + static_cast<std::ptrdiff_t>(base), ws.keys.end(),
                  [](const KeyEntry& a, const KeyEntry& b) {
                      const int c = a.key.compare(b.key);
                      return c < 0 || (c == 0 && a.pos < b.pos);
                  });
        const std::size_t end = ws.keys.size();
        for (std::size_t i = base; i < end; ++i) {
            if (i + 1 < end && ws.keys[i + 1].key == ws.keys[i].key) continue;
            enter(ws.keys[i].key, ws.keys[i].value);  // may grow keys past `end`
        }
        ws.keys.resize(base);
    }

    static std::size_t format_index(std::uint32_t k, char* buf) {
        char tmp[12];
        std::size_t n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + k % 10);
            k /= 10;
        } while (k != 0);
        for (std::size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
        return n;
    }
};

}  // namespace

FormOutcome generic_object_form(Workspace& ws) {
    const Document& doc = ws.doc;
    if (doc.node(0).type != JsonType::object || doc.node(0).count == 0) {
        return err(ConvertFailure{ConvertError::empty_object, {}});
    }
    Flattener f{ws, doc};
    f.walk(0);
    if (f.too_large) return err(ConvertFailure{ConvertError::output_too_large, {}});
    if (ws.no_metrics()) return err(ConvertFailure{ConvertError::no_leaves, {}});
    // Names were written to one buffer during the walk; point the views at it now that it is final.
    const std::string_view names(ws.names.data(), f.names_len);
    const std::span<MetricView> metrics = ws.metrics();
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        const std::size_t begin = ws.name_offsets[i];
        const std::size_t end = i + 1 < metrics.size() ? ws.name_offsets[i + 1] : names.size();
        metrics[i].name = names.substr(begin, end - begin);
    }
    return PayloadView{0, std::uint64_t{0}, metrics, 2};
}

}  // namespace pelvaro::json::detail
