/*
 * Parses one JSON text into a flat tape of Node records in document order: each container node
 * comes before its children, each object member is a key string node followed by its value, and
 * each node's end is the index just past its subtree. parse clears the tape and the decode buffer,
 * then drives parse_value. parse_value looks at the first byte and hands off to a literal,
 * parse_string, parse_number or its own container loop. Every step takes a position and returns
 * the next position or kFail. Strings without escapes are views into the caller's text; strings
 * with escapes are decoded into decoded_ by parse_escaped.
 */
#include "json_tape.hpp"

#include <array>
#include <bit>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byte_text.hpp"

namespace pelvaro::json::detail {

namespace {

// Returns the digit's value in either case, or -1 for any other byte, which read_hex4 treats as
// failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The word scan finds the first special byte from the low end of a little-endian load.
static_assert(std::endian::native == std::endian::little, "string scan assumes little-endian loads");

// Sets the high bit of each zero byte of v; a borrow can also flag a byte above a real zero, which
// is why special_bytes is exact only up to its lowest flagged byte.
constexpr std::uint64_t zero_bytes(std::uint64_t v) {
    return (v - kOnes) & ~v & kHigh;
}

// High bit set in each byte that a string cannot carry as it is (quote, backslash, control
// character, non-ASCII). Exact up to the lowest such byte, which is all the scan uses.
constexpr std::uint64_t special_bytes(std::uint64_t w) {
    // Bytes at or above 0x80 are caught by their own high bit; quotes and backslashes are XORed to
    // zero with the repeated target byte, then caught by zero_bytes.
    return (w & kHigh) | control_bytes(w) | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

// Printable ASCII other than the quote and the backslash: bytes a string carries as they are.
constexpr auto kPlainByte = [] {
    std::array<bool, 256> t{};
    // Bytes below 0x20 and at or above 0x80 stay false, so the byte loop in parse_string stops on
    // them and lets the checks after it decide.
    for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
    return t;
}();

}  // namespace

// The index must be below size(); a string's value is built from str, so it reads from the input
// text or from the decode buffer.
JsonValue Document::value(std::uint32_t i) const {
    const Node& n = nodes_[i];
    switch (n.type) {
        case JsonType::null:
            return JsonValue::null();
        case JsonType::boolean:
            return JsonValue::of_bool(n.b);
        case JsonType::uinteger:
            return JsonValue::of_uint(n.u);
        case JsonType::integer:
            return JsonValue::of_int(n.i);
        case JsonType::floating:
            return JsonValue::of_double(n.d);
        case JsonType::string:
            return JsonValue::of_string(str(n));
        case JsonType::array:
        case JsonType::object:
            // Containers come back as their kind only; their children are reached through the tape
            // with for_each_member or for_each_element.
            return JsonValue::of_kind(n.type);
    }
    // Reached only for a type value outside the listed cases.
    return JsonValue::null();
}

bool Document::parse(std::string_view text) {
    // Keeps every position and string byte length within the uint32 fields of Node.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    text_ = text;
    // clear keeps the vector's and the string's capacity, so a reused Document does not allocate
    // again once warm.
    nodes_.clear();
    decoded_.clear();
    const std::size_t end = parse_value(skip_ws(0), 0);
    // Trailing bytes other than whitespace fail, so "1 2" is rejected.
    return end != kFail && skip_ws(end) == text_.size();
}

// Positions travel as arguments and results rather than through a member: every step of the reader
// depends on the one before, and a round trip through memory would sit on that chain.
std::size_t Document::skip_ws(std::size_t pos) const {
    while (pos < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos]);
        // Only space, tab, LF and CR are skipped; any byte above space returns on the first test.
        if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return pos;
        ++pos;
    }
    return pos;
}

