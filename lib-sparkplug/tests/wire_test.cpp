/*
 * Tests for the wire reader. They cover `read_varint` values and error forms, and check that the
 * in-place metric readers (`read_metric`, `read_payload_header`, `parse_metric_body`) agree with
 * the general field-by-field reader over random and truncated bodies. They also check which
 * metrics `birth_metrics` pairs after `scan_payload`, and what `utf8::valid` accepts. Results are
 * compared as rendered strings, so a mismatch shows every field, offset or error at once.
 */
#include "pelvaro/sparkplug/wire.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pelvaro::sparkplug {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReadVarint, ValuesAndErrors) {
    struct Case {
        Bytes bytes;
        std::size_t at;
        std::string expect;  // "value@next" or the error's debug form
    };
    // `at` is the start offset and `next` is the offset after the varint. Worked case: FF 96 01
    // gives 127 + (0x16 << 7 = 2816) + (1 << 14 = 16384) = 19327, ending at 3. An eleventh byte is
    // an overflow reported at the varint's start. A continuation bit on the last byte, or starting
    // at the end, is an underflow.
    const Case cases[] = {
        {{0x00}, 0, "0@1"},
        {{0xFF, 0x96, 0x01}, 0, "19327@3"},
        {{0x07, 0xAC, 0x02}, 1, "300@3"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, "18446744073709551615@10"},
        // Of the tenth byte only bit 63 counts.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 0, "9223372036854775808@10"},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         0,
         "VarintOverflow { position: 0 }"},
        {{0x01, 0x80, 0x80},
         1,
         "BufferUnderflow { needed: 1, available: 0, context: \"varint continuation\" }"},
        {{0x01}, 1, "BufferUnderflow { needed: 1, available: 0, context: \"varint continuation\" }"},
    };
    for (const auto& c : cases) {
        const auto r = read_varint(c.bytes, c.at);
        const std::string got =
            r ? std::to_string(r->value) + "@" + std::to_string(r->next) : debug_string(r.error());
        EXPECT_EQ(got, c.expect);
    }
}

// Varints of every length, read inside a metric and at the top level, ending at the end of their message or
// followed by more bytes: the in-place and the general reading must give the same values.
TEST(ReadVarint, EveryLengthInMetricsAndHeaders) {
    // Writes low 7-bit groups first, setting the high bit on every byte but the last.
    const auto varint = [](std::uint64_t v) {
        Bytes out;
        for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
        out.push_back(static_cast<std::uint8_t>(v));
        return out;
    };
    // One value per varint length from one to ten bytes, plus the maximum and a millisecond-sized
    // timestamp.
    const std::uint64_t values[] = {0,          127,        128,        16'383,           16'384,
                                    1ull << 21, 1ull << 28, 1ull << 35, 1ull << 42,       1ull << 49,
                                    1ull << 56, 1ull << 63, ~0ull,      1'700'000'000'000};
    const Bytes tail = {0x69, 1, 2, 3, 4, 5, 6, 7, 8};  // a double_value after the varint
    for (const std::uint64_t v : values) {
        for (const bool more : {false, true}) {
            Bytes body = {0x10};  // alias
            const Bytes digits = varint(v);
            body.insert(body.end(), digits.begin(), digits.end());
            // With `more` set, the varint is followed by a complete double field instead of ending
            // the body. This covers both the last-field and the middle-field position.
            if (more) body.insert(body.end(), tail.begin(), tail.end());
            SparkplugMetric m;
            ASSERT_TRUE(read_metric(body, m).ok()) << v;
            EXPECT_EQ(m.alias, v) << v << (more ? " followed" : " at the end");

            Bytes payload = {0x08};  // timestamp
            payload.insert(payload.end(), digits.begin(), digits.end());
            // A following metric field, so the timestamp varint is not the last thing in the
            // payload.
            if (more) payload.insert(payload.end(), {0x12, 0x02, 0x10, 0x01});
            const auto header = read_payload_header(payload);
            ASSERT_TRUE(header.ok()) << v;
            EXPECT_EQ(header->timestamp, v) << v << (more ? " followed" : " at the end");
        }
    }
}

