// PELVARO_ environment overrides: single keys, then indexed broker and ingress entries. Values that are
// missing, not UTF-8 or malformed are passed over silently; this never fails.
#pragma once

#include <cstdint>
#include <optional>

#include "pelvaro/conf/config.hpp"

namespace pelvaro::conf {

Config apply_env_overrides(Config config);

// PELVARO_ADMIN_PORT read as every port override is (decimal, an optional leading "+"); nothing when
// unset or malformed. The configuration's admin.port and the administration connection both use it.
std::optional<std::uint16_t> env_admin_port();

}  // namespace pelvaro::conf
