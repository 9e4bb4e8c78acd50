#include "pelvaro/toml/text.hpp"

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::toml {

std::optional<Span> invalid_utf8(std::string_view text) {
    const auto at = utf8::first_invalid(text);
    if (!at) return std::nullopt;
    const std::string_view rest = text.substr(*at);
    // A sequence that the end of the text cuts short is named up to the end.
    if (utf8::lead_length(static_cast<unsigned char>(rest[0])) > rest.size()) return Span{*at, text.size()};
    return Span{*at, *at + utf8::maximal_subpart(rest)};
}

}  // namespace pelvaro::toml
