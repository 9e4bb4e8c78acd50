/*
 * Reads one JSON text into a flat vector of nodes in document order by recursive descent:
 * parse_value dispatches to literals, parse_string and parse_number, and it recurses for arrays
 * and objects. Each node's end is the index one past its last descendant, so a container's subtree
 * is the run of nodes between it and end. An object's members appear as a key string node followed
 * by its value node. Strings without escapes are recorded as an offset and length into the input,
 * and escaped strings are decoded into decoded_ and flagged. value() turns one node back into a
 * JsonValue.
 */
#include "json_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.hpp"

namespace pelvaro::json::detail {

namespace {

// -1 marks a non-hex byte, and read_hex4 treats it as failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Multiplying kOnes by a byte copies it into all eight bytes, e.g. kOnes * '"' is
// 0x2222222222222222.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The word scan finds the first special byte from the low end of a little-endian load.
static_assert(std::endian::native == std::endian::little, "string scan assumes little-endian loads");

// Sets the high bit of each zero byte, exactly up to the lowest zero byte; a borrow out of it may
// also mark bytes above. For example, a word whose lowest byte is 0x00 gives 0x80 in that byte.
constexpr std::uint64_t zero_bytes(std::uint64_t v) {
    return (v - kOnes) & ~v & kHigh;
}

// High bit set in each byte that a string cannot carry as it is (quote, backslash, control
// character, non-ASCII). Exact up to the lowest such byte, which is all the scan uses.
constexpr std::uint64_t special_bytes(std::uint64_t w) {
    // The four tests flag, in order, non-ASCII bytes (high bit), bytes below 0x20 (subtraction
    // with borrow), quotes and backslashes (XOR turns the match into a zero byte).
    return (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | zero_bytes(w ^ (kOnes * '"')) |
           zero_bytes(w ^ (kOnes * '\\'));
}

// Printable ASCII other than the quote and the backslash: bytes a string carries as they are.
constexpr auto kPlainByte = [] {
    // Stops at the same bytes as special_bytes, for the tail shorter than a word.
    std::array<bool, 256> t{};
    for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
    return t;
}();

// Callers pass at most 0x10FFFF and never a surrogate, since parse_string rejects lone surrogates
// and combines pairs. For example, U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Containers come back as their kind only; their contents stay in the nodes that follow.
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
            return JsonValue::of_kind(n.type);
    }
    return JsonValue::null();
}

bool Document::parse(std::string_view text) {
    // Offsets and counts are 32-bit, so longer text is refused.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    text_ = text;
    pos_ = 0;
    // Both buffers are cleared on each call, so one Document can be reused for many payloads.
    nodes_.clear();
    decoded_.clear();
    skip_ws();
    if (!parse_value(0)) return false;
    skip_ws();
    // Anything other than whitespace after the root fails, e.g. "{} x".
    return pos_ == text_.size();
}

void Document::skip_ws() {
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        // Only space, tab, LF and CR are skipped; the c > ' ' test exits early for most bytes, and
        // form feed stops the skip.
        if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
        ++pos_;
    }
}

bool Document::parse_value(std::uint32_t level) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    // The index this value's node will take; containers use it again after their children are
    // pushed.
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    auto literal = [&](std::string_view word, JsonType t, bool b) {
        // The exact bytes must match, so "nul" fails here, and "nulls" fails later at the 's'.
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        Node& n = nodes_.emplace_back();
        n.type = t;
        n.b = b;
        n.end = index + 1;
        return true;
    };
    switch (c) {
        case 'n':
            return literal("null", JsonType::null, false);
        case 't':
            return literal("true", JsonType::boolean, true);
        case 'f':
            return literal("false", JsonType::boolean, false);
        case '"':
            return parse_string();
        case '[':
        case '{': {
            // Limits recursion depth; the root is level 0.
            if (level + 1 >= kMaxNesting) return false;
            const bool object = c == '{';
            // The container node is pushed before its children so that it precedes its subtree.
            nodes_.emplace_back().type = object ? JsonType::object : JsonType::array;
            ++pos_;
            skip_ws();
            std::uint32_t count = 0;
            const char close = object ? '}' : ']';
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
            } else {
                for (;;) {
                    if (object) {
                        // Keys must be strings; each becomes its own node, while count counts
                        // members rather than nodes.
                        if (pos_ >= text_.size() || text_[pos_] != '"' || !parse_string()) return false;
                        skip_ws();
                        if (pos_ >= text_.size() || text_[pos_] != ':') return false;
                        ++pos_;
                        skip_ws();
                    }
                    if (!parse_value(level + 1)) return false;
                    ++count;
                    skip_ws();
                    if (pos_ >= text_.size()) return false;
                    if (text_[pos_] == ',') {
                        ++pos_;
                        skip_ws();
                        continue;
                    }
                    // After a comma the loop always parses another value, so "[1,]" fails when
                    // parse_value meets ']'.
                    if (text_[pos_] != close) return false;
                    ++pos_;
                    break;
                }
            }
            // Taken again by index because pushing the children may have reallocated nodes_.
            Node& n = nodes_[index];
            n.count = count;
            n.end = static_cast<std::uint32_t>(nodes_.size());
            return true;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
            return false;
    }
}

