/*
 * Reads TOML text into the format-neutral Node tree. toml::parse yields the top-level table,
 * read_toml_document puts it into a root Value, and convert walks that recursively: tables become
 * parallel key and item lists, arrays become item lists, and scalars fill typed fields. Integers
 * arrive as a magnitude and a sign, and are narrowed here to Int or UInt or refused. Each failure,
 * whether from parsing or from narrowing, goes through describe, which adds the line and character
 * column of the error's span.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "pelvaro/toml/toml.hpp"
#include "readers.hpp"

namespace pelvaro::hierarchy::detail {
namespace {

// "message at line L, column C" (column counted in characters), or the message alone when the
// error has no place in the text.
std::string describe(const toml::TomlError& e, std::string_view text) {
    // Without a span there is no place to report, so the message goes out unchanged.
    if (!e.span) return e.message;
    // Clamping to the text size keeps both counts inside the text even if the span starts past its
    // end.
    const std::size_t at = std::min(e.span->start, text.size());
    // The search starts at at - 1 so that a newline sitting exactly at the error is not taken as
    // the start of its own line; the at == 0 guard keeps at - 1 from wrapping.
    const std::size_t line_begin = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 == 0
    // The line number is one plus the newlines strictly before the error.
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    const std::size_t column =
        1 + static_cast<std::size_t>(std::count_if(text.begin() + line_begin, text.begin() + at, [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    return e.message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The reader bounds the tree at 128 levels, so this recursion stays shallow.
Result<Node, toml::TomlError> convert(const toml::Value& in) {
    const auto overflow = [&](const char* what) { return toml::TomlError{what, nullptr, {}, in.span}; };
    Node out;
    switch (in.kind) {
        case toml::Kind::Table:
            out.type = Node::Type::Object;
            // Keys and items are appended in step, so keys[i] names items[i]. The first child that
            // fails ends the whole conversion with its error.
            for (const auto& [key, value] : in.table) {
                auto child = convert(value);
                if (!child) return child;
                out.keys.push_back(key);
                out.items.push_back(std::move(*child));
            }
            break;
        case toml::Kind::Array:
            out.type = Node::Type::Array;
            for (const toml::Value& value : in.array) {
                auto child = convert(value);
                if (!child) return child;
                out.items.push_back(std::move(*child));
            }
            break;
        case toml::Kind::String:
            out.type = Node::Type::String;
            out.text = in.string;
            break;
        case toml::Kind::Integer: {
            // kI64Max + 1 is 2^63, the magnitude of INT64_MIN and the only negative magnitude that
            // exceeds the positive limit.
            constexpr auto kI64Max = static_cast<toml::uint128>(std::numeric_limits<std::int64_t>::max());
            // Refused here are values the reader already flagged, any magnitude above 2^64 - 1,
            // and any negative magnitude above 2^63.
            if (in.overflowed || in.magnitude > std::numeric_limits<std::uint64_t>::max() ||
                (in.negative && in.magnitude > kI64Max + 1)) {
                return err(overflow("integer number overflowed"));
            }
            if (in.negative) {
                out.type = Node::Type::Int;
                // A magnitude of exactly 2^63 is set directly to INT64_MIN, because casting it to
                // int64_t before negating would not fit. Smaller magnitudes are cast, then
                // negated.
                out.int_value = in.magnitude == kI64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                                            : -static_cast<std::int64_t>(in.magnitude);
            } else if (in.magnitude <= kI64Max) {
                out.type = Node::Type::Int;
                out.int_value = static_cast<std::int64_t>(in.magnitude);
            } else {
                // Values from 2^63 up to 2^64 - 1 become UInt. This lets 9223372036854775808 reach
                // the decoder, which refuses it there as no u32.
                out.type = Node::Type::UInt;
                out.uint_value = static_cast<std::uint64_t>(in.magnitude);
            }
            break;
        }
        case toml::Kind::Float:
            if (in.overflowed) return err(overflow("floating-point number overflowed"));
            out.type = Node::Type::Float;
            out.float_value = in.floating;
            break;
        case toml::Kind::Boolean:
            out.type = Node::Type::Bool;
            out.boolean = in.boolean;
            break;
        case toml::Kind::Datetime:
            // Dates and times keep only their type; no value is stored in the node.
            out.type = Node::Type::Datetime;
            break;
    }
    return out;
}

}  // namespace

Result<Node, std::string> read_toml_document(std::string_view text) {
    auto doc = toml::parse(text);
    // Parse errors and conversion errors are both described against the same text, so either gets
    // a line and column when it carries a span.
    if (!doc) return err(describe(doc.error(), text));
    toml::Value root;
    root.table = std::move(*doc);
    auto node = convert(root);
    if (!node) return err(describe(node.error(), text));
    return std::move(*node);
}

}  // namespace pelvaro::hierarchy::detail
