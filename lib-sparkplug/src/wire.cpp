/*
 * Decodes Sparkplug payload bytes in place: a Reader walks one buffer with bounds-checked varint,
 * length-delimited and fixed reads, and writes an error record only when a read fails.
 * read_metric_field turns one metric field into MetricFields, whose names, strings and blobs point
 * into the input, so the input must outlive every result. scan_header reads timestamp and seq and
 * can note metric bodies for a later pass; scan_payload collects every body; MetricReader,
 * read_metric and birth_metrics convert bodies through to_metric. debug_string renders errors, and
 * error equality compares those renderings.
 */
#include "pelvaro/sparkplug/wire.hpp"

#include <bit>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

namespace pelvaro::sparkplug {
namespace {

using E = SparkplugDecodeError;

// Reading state over one enclosing message (the payload or a metric body). Every "does it fit" check
// compares a length with size - pos; pos never passes size, so nothing can wrap.
struct Reader {
    // Start of the enclosing message; every offset, pos included, counts from here.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    E* error;  // written only on failure, so a reader per metric costs no error record

    std::size_t left() const noexcept { return size - pos; }

    // The error of a varint that runs out or overflows: within its first two bytes by the varint32/varint
    // rule, past them as read_varint reports it.
    bool varint_slow(std::uint64_t& out, const char* context) noexcept {
        const std::size_t start = pos;
        const std::size_t n = left();
        // Nothing left: reported as needing one byte with none available.
        if (n == 0) {
            *error = E::underflow(1, 0, context);
            return false;
        }
        // A lone byte with its continuation bit set: reported as two bytes needed and one
        // available.
        if (n == 1 && (data[start] & 0x80) != 0) {
            *error = E::underflow(2, 1, context);
            return false;
        }
        // Reads over the whole message from start, reporting its own underflow or overflow, and
        // moves pos past the varint only on success.
        auto r = read_varint({data, size}, start);
        if (!r) {
            *error = r.error();
            return false;
        }
        out = r->value;
        pos = r->next;
        return true;
    }

    // A varint that ends within ten bytes in place; anything else through varint_slow.
    bool varint(std::uint64_t& out, const char* context) noexcept {
        if (detail::fast_varint(data, size, pos, out)) return true;
        return varint_slow(out, context);
    }

    bool varint64(std::uint64_t& out) noexcept { return varint(out, "varint"); }
    // Reads a full varint and keeps its low 32 bits: 0x100000005 gives 5.
    bool varint32(std::uint32_t& out) noexcept {
        std::uint64_t v = 0;
        if (!varint(v, "varint32")) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }

    // A 32-bit length prefix and the bytes it announces, which must lie inside this message.
    bool delimited(std::span<const std::uint8_t>& out, std::size_t& prefix_at) noexcept {
        // Remembered so that an over-long length is reported at its prefix, not at the bytes after
        // it.
        prefix_at = pos;
        std::uint32_t len = 0;
        if (!varint32(len)) return false;
        // Widened for the comparison; a length past the end of the message is an InvalidLength
        // carrying what was left.
        if (std::uint64_t{len} > left()) {
            *error = E::invalid_length(len, left(), prefix_at);
            return false;
        }
        // A view into the input with no copy; pos moves past the body.
        out = {data + pos, len};
        pos += len;
        return true;
    }

    // Copies n raw bytes into out and advances; on a short buffer it reports an underflow and
    // leaves pos where it was.
    bool fixed(void* out, std::size_t n, const char* context) noexcept {
        if (left() < n) {
            *error = E::underflow(n, left(), context);
            return false;
        }
        std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }

    // Passes at most ten bytes; if all ten carry the continuation bit, the varint is reported as
    // overflowing at its first byte.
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

    // Only wire types 0, 1, 2 and 5 can be skipped; any other is an InvalidWireType, reported at
    // pos, just past the tag.
    bool skip(std::uint8_t wire_type) noexcept {
        switch (wire_type) {
            case 0:
                return skip_varint();
            case 1:
                return skip_fixed(8, "skip fixed64");
            case 2: {
                std::span<const std::uint8_t> ignored;
                std::size_t at = 0;
                // A length-delimited field is skipped by reading its prefix and checking its
                // bounds, so an over-long length fails here too.
                return delimited(ignored, at);
            }
            case 5:
                return skip_fixed(4, "skip fixed32");
            default:
                *error = E::invalid_wire_type(wire_type, pos);
                return false;
        }
    }

