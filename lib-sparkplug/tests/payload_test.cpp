/*
 * Tests for the payload encoder. The `encode` helper runs `encode_payload` and checks that
 * `payload_encoded_len` predicts the written size, so every byte-vector case also tests the length
 * function. Varint tests compare `encode_varint` output with `varint_len` at each 7-bit boundary.
 * A nested-record test walks the top-level length prefixes with a local decoder that is
 * independent of the library. The last test checks that every member of the hand-written
 * `Template` and `PropertySet` equality operators takes part in the comparison.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "pelvaro/sparkplug/payload.hpp"

namespace pelvaro::sparkplug {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes into a fresh buffer and also requires the written size to equal
// `payload_encoded_len(p)`. Failures are recorded with EXPECT rather than ASSERT, so the bytes are
// still returned and compared by the caller.
Bytes encode(const Payload& p) {
    ByteBuffer out;
    EXPECT_TRUE(encode_payload(p, out).ok());
    EXPECT_EQ(out.size(), payload_encoded_len(p));
    return out;
}

// Wraps one metric in an otherwise default payload, so the expected bytes of such cases are just
// that metric's key, length prefix and body.
Payload with_metric(Payload::Metric m) {
    Payload p;
    p.metrics.push_back(std::move(m));
    return p;
}

// The label is streamed into the failure message, so a mismatch names its case.
struct ByteCase {
    const char* label;
    Payload payload;
    Bytes expected;
};

TEST(EncodePayload, ByteVectors) {
    Payload::Metric float_metric;
    float_metric.name = "a";
    float_metric.datatype = 9;
    float_metric.value = 1.5F;

    Payload::Metric null_false;
    null_false.is_null = false;

    Payload::DataSet ds;
    ds.types = {3, 12};
    Payload::Metric dataset_metric;
    dataset_metric.value = ds;

    Payload::Metric ext_metric;
    ext_metric.value = Extension{};

    Payload::PropertySet ps;
    ps.keys = {"a", "b"};
    Payload::PropertyValue pv;
    pv.value = std::uint32_t{7};
    ps.values = {pv};
    Payload::Metric props_metric;
    props_metric.properties = ps;

    Payload::Metric max_long;
    max_long.value = std::numeric_limits<std::uint64_t>::max();

    Payload scalars;
    scalars.timestamp = 0;  // present zeros are written
    scalars.seq = 300;
    scalars.uuid = "";
    scalars.body = ByteBuffer{0xAB};

    Payload::Metric bytes_metric;
    bytes_metric.value = ByteBuffer{1, 2};

    Payload::Metric double_metric;
    double_metric.alias = 1;
    double_metric.timestamp = 2;
    double_metric.is_historical = true;
    double_metric.is_transient = false;
    double_metric.value = -2.0;

    Payload::Metric string_metric;
    string_metric.value = std::string("hi");

    // Each expected vector is the complete output, and present fields are written even when zero
    // or false. For example, `seq = 300` appears as AC 02: 0xAC & 0x7F = 44, plus 2 << 7 = 256,
    // gives 300. An empty payload writes nothing, while an empty metric still gets its key and a
    // zero length.
    const ByteCase cases[] = {
        {"one float metric",
         with_metric(float_metric),
         {0x12, 0x0A, 0x0A, 0x01, 0x61, 0x20, 0x09, 0x65, 0x00, 0x00, 0xC0, 0x3F}},
        {"empty payload", Payload{}, {}},
        {"empty metric", with_metric(Payload::Metric{}), {0x12, 0x00}},
        {"is_null false is written", with_metric(null_false), {0x12, 0x02, 0x38, 0x00}},
        {"unpacked dataset types",
         with_metric(dataset_metric),
         {0x12, 0x07, 0x8A, 0x01, 0x04, 0x18, 0x03, 0x18, 0x0C}},
        {"extension value", with_metric(ext_metric), {0x12, 0x03, 0x9A, 0x01, 0x00}},
        {"property set keys then values",
         with_metric(props_metric),
         {0x12, 0x0C, 0x4A, 0x0A, 0x0A, 0x01, 0x61, 0x0A, 0x01, 0x62, 0x12, 0x02, 0x18, 0x07}},
        {"u64 max is a ten-byte varint",
         with_metric(max_long),
         {0x12, 0x0B, 0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"payload scalars", scalars, {0x08, 0x00, 0x18, 0xAC, 0x02, 0x22, 0x00, 0x2A, 0x01, 0xAB}},
        {"bytes value two-byte key", with_metric(bytes_metric), {0x12, 0x05, 0x82, 0x01, 0x02, 0x01, 0x02}},
        {"double with flags",
         with_metric(double_metric),
         {0x12, 0x11, 0x10, 0x01, 0x18, 0x02, 0x28, 0x01, 0x30, 0x00, 0x69, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
        {"string value", with_metric(string_metric), {0x12, 0x04, 0x7A, 0x02, 0x68, 0x69}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.payload), c.expected) << c.label;
    }
}

// `encode_payload` appends rather than clearing, so the byte already in the buffer stays first and
// the timestamp follows it.
TEST(EncodePayload, AppendsAfterExistingBytes) {
    ByteBuffer out{0xEE};
    Payload p;
    p.timestamp = 1;
    ASSERT_TRUE(encode_payload(p, out).ok());
    EXPECT_EQ(out, (Bytes{0xEE, 0x08, 0x01}));
}

// Values at which the varint gains a byte: 127 fits in one 7-bit group and 128 needs two, 16383 =
// 2^14 − 1 is the last two-byte value, and 1 << 63 needs ten bytes, because nine groups carry 63
// bits and bit 63 goes alone into the tenth.
TEST(EncodeVarint, Boundaries) {
    const std::pair<std::uint64_t, Bytes> cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const auto& [v, bytes] : cases) {
        ByteBuffer out;
        encode_varint(v, out);
        EXPECT_EQ(out, bytes) << v;
        EXPECT_EQ(varint_len(v), bytes.size()) << v;
    }
}

// For each width, tests the all-ones value, one past it and half of it, so `varint_len` is
// compared with the real output on both sides of every 7-bit boundary.
TEST(EncodeVarint, LengthAtEveryWidth) {
    for (int bits = 0; bits <= 64; ++bits) {
        // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined. There `top
        // + 1` wraps to 0, which is defined for unsigned types, so zero is covered too.
        const std::uint64_t top = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        for (const std::uint64_t v : {top, top + 1, top >> 1}) {
            ByteBuffer out;
            encode_varint(v, out);
            EXPECT_EQ(varint_len(v), out.size()) << v;
        }
    }
}

// Reads 7-bit groups low first until a byte without the high bit, or until the end of `b`. It
// leaves `pos` just past the last byte read and does no overflow check, which the well-formed
// encoder output here does not need.
std::uint64_t read_varint(const Bytes& b, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int shift = 0; pos < b.size(); shift += 7) {
        const std::uint8_t byte = b[pos++];
        v |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) break;
    }
    return v;
}

// Deeply nested records: a length function that disagrees with what is written at any level makes
// the outer prefixes disagree with the bytes, so the walk over the top level would not land on the end.
TEST(EncodePayload, NestedLengthsAreExact) {
    Payload::Template::Parameter param;
    param.name = "p";
    param.type = 3;
    param.value = Extension{};

    Payload::PropertySet inner;
    inner.keys = {"k"};
    Payload::PropertyValue inner_value;
    inner_value.type = 12;
    inner_value.value = std::string(200, 'x');  // forces two-byte length prefixes
    inner.values = {inner_value};

    Payload::PropertySetList list;
    list.propertyset = {inner, Payload::PropertySet{}};
    Payload::PropertyValue nested_value;
    nested_value.value = list;
    Payload::PropertyValue set_value;
    set_value.is_null = false;
    set_value.value = inner;

    Payload::Metric leaf;
    leaf.name = "leaf";
    leaf.metadata = Payload::MetaData{.is_multi_part = false,
                                      .content_type = "text/plain",
                                      .size = 10,
                                      .seq = 1,
                                      .file_name = "f",
                                      .file_type = "t",
                                      .md5 = "m",
                                      .description = "d"};
    // Property values of two kinds: a list of property sets, one of them empty, and a set holding
    // the 200-byte string. Each nesting level therefore has its own length prefix.
    leaf.properties = Payload::PropertySet{{"a", "b"}, {nested_value, set_value}};
    Payload::DataSet ds;
    ds.num_of_columns = 2;
    ds.columns = {"c1", "c2"};
    ds.types = {7, 12};
    // Rows include an empty row and a row whose first cell is default-constructed, so zero-length
    // records sit between non-empty ones.
    ds.rows = {Payload::DataSet::Row{{{std::uint32_t{1}}, {std::string(150, 'y')}}}, Payload::DataSet::Row{},
               Payload::DataSet::Row{{{}, {Extension{}}, {2.5F}, {true}}}};
    leaf.value = ds;

    Payload::Template inner_tmpl;
    inner_tmpl.version = "1";
    inner_tmpl.metrics = {leaf};
    inner_tmpl.parameters = {param};
    inner_tmpl.template_ref = "ref";
    inner_tmpl.is_definition = true;
    Payload::Metric mid;
    mid.name = "mid";
    mid.value = inner_tmpl;
    Payload::Template outer_tmpl;
    outer_tmpl.metrics = {mid, leaf};
    Payload::Metric top;
    top.name = "top";
    top.value = outer_tmpl;

    Payload p;
    p.timestamp = 99;
    p.metrics = {top, leaf};
    const Bytes b = encode(p);

    // Walk the top-level metrics: each prefix must match metric_encoded_len and land on the next key.
    std::size_t pos = 2;  // after the timestamp field (08 63)
    // Each top-level metric must start with the 0x12 key and a length equal to
    // `metric_encoded_len`. Skipping that many bytes must reach the next key.
    for (const auto* m : {&top, &leaf}) {
        ASSERT_EQ(b[pos++], 0x12);
        const std::uint64_t len = read_varint(b, pos);
        EXPECT_EQ(len, metric_encoded_len(*m));
        pos += len;
    }
    // Landing exactly on the end shows that the top-level prefixes, plus the two timestamp bytes,
    // account for every byte written.
    EXPECT_EQ(pos, b.size());
}

// The two comparisons written by hand: each member, nested ones included, takes part.
TEST(PayloadEquality, EveryMemberOfPropertySetAndTemplateCounts) {
    Payload::Template base;
    base.version = "v";
    base.metrics.emplace_back().name = "m";
    base.parameters.emplace_back().name = "p";
    base.template_ref = "r";
    base.is_definition = true;
    Payload::PropertySet props;
    props.keys = {"k"};
    props.values.emplace_back().value = std::uint32_t{1};
    base.metrics.front().properties = props;

    // Each change alters a single member, either directly or inside the metric's properties.
    // Clearing a vector checks that differing lengths compare unequal.
    const std::function<void(Payload::Template&)> changes[] = {
        [](auto& t) { t.version = "w"; },
        [](auto& t) { t.metrics.front().name = "n"; },
        [](auto& t) { t.metrics.clear(); },
        [](auto& t) { t.parameters.front().name = "q"; },
        [](auto& t) { t.template_ref.reset(); },
        [](auto& t) { t.is_definition = false; },
        [](auto& t) { t.metrics.front().properties->keys = {"j"}; },
        [](auto& t) { t.metrics.front().properties->values.front().value = std::uint32_t{2}; },
        [](auto& t) { t.metrics.front().properties->values.clear(); },
    };
    // A copy must compare equal, otherwise every inequality below would pass trivially.
    EXPECT_TRUE(base == Payload::Template(base));
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        Payload::Template changed = base;
        changes[i](changed);
        // Both operand orders are checked, so an operator that looks only at one side's elements,
        // for example by looping over the left vector's size, still fails.
        EXPECT_FALSE(base == changed) << i;
        EXPECT_FALSE(changed == base) << i;
    }
}

}  // namespace
}  // namespace pelvaro::sparkplug
