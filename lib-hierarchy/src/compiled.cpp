#include "pelvaro/hierarchy/compiled.hpp"

#include <algorithm>

namespace pelvaro::hierarchy {
namespace {

constexpr std::uint8_t ascii_lower(std::uint8_t b) noexcept {
    return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b - 'A' + 'a') : b;
}

}  // namespace

MarkerTrie::MarkerTrie() {
    root_.fill(kNone);
}

std::optional<std::string_view> MarkerTrie::lookup(std::string_view segment) const noexcept {
    if (segment.empty()) return std::nullopt;
    // Read as unsigned: a first byte of 0x80 or above lies outside the root table.
    const auto first = static_cast<std::uint8_t>(segment.front());
    if (first >= root_.size()) return std::nullopt;
    std::uint32_t node = root_[ascii_lower(first)];
    if (node == kNone) return std::nullopt;
    for (std::size_t i = 1; i < segment.size(); ++i) {
        const std::uint8_t b = ascii_lower(static_cast<std::uint8_t>(segment[i]));
        const auto& children = nodes_[node].children;
        const auto it =
            std::find_if(children.begin(), children.end(), [b](const auto& c) { return c.first == b; });
        if (it == children.end()) return std::nullopt;
        node = it->second;
    }
    const auto& leaf = nodes_[node].leaf;
    if (!leaf) return std::nullopt;
    return std::string_view(*leaf);
}

Result<void, HierarchySpecError> insert_marker(MarkerTrie& trie, const MarkerSpec& marker) {
    const std::string& token = marker.token;
    if (token.empty()) return err(HierarchySpecError::invalid_spec("empty marker token"));
    const auto first = ascii_lower(static_cast<std::uint8_t>(token.front()));
    if (first >= trie.root_.size()) {
        return err(HierarchySpecError::invalid_spec("non-ASCII marker token: " + token));
    }
    const auto new_node = [&trie] {
        trie.nodes_.emplace_back();
        return static_cast<std::uint32_t>(trie.nodes_.size() - 1);
    };
    if (trie.root_[first] == MarkerTrie::kNone) trie.root_[first] = new_node();
    std::uint32_t node = trie.root_[first];
    for (std::size_t i = 1; i < token.size(); ++i) {
        const std::uint8_t b = ascii_lower(static_cast<std::uint8_t>(token[i]));
        auto& children = trie.nodes_[node].children;
        const auto it =
            std::find_if(children.begin(), children.end(), [b](const auto& c) { return c.first == b; });
        if (it != children.end()) {
            node = it->second;
            continue;
        }
        const std::uint32_t child = new_node();  // may move nodes_: index again below
        trie.nodes_[node].children.emplace_back(b, child);
        node = child;
    }
    trie.nodes_[node].leaf = marker.category ? *marker.category : token;
    return Ok{};
}

Result<CompiledHierarchySpec, HierarchySpecError> compile_hierarchy_spec(const HierarchySpec& spec) {
    CompiledHierarchySpec out;
    for (const MarkerSpec& marker : spec.category_markers) {
        if (auto r = insert_marker(out.markers, marker); !r) return err(std::move(r).error());
    }
    // The delimiter is kept as one byte; a spec that skipped validation must not have it truncated.
    if (spec.delimiter >= 0x80) return err(HierarchySpecError::invalid_spec("delimiter must be ASCII"));
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(spec.hierarchy_fields.size());
    for (const FieldSpec& field : spec.hierarchy_fields) names->push_back(field.name);
    out.field_count = names->size();
    out.field_names = std::move(names);
    out.delimiter = static_cast<std::uint8_t>(spec.delimiter);
    out.short_path = static_cast<std::uint8_t>(spec.short_path_behavior);
    return out;
}

void HierarchyMatch::push_segment(std::string_view s) {
    if (!overflow_.empty()) {
        overflow_.push_back(s);
    } else if (inline_count_ < kInlineSegments) {
        inline_[inline_count_++] = s;
    } else {
        overflow_.reserve(2 * kInlineSegments);
        overflow_.assign(inline_.begin(), inline_.end());
        overflow_.push_back(s);
    }
}

std::size_t HierarchyMatch::filled_field_count() const noexcept {
    const std::size_t n = matched ? marker_index : segment_count();
    return std::min(n, field_count);
}

namespace {

void split_into(std::string_view path, char delimiter, const MarkerTrie& markers, HierarchyMatch& m) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(delimiter, start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            const std::string_view segment = path.substr(start, end - start);
            if (!m.matched) {
                if (auto category = markers.lookup(segment)) {
                    m.matched = true;
                    m.marker_index = m.segment_count();
                    m.category = *category;
                }
            }
            m.push_segment(segment);
        }
        start = end + 1;
    }
}

}  // namespace

HierarchyMatch match_hierarchy(const CompiledHierarchySpec& spec, std::string_view topic,
                               std::string_view metric_name) {
    HierarchyMatch m;
    const char delimiter = static_cast<char>(spec.delimiter);
    split_into(topic, delimiter, spec.markers, m);
    split_into(metric_name, delimiter, spec.markers, m);
    if (!m.matched) m.marker_index = m.segment_count();
    m.field_count = spec.field_count;
    m.short_path = spec.short_path;
    return m;
}

void join_metric_path(const HierarchyMatch& match, char separator, std::string& out) {
    out.clear();
    if (!match.matched) return;
    const auto segments = match.segments();
    for (std::size_t i = match.marker_index + 1; i < segments.size(); ++i) {
        if (!out.empty()) out += separator;
        out += segments[i];
    }
}

std::string join_metric_path(const HierarchyMatch& match, char separator) {
    std::string out;
    join_metric_path(match, separator, out);
    return out;
}

}  // namespace pelvaro::hierarchy