    // Splits a key: 0x12 gives field 2, wire type 2; 0x08 gives field 1, wire type 0.
    bool tag(std::uint32_t& field, std::uint8_t& wire_type) noexcept {
        std::uint32_t t = 0;
        if (!varint32(t)) return false;
        field = t >> 3;
        wire_type = static_cast<std::uint8_t>(t & 7);
        return true;
    }

    // On invalid UTF-8 the error points at the length prefix and names the field; on success out
    // views the input.
    bool text(std::optional<std::string_view>& out, const char* field) noexcept {
        std::span<const std::uint8_t> bytes;
        std::size_t at = 0;
        if (!delimited(bytes, at)) return false;
        const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!utf8::valid(s)) {
            *error = E::invalid_utf8(at, field);
            return false;
        }
        out = s;
        return true;
    }
};

// A top-level field other than a metric: the timestamp (1) or seq (3) read into its place, any other field
// skipped by its wire type. False at an error.
template <class Timestamp, class Seq>
bool read_header_field_or_skip(Reader& r, std::uint32_t field, std::uint8_t wt, Timestamp& timestamp,
                               Seq& seq) noexcept {
    // Fields 1 and 3 are read as varints whatever their wire type; every other field is skipped by
    // its wire type.
    if (field != 1 && field != 3) return r.skip(wt);
    std::uint64_t v = 0;
    if (!r.varint64(v)) return false;
    if (field == 1) {
        timestamp = v;
    } else {
        seq = v;
    }
    return true;
}

// One field of a metric body, from its tag, with every rule and error of the wire format.
bool read_metric_field(Reader& r, MetricFields& m) noexcept {
    std::uint32_t field = 0;
    std::uint8_t wt = 0;
    if (!r.tag(field, wt)) return false;
    switch (field) {
        // The name is kept as a pointer and size into the input and marked present in the bit set.
        case 1: {
            std::optional<std::string_view> s;
            if (!r.text(s, "metric.name")) return false;
            m.name_data = reinterpret_cast<const std::uint8_t*>(s->data()), m.name_size = s->size();
            m.present |= MetricFields::NAME;
            break;
        }
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 10:
        case 11:
        case 14: {
            // Alias, timestamp and long_value are 64 bits wide; the others are read as 32-bit varints and
            // keep their low 32 bits.
            const bool wide = field == 2 || field == 3 || field == 11;
            std::uint64_t v = 0;
            if (!r.varint(v, wide ? "varint" : "varint32")) return false;
            detail::store_metric_varint(field, v, m);
            break;
        }
        // Float and double bits are stored raw in number; kind records how to read them back.
        case 12: {
            std::uint32_t v = 0;
            if (!r.fixed(&v, 4, "fixed32")) return false;
            m.kind = MetricFields::Float, m.number = v;
            break;
        }
        case 13: {
            std::uint64_t v = 0;
            if (!r.fixed(&v, 8, "fixed64")) return false;
            m.kind = MetricFields::Double, m.number = v;
            break;
        }
        // The string is checked as UTF-8 and kept as a view into the input.
        case 15: {
            std::optional<std::string_view> s;
            if (!r.text(s, "metric.string_value")) return false;
            m.kind = MetricFields::String;
            m.data = reinterpret_cast<const std::uint8_t*>(s->data()), m.size = s->size();
            break;
        }
        // Bytes, data set and template bodies are handed to store_metric_blob as spans into the
        // input; nothing inside them is parsed here.
        case 16:
        case 17:
        case 18: {
            std::span<const std::uint8_t> b;
            std::size_t at = 0;
            if (!r.delimited(b, at)) return false;
            detail::store_metric_blob(field, b, m);
            break;
        }
        // Every other field, including metadata at 8 and properties at 9, is skipped by its wire
        // type.
        default:
            if (!r.skip(wt)) return false;
            break;
    }
    return true;
}

Reader reader_of(std::span<const std::uint8_t> bytes, E& error) {
    return Reader{bytes.data(), bytes.size(), 0, &error};
}

}  // namespace

