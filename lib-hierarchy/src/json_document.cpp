/*
 * Turns a JSON text into a Node tree by handing a TreeBuilder to json_reader::read_events, which
 * calls one method per value, key and container bracket in text order. Scalars are appended to the
 * innermost open container, or become the root when none is open. The nesting bound is passed to
 * the reader, and reader errors come back through the read_events result.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pelvaro/json_reader/json_reader.hpp"
#include "readers.hpp"

namespace pelvaro::hierarchy::detail {
namespace {

// Builds a Node tree from the reader's events. The stack holds the open containers; only the last child
// of a container can be open, so growing a parent's vector never moves a node that is on the stack.
class TreeBuilder : public json_reader::Events {
  public:
    // A default Node already has type Null.
    bool null() override { return add(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.type = Node::Type::Bool;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.type = Node::Type::Int;
        n.int_value = v;
        return add(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.type = Node::Type::UInt;
        n.uint_value = v;
        return add(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Node n;
        n.type = Node::Type::Float;
        n.float_value = v;
        return add(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.type = Node::Type::String;
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(binary_t&) override { return false; }  // refused by the reader before it gets here
    bool start_object(std::size_t) override { return open(Node::Type::Object); }
    bool key(string_t& k) override {
        // The key goes to the innermost open object; the value event that follows appends the
        // matching item, so keys and items stay parallel and duplicates are both kept.
        stack_.back()->keys.push_back(std::move(k));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Type::Array); }
    bool end_array() override { return close(); }
    // Returning false stops the reader; the message reaches the caller through read_events' error,
    // not from here.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    Node& root() { return root_; }

  private:
    bool add(Node n) {
        if (stack_.empty()) {
            root_ = std::move(n);
        } else {
            stack_.back()->items.push_back(std::move(n));
        }
        return true;
    }
    bool open(Node::Type type) {
        Node n;
        n.type = type;
        add(std::move(n));
        // The node just added is the parent's last item, or the root when nothing was open.
        stack_.push_back(stack_.empty() ? &root_ : &stack_.back()->items.back());
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Node root_;
    std::vector<Node*> stack_;
};

}  // namespace

Result<Node, std::string> read_json_document(std::string_view text) {
    TreeBuilder builder;
    // kMaxDepth is enforced by the reader, since open() here does not count depth.
    if (auto read = json_reader::read_events(text, builder, kMaxDepth); !read)
        return err(std::move(read).error());
    return std::move(builder.root());
}

}  // namespace pelvaro::hierarchy::detail
