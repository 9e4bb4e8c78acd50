// The JSON / plain-text payload converter. The input is the topic, a NUL byte and the payload; an
// input without a NUL is a payload on a fixed data topic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pelvaro/json/converter.hpp"
#include "pelvaro/sparkplug/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view topic = "plant/line-1/press";
    std::string_view payload = input;
    if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
        topic = input.substr(0, nul);
        payload = input.substr(nul + 1);
    }
    const auto converted = pelvaro::json::convert_json_payload(topic, payload);
    // A converted payload is never empty: at least one metric or the body is written.
    if (converted && converted->bytes.empty()) std::abort();
    return 0;
}
