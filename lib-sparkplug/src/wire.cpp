#include "pelvaro/sparkplug/wire.hpp"

#include <cstring>

namespace pelvaro::sparkplug {
namespace {

using E = SparkplugDecodeError;

// Reading state over one enclosing message (the payload or a metric body). Every "does it fit" check
// compares a length with size - pos; pos never passes size, so nothing can wrap.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    E* error;  // written only on failure, so a reader per metric costs no error record

    std::size_t left() const noexcept { return size - pos; }

    // Varints of three or more bytes, and every read error.
    bool varint_slow(std::uint64_t& out, const char* context) noexcept {
        const std::size_t start = pos;
        const std::size_t n = left();
        if (n == 0) {
            *error = E::underflow(1, 0, context);
            return false;
        }
        if (n == 1 && (data[start] & 0x80) != 0) {
            *error = E::underflow(2, 1, context);
            return false;
        }
        auto r = read_varint({data, size}, start);
        if (!r) {
            *error = r.error();
            return false;
        }
        out = r->value;
        pos = r->next;
        return true;
    }

    bool varint(std::uint64_t& out, const char* context) noexcept {
        if (left() >= 2) {
            const std::uint8_t b0 = data[pos];
            if (b0 < 0x80) {
                out = b0;
                pos += 1;
                return true;
            }
            const std::uint8_t b1 = data[pos + 1];
            if (b1 < 0x80) {
                out = (b0 & 0x7Fu) | (std::uint64_t{b1} << 7);
                pos += 2;
                return true;
            }
            if (left() >= 10) {
                // Longer varints (timestamps) with room for all ten bytes cannot run out; a continuation bit
                // on the tenth byte goes to the slow path for its error.
                std::uint64_t v = (b0 & 0x7Fu) | (std::uint64_t{b1 & 0x7Fu} << 7);
                for (unsigned i = 2; i < 10; ++i) {
                    const std::uint8_t b = data[pos + i];
                    if (i == 9) {
                        if ((b & 0x80) != 0) break;
                        out = v | (std::uint64_t{b & 1u} << 63);
                        pos += 10;
                        return true;
                    }
                    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
                    if ((b & 0x80) == 0) {
                        out = v;
                        pos += i + 1;
                        return true;
                    }
                }
            }
        } else if (left() == 1 && data[pos] < 0x80) {
            out = data[pos++];
            return true;
        }
        return varint_slow(out, context);
    }

    bool varint64(std::uint64_t& out) noexcept { return varint(out, "varint"); }
    bool varint32(std::uint32_t& out) noexcept {
        std::uint64_t v = 0;
        if (!varint(v, "varint32")) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }

    // A 32-bit length prefix and the bytes it announces, which must lie inside this message.
    bool delimited(std::span<const std::uint8_t>& out, std::size_t& prefix_at) noexcept {
        prefix_at = pos;
        std::uint32_t len = 0;
        if (!varint32(len)) return false;
        if (std::uint64_t{len} > left()) {
            *error = E::invalid_length(len, left(), prefix_at);
            return false;
        }
        out = {data + pos, len};
        pos += len;
        return true;
    }

    bool fixed(void* out, std::size_t n, const char* context) noexcept {
        if (left() < n) {
            *error = E::underflow(n, left(), context);
            return false;
        }
        std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }

    bool skip_varint() noexcept {
        const std::size_t start = pos;
        for (std::size_t i = 0; i < 10; ++i) {
            if (pos >= size) {
                *error = E::underflow(1, 0, "skip varint");
                return false;
            }
            const std::uint8_t b = data[pos++];
            if ((b & 0x80) == 0) return true;
        }
        *error = E::varint_overflow(start);
        return false;
    }

    bool skip_fixed(std::size_t n, const char* context) noexcept {
        if (left() < n) {
            *error = E::underflow(n, left(), context);
            return false;
        }
        pos += n;
        return true;
    }

    bool skip(std::uint8_t wire_type) noexcept {
        switch (wire_type) {
            case 0:
                return skip_varint();
            case 1:
                return skip_fixed(8, "skip fixed64");
            case 2: {
                std::span<const std::uint8_t> ignored;
                std::size_t at = 0;
                return delimited(ignored, at);
            }
            case 5:
                return skip_fixed(4, "skip fixed32");
            default:
                *error = E::invalid_wire_type(wire_type, pos);
                return false;
        }
    }

    bool tag(std::uint32_t& field, std::uint8_t& wire_type) noexcept {
        std::uint32_t t = 0;
        if (!varint32(t)) return false;
        field = t >> 3;
        wire_type = static_cast<std::uint8_t>(t & 7);
        return true;
    }