std::size_t Document::parse_value(std::size_t pos, std::uint32_t level) {
    if (pos >= text_.size()) return kFail;
    const char c = text_[pos];
    // The index of the node this value will occupy, taken before anything is pushed, so a
    // literal's end is index + 1.
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    auto literal = [&](std::string_view word, JsonType t, bool b) {
        if (text_.substr(pos, word.size()) != word) return kFail;
        Node& n = nodes_.emplace_back();
        n.type = t;
        n.b = b;
        n.end = index + 1;
        return pos + word.size();
    };
    switch (c) {
        case 'n':
            return literal("null", JsonType::null, false);
        case 't':
            return literal("true", JsonType::boolean, true);
        case 'f':
            return literal("false", JsonType::boolean, false);
        case '"':
            return parse_string(pos);
        case '[':
        case '{': {
            // Level counts enclosing containers, so a container parsed at level 127 is the 128th
            // nested one and is refused.
            if (level + 1 >= kMaxNesting) return kFail;
            const bool object = c == '{';
            // The container node is pushed before its children so they follow it on the tape;
            // count and end are filled in once they are known.
            nodes_.emplace_back().type = object ? JsonType::object : JsonType::array;
            pos = skip_ws(pos + 1);
            std::uint32_t count = 0;
            const char close = object ? '}' : ']';
            if (pos < text_.size() && text_[pos] == close) {
                ++pos;
            } else {
                for (;;) {
                    if (object) {
                        // Object keys must be strings; each key becomes its own string node just
                        // before its value, the layout for_each_member depends on.
                        if (pos >= text_.size() || text_[pos] != '"') return kFail;
                        pos = parse_string(pos);
                        if (pos == kFail) return kFail;
                        pos = skip_ws(pos);
                        if (pos >= text_.size() || text_[pos] != ':') return kFail;
                        pos = skip_ws(pos + 1);
                    }
                    // After a comma a closing bracket reaches parse_value and fails in its default
                    // case, so trailing commas are rejected.
                    pos = parse_value(pos, level + 1);
                    if (pos == kFail) return kFail;
                    ++count;
                    pos = skip_ws(pos);
                    if (pos >= text_.size()) return kFail;
                    if (text_[pos] == ',') {
                        pos = skip_ws(pos + 1);
                        continue;
                    }
                    if (text_[pos] != close) return kFail;
                    ++pos;
                    break;
                }
            }
            // Re-indexed rather than kept from the emplace_back, since pushes for the children may
            // have moved the vector's storage.
            Node& n = nodes_[index];
            n.count = count;
            n.end = static_cast<std::uint32_t>(nodes_.size());
            return pos;
        }
        default:
            // Any other first byte, including a leading '+' or '.', is not a value.
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number(pos);
            return kFail;
    }
}

std::size_t Document::parse_string(std::size_t at) {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    // The string node's offset and count cover only the bytes between the quotes.
    const std::size_t start = at + 1;  // after the opening quote
    std::size_t pos = start;
    // Fast path: no escapes, the bytes are the text. Eight bytes at a time up to the first quote,
    // backslash, control character or non-ASCII byte; only non-ASCII bytes need a closer look.
    auto close = [&] {
        const auto index = static_cast<std::uint32_t>(nodes_.size());
        Node& n = nodes_.emplace_back();
        n.type = JsonType::string;
        n.offset = start;
        n.count = static_cast<std::uint32_t>(pos - start);
        n.end = index + 1;
        return pos + 1;
    };
    for (;;) {
#if defined(__SSE2__)
        // Sixteen at a time; the masks tell a closing quote from the other stops without a reload.
        bool scanned = false;
        // Runs only while a full sixteen bytes remain; the tail goes to the word and byte loops
        // below.
        while (pos + 16 <= size) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
            const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
            const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
            // The signed compare also takes bytes at or above 0x80, which read as negative, so one
            // mask covers control and non-ASCII bytes.
            const __m128i low_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: >= 0x80 too
            const auto stops = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low_or_high)));
            if (stops != 0) {
                pos += static_cast<std::size_t>(std::countr_zero(stops));
                // stops & (0U - stops) isolates the lowest stop bit; if the quote mask has that
                // bit, the first stop is the closing quote.
                if ((static_cast<unsigned>(_mm_movemask_epi8(quote)) & stops & (0U - stops)) != 0) {
                    return close();
                }
                // The stop is another byte; scanned skips the word loop and goes straight to the
                // checks below.
                scanned = true;
                break;
            }
            pos += 16;
        }
        if (!scanned)
#endif
        {
            while (pos + 8 <= size) {
                const std::uint64_t special = special_bytes(load8(data + pos));
                if (special != 0) {
                    // The lowest flagged bit divided by eight gives the byte index, e.g. bit 31
                    // gives byte 3.
                    pos += static_cast<std::size_t>(std::countr_zero(special)) / 8;
                    break;
                }
                pos += 8;
            }
            while (pos < size && kPlainByte[static_cast<unsigned char>(data[pos])]) ++pos;
        }
        // Running out of text before a closing quote fails.
        if (pos >= size) return kFail;
        const auto b = static_cast<unsigned char>(data[pos]);
        if (b == '"') return close();
        if (b == '\\') break;
        // Raw control characters are not allowed inside a string.
        if (b < 0x20) return kFail;
        // A non-ASCII byte must start a complete UTF-8 sequence; a zero length fails the string,
        // otherwise the scan resumes after it.
        const std::size_t len = utf8::sequence_length(text_.substr(pos));
        if (len == 0) return kFail;
        pos += len;
    }
    // Reached only through the break on a backslash, with pos at that backslash.
    return parse_escaped(start, pos);
}