// The reader takes the usual fields in place and leaves everything else to the general field reader. Over
// bodies of random fields in every encoding, in and out of order, repeated, cut at every length, both must
// give the same fields or the same error as the general reader alone.
TEST(ReadMetric, InPlaceAndGeneralReadingAgree) {
    // Turns `MetricFields` into text with `name` and `data` shown as offsets into `body`. The
    // comparison therefore checks where each slice points, not only the values. Only fields
    // flagged present are printed. Kinds from `String` up show a slice, and other kinds except
    // `None` show `number`.
    const auto render = [](std::span<const std::uint8_t> body, const MetricFields& f) {
        const auto at = [&](const std::uint8_t* p) { return std::to_string(p - body.data()); };
        std::string out = "present=" + std::to_string(f.present);
        if (f.has(MetricFields::NAME)) out += " name@" + at(f.name_data) + "+" + std::to_string(f.name_size);
        if (f.has(MetricFields::ALIAS)) out += " alias=" + std::to_string(f.alias);
        if (f.has(MetricFields::TIMESTAMP)) out += " ts=" + std::to_string(f.timestamp);
        if (f.has(MetricFields::DATATYPE)) out += " dt=" + std::to_string(f.datatype);
        if (f.has(MetricFields::HISTORICAL)) out += " hist=" + std::to_string(f.is_historical);
        if (f.has(MetricFields::TRANSIENT)) out += " trans=" + std::to_string(f.is_transient);
        if (f.has(MetricFields::IS_NULL)) out += " null=" + std::to_string(f.is_null);
        out += " kind=" + std::to_string(f.kind);
        if (f.kind >= MetricFields::String) {
            out += " data@" + at(f.data) + "+" + std::to_string(f.size);
        } else if (f.kind != MetricFields::None) {
            out += " number=" + std::to_string(f.number);
        }
        return out;
    };
    // The reference path: reset, then call `detail::read_metric_field` until the body is used up
    // or the first field fails.
    const auto general = [](std::span<const std::uint8_t> body, MetricFields& f, SparkplugDecodeError& e) {
        f.reset();
        std::size_t pos = 0;
        while (pos < body.size()) {
            if (!detail::read_metric_field(body.data(), body.size(), pos, f, e)) return false;
        }
        return true;
    };
    const auto varint = [](std::uint64_t v) {
        Bytes out;
        for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
        out.push_back(static_cast<std::uint8_t>(v));
        return out;
    };
    const std::uint64_t numbers[] = {0, 1, 127, 128, 300, 1'700'000'000'000, 1ull << 56, ~0ull};
    // A fixed seed, so every run generates the same bodies and a failure can be repeated from its
    // `n/cut`.
    std::mt19937_64 rng(9);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Builds one field. Choices 0–1 give a varint field, sometimes with an over-long varint.
    // Choice 2 gives a 4- or 8-byte fixed field, choices 3–4 a length-delimited text including
    // invalid UTF-8, choice 5 one of the fixed odd encodings, and choice 6 a common run of fields
    // in order.
    const auto field = [&]() {
        static const std::uint8_t varint_tags[] = {0x10, 0x18, 0x20, 0x28, 0x30, 0x38,
                                                   0x50, 0x58, 0x70, 0x40, 0x12};
        static const std::string texts[] = {"", "a", "Plant/Line1/Metric", "caf\xC3\xA9", "bad\xFF", "\xC3"};
        Bytes f;
        switch (pick(7)) {
            case 0:
            case 1: {
                f = {varint_tags[pick(std::size(varint_tags))]};
                Bytes v = varint(numbers[pick(std::size(numbers))]);
                if (pick(8) == 0) v = Bytes(11, 0x80);  // eleven-byte varint
                f.insert(f.end(), v.begin(), v.end());
                break;
            }
            case 2:
                f = {pick(2) ? std::uint8_t{0x65} : std::uint8_t{0x69}};
                for (std::size_t i = 0; i < (f[0] == 0x65 ? 4u : 8u); ++i)
                    f.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 3:
            case 4: {
                static const Bytes tags[] = {{0x0A}, {0x7A}, {0x82, 0x01}, {0x8A, 0x01}, {0x92, 0x01}};
                f = tags[pick(std::size(tags))];
                const std::string& t = texts[pick(std::size(texts))];
                // A one-byte length prefix is enough here because every text is shorter than 128
                // bytes.
                f.push_back(static_cast<std::uint8_t>(t.size()));
                f.insert(f.end(), t.begin(), t.end());
                break;
            }
            case 5: {
                static const Bytes odd[] = {{0x0B},
                                            {0x0D, 1, 2, 3, 4},
                                            {0x41, 1, 2, 3, 4, 5, 6, 7, 8},
                                            {0xA0, 0x01, 0x05},
                                            {0x0A, 0x85, 0x80, 0x80, 0x80, 0x10}};
                f = odd[pick(std::size(odd))];
                break;
            }
            default:  // the usual DATA shape in order
                f = {0x10, 0x05, 0x18};
                for (const auto b : varint(1'700'000'000'123)) f.push_back(b);
                f.insert(f.end(), {0x20, 0x0A, 0x69, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
                break;
        }
        return f;
    };
    int compared = 0;
    // 3000 bodies of one to six fields, each cut at every length from 0 to full. Truncation
    // therefore lands inside every part of every field.
    for (int n = 0; n < 3000; ++n) {
        Bytes body;
        const std::size_t count = 1 + pick(6);
        for (std::size_t k = 0; k < count; ++k) {
            const Bytes f = field();
            body.insert(body.end(), f.begin(), f.end());
        }
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            const std::span<const std::uint8_t> b(body.data(), cut);
            MetricFields fast, slow;
            SparkplugDecodeError fast_error, slow_error;
            const bool fast_ok = parse_metric_body(b, fast, fast_error);
            const bool slow_ok = general(b, slow, slow_error);
            // Success must match first. After that, either the rendered fields or the error's
            // debug form must be identical.
            ASSERT_EQ(fast_ok, slow_ok) << n << "/" << cut;
            if (fast_ok) {
                ASSERT_EQ(render(b, fast), render(b, slow)) << n << "/" << cut;
            } else {
                ASSERT_EQ(debug_string(fast_error), debug_string(slow_error)) << n << "/" << cut;
            }
            ++compared;
        }
    }
    // Guards against the loop comparing far fewer cases than intended.
    EXPECT_GT(compared, 30'000);
}

// Seven metric bodies are scanned, but only three pairs come out. Metrics missing a name or an
// alias are left out, as are those with a value that is not UTF-8 or a field of wire type 3. An
// empty name still counts, and a repeated name or alias takes the later value.
TEST(BirthMetrics, PairsOfReadableMetricsWithBothFields) {
    const Bytes payload = {
        0x12, 0x05, 0x0A, 0x01, 'a',  0x10, 0x01,                    // a = 1
        0x12, 0x03, 0x0A, 0x01, 'b',                                 // no alias
        0x12, 0x02, 0x10, 0x03,                                      // no name
        0x12, 0x08, 0x0A, 0x01, 'c',  0x10, 0x04, 0x7A, 0x01, 0xFF,  // string value not UTF-8
        0x12, 0x04, 0x0A, 0x00, 0x10, 0x05,                          // empty name = 5
        0x12, 0x06, 0x0A, 0x01, 'd',  0x10, 0x06, 0x23,              // wire type 3 after the alias
        0x12, 0x0A, 0x0A, 0x01, 'x',  0x10, 0x01, 0x0A, 0x01, 'y',
        0x10, 0x02,  // later fields replace: y = 2
    };
    const auto scanned = scan_payload(payload);
    ASSERT_TRUE(scanned.ok());
    EXPECT_EQ(scanned->metric_bodies.size(), 7u);
    std::vector<std::string> got;
    for (const auto& p : birth_metrics(*scanned))
        got.push_back(std::string(p.name) + "=" + std::to_string(p.alias));
    EXPECT_EQ(got, (std::vector<std::string>{"a=1", "=5", "y=2"}));
}

// Rejects overlong forms, surrogates, code points past U+10FFFF, a truncated sequence and stray
// continuation or 0xFF bytes. The longer cases put the bad byte at offsets 2, 8 and 19 of the
// text.
TEST(Utf8, ValidityTable) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii longer than eight", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"abcdefgh\xC3", false},      // cut
        {"abcdefghijk\xC3\xA9", true},
        {"ab\xFF"
         "cdefghijklmnopqrstu",
         false},
        {"abcdefghijklmnopqrs\x80t", false},
        {"\x80", false},
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace pelvaro::sparkplug
