#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "readers.hpp"

namespace pelvaro::hierarchy::detail {
namespace {

// Builds a Node tree from SAX events. The stack holds the open containers; only the last child of a
// container can be open, so growing a parent's vector never moves a node that is on the stack.
class TreeBuilder {
  public:
    using json = nlohmann::json;

    bool null() { return add(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.type = Node::Type::Bool;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        Node n;
        n.type = Node::Type::Int;
        n.int_value = v;
        return add(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.type = Node::Type::UInt;
        n.uint_value = v;
        return add(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        Node n;
        n.type = Node::Type::Float;
        n.float_value = v;
        return add(std::move(n));
    }
    bool string(json::string_t& v) {
        Node n;
        n.type = Node::Type::String;
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Node::Type::Object); }
    bool key(json::string_t& k) {
        stack_.back()->keys.push_back(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Type::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Drop the "[json.exception.parse_error.101] " tag; the rest names line, column and cause.
        std::string_view what = ex.what();
        if (auto pos = what.find("] ");
            !what.empty() && what.front() == '[' && pos != std::string_view::npos) {
            what.remove_prefix(pos + 2);
        }
        return fail(std::string(what));
    }

    Node& root() { return root_; }
    const std::string& error() const { return error_; }

  private:
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    bool add(Node n) {
        if (stack_.empty()) {
            root_ = std::move(n);
        } else {
            stack_.back()->items.push_back(std::move(n));
        }
        return true;
    }
    bool open(Node::Type type) {
        if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
        Node n;
        n.type = type;
        add(std::move(n));
        stack_.push_back(stack_.empty() ? &root_ : &stack_.back()->items.back());
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Node root_;
    std::vector<Node*> stack_;
    std::string error_;
};

}  // namespace

Result<Node, std::string> read_json_document(std::string_view text) {
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return err(std::string(ex.what()));
    }
    if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    // The reader takes a NUL byte outside a string for the end of the input and would accept whatever
    // follows it. Inside a string it is refused already, and before the end of the value it cuts the
    // value short, so a NUL still present here stands after the whole value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto line_begin = nul == 0 ? 0 : text.rfind('\n', nul - 1) + 1;  // npos + 1 == 0
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
        return err("parse error at line " + std::to_string(line) + ", column " +
                   std::to_string(nul - line_begin + 1) +
                   ": syntax error while parsing value - unexpected NUL byte; expected end of input");
    }
    return std::move(builder.root());
}

}  // namespace pelvaro::hierarchy::detail