// The rest of a string from its first backslash: decoded into the shared buffer.
std::size_t Document::parse_escaped(const std::size_t start, std::size_t pos) {
    // A string has no children, so the tape does not grow before this node is pushed and end =
    // index + 1 still holds.
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    const std::size_t out_start = decoded_.size();
    // The prefix before the first backslash was already checked by parse_string and is copied as
    // it is.
    decoded_.append(text_.substr(start, pos - start));
    // Reads four hex digits at pos and advances past them only on success.
    auto read_hex4 = [&](std::uint32_t& cp) {
        if (pos + 4 > text_.size()) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_digit(text_[pos + k]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        pos += 4;
        return true;
    };
    while (pos < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[pos]);
        if (b == '"') {
            Node& n = nodes_.emplace_back();
            n.type = JsonType::string;
            n.decoded = true;
            n.offset = out_start;
            n.count = static_cast<std::uint32_t>(decoded_.size() - out_start);
            n.end = index + 1;
            return pos + 1;
        }
        if (b < 0x20) return kFail;
        if (b == '\\') {
            if (++pos >= text_.size()) return kFail;
            const char e = text_[pos++];
            switch (e) {
                case '"':
                    decoded_.push_back('"');
                    break;
                case '\\':
                    decoded_.push_back('\\');
                    break;
                case '/':
                    decoded_.push_back('/');
                    break;
                case 'b':
                    decoded_.push_back('\b');
                    break;
                case 'f':
                    decoded_.push_back('\f');
                    break;
                case 'n':
                    decoded_.push_back('\n');
                    break;
                case 'r':
                    decoded_.push_back('\r');
                    break;
                case 't':
                    decoded_.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!read_hex4(cp)) return kFail;
                    // A low surrogate is accepted only as the second half of a pair, checked
                    // below.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return kFail;  // lone low surrogate
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (text_.substr(pos, 2) != "\\u") return kFail;
                        pos += 2;
                        if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return kFail;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    utf8::append(decoded_, cp);
                    break;
                }
                default:
                    return kFail;
            }
            continue;
        }
        // Plain ASCII is copied one byte at a time; quote, backslash and control bytes were
        // handled above.
        if (b < 0x80) {
            decoded_.push_back(static_cast<char>(b));
            ++pos;
            continue;
        }
        const std::size_t len = utf8::sequence_length(text_.substr(pos));
        if (len == 0) return kFail;
        decoded_.append(text_.substr(pos, len));
        pos += len;
    }
    // The text ended before a closing quote.
    return kFail;
}

// Integers that fit 64 bits are kept exact; everything else goes through parse_double on the whole
// number text.
std::size_t Document::parse_number(const std::size_t start) {
    std::size_t pos = start;
    const bool negative = text_[pos] == '-';
    if (negative) ++pos;
    auto digit = [&] { return pos < text_.size() && text_[pos] >= '0' && text_[pos] <= '9'; };
    if (!digit()) return kFail;
    std::uint64_t mag = 0;
    bool overflow = false;
    // A leading zero takes no more digits, so "01" stops after the 0 and the caller fails on the
    // stray 1.
    if (text_[pos] == '0') {
        ++pos;
    } else {
        while (digit()) {
            const auto d = static_cast<std::uint64_t>(text_[pos] - '0');
            constexpr std::uint64_t kTenth = std::numeric_limits<std::uint64_t>::max() / 10;
            // max / 10 is 1844674407370955161 and max % 10 is 5, so 18446744073709551615 fits and
            // 18446744073709551616 sets overflow.
            if (mag > kTenth || (mag == kTenth && d > std::numeric_limits<std::uint64_t>::max() % 10))
                overflow = true;
            mag = mag * 10 + d;
            ++pos;
        }
    }
    bool integral = true;
    if (pos < text_.size() && text_[pos] == '.') {
        integral = false;
        ++pos;
        // A fraction or an exponent needs at least one digit, so "1." and "1e" fail.
        if (!digit()) return kFail;
        while (digit()) ++pos;
    }
    if (pos < text_.size() && (text_[pos] == 'e' || text_[pos] == 'E')) {
        integral = false;
        ++pos;
        if (pos < text_.size() && (text_[pos] == '+' || text_[pos] == '-')) ++pos;
        if (!digit()) return kFail;
        while (digit()) ++pos;
    }
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& n = nodes_.emplace_back();
    n.end = index + 1;
    // An overflowed or non-integral number falls through to floating even when it is written
    // without a fraction.
    if (integral && !overflow) {
        if (!negative || mag == 0) {  // -0 is the integer 0
            n.type = JsonType::uinteger;
            n.u = mag;
            return pos;
        }
        // Up to 2^63, because -2^63 is the smallest int64; -9223372036854775809 becomes floating.
        if (mag <= std::uint64_t{1} << 63) {
            n.type = JsonType::integer;
            // The unsigned negation wraps, e.g. mag = 2^63 gives bit pattern 2^63, which converts
            // to -2^63.
            n.i = static_cast<std::int64_t>(0 - mag);  // two's complement: -2^63 stays exact
            return pos;
        }
    }
    n.type = JsonType::floating;
    n.d = parse_double(text_.substr(start, pos - start));
    return pos;
}

}  // namespace pelvaro::json::detail
