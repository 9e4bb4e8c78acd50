// Topic and metric texts from the network on their way into labels and the live feed's JSON: the result is
// always valid UTF-8, cleaning is idempotent, and the JSON string holds no raw control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics_server.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80                 ? 1
                          : b >= 0xC2 && b <= 0xDF ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t j = 1; j < len; ++j) {
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
        }
        const auto b1 = len > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
        if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
            (b == 0xF4 && b1 > 0x8F)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string clean = pelvaro::utf8::lossy(in);
    if (!valid_utf8(clean)) std::abort();
    if (pelvaro::utf8::lossy(clean) != clean) std::abort();
    if (valid_utf8(in) && clean != in) std::abort();

    pelvaro::metrics::SampleRow row{1, 2, std::string(in), std::string(in.substr(0, size / 2)), "null", 3};
    const std::string json = pelvaro::metrics::metrics_message_to_json(row);
    if (!valid_utf8(json)) std::abort();
    // Inside the object every quotation mark is either structural or escaped; no raw control characters.
    bool in_string = false;
    int strings = 0;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20) std::abort();
        if (in_string && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            if (!in_string) ++strings;
        }
    }
    if (in_string || strings != 11) std::abort();  // seven keys and four string values
    return 0;
}
