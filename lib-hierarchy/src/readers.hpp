#pragma once

#include <string>
#include <string_view>

#include "document.hpp"
#include "pelvaro/json_reader/json_reader.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::hierarchy::detail {

// Nesting beyond this is refused, so neither reading nor dropping a document can exhaust the stack.
inline constexpr std::size_t kMaxDepth = json_reader::kMaxDepth;

// Exactly one JSON value, only whitespace after it; members kept in order with duplicates.
Result<Node, std::string> read_json_document(std::string_view text);

// A TOML document as a tree of tables, arrays and values.
Result<Node, std::string> read_toml_document(std::string_view text);

}  // namespace pelvaro::hierarchy::detail
