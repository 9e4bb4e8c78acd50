// Hierarchy spec files: the model, its error type, the JSON and TOML readers and validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/result.hpp"

namespace pelvaro::hierarchy {

enum class ShortPathBehavior : std::uint8_t { NullPad = 0, Error = 1, BestEffort = 2 };

// Read and checked for form only; no row is changed by a transform.
struct FieldTransform {
    enum class Kind : std::uint8_t { Lowercase, Uppercase, Trim, Replace };
    Kind kind = Kind::Lowercase;
    std::string pattern;      // Replace only
    std::string replacement;  // Replace only
    bool operator==(const FieldTransform&) const = default;
};

struct FieldSpec {
    std::string name;
    std::optional<FieldTransform> transform;
    bool operator==(const FieldSpec&) const = default;
};

struct MarkerSpec {
    std::string token;
    std::optional<std::string> category;  // absent: the token as written is the category
    bool operator==(const MarkerSpec&) const = default;
};

// Fields a spec may name. Every field is a key column of each of a lane's batches, written for every row
// and sent with its own dictionary: a lane may hold 20.6 MiB more per field (counted in the memory check),
// and each row and each cut costs a step per field. A topic as a lane keeps it (512 bytes) has at most
// 256 segments, so a deeper hierarchy could only be filled from metric names.
inline constexpr std::size_t MAX_HIERARCHY_FIELDS = 256;

struct HierarchySpec {
    std::uint32_t version = 1;
    std::vector<FieldSpec> hierarchy_fields;
    std::vector<MarkerSpec> category_markers;
    char32_t delimiter = U'/';  // one Unicode scalar as read; validation requires ASCII
    ShortPathBehavior short_path_behavior = ShortPathBehavior::NullPad;
    std::optional<std::string> description;
    bool operator==(const HierarchySpec&) const = default;
};

struct HierarchySpecError {
    enum class Kind : std::uint8_t {
        InvalidSpec,
        UnsupportedVersion,
        UnsupportedFormat,
        JsonParse,
        TomlParse,
        Io
    };

    Kind kind = Kind::InvalidSpec;
    // InvalidSpec: the message; UnsupportedFormat: the lowercased extension; JsonParse / TomlParse:
    // the reader's error; Io: the read error. Unused for UnsupportedVersion.
    std::string detail;
    std::uint32_t version = 0;  // UnsupportedVersion only

    static HierarchySpecError invalid_spec(std::string message) {
        return {Kind::InvalidSpec, std::move(message)};
    }
    static HierarchySpecError unsupported_version(std::uint32_t v) {
        return {Kind::UnsupportedVersion, {}, v};
    }
    static HierarchySpecError unsupported_format(std::string ext) {
        return {Kind::UnsupportedFormat, std::move(ext)};
    }
    static HierarchySpecError json_parse(std::string message) {
        return {Kind::JsonParse, std::move(message)};
    }
    static HierarchySpecError toml_parse(std::string message) {
        return {Kind::TomlParse, std::move(message)};
    }
    static HierarchySpecError io(std::string message) { return {Kind::Io, std::move(message)}; }

    // "invalid hierarchy spec: {}", "unsupported spec version: {} (expected 1)", ...
    std::string display() const;
    bool operator==(const HierarchySpecError&) const = default;
};

// Reads the file (Io on any failure, before the extension is looked at), picks the reader by the
// lowercased extension ("json" / "toml", else UnsupportedFormat) and returns the validated spec.
Result<HierarchySpec, HierarchySpecError> load_hierarchy_spec_file(std::string_view path);

// Reader errors come back as JsonParse / TomlParse; the result is validated.
Result<HierarchySpec, HierarchySpecError> parse_hierarchy_spec_json(std::string_view text);
Result<HierarchySpec, HierarchySpecError> parse_hierarchy_spec_toml(std::string_view text);

// The first failure of: version, fields (empty list, more than MAX_HIERARCHY_FIELDS, empty / reserved /
// duplicate names), markers
// (empty list, empty / non-ASCII tokens), delimiter.
Result<void, HierarchySpecError> validate_hierarchy_spec(const HierarchySpec& spec);

}  // namespace pelvaro::hierarchy