// Each factory sets the kind and only the members that debug_string shows for that kind.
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

// Two errors are equal when their renderings match, so the kind and every shown member must agree,
// and context or field strings compare by text rather than by pointer.
bool operator==(const E& a, const E& b) {
    return debug_string(a) == debug_string(b);
}

namespace {
// Backslash-escapes quotes and backslashes; s must point at a nul-terminated string.
void append_quoted(std::string& out, const char* s) {
    out += '"';
    for (; *s != 0; ++s) {
        if (*s == '"' || *s == '\\') out += '\\';
        out += *s;
    }
    out += '"';
}

// "Kind { a: 1, b: 2, text: \"...\" }": the numbers in order, then the text if there is one.
struct ShownNumber {
    const char* name;
    std::uint64_t value;
};
struct ShownText {
    const char* name;
    const char* value;
};

// Numbers come first, comma-separated, then the quoted text: show("VarintOverflow", {{"position",
// 12}}) gives "VarintOverflow { position: 12 }".
std::string show(const char* kind, std::initializer_list<ShownNumber> numbers,
                 std::optional<ShownText> text = std::nullopt) {
    std::string out = kind;
    out += " { ";
    const char* sep = "";
    for (const ShownNumber& n : numbers) {
        out += sep;
        out += n.name;
        out += ": ";
        out += std::to_string(n.value);
        sep = ", ";
    }
    if (text) {
        out += ", ";
        out += text->name;
        out += ": ";
        append_quoted(out, text->value);
    }
    out += " }";
    return out;
}
}  // namespace

std::string debug_string(const E& e) {
    switch (e.kind) {
        case E::Kind::BufferUnderflow:
            return show("BufferUnderflow", {{"needed", e.needed}, {"available", e.available}},
                        ShownText{"context", e.context});
        case E::Kind::VarintOverflow:
            return show("VarintOverflow", {{"position", e.position}});
        case E::Kind::InvalidWireType:
            return show("InvalidWireType", {{"wire_type", e.wire_type}, {"position", e.position}});
        case E::Kind::InvalidUtf8:
            return show("InvalidUtf8", {{"position", e.position}}, ShownText{"field", e.field});
        case E::Kind::InvalidLength:
            return show("InvalidLength",
                        {{"declared", e.declared}, {"available", e.available}, {"position", e.position}});
    }
    // A kind outside the five gives an empty string.
    return {};
}

