/*
 * Decodes a Node tree from either reader into a HierarchySpec, producing the same messages for
 * both forms. decode_spec takes a map, or for JSON only an array in key order, and hands each
 * value by key index to read_spec_value, which dispatches to one reader per field. Map members
 * pass through each_member, which rejects a known key given twice. Enumerations use read_enum,
 * which accepts a name or a one-key map. Every reader returns the first error as a string and
 * stops there.
 */
#include "spec_decode.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::hierarchy::detail {
namespace {

// nullopt on success, else the reader message.
using Error = std::optional<std::string>;

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (b >= 0x10) out += kHex[b >> 4];
                    out += kHex[b & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Uses to_chars' shortest round-trip text and adds ".0" when it has no point, exponent or 'n' (as
// in inf or nan), so 3.0 is written "3.0" while 1e20 stays "1e+20".
std::string float_text(double v) {
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), ec == std::errc{} ? end : buf.data());
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// What a value is, as error messages name it.
std::string describe(const Node& n) {
    switch (n.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return n.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Type::Int:
            return "integer `" + std::to_string(n.int_value) + "`";
        case Node::Type::UInt:
            return "integer `" + std::to_string(n.uint_value) + "`";
        case Node::Type::Float:
            return "floating point `" + float_text(n.float_value) + "`";
        case Node::Type::String:
            return "string " + quoted(n.text);
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
        case Node::Type::Datetime:
            return "datetime";
    }
    return "value";
}

std::string invalid_type(const Node& n, std::string_view expected) {
    return "invalid type: " + describe(n) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

// For example, "unknown variant `x`, expected one of `null_pad`, `error`, `best_effort`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Walks the members of a record, refusing a known key given twice. `on_key` returns an Error for a
// bad value; unknown keys are skipped.
template <std::size_t N, class OnKey>
Error each_member(const Node& obj, const std::array<std::string_view, N>& known, OnKey&& on_key,
                  std::array<bool, N>& seen) {
    // Each member is matched against the N known keys by linear scan. `seen` belongs to the
    // caller, so required keys can be checked afterwards. Unknown keys, even when repeated, are
    // never reported.
    for (std::size_t m = 0; m < obj.keys.size(); ++m) {
        for (std::size_t k = 0; k < N; ++k) {
            if (obj.keys[m] != known[k]) continue;
            if (seen[k]) return duplicate_field(known[k]);
            seen[k] = true;
            // on_key runs only on the first occurrence of a key, because the second one returns
            // before reaching here.
            if (Error e = on_key(k, obj.items[m])) return e;
            break;
        }
    }
    return std::nullopt;
}

Error read_string(const Node& n, std::string& out) {
    if (n.type != Node::Type::String) return invalid_type(n, "a string");
    out = n.text;
    return std::nullopt;
}

// An optional text: JSON null reads as absent.
Error read_optional_string(const Node& n, std::optional<std::string>& out) {
    // Null clears any earlier value, so a later null undoes nothing else and the field reads as
    // absent.
    if (n.type == Node::Type::Null) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (Error e = read_string(n, s)) return e;
    out = std::move(s);
    return std::nullopt;
}

// Accepts either integer kind within 0..UINT32_MAX. For example, -1 gives "invalid value: integer
// `-1`, expected u32", and 1.0 is refused as an invalid type.
Error read_version(const Node& n, std::uint32_t& out) {
    if (n.type == Node::Type::Int) {
        if (n.int_value < 0 || n.int_value > static_cast<std::int64_t>(UINT32_MAX)) {
            return "invalid value: " + describe(n) + ", expected u32";
        }
        out = static_cast<std::uint32_t>(n.int_value);
        return std::nullopt;
    }
    if (n.type == Node::Type::UInt) {
        if (n.uint_value > UINT32_MAX) return "invalid value: " + describe(n) + ", expected u32";
        out = static_cast<std::uint32_t>(n.uint_value);
        return std::nullopt;
    }
    return invalid_type(n, "u32");
}

// Exactly one Unicode scalar; the readers hand over valid UTF-8 only.
Error read_delimiter(const Node& n, char32_t& out) {
    // The string must be exactly one encoded scalar. For "ab", decode returns 'a' with len 1,
    // which is not 2, so it is refused.
    if (n.type != Node::Type::String) return invalid_type(n, "a character");
    const std::string& s = n.text;
    const auto invalid = [&] { return "invalid value: " + describe(n) + ", expected a character"; };
    if (s.empty()) return invalid();
    std::size_t len = 0;
    const auto cp = utf8::decode(s, len);
    if (!cp || len != s.size()) return invalid();
    out = *cp;
    return std::nullopt;
}

// A value that stands for "no data" under the key of a data-less enumeration value.
bool is_unit(const Node& n, Form form) {
    // TOML has no null, so an empty table or array stands for the missing data; an empty map has
    // no items.
    if (form == Form::Json) return n.type == Node::Type::Null;
    return (n.type == Node::Type::Object || n.type == Node::Type::Array) && n.items.empty();
}

// An enumeration value: a string naming it, or a map with its name as the single key. Variants at or
// above `first_with_data` carry data, read by `read_data` (variant index, value).
template <class ReadData>
Error read_enum(const Node& n, Form form, std::span<const std::string_view> names,
                std::size_t first_with_data, std::string_view data_expectation, std::size_t& variant,
                ReadData&& read_data) {
    const auto find = [&](const std::string& name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::nullopt;
    };
    // Only variants without data may be named as a plain string; naming "replace" this way yields
    // "invalid type: unit variant, expected …".
    if (n.type == Node::Type::String) {
        auto idx = find(n.text);
        if (!idx) return unknown_variant(n.text, names);
        if (*idx >= first_with_data)
            return "invalid type: unit variant, expected " + std::string(data_expectation);
        variant = *idx;
        return std::nullopt;
    }
    if (n.type == Node::Type::Object) {
        // keys[0] matches items[0] because the readers keep the two parallel.
        if (n.items.size() != 1) return invalid_length(n.items.size(), "map with a single key");
        auto idx = find(n.keys[0]);
        if (!idx) return unknown_variant(n.keys[0], names);
        variant = *idx;
        // A data-carrying variant reads its value; any other variant's value must be unit in this
        // form.
        if (*idx >= first_with_data) return read_data(*idx, n.items[0]);
        if (!is_unit(n.items[0], form)) return invalid_type(n.items[0], "unit");
        return std::nullopt;
    }
    return invalid_type(n, "variant identifier");
}

// The index into these arrays is cast straight to the enum, so their order must follow the enum's
// declaration order.
constexpr std::array<std::string_view, 4> kTransformNames = {"lowercase", "uppercase", "trim", "replace"};
constexpr std::array<std::string_view, 3> kShortPathNames = {"null_pad", "error", "best_effort"};
constexpr std::string_view kReplaceExpect = "struct variant FieldTransform::Replace";
constexpr std::string_view kReplaceLength = "struct variant FieldTransform::Replace with 2 elements";

// Replace takes a map needing both keys, or in JSON only a two-string array. For example,
// ["a","b"] sets pattern "a" and replacement "b".
Error read_replace(const Node& n, Form form, FieldTransform& out) {
    if (n.type == Node::Type::Object) {
        constexpr std::array<std::string_view, 2> keys = {"pattern", "replacement"};
        std::array<bool, 2> seen{};
        Error e = each_member(
            n, keys,
            [&](std::size_t k, const Node& v) {
                return read_string(v, k == 0 ? out.pattern : out.replacement);
            },
            seen);
        if (e) return e;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (!seen[k]) return missing_field(keys[k]);
        }
        return std::nullopt;
    }
    if (n.type == Node::Type::Array && form == Form::Json) {
        if (n.items.size() != 2) return invalid_length(n.items.size(), kReplaceLength);
        if (Error e = read_string(n.items[0], out.pattern)) return e;
        return read_string(n.items[1], out.replacement);
    }
    return invalid_type(n, kReplaceExpect);
}

// With first_with_data 3, only "replace" carries data. For example, "trim" gives kind 2, and
// {"replace": {...}} reads the pattern and replacement into t before the kind is set.
Error read_transform(const Node& n, Form form, std::optional<FieldTransform>& out) {
    if (n.type == Node::Type::Null) {
        out.reset();
        return std::nullopt;
    }
    FieldTransform t;
    std::size_t variant = 0;
    Error e = read_enum(n, form, kTransformNames, 3, kReplaceExpect, variant,
                        [&](std::size_t, const Node& data) { return read_replace(data, form, t); });
    if (e) return e;
    t.kind = static_cast<FieldTransform::Kind>(variant);
    out = std::move(t);
    return std::nullopt;
}

// first_with_data equals the name count, so no variant carries data and the lambda is never
// called.
Error read_short_path(const Node& n, Form form, ShortPathBehavior& out) {
    std::size_t variant = 0;
    Error e = read_enum(n, form, kShortPathNames, kShortPathNames.size(), {}, variant,
                        [](std::size_t, const Node&) -> Error { return std::nullopt; });
    if (e) return e;
    out = static_cast<ShortPathBehavior>(variant);
    return std::nullopt;
}

// Only name is required; in the JSON array form this means one or two items, [name] or [name,
// transform].
Error read_field(const Node& n, Form form, FieldSpec& out) {
    constexpr std::string_view kLength = "struct FieldSpec with 2 elements";
    if (n.type == Node::Type::Object) {
        constexpr std::array<std::string_view, 2> keys = {"name", "transform"};
        std::array<bool, 2> seen{};
        Error e = each_member(
            n, keys,
            [&](std::size_t k, const Node& v) {
                return k == 0 ? read_string(v, out.name) : read_transform(v, form, out.transform);
            },
            seen);
        if (e) return e;
        if (!seen[0]) return missing_field("name");
        return std::nullopt;
    }
    if (n.type == Node::Type::Array && form == Form::Json) {
        if (n.items.empty() || n.items.size() > 2) return invalid_length(n.items.size(), kLength);
        if (Error e = read_string(n.items[0], out.name)) return e;
        if (n.items.size() == 2) return read_transform(n.items[1], form, out.transform);
        return std::nullopt;
    }
    return invalid_type(n, "struct FieldSpec");
}

// token is required and category optional; a null category leaves it absent.
Error read_marker(const Node& n, Form form, MarkerSpec& out) {
    constexpr std::string_view kLength = "struct MarkerSpec with 2 elements";
    if (n.type == Node::Type::Object) {
        constexpr std::array<std::string_view, 2> keys = {"token", "category"};
        std::array<bool, 2> seen{};
        Error e = each_member(
            n, keys,
            [&](std::size_t k, const Node& v) {
                return k == 0 ? read_string(v, out.token) : read_optional_string(v, out.category);
            },
            seen);
        if (e) return e;
        if (!seen[0]) return missing_field("token");
        return std::nullopt;
    }
    if (n.type == Node::Type::Array && form == Form::Json) {
        if (n.items.empty() || n.items.size() > 2) return invalid_length(n.items.size(), kLength);
        if (Error e = read_string(n.items[0], out.token)) return e;
        if (n.items.size() == 2) return read_optional_string(n.items[1], out.category);
        return std::nullopt;
    }
    return invalid_type(n, "struct MarkerSpec");
}

template <class T, class ReadOne>
Error read_list(const Node& n, std::vector<T>& out, ReadOne&& read_one) {
    if (n.type != Node::Type::Array) return invalid_type(n, "a sequence");
    // The list is replaced, not extended. On an error, `out` keeps the items read so far.
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        T value;
        if (Error e = read_one(item, value)) return e;
        out.push_back(std::move(value));
    }
    return std::nullopt;
}

