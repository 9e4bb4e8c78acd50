// What the hierarchy spec targets do with a read spec, whichever form it was read from: show the error
// of a refused one; compile an accepted one and match a topic and metric name with it.
#pragma once

#include "pelvaro/hierarchy/compiled.hpp"
#include "pelvaro/hierarchy/spec.hpp"

namespace pelvaro::fuzz {

template <class Read>
int check_hierarchy_spec(const Read& spec) {
    if (!spec) {
        (void)spec.error().display();
        return 0;
    }
    auto compiled = hierarchy::compile_hierarchy_spec(*spec);
    if (!compiled) {
        (void)compiled.error().display();
        return 0;
    }
    const auto match = hierarchy::match_hierarchy(*compiled, "spBv1.0/plant/DDATA/line-1/press",
                                                  "Node Control/Rebirth.x:y/DATA/z");
    (void)hierarchy::join_metric_path(match, '/');
    return 0;
}

}  // namespace pelvaro::fuzz
