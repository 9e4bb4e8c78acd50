// Configuration file text: the TOML reader, the configuration reader and validation, and the error
// texts (password masking included) that people are shown.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/toml/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    (void)pelvaro::toml::mask_passwords(*text);
    auto document = pelvaro::toml::parse(text);
    if (!document) {
        (void)document.error().display();
        (void)document.error().debug();
        return 0;
    }
    auto config = pelvaro::conf::config_from_toml(*document, text);
    if (!config) {
        (void)config.error().display();
        (void)config.error().debug();
        return 0;
    }
    auto valid = pelvaro::conf::validate_config(std::move(*config));
    if (!valid) {
        (void)valid.error().display();
        (void)valid.error().debug();
    }
    return 0;
}