    bool text(std::optional<std::string_view>& out, const char* field) noexcept {
        std::span<const std::uint8_t> bytes;
        std::size_t at = 0;
        if (!delimited(bytes, at)) return false;
        const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!is_valid_utf8(s)) {
            *error = E::invalid_utf8(at, field);
            return false;
        }
        out = s;
        return true;
    }
};

inline bool read_metric_fields(Reader& r, SparkplugMetric& m) noexcept {
    while (r.pos < r.size) {
        std::uint32_t field = 0;
        std::uint8_t wt = 0;
        if (!r.tag(field, wt)) return false;
        switch (field) {
            case 1:
                if (!r.text(m.name, "metric.name")) return false;
                break;
            case 2: {
                std::uint64_t v = 0;
                if (!r.varint64(v)) return false;
                m.alias = v;
                break;
            }
            case 3: {
                std::uint64_t v = 0;
                if (!r.varint64(v)) return false;
                m.timestamp = v;
                break;
            }
            case 4: {
                std::uint32_t v = 0;
                if (!r.varint32(v)) return false;
                m.datatype = v;
                break;
            }
            case 5:
            case 6:
            case 7: {
                std::uint32_t v = 0;
                if (!r.varint32(v)) return false;
                (field == 5 ? m.is_historical : field == 6 ? m.is_transient : m.is_null) = v != 0;
                break;
            }
            case 10: {
                std::uint32_t v = 0;
                if (!r.varint32(v)) return false;
                m.value = v;
                break;
            }
            case 11: {
                std::uint64_t v = 0;
                if (!r.varint64(v)) return false;
                m.value = v;
                break;
            }
            case 12: {
                float v = 0;
                if (!r.fixed(&v, 4, "fixed32")) return false;
                m.value = v;
                break;
            }
            case 13: {
                double v = 0;
                if (!r.fixed(&v, 8, "fixed64")) return false;
                m.value = v;
                break;
            }
            case 14: {
                std::uint32_t v = 0;
                if (!r.varint32(v)) return false;
                m.value = v != 0;
                break;
            }
            case 15: {
                std::optional<std::string_view> s;
                if (!r.text(s, "metric.string_value")) return false;
                m.value = *s;
                break;
            }
            case 16:
            case 17:
            case 18: {
                std::span<const std::uint8_t> b;
                std::size_t at = 0;
                if (!r.delimited(b, at)) return false;
                if (field == 16) {
                    m.value = MetricBytes{b};
                } else if (field == 17) {
                    m.value = MetricDataSet{b};
                } else {
                    m.value = MetricTemplate{b};
                }
                break;
            }
            default:
                if (!r.skip(wt)) return false;
                break;
        }
    }
    return true;
}

Reader reader_of(std::span<const std::uint8_t> bytes, E& error) {
    return Reader{bytes.data(), bytes.size(), 0, &error};
}

// Field by field rather than assigning a fresh record: the hot path then does a few byte stores instead of
// clearing the whole record.
inline void reset(SparkplugMetric& m) noexcept {
    m.name.reset();
    m.alias.reset();
    m.timestamp.reset();
    m.datatype.reset();
    m.is_historical.reset();
    m.is_transient.reset();
    m.is_null.reset();
    m.value.emplace<std::monostate>();
}

inline bool read_metric_body(std::span<const std::uint8_t> body, SparkplugMetric& out, E& error) noexcept {
    reset(out);
    Reader r = reader_of(body, error);
    return read_metric_fields(r, out);
}

}  // namespace

E E::underflow(std::uint64_t needed, std::uint64_t available, const char* context) {
    E e;
    e.kind = Kind::BufferUnderflow, e.needed = needed, e.available = available, e.context = context;
    return e;
}
E E::varint_overflow(std::uint64_t position) {
    E e;
    e.kind = Kind::VarintOverflow, e.position = position;
    return e;
}
E E::invalid_wire_type(std::uint8_t wire_type, std::uint64_t position) {
    E e;
    e.kind = Kind::InvalidWireType, e.wire_type = wire_type, e.position = position;
    return e;
}
E E::invalid_utf8(std::uint64_t position, const char* field) {
    E e;
    e.kind = Kind::InvalidUtf8, e.position = position, e.field = field;
    return e;
}
E E::invalid_length(std::uint64_t declared, std::uint64_t available, std::uint64_t position) {
    E e;
    e.kind = Kind::InvalidLength, e.declared = declared, e.available = available, e.position = position;
    return e;
}

bool operator==(const E& a, const E& b) {
    return debug_string(a) == debug_string(b);
}

namespace {
void append_quoted(std::string& out, const char* s) {
    out += '"';
    for (; *s != 0; ++s) {
        if (*s == '"' || *s == '\\') out += '\\';
        out += *s;
    }
    out += '"';
}
}  // namespace

