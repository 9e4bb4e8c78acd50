// Hierarchy spec files in the JSON form: reading, validation, and compiling and
// matching with what was accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/hierarchy/spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto spec = pelvaro::hierarchy::parse_hierarchy_spec_json(text);
    if (!spec) {
        (void)spec.error().display();
        return 0;
    }
    auto compiled = pelvaro::hierarchy::compile_hierarchy_spec(*spec);
    if (!compiled) {
        (void)compiled.error().display();
        return 0;
    }
    const auto match = pelvaro::hierarchy::match_hierarchy(*compiled, "spBv1.0/plant/DDATA/line-1/press",
                                                           "Node Control/Rebirth.x:y/DATA/z");
    (void)pelvaro::hierarchy::join_metric_path(match, '/');
    return 0;
}
