// A pushed configuration as the service saves it: JSON text through config_from_json, then the TOML
// document config_to_toml writes, which the configuration reader must read back to the same configuration
// (texts with quotes, escapes and control characters included). A document that cannot be written must
// be refused, never written half.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/forms.hpp"
#include "pelvaro/toml/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    auto config = pelvaro::conf::config_from_json(value);
    if (!config) return 0;
    auto text = pelvaro::conf::config_to_toml(*config);
    if (!text) return 0;
    auto input = std::make_shared<const std::string>(std::move(*text));
    auto document = pelvaro::toml::parse(input);
    if (!document) std::abort();
    auto back = pelvaro::conf::config_from_toml(*document, input);
    if (!back || !(*back == *config)) std::abort();
    return 0;
}