bool Document::parse_string() {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t start = pos_ + 1;  // after the opening quote
    std::size_t pos = start;
    // Fast path: no escapes, the bytes are the text. Eight bytes at a time up to the first quote,
    // backslash, control character or non-ASCII byte; only non-ASCII bytes need a closer look.
    auto close = [&] {
        // Records the string as a slice of the input: offset after the opening quote and the byte
        // length, then moves pos_ past the closing quote.
        const auto index = static_cast<std::uint32_t>(nodes_.size());
        Node& n = nodes_.emplace_back();
        n.type = JsonType::string;
        n.offset = start;
        n.count = static_cast<std::uint32_t>(pos - start);
        n.end = index + 1;
        pos_ = pos + 1;
        return true;
    };
    for (;;) {
#if defined(__SSE2__)
        // Sixteen at a time; the masks tell a closing quote from the other stops without a reload.
        bool scanned = false;
        while (pos + 16 <= size) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
            const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
            const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
            // Signed compare: bytes 0x80 and above read as negative, so non-ASCII bytes stop the
            // scan too.
            const __m128i low_or_high = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: >= 0x80 too
            const auto stops = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low_or_high)));
            if (stops != 0) {
                pos += static_cast<std::size_t>(std::countr_zero(stops));
                // stops & -stops keeps only the lowest stop bit, so this is true only when the
                // first stop is a quote, e.g. stops 0b0100 with the quote mask holding bit 2.
                if ((static_cast<unsigned>(_mm_movemask_epi8(quote)) & stops & (0U - stops)) != 0) {
                    return close();
                }
                scanned = true;
                break;
            }
            pos += 16;
        }
        // After a stop found by the 16-byte loop, the word and byte loops are skipped; otherwise
        // they handle what is left, including a tail under 16 bytes.
        if (!scanned)
#endif
        {
            while (pos + 8 <= size) {
                const std::uint64_t special = special_bytes(load8(data + pos));
                if (special != 0) {
                    // The lowest flagged bit is exact, and dividing its position by 8 gives the
                    // byte offset.
                    pos += static_cast<std::size_t>(std::countr_zero(special)) / 8;
                    break;
                }
                pos += 8;
            }
            while (pos < size && kPlainByte[static_cast<unsigned char>(data[pos])]) ++pos;
        }
        // Reaching the end without a quote means an unterminated string.
        if (pos >= size) return false;
        const auto b = static_cast<unsigned char>(data[pos]);
        if (b == '"') return close();
        if (b == '\\') break;
        if (b < 0x20) return false;
        // A non-ASCII byte must start a valid UTF-8 sequence; the whole sequence is skipped and
        // the fast scan resumes.
        const std::size_t len = utf8_sequence_len(text_.substr(pos));
        if (len == 0) return false;
        pos += len;
    }
    pos_ = pos;
    const auto index = static_cast<std::uint32_t>(nodes_.size());

    // Escapes: decode into the shared buffer.
    const std::size_t out_start = decoded_.size();
    // The prefix before the first backslash was already checked, so it is copied as it is.
    decoded_.append(text_.substr(start, pos_ - start));
    // Needs exactly four hex digits in any case, e.g. "00e9" gives 0xE9.
    auto read_hex4 = [&](std::uint32_t& cp) {
        if (pos_ + 4 > text_.size()) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_digit(text_[pos_ + k]);
            if (h < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        pos_ += 4;
        return true;
    };
    while (pos_ < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"') {
            Node& n = nodes_.emplace_back();
            n.type = JsonType::string;
            n.decoded = true;
            n.offset = out_start;
            n.count = static_cast<std::uint32_t>(decoded_.size() - out_start);
            n.end = index + 1;
            ++pos_;
            return true;
        }
        if (b < 0x20) return false;
        if (b == '\\') {
            if (++pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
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
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (text_.substr(pos_, 2) != "\\u") return false;
                        pos_ += 2;
                        if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(decoded_, cp);
                    break;
                }
                default:
                    return false;
            }
            continue;
        }
        if (b < 0x80) {
            decoded_.push_back(static_cast<char>(b));
            ++pos_;
            continue;
        }
        const std::size_t len = utf8_sequence_len(text_.substr(pos_));
        if (len == 0) return false;
        decoded_.append(text_.substr(pos_, len));
        pos_ += len;
    }
    // The text ended inside the string.
    return false;
}

// Accepts '-' (never '+'), then either a single 0 or digits without a leading zero, so "01" leaves
// '1' for the caller to reject. A point needs a digit after it, and an exponent needs at least one
// digit.
bool Document::parse_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit()) return false;
    std::uint64_t mag = 0;
    bool overflow = false;
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (digit()) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            constexpr std::uint64_t kTenth = std::numeric_limits<std::uint64_t>::max() / 10;
            // UINT64_MAX is 18446744073709551615, so kTenth is 1844674407370955161 and the last
            // digit may be at most 5. After overflow, mag keeps wrapping, but the flag sends the
            // token to the floating path so the wrapped value is never used.
            if (mag > kTenth || (mag == kTenth && d > std::numeric_limits<std::uint64_t>::max() % 10))
                overflow = true;
            mag = mag * 10 + d;
            ++pos_;
        }
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (!digit()) return false;
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit()) return false;
        while (digit()) ++pos_;
    }
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    Node& n = nodes_.emplace_back();
    n.end = index + 1;
    if (integral && !overflow) {
        // "-0" is stored as the uinteger 0.
        if (!negative || mag == 0) {  // -0 is the integer 0
            n.type = JsonType::uinteger;
            n.u = mag;
            return true;
        }
        // Up to 2^63 the negation fits: unsigned 0 - mag gives the two's complement bits, so
        // "-9223372036854775808" is exact and "-9223372036854775809" becomes floating.
        if (mag <= std::uint64_t{1} << 63) {
            n.type = JsonType::integer;
            n.i = static_cast<std::int64_t>(0 - mag);  // two's complement: -2^63 stays exact
            return true;
        }
    }
    // Reached for any fraction or exponent and for integers out of range, so "1e2" is the double
    // 100.0 and "18446744073709551616" is a double too.
    n.type = JsonType::floating;
    n.d = parse_double(text_.substr(start, pos_ - start));
    return true;
}

}  // namespace pelvaro::json::detail
