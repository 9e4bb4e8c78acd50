// Configuration file text: the TOML reader, the configuration reader and validation, and the error
// texts (password masking included) that people are shown. A password the reader finds must be one the
// masking finds too: otherwise an error report would show it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pelvaro/conf/config.hpp"
#include "pelvaro/conf/errors.hpp"
#include "pelvaro/conf/load.hpp"
#include "pelvaro/toml/toml.hpp"

namespace {

// Distinctive enough that finding it in the masked text can only mean the value itself shows.
bool distinctive(std::string_view text, std::string_view secret) {
    if (secret.size() < 6) return false;
    if (!std::all_of(secret.begin(), secret.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
        return false;
    }
    const auto first = text.find(secret);
    return first != std::string_view::npos && text.find(secret, first + 1) == std::string_view::npos;
}

void check_masked(const pelvaro::toml::Value& value, bool under_password, std::string_view text,
                  const std::string& masked) {
    using pelvaro::toml::Kind;
    if (value.kind == Kind::Table) {
        for (const auto& [key, child] : value.table) check_masked(child, key == "password", text, masked);
    } else if (value.kind == Kind::Array) {
        for (const auto& child : value.array) check_masked(child, under_password, text, masked);
    } else if (under_password && value.kind == Kind::String && distinctive(text, value.string) &&
               masked.find(value.string) != std::string::npos) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
    auto document = pelvaro::toml::parse(text);
    if (!document) {
        (void)document.error().display();
        (void)document.error().debug();
        return 0;
    }
    pelvaro::toml::Value root;
    root.table = *document;
    check_masked(root, false, *text, pelvaro::toml::mask_passwords(*text));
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
