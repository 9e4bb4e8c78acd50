// The compiled hierarchy spec a lane's row path works with: field names, the marker trie, the
// delimiter and short-path bytes, and the matcher that finds a row's marker segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvaro/hierarchy/spec.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::hierarchy {

// Marker tokens keyed by their ASCII-lowercased bytes. The root is a direct table over the first
// byte (0..127); each further byte is one child lookup. Nodes live in one vector the trie owns.
class MarkerTrie {
  public:
    MarkerTrie();

    // The category of the marker equal to `segment` up to ASCII letter case; nothing for an empty
    // segment, one whose first byte is 0x80 or above, a prefix of a token, or a token plus more.
    // Allocates nothing. The view lives as long as the trie.
    std::optional<std::string_view> lookup(std::string_view segment) const noexcept;

  private:
    friend Result<void, HierarchySpecError> insert_marker(MarkerTrie& trie, const MarkerSpec& marker);
    friend class TrieWalk;

    struct Node {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // lowercased byte -> node index
        std::optional<std::string> leaf;
    };
    static constexpr std::uint32_t kNone = UINT32_MAX;

    std::array<std::uint32_t, 128> root_;
    std::vector<Node> nodes_;
};

// Adds one marker; a later marker with the same token (up to ASCII case) replaces the category.
// Fails with InvalidSpec "empty marker token" / "non-ASCII marker token: {}" and then leaves the
// trie unchanged.
Result<void, HierarchySpecError> insert_marker(MarkerTrie& trie, const MarkerSpec& marker);

// Immutable once built; lanes share it as std::shared_ptr<const CompiledHierarchySpec>.
struct CompiledHierarchySpec {
    std::shared_ptr<const std::vector<std::string>> field_names;  // file order
    std::size_t field_count = 0;
    MarkerTrie markers;
    std::uint8_t delimiter = '/';
    std::uint8_t short_path = 0;  // 0 null_pad, 1 error, 2 best_effort; carried, not acted on
};

Result<CompiledHierarchySpec, HierarchySpecError> compile_hierarchy_spec(const HierarchySpec& spec);

// The segments of a topic and metric name and where the first marker among them stands. Segments
// and `category` are views into the topic, the metric name and the compiled spec: the match must
// not outlive them. Up to 16 segments are held without allocating.
class HierarchyMatch {
  public:
    static constexpr std::size_t kInlineSegments = 16;

    HierarchyMatch() = default;
    // Copies only the held segments; the rest of the inline storage is never read.
    HierarchyMatch(const HierarchyMatch& other) { *this = other; }
    HierarchyMatch(HierarchyMatch&& other) noexcept { *this = std::move(other); }
    HierarchyMatch& operator=(const HierarchyMatch& other);
    HierarchyMatch& operator=(HierarchyMatch&& other) noexcept;
    ~HierarchyMatch() = default;

    bool matched = false;
    std::size_t marker_index = 0;  // the segment count when nothing matched
    std::string_view category;     // the matched marker's category text (may be empty)
    std::size_t field_count = 0;
    std::uint8_t short_path = 0;

    std::span<const std::string_view> segments() const noexcept {
        if (!overflow_.empty()) return overflow_;
        return std::span<const std::string_view>(inline_data(), inline_count_);
    }
    std::size_t segment_count() const noexcept { return segments().size(); }

    // Segments that become hierarchy fields: those before the marker (all when none matched),
    // at most field_count of them.
    std::size_t filled_field_count() const noexcept;

    void push_segment(std::string_view s) {
        if (overflow_.empty() && inline_count_ < kInlineSegments) {
            ::new (static_cast<void*>(inline_storage_ + inline_count_ * sizeof(std::string_view)))
                std::string_view(s);
            ++inline_count_;
        } else {
            push_overflow(s);
        }
    }

  private:
    void push_overflow(std::string_view s);
    // Everything but the overflow vector, which copy and move treat differently.
    void assign_inline(const HierarchyMatch& other) noexcept;

    const std::string_view* inline_data() const noexcept {
        return std::launder(reinterpret_cast<const std::string_view*>(inline_storage_));
    }

    // Raw storage: a match is built per row, and zeroing 16 views every time costs more than the split.
    alignas(std::string_view) unsigned char inline_storage_[kInlineSegments * sizeof(std::string_view)];
    std::size_t inline_count_ = 0;
    std::vector<std::string_view> overflow_;  // holds every segment once there are more than 16
};

// Splits topic, then metric name, on the spec's delimiter byte (empty pieces dropped) and looks the
// segments up in order; the first marker segment wins.
HierarchyMatch match_hierarchy(const CompiledHierarchySpec& spec, std::string_view topic,
                               std::string_view metric_name);

// The segments after the matched marker joined with `separator`; empty when nothing matched or no
// segment follows the marker. The second form reuses `out` (cleared first) so a warm string does
// not allocate.
std::string join_metric_path(const HierarchyMatch& match, char separator);
void join_metric_path(const HierarchyMatch& match, char separator, std::string& out);

}  // namespace pelvaro::hierarchy
