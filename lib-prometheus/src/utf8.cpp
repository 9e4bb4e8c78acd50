#include <string>
#include <string_view>

#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::prom {

// Each maximal invalid subpart becomes one U+FFFD, as decoders commonly do.
std::string sanitize_utf8(std::string_view bytes) {
    return utf8::lossy(bytes);
}

}  // namespace pelvaro::prom
