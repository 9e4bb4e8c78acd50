/*
 * Compiles a hierarchy spec into a marker trie plus cached field data, then matches rows against
 * it. compile_hierarchy_spec inserts every marker in spec order, so the last duplicate token sets
 * the category. Per row, match_hierarchy runs one TrieWalk over the topic and then the metric name
 * into a single HierarchyMatch, which records every segment and the index of the first marker
 * segment. join_metric_path then reads the segments after that index. Trie nodes refer to each
 * other by index into one vector, and matches hold views into the topic, the metric name and the
 * trie's leaf strings.
 */
#include "pelvaro/hierarchy/compiled.hpp"

#include <algorithm>
#include <cstring>

namespace pelvaro::hierarchy {
namespace {

// Only A-Z change, so a byte of 0x80 or above stays as it is and callers must range-check it
// against the 128-entry root table themselves.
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
    // The check comes before lowering, and lowering never moves a byte below 128 out of range.
    if (first >= root_.size()) return std::nullopt;
    std::uint32_t node = root_[ascii_lower(first)];
    if (node == kNone) return std::nullopt;
    // Each further byte is a linear search of the current node's children; "DATA" walks root['d']
    // to 'a', 't', 'a'.
    for (std::size_t i = 1; i < segment.size(); ++i) {
        const std::uint8_t b = ascii_lower(static_cast<std::uint8_t>(segment[i]));
        const auto& children = nodes_[node].children;
        const auto it =
            std::find_if(children.begin(), children.end(), [b](const auto& c) { return c.first == b; });
        if (it == children.end()) return std::nullopt;
        node = it->second;
    }
    const auto& leaf = nodes_[node].leaf;
    // A node reached only as a prefix of a longer token has no leaf.
    if (!leaf) return std::nullopt;
    return std::string_view(*leaf);
}

Result<void, HierarchySpecError> insert_marker(MarkerTrie& trie, const MarkerSpec& marker) {
    const std::string& token = marker.token;
    if (token.empty()) return err(HierarchySpecError::invalid_spec("empty marker token"));
    const auto first = ascii_lower(static_cast<std::uint8_t>(token.front()));
    // Only the first byte is range-checked here; later bytes become child keys whatever their
    // value. Both failures return before the trie is touched.
    if (first >= trie.root_.size()) {
        return err(HierarchySpecError::invalid_spec("non-ASCII marker token: " + token));
    }
    const auto new_node = [&trie] {
        trie.nodes_.emplace_back();
        return static_cast<std::uint32_t>(trie.nodes_.size() - 1);
    };
    // Root slots start as kNone and get a node only when a token first uses that byte.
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
    // With no category the token keeps its written case, so "Data" is stored as "Data" but found
    // by "data" or "DATA".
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
    // Cached so a per-row match never has to go through the shared name vector.
    out.field_count = names->size();
    out.field_names = std::move(names);
    out.delimiter = static_cast<std::uint8_t>(spec.delimiter);
    out.short_path = static_cast<std::uint8_t>(spec.short_path_behavior);
    return out;
}

void HierarchyMatch::assign_inline(const HierarchyMatch& other) noexcept {
    matched = other.matched;
    marker_index = other.marker_index;
    category = other.category;
    field_count = other.field_count;
    short_path = other.short_path;
    // Only the held views are copied, so uninitialised storage is never read.
    std::memcpy(inline_storage_, other.inline_storage_, other.inline_count_ * sizeof(std::string_view));
    inline_count_ = other.inline_count_;
}

HierarchyMatch& HierarchyMatch::operator=(const HierarchyMatch& other) {
    if (this == &other) return *this;
    assign_inline(other);
    // When other has no overflow this empties ours, so segments() goes back to the inline views.
    overflow_ = other.overflow_;
    return *this;
}

HierarchyMatch& HierarchyMatch::operator=(HierarchyMatch&& other) noexcept {
    if (this == &other) return *this;
    assign_inline(other);
    overflow_ = std::move(other.overflow_);
    // Cleared so the moved-from match reads its still-valid inline views again.
    other.overflow_.clear();
    return *this;
}

void HierarchyMatch::push_overflow(std::string_view s) {
    if (overflow_.empty()) {
        // The 17th segment copies the 16 inline views first, so from then on overflow_ holds every
        // segment in order.
        overflow_.reserve(2 * kInlineSegments);
        overflow_.assign(inline_data(), inline_data() + inline_count_);
    }
    overflow_.push_back(s);
}

std::size_t HierarchyMatch::filled_field_count() const noexcept {
    // With segments plant, line1, Data, temp, the marker at 2 and field_count 3, this gives min(2,
    // 3) = 2.
    const std::size_t n = matched ? marker_index : segment_count();
    return std::min(n, field_count);
}

// Splits a path and, until a marker is found, walks the trie over each segment's bytes in the same
// pass, so no byte is read twice.
class TrieWalk {
  public:
    explicit TrieWalk(const MarkerTrie& trie) : trie_(trie) {}

