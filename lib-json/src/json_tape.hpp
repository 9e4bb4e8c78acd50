// A small strict JSON reader that lays the document out as a flat tape of nodes. The converter parses
// each payload once and walks the tape for every form; the tape and the decoded-string buffer are
// reused between payloads so that reading allocates nothing once warm. It reads MQTT payloads only;
// JSON from anywhere else goes through pelvaro/json_reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/json/coerce.hpp"

namespace pelvaro::json::detail {

// Containers nested this deep (the outermost counting as level 1) are refused.
inline constexpr std::uint32_t kMaxNesting = 128;

struct Node {
    JsonType type = JsonType::null;
    bool decoded = false;     // string bytes live in the document's decode buffer (they had escapes)
    std::uint32_t count = 0;  // containers: members or elements; strings: byte length
    std::uint32_t end = 0;    // index one past this node's subtree
    union {
        std::uint64_t u;
        std::int64_t i;
        double d;
        std::uint64_t offset;  // strings
        bool b;
    };
    Node() : u(0) {}
};

class Document {
  public:
    // The whole text must be one JSON value with only space, tab, LF and CR around it. Strings must be
    // valid UTF-8 (escapes included: no lone surrogates). False on any fault.
    bool parse(std::string_view text);

    const Node& node(std::uint32_t i) const { return nodes_[i]; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
    std::string_view str(const Node& n) const {
        return n.decoded ? std::string_view(decoded_).substr(n.offset, n.count)
                         : text_.substr(n.offset, n.count);
    }
    JsonValue value(std::uint32_t i) const;

  private:
    // Each takes the position of the value's first byte and returns the position after it, or kFail.
    static constexpr std::size_t kFail = ~std::size_t{0};
    std::size_t parse_value(std::size_t pos, std::uint32_t level);
    std::size_t parse_string(std::size_t at);
    [[gnu::noinline]] std::size_t parse_escaped(std::size_t start, std::size_t pos);
    std::size_t parse_number(std::size_t start);
    std::size_t skip_ws(std::size_t pos) const;

    std::string_view text_;
    std::vector<Node> nodes_;
    std::string decoded_;
};

// Iteration helpers over a container at index i: the first child is i + 1, each next is node(child).end.
// Object members are a key node followed by the value subtree.
struct Member {
    std::string_view key;
    std::uint32_t value;
};

template <class F>
void for_each_member(const Document& doc, std::uint32_t obj, F&& f) {
    std::uint32_t k = obj + 1;
    for (std::uint32_t n = 0; n < doc.node(obj).count; ++n) {
        const std::uint32_t v = k + 1;
        if (!f(Member{doc.str(doc.node(k)), v})) return;
        k = doc.node(v).end;
    }
}

template <class F>
void for_each_element(const Document& doc, std::uint32_t arr, F&& f) {
    std::uint32_t e = arr + 1;
    for (std::uint32_t n = 0; n < doc.node(arr).count; ++n) {
        if (!f(n, e)) return;
        e = doc.node(e).end;
    }
}

}  // namespace pelvaro::json::detail
