// Hierarchy spec files in the JSON form: reading, validation, and compiling and
// matching with what was accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../support/hierarchy_spec_check.hpp"
#include "pelvaro/hierarchy/spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    return pelvaro::fuzz::check_hierarchy_spec(pelvaro::hierarchy::parse_hierarchy_spec_json(text));
}
