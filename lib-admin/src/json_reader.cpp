/*
 * Parses JSON text into a nlohmann value through a SAX handler that keeps its own stack of open
 * containers, refuses nesting deeper than a limit and records keys repeated in the top-level
 * object or its "payload" member; read_json drives it and yields nothing on any failure.
 * valid_utf8 and utf8_lossy share one decoder that accepts only well-formed sequences.
 */
#include "json_reader.hpp"

#include <string>
#include <vector>

namespace pelvaro::admin::detail {
namespace {

using nlohmann::json;

// Builds the value iteratively (no recursion on the input's depth) and notes repeated members of the
// top-level object and of its "payload" object. Later values of a repeated key replace earlier ones.
class Builder : public nlohmann::json_sax<json> {
public:
    Builder(ReadJson& out, std::size_t max_depth) : out_(out), max_depth_(max_depth) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The key is checked against members already stored in the open object; at depth 2,
    // stack_[0].key being "payload" means the open object is the top-level "payload" value.
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        if (f.value->contains(k)) {
            if (stack_.size() == 1) out_.repeated_top.insert(k);
            if (stack_.size() == 2 && stack_[0].key == "payload") out_.repeated_payload.insert(k);
        }
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        json* value;
        std::string key;
    };

    // Values go only into the innermost open container, so these insertions never invalidate the
    // pointers held by outer frames.
    json* slot() {
        if (stack_.empty()) return &out_.value;
        Frame& f = stack_.back();
        if (f.value->is_array()) {
            f.value->push_back(json());
            return &f.value->back();
        }
        return &(*f.value)[f.key];
    }

    bool put(json v) {
        *slot() = std::move(v);
        return true;
    }

    // With max_depth 2, {"a":{"b":{}}} fails at the third opening brace; returning false stops the
    // parse.
    bool open(json v) {
        if (stack_.size() >= max_depth_) return false;
        json* s = slot();
        *s = std::move(v);
        stack_.push_back({s, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    ReadJson& out_;
    std::size_t max_depth_;
    std::vector<Frame> stack_;
};

}  // namespace

std::optional<ReadJson> read_json(std::string_view text, std::size_t max_depth) {
    ReadJson out;
    Builder builder(out, max_depth);
    bool ok = false;
    try {
        // Strict mode rejects text after the value; parse_error returning false makes sax_parse
        // return false rather than throw.
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const json::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes give 0; the narrowed
    // second-byte ranges refuse overlong forms (after 0xE0, 0xF0), surrogates (after 0xED) and
    // values past U+10FFFF (after 0xF4).
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of input is invalid, e.g. a lone 0xE2 as the last byte.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            // U+FFFD in UTF-8; input "a\xE2\x82" becomes "a" followed by two replacement
            // characters.
            out += "\xEF\xBF\xBD";
            ++i;  // a maximal subpart would be finer; one replacement per byte keeps every later line intact
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace pelvaro::admin::detail
