#pragma once

#include <string>

#include "document.hpp"
#include "pelvaro/hierarchy/spec.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::hierarchy::detail {

// Builds the model from a document; the error is the reader's message ("missing field `name`", ...).
Result<HierarchySpec, std::string> decode_spec(const Node& root, Form form);

}  // namespace pelvaro::hierarchy::detail
