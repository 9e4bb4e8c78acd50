/*
 * Reads TOML text into the Node tree through the toml++ library. toml::parse builds a table, and
 * convert walks it recursively, mapping each toml++ node type onto a Node type; tables become
 * parallel key and item lists. Depth counts from 0 at the root and is checked against kMaxDepth at
 * every node. Parse failures arrive as exceptions and are turned into error strings.
 */
#include <cstddef>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "readers.hpp"

namespace pelvaro::hierarchy::detail {
namespace {

Result<Node, std::string> convert(const toml::node& in, std::size_t depth) {
    // The check runs before the node is read, so a document nested past kMaxDepth fails with this
    // message instead of recursing further.
    if (depth > kMaxDepth) return err(std::string("recursion limit exceeded"));
    Node out;
    switch (in.type()) {
        case toml::node_type::table: {
            out.type = Node::Type::Object;
            for (const auto& [key, value] : *in.as_table()) {
                auto child = convert(value, depth + 1);
                if (!child) return child;
                out.keys.emplace_back(key.str());
                out.items.push_back(std::move(*child));
            }
            break;
        }
        case toml::node_type::array: {
            out.type = Node::Type::Array;
            for (const toml::node& value : *in.as_array()) {
                auto child = convert(value, depth + 1);
                if (!child) return child;
                out.items.push_back(std::move(*child));
            }
            break;
        }
        case toml::node_type::string:
            out.type = Node::Type::String;
            out.text = in.as_string()->get();
            break;
        case toml::node_type::integer:
            out.type = Node::Type::Int;
            // toml++ holds integers as signed 64-bit values, so every integer becomes Int and this
            // reader never produces UInt.
            out.int_value = in.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            out.type = Node::Type::Float;
            out.float_value = in.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            out.type = Node::Type::Bool;
            out.boolean = in.as_boolean()->get();
            break;
        // Every remaining node type, which covers dates, times and date-times, becomes Datetime
        // with no value.
        default:
            out.type = Node::Type::Datetime;
            break;
    }
    return out;
}

}  // namespace

Result<Node, std::string> read_toml_document(std::string_view text) {
    try {
        toml::table doc = toml::parse(text);
        return convert(doc, 0);
    } catch (const toml::parse_error& ex) {
        const auto& at = ex.source().begin;
        return err(std::string(ex.description()) + " at line " + std::to_string(at.line) + ", column " +
                   std::to_string(at.column));
    } catch (const std::exception& ex) {
        return err(std::string(ex.what()));
    }
}

}  // namespace pelvaro::hierarchy::detail