// Reads seven bits per byte from position, low group first; the result carries the value and the
// offset just past its last byte.
Result<Varint, E> read_varint(std::span<const std::uint8_t> bytes, std::size_t position) {
    std::uint64_t value = 0;
    std::size_t pos = position;
    for (unsigned i = 0; i < 10; ++i) {
        // Running out before a terminating byte is an underflow of one byte, whatever the offset.
        if (pos >= bytes.size()) return err(E::underflow(1, 0, "varint continuation"));
        const std::uint8_t b = bytes[pos++];
        // The tenth byte holds only bit 63: its continuation bit means overflow and its other bits
        // are dropped, so 2^64 - 1 arrives as nine 0xFF bytes and a 0x01.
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

namespace {

// The header pass, noting on the way (when bodies is given) the metric bodies that come before any field
// other than metrics, timestamp and seq in their usual form: up to there it reads the payload exactly as the
// metric pass does, so the metric pass can take those bodies as they are and go on after them.
Result<PayloadHeader, E> scan_header(std::span<const std::uint8_t> payload, MetricBodies* bodies) {
    E error;
    Reader r = reader_of(payload, error);
    PayloadHeader h;
    const std::uint8_t* const data = payload.data();
    const std::size_t size = payload.size();
    // Noting is possible only when bodies was given, and it stops for good at the first field the
    // metric pass could read differently.
    bool noting = bodies != nullptr;
    // Kept here and stored at the end: through the pointer, every body noted would wait for the last.
    std::size_t count = 0;
    // The offset just past the last body noted, or past a timestamp or seq read while noting; the
    // metric pass goes on from here.
    std::size_t resume = 0;
    MetricBodies::Body* const noted = bodies != nullptr ? bodies->bodies : nullptr;
    // Once CAPACITY bodies are noted, noting stops for the rest of the payload, and resume stays
    // just after the last one.
    const auto note = [&](std::span<const std::uint8_t> body, std::size_t next) {
        if (!noting) return;
        if (count == MetricBodies::CAPACITY) {
            noting = false;
            return;
        }
        noted[count++] = {body.data(), body.size()};
        resume = next;
    };

    std::size_t pos = 0;
    while (pos < size) {
        // A run of metrics shorter than 128 bytes while noting: tag and length from one load each.
        if (noting) {
            const std::size_t from = pos;
            while (size - pos >= 2 && count < MetricBodies::CAPACITY) {
                std::uint16_t w = 0;
                std::memcpy(&w, data + pos, 2);
                // Swapped on big-endian hosts so that the first byte is always the low one.
                if constexpr (std::endian::native != std::endian::little)
                    w = static_cast<std::uint16_t>((w << 8) | (w >> 8));
                const std::size_t len = w >> 8;
                // The mask checks both bytes at once: tag 0x12 (field 2, length-delimited) and a
                // length below 128, so a one-byte prefix; the bytes 12 05 give w = 0x0512 and len
                // 5.
                if ((w & 0x80FFu) != 0x0012u || len > size - pos - 2) break;
                noted[count++] = {data + pos + 2, len};
                pos += 2 + len;
            }
            // Progress was made, so the loop restarts and rechecks the end before reading more.
            if (pos != from) {
                resume = pos;
                continue;
            }
        }
        // The usual fields (one-byte tag, timestamp or seq, or a length-delimited field that fits) in place;
        // anything else through the general reader, from the same tag.
        const std::uint8_t t = data[pos];
        // Takes a single metric with a one-byte length; this also runs after noting has stopped,
        // and then it only skips the body.
        if (t == 0x12 && size - pos >= 2 && data[pos + 1] < 0x80 && data[pos + 1] <= size - pos - 2) {
            const std::size_t next = pos + 2 + data[pos + 1];  // a metric shorter than 128 bytes
            note({data + pos + 2, data[pos + 1]}, next);
            pos = next;
            continue;
        }
        // Only a single-byte tag is handled in place; multi-byte tags, fields that are neither a
        // header varint nor length-delimited, and fast reads that fail all fall through to the
        // Reader below.
        if (t < 0x80) {
            const unsigned field = t >> 3u;
            std::size_t at = pos + 1;
            std::uint64_t v = 0;
            std::span<const std::uint8_t> skipped;
            if (field == 1 || field == 3) {
                if (detail::fast_varint(data, size, at, v)) {
                    (field == 1 ? h.timestamp : h.seq) = v;
                    // Another wire type than varint: the metric pass skips it by its wire type instead.
                    if (t != 0x08 && t != 0x18) noting = false;
                    if (noting) resume = at;
                    pos = at;
                    continue;
                }
            } else if ((t & 7u) == 2 && detail::fast_delimited(data, size, at, skipped)) {
                if (t == 0x12) {
                    note(skipped, at);
                } else {
                    noting = false;
                }
                pos = at;
                continue;
            }
        }
        // From here on nothing more is noted, because this field is read the general way.
        noting = false;
        // The Reader keeps its own position, so it is moved to the current field and read back
        // afterwards.
        r.pos = pos;
        std::uint32_t field = 0;
        std::uint8_t wt = 0;
        // The Reader fills error on failure, and the whole header read fails with it.
        if (!r.tag(field, wt) || !read_header_field_or_skip(r, field, wt, h.timestamp, h.seq))
            return err(error);
        pos = r.pos;
    }
    // On an error, count and resume in bodies are left as they were, though entries may already
    // have been written.
    if (bodies != nullptr) bodies->count = count, bodies->resume = resume;
    return h;
}

}  // namespace

// Without bodies nothing is noted, and only timestamp and seq come back.
Result<PayloadHeader, E> read_payload_header(std::span<const std::uint8_t> payload) {
    return scan_header(payload, nullptr);
}

Result<PayloadHeader, E> read_payload_header(std::span<const std::uint8_t> payload, MetricBodies& bodies) {
    return scan_header(payload, &bodies);
}

namespace detail {

// Reads one field from pos and moves pos only on success, so after a failure pos still points at
// the field's tag.
bool read_metric_field(const std::uint8_t* data, std::size_t size, std::size_t& pos, MetricFields& m,
                       E& error) noexcept {
    Reader r{data, size, pos, &error};
    if (!sparkplug::read_metric_field(r, m)) return false;
    pos = r.pos;
    return true;
}

// Returns 1 with body set for a metric (field 2), 0 for any other field, which is skipped, and -1
// on error with pos unchanged.
int read_top_level_field(std::span<const std::uint8_t> payload, std::size_t& pos,
                         std::span<const std::uint8_t>& body, E& error) noexcept {
    Reader r{payload.data(), payload.size(), pos, &error};
    std::uint32_t field = 0;
    std::uint8_t wt = 0;
    std::size_t prefix_at = 0;
    if (!r.tag(field, wt)) return -1;
    if (field == 2) {
        if (!r.delimited(body, prefix_at)) return -1;
    } else if (!r.skip(wt)) {
        return -1;
    }
    pos = r.pos;
    return field == 2 ? 1 : 0;
}

}  // namespace detail

// Copies only the members flagged present; the value follows kind, with int cut to 32 bits and
// bytes, data sets and templates kept as raw spans.
SparkplugMetric to_metric(const MetricFields& f) noexcept {
    SparkplugMetric m;
    if (f.has(MetricFields::NAME)) m.name = f.name();
    if (f.has(MetricFields::ALIAS)) m.alias = f.alias;
    if (f.has(MetricFields::TIMESTAMP)) m.timestamp = f.timestamp;
    if (f.has(MetricFields::DATATYPE)) m.datatype = f.datatype;
    if (f.has(MetricFields::HISTORICAL)) m.is_historical = f.is_historical;
    if (f.has(MetricFields::TRANSIENT)) m.is_transient = f.is_transient;
    if (f.has(MetricFields::IS_NULL)) m.is_null = f.is_null;
    switch (f.kind) {
        case MetricFields::None:
            break;
        case MetricFields::Int:
            m.value = static_cast<std::uint32_t>(f.number);
            break;
        case MetricFields::Long:
            m.value = f.number;
            break;
        case MetricFields::Float:
            m.value = f.as_float();
            break;
        case MetricFields::Double:
            m.value = f.as_double();
            break;
        case MetricFields::Boolean:
            m.value = f.number != 0;
            break;
        case MetricFields::String:
            m.value = f.text();
            break;
        case MetricFields::Bytes:
            m.value = MetricBytes{f.bytes()};
            break;
        case MetricFields::DataSet:
            m.value = MetricDataSet{f.bytes()};
            break;
        case MetricFields::Template:
            m.value = MetricTemplate{f.bytes()};
            break;
    }
    return m;
}

// Works as the inverse of to_metric: names, strings and blobs point into m, so m must outlive the
// result; a value alternative not listed leaves kind untouched.
MetricFields fields_of(const SparkplugMetric& m) noexcept {
    MetricFields f;
    if (m.name) {
        f.name_data = reinterpret_cast<const std::uint8_t*>(m.name->data()), f.name_size = m.name->size();
        f.present |= MetricFields::NAME;
    }
    if (m.alias) f.alias = *m.alias, f.present |= MetricFields::ALIAS;
    if (m.timestamp) f.timestamp = *m.timestamp, f.present |= MetricFields::TIMESTAMP;
    if (m.datatype) f.datatype = *m.datatype, f.present |= MetricFields::DATATYPE;
    if (m.is_historical) f.is_historical = *m.is_historical, f.present |= MetricFields::HISTORICAL;
    if (m.is_transient) f.is_transient = *m.is_transient, f.present |= MetricFields::TRANSIENT;
    if (m.is_null) f.is_null = *m.is_null, f.present |= MetricFields::IS_NULL;
    const auto& v = m.value;
    const auto set_bytes = [&](MetricFields::Kind k, std::span<const std::uint8_t> b) {
        f.kind = k, f.data = b.data(), f.size = b.size();
    };
    if (const auto* x = std::get_if<std::uint32_t>(&v)) {
        f.kind = MetricFields::Int, f.number = *x;
    } else if (const auto* l = std::get_if<std::uint64_t>(&v)) {
        f.kind = MetricFields::Long, f.number = *l;
    } else if (const auto* fl = std::get_if<float>(&v)) {
        // The float's bits are copied as a 32-bit pattern, the same form read_metric_field stores
        // for field 12.
        std::uint32_t b = 0;
        std::memcpy(&b, fl, 4);
        f.kind = MetricFields::Float, f.number = b;
    } else if (const auto* d = std::get_if<double>(&v)) {
        f.kind = MetricFields::Double;
        std::memcpy(&f.number, d, 8);
    } else if (const auto* b = std::get_if<bool>(&v)) {
        f.kind = MetricFields::Boolean, f.number = *b ? 1 : 0;
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
        set_bytes(MetricFields::String, {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()});
    } else if (const auto* by = std::get_if<MetricBytes>(&v)) {
        set_bytes(MetricFields::Bytes, by->data);
    } else if (const auto* ds = std::get_if<MetricDataSet>(&v)) {
        set_bytes(MetricFields::DataSet, ds->data);
    } else if (const auto* t = std::get_if<MetricTemplate>(&v)) {
        set_bytes(MetricFields::Template, t->data);
    }
    return f;
}

bool MetricReader::next(SparkplugMetric& out) noexcept {
    // Failure is sticky: once set, every call returns false at once and error_ keeps the first
    // error.
    if (failed_) return false;
    std::span<const std::uint8_t> body;
    const MetricStep step = next_metric_body(payload_, pos_, body, error_);
    // End returns false but leaves failed_ unset.
    if (step == MetricStep::End) return false;
    MetricFields f;
    if (step == MetricStep::Failed || !parse_metric_body(body, f, error_)) {
        // Jumps to the end so the position no longer points into the bytes that failed.
        pos_ = payload_.size();
        failed_ = true;
        return false;
    }
    out = to_metric(f);
    return true;
}

// out is written only when the whole body parses.
Result<void, E> read_metric(std::span<const std::uint8_t> body, SparkplugMetric& out) noexcept {
    E error;
    MetricFields f;
    if (!parse_metric_body(body, f, error)) return err(error);
    out = to_metric(f);
    return Ok{};
}

// Every metric body is kept as a span into payload, in input order; the first error ends the scan
// with no partial result.
Result<ScannedPayload, E> scan_payload(std::span<const std::uint8_t> payload) {
    E error;
    Reader r = reader_of(payload, error);
    ScannedPayload s;
    s.metric_bodies.reserve(64);
    while (r.pos < r.size) {
        std::uint32_t field = 0;
        std::uint8_t wt = 0;
        if (!r.tag(field, wt)) return err(error);
        if (field == 2) {
            std::span<const std::uint8_t> body;
            std::size_t at = 0;
            if (!r.delimited(body, at)) return err(error);
            s.metric_bodies.push_back(body);
        } else if (!read_header_field_or_skip(r, field, wt, s.timestamp, s.seq)) {
            return err(error);
        }
    }
    return s;
}

std::vector<BirthAlias> birth_metrics(const ScannedPayload& scanned) {
    std::vector<BirthAlias> out;
    out.reserve(scanned.metric_bodies.size());
    // Reused across bodies; each successful read_metric replaces it whole through to_metric, so
    // nothing carries over from the previous metric.
    SparkplugMetric m;
    for (const auto body : scanned.metric_bodies) {
        // The full field dispatch, so a metric with a broken value or string yields nothing.
        if (!read_metric(body, m).ok()) continue;
        // Only metrics with both an alias and a name yield a pair.
        if (m.alias && m.name) out.push_back({*m.alias, *m.name});
    }
    return out;
}

}  // namespace pelvaro::sparkplug