// Keys of the spec in declaration order; the array form follows the same order.
constexpr std::array<std::string_view, 6> kSpecKeys = {"version",   "hierarchy_fields",    "category_markers",
                                                       "delimiter", "short_path_behavior", "description"};

// k indexes kSpecKeys, so the default branch is index 5, description.
Error read_spec_value(std::size_t k, const Node& v, Form form, HierarchySpec& spec) {
    switch (k) {
        case 0:
            return read_version(v, spec.version);
        case 1:
            return read_list(v, spec.hierarchy_fields,
                             [&](const Node& item, FieldSpec& f) { return read_field(item, form, f); });
        case 2:
            return read_list(v, spec.category_markers,
                             [&](const Node& item, MarkerSpec& m) { return read_marker(item, form, m); });
        case 3:
            return read_delimiter(v, spec.delimiter);
        case 4:
            return read_short_path(v, form, spec.short_path_behavior);
        default:
            return read_optional_string(v, spec.description);
    }
}

}  // namespace

// A missing version keeps HierarchySpec's default, which validate_hierarchy_spec checks later.
// Only the two lists are required here.
Result<HierarchySpec, std::string> decode_spec(const Node& root, Form form) {
    HierarchySpec spec;
    if (root.type == Node::Type::Object) {
        std::array<bool, 6> seen{};
        Error e = each_member(
            root, kSpecKeys, [&](std::size_t k, const Node& v) { return read_spec_value(k, v, form, spec); },
            seen);
        if (e) return err(std::move(*e));
        if (!seen[1]) return err(missing_field("hierarchy_fields"));
        if (!seen[2]) return err(missing_field("category_markers"));
        return spec;
    }
    // The positional form is accepted only for JSON, and each element is read before the length is
    // judged, so a bad element is reported first. For example, a two-element array whose elements
    // are valid is then refused with "invalid length 2".
    if (root.type == Node::Type::Array && form == Form::Json) {
        constexpr std::string_view kLength = "struct HierarchySpec with 6 elements";
        if (root.items.size() > kSpecKeys.size()) return err(invalid_length(root.items.size(), kLength));
        for (std::size_t k = 0; k < root.items.size(); ++k) {
            if (Error e = read_spec_value(k, root.items[k], form, spec)) return err(std::move(*e));
        }
        // The two lists are the only required values; a shorter array misses the first of them.
        if (root.items.size() < 3) return err(invalid_length(root.items.size() < 2 ? 1 : 2, kLength));
        return spec;
    }
    // A TOML array root, or any scalar, ends here.
    return err(invalid_type(root, "struct HierarchySpec"));
}

}  // namespace pelvaro::hierarchy::detail
