// PELVARO_ environment overrides: single keys, then indexed broker and ingress entries. Values that are
// missing, not UTF-8 or malformed are passed over silently; this never fails.
#pragma once

#include "pelvaro/conf/config.hpp"

namespace pelvaro::conf {

Config apply_env_overrides(Config config);

}  // namespace pelvaro::conf