std::string debug_string(const E& e) {
    std::string out;
    const auto num = [&](const char* name, std::uint64_t v, bool first = false) {
        if (!first) out += ", ";
        out += name;
        out += ": ";
        out += std::to_string(v);
    };
    const auto str = [&](const char* name, const char* v) {
        out += ", ";
        out += name;
        out += ": ";
        append_quoted(out, v);
    };
    switch (e.kind) {
        case E::Kind::BufferUnderflow:
            out = "BufferUnderflow { ";
            num("needed", e.needed, true);
            num("available", e.available);
            str("context", e.context);
            break;
        case E::Kind::VarintOverflow:
            out = "VarintOverflow { ";
            num("position", e.position, true);
            break;
        case E::Kind::InvalidWireType:
            out = "InvalidWireType { ";
            num("wire_type", e.wire_type, true);
            num("position", e.position);
            break;
        case E::Kind::InvalidUtf8:
            out = "InvalidUtf8 { ";
            num("position", e.position, true);
            str("field", e.field);
            break;
        case E::Kind::InvalidLength:
            out = "InvalidLength { ";
            num("declared", e.declared, true);
            num("available", e.available);
            num("position", e.position);
            break;
    }
    out += " }";
    return out;
}

Result<Varint, E> read_varint(std::span<const std::uint8_t> bytes, std::size_t position) {
    std::uint64_t value = 0;
    std::size_t pos = position;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos >= bytes.size()) return err(E::underflow(1, 0, "varint continuation"));
        const std::uint8_t b = bytes[pos++];
        if (i == 9) {
            if ((b & 0x80) != 0) return err(E::varint_overflow(position));
            value |= std::uint64_t{b & 1u} << 63;
            return Varint{value, pos};
        }
        value |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) return Varint{value, pos};
    }
    return err(E::varint_overflow(position));  // not reached: the tenth byte always decides
}

Result<PayloadHeader, E> read_payload_header(std::span<const std::uint8_t> payload) {
    E error;
    Reader r = reader_of(payload, error);
    PayloadHeader h;
    while (r.pos < r.size) {
        std::uint32_t field = 0;
        std::uint8_t wt = 0;
        if (!r.tag(field, wt)) return err(error);
        if (field == 1 || field == 3) {
            std::uint64_t v = 0;
            if (!r.varint64(v)) return err(error);
            (field == 1 ? h.timestamp : h.seq) = v;
        } else if (!r.skip(wt)) {
            return err(error);
        }
    }
    return h;
}

bool MetricReader::next(SparkplugMetric& out) noexcept {
    if (failed_) return false;
    Reader r{payload_.data(), payload_.size(), pos_, &error_};
    while (r.pos < r.size) {
        std::uint32_t field = 0;
        std::uint8_t wt = 0;
        std::span<const std::uint8_t> body;
        std::size_t at = 0;
        if (!r.tag(field, wt) || (field != 2 && !r.skip(wt)) || (field == 2 && !r.delimited(body, at))) {
            pos_ = r.size;
            failed_ = true;
            return false;
        }
        if (field != 2) continue;
        pos_ = r.pos;
        if (read_metric_body(body, out, error_)) return true;
        failed_ = true;
        return false;
    }
    pos_ = r.pos;
    return false;
}

Result<void, E> read_metric(std::span<const std::uint8_t> body, SparkplugMetric& out) noexcept {
    E error;
    if (!read_metric_body(body, out, error)) return err(error);
    return Ok{};
}

Result<ScannedPayload, E> scan_payload(std::span<const std::uint8_t> payload) {
    E error;
    Reader r = reader_of(payload, error);
    ScannedPayload s;
    s.metric_bodies.reserve(64);
    while (r.pos < r.size) {
        std::uint32_t field = 0;
        std::uint8_t wt = 0;
        if (!r.tag(field, wt)) return err(error);
        if (field == 1 || field == 3) {
            std::uint64_t v = 0;
            if (!r.varint64(v)) return err(error);
            if (field == 1) {
                s.timestamp = v;
            } else {
                s.seq = v;
            }
        } else if (field == 2) {
            std::span<const std::uint8_t> body;
            std::size_t at = 0;
            if (!r.delimited(body, at)) return err(error);
            s.metric_bodies.push_back(body);
        } else if (!r.skip(wt)) {
            return err(error);
        }
    }
    return s;
}

std::vector<BirthAlias> birth_metrics(const ScannedPayload& scanned) {
    std::vector<BirthAlias> out;
    out.reserve(scanned.metric_bodies.size());
    SparkplugMetric m;
    for (const auto body : scanned.metric_bodies) {
        // The full field dispatch, so a metric with a broken value or string yields nothing.
        if (!read_metric(body, m).ok()) continue;
        if (m.alias && m.name) out.push_back({*m.alias, *m.name});
    }
    return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t w = 0;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace pelvaro::sparkplug