    void split_into(std::string_view path, char delimiter, HierarchyMatch& m) const {
        const char* const p = path.data();
        const std::size_t n = path.size();
        std::size_t i = 0;
        while (i < n) {
            // Runs of delimiters are skipped, so "a//b" gives the segments a and b.
            if (p[i] == delimiter) {
                ++i;
                continue;
            }
            const std::size_t start = i;
            std::uint32_t node = MarkerTrie::kNone;
            // Once a marker has been found, node stays kNone and the rest of the segment is
            // skipped with memchr.
            if (!m.matched) {
                // Read as unsigned: a first byte of 0x80 or above lies outside the root table.
                const auto first = static_cast<std::uint8_t>(p[i]);
                if (first < trie_.root_.size()) node = trie_.root_[ascii_lower(first)];
                // The loop leaves i past the first byte with no child, or at the segment's end
                // when every byte matched.
                for (++i; node != MarkerTrie::kNone && i < n && p[i] != delimiter; ++i) {
                    node = child(node, ascii_lower(static_cast<std::uint8_t>(p[i])));
                }
            }
            if (node == MarkerTrie::kNone) {
                // No marker can end here: jump to the segment's end.
                const void* next = std::memchr(p + i, delimiter, n - i);
                i = next ? static_cast<std::size_t>(static_cast<const char*>(next) - p) : n;
            } else if (trie_.nodes_[node].leaf) {
                m.matched = true;
                // The count before the push is the index of this segment.
                m.marker_index = m.segment_count();
                m.category = *trie_.nodes_[node].leaf;
            }
            m.push_segment(std::string_view(p + start, i - start));
        }
    }

  private:
    std::uint32_t child(std::uint32_t node, std::uint8_t b) const noexcept {
        for (const auto& [byte, index] : trie_.nodes_[node].children) {
            if (byte == b) return index;
        }
        return MarkerTrie::kNone;
    }

    const MarkerTrie& trie_;
};

HierarchyMatch match_hierarchy(const CompiledHierarchySpec& spec, std::string_view topic,
                               std::string_view metric_name) {
    HierarchyMatch m;
    const char delimiter = static_cast<char>(spec.delimiter);
    const TrieWalk walk(spec.markers);
    // Both paths fill one match, so a marker in the metric name gets an index after all topic
    // segments: "plant/line1" and "Data/temp" give marker_index 2.
    walk.split_into(topic, delimiter, m);
    walk.split_into(metric_name, delimiter, m);
    // When nothing matched, marker_index is set to the segment count, so filled_field_count uses
    // every segment.
    if (!m.matched) m.marker_index = m.segment_count();
    m.field_count = spec.field_count;
    m.short_path = spec.short_path;
    return m;
}

void join_metric_path(const HierarchyMatch& match, char separator, std::string& out) {
    out.clear();
    if (!match.matched) return;
    const auto segments = match.segments();
    // For the example above this gives "temp"; a marker in the last segment gives an empty string.
    for (std::size_t i = match.marker_index + 1; i < segments.size(); ++i) {
        // The separator goes only between segments, never before the first or after the last.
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
