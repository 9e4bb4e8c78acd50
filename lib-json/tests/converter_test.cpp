/*
 * Tests the converter that turns a topic string and a text or JSON body into an encoded payload.
 * Table-driven cases go through convert_json_payload, and the output bytes are compared with what
 * encode_payload produces for a hand-built expected Payload. Each table covers one input form:
 * plain text, flat metric, .props properties, asset information, JSON with a metrics key, and the
 * generic flattened object. Rows also show which inputs fall through from an earlier form to a
 * later one and which are refused outright. Later tests call the single-form entry points directly
 * and check their failure messages, the byte-span overload, the working memory kept between
 * conversions and the output-size limit.
 */
#include "pelvaro/json/converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_payloads.hpp"

namespace pelvaro::json {
namespace {

using namespace pelvaro::json::testing;
using dt = std::uint32_t;

// Data-type codes the expected metrics carry. Later tests also pass raw numbers: 4 and 12, which
// equal kInt64 and kString, and 1, which an int8 hint produces.
constexpr dt kInt64 = 4, kUInt16 = 6, kFloat = 9, kDouble = 10, kBool = 11, kString = 12;
// Positive infinity, expected for "inf", "1e999" and "1e400". An overflowing magnitude becomes
// infinity rather than failing the conversion.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Expected success of a row: the kind byte the converter reports and the Payload whose encoding
// must equal its output. In these tables kind 0 appears only for properties, flat metrics on a
// .props topic and asset information; every other accepted row expects 2.
struct Expect {
    std::uint8_t kind;
    Payload payload;
};

// One table row. The label goes to SCOPED_TRACE, so a failing assertion names its row.
struct Case {
    const char* label;
    std::string topic;
    std::string payload;
    std::optional<Expect> expect;  // nullopt: left as received
};

// Converts each row, requires success exactly when an expectation is given, then compares kind and
// bytes. Each expectation is written as a Payload and encoded here, so rows never spell out raw
// bytes.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = convert_json_payload(c.topic, c.payload);
        // ASSERT returns from run, so a success mismatch ends the whole table. The dereferences of
        // got and c.expect below need both optionals to agree.
        ASSERT_EQ(got.has_value(), c.expect.has_value());
        // A refused row has nothing more to compare.
        if (!got) continue;
        EXPECT_EQ(got->kind, c.expect->kind);
        ByteBuffer want;
        ASSERT_TRUE(encode_payload(c.expect->payload, want).ok());
        EXPECT_EQ(got->bytes, want);
        // Every successful result must hold no spare capacity beyond its bytes, i.e. the buffer
        // was reserved to its final size.
        EXPECT_EQ(got->bytes.capacity(), got->bytes.size()) << "result buffer reserved exactly";
    }
}

// Plain-text conversions take the metric name from the last topic segment, here temp.
const std::string kT = "plant/line1/temp";

// Plain text becomes one kind-2 metric. A number is int64 when it fits, otherwise double. TRUE and
// False give bools, while yes stays a string. One layer of double quotes and then one of single
// quotes is stripped, so "'x'" gives x and 'it''s' gives it''s. Blanks, including no-break spaces,
// are trimmed first. Refused are STATE topics, an empty body, a body starting with [ or { after
// blanks, invalid UTF-8 in body or topic, NUL, form feed and binary payloads.
TEST(ConvertPlainText, Cases) {
    // A 13-byte binary payload that happens to be valid UTF-8. It is still refused, so passing the
    // UTF-8 check alone does not make a body plain text.
    const std::string ndeath_bdseq(
        "\x12\x0b\x0a\x05"
        "bdSeq"
        "\x20\x08\x58\x00",
        13);
    // Worked bounds: 9223372036854775808 is one past the int64 maximum and becomes a double, while
    // -9223372036854775808 still fits int64. "1e" and a lone "-" are incomplete numbers and stay
    // strings. A body of blanks only is not refused like an empty one: it trims to an empty string
    // metric.
    run({
        {"integer", kT, "42", Expect{2, one(metric("temp", kInt64, I64(42)))}},
        {"negative integer as two's complement", kT, "-7", Expect{2, one(metric("temp", kInt64, I64(-7)))}},
        {"plus sign", kT, "+5", Expect{2, one(metric("temp", kInt64, I64(5)))}},
        {"i64 min", kT, "-9223372036854775808",
         Expect{2, one(metric("temp", kInt64, I64(std::numeric_limits<std::int64_t>::min())))}},
        {"beyond i64 is a double", kT, "9223372036854775808",
         Expect{2, one(metric("temp", kDouble, F64(9223372036854775808.0)))}},
        {"decimal", kT, "3.14", Expect{2, one(metric("temp", kDouble, F64(3.14)))}},
        {"exponent", kT, "1e3", Expect{2, one(metric("temp", kDouble, F64(1000.0)))}},
        {"point without fraction", kT, "5.", Expect{2, one(metric("temp", kDouble, F64(5.0)))}},
        {"fraction without integer part", kT, "-.5", Expect{2, one(metric("temp", kDouble, F64(-0.5)))}},
        {"huge magnitude", kT, "1e999", Expect{2, one(metric("temp", kDouble, F64(kInf)))}},
        {"NaN", kT, "NaN",
         Expect{2, one(metric("temp", kDouble, F64(std::numeric_limits<double>::quiet_NaN())))}},
        {"inf", kT, "inf", Expect{2, one(metric("temp", kDouble, F64(kInf)))}},
        {"-Infinity", kT, "-Infinity", Expect{2, one(metric("temp", kDouble, F64(-kInf)))}},
        {"TRUE", kT, "TRUE", Expect{2, one(metric("temp", kBool, Bool(true)))}},
        {"False", kT, "False", Expect{2, one(metric("temp", kBool, Bool(false)))}},
        {"yes is a string", kT, "yes", Expect{2, one(metric("temp", kString, Str("yes")))}},
        {"double quotes removed", kT, "\"hello\"", Expect{2, one(metric("temp", kString, Str("hello")))}},
        {"quotes then apostrophes", kT, "'it''s'", Expect{2, one(metric("temp", kString, Str("it''s")))}},
        {"nested quotes", kT, "\"'x'\"", Expect{2, one(metric("temp", kString, Str("x")))}},
        {"lone sign", kT, "-", Expect{2, one(metric("temp", kString, Str("-")))}},
        {"exponent without digits", kT, "1e", Expect{2, one(metric("temp", kString, Str("1e")))}},
        {"blanks only", kT, " \t\r\n ", Expect{2, one(metric("temp", kString, Str("")))}},
        {"blanks trimmed", kT, " 12 ", Expect{2, one(metric("temp", kInt64, I64(12)))}},
        {"no-break spaces trimmed", kT,
         "\xC2\xA0"
         "12\xE3\x80\x80",
         Expect{2, one(metric("temp", kInt64, I64(12)))}},
        {"inner tab kept", kT, "a\tb", Expect{2, one(metric("temp", kString, Str("a\tb")))}},
        {"multi-byte text", kT, "caf\xC3\xA9", Expect{2, one(metric("temp", kString, Str("caf\xC3\xA9")))}},
        {"name from last segment", "plant/host1", "ONLINE",
         Expect{2, one(metric("host1", kString, Str("ONLINE")))}},
        {"topic ending in slash", "plant/", "1", Expect{2, one(metric("", kInt64, I64(1)))}},
        {"topic without slash", "temp", "1", Expect{2, one(metric("temp", kInt64, I64(1)))}},
        {"STATE topic", "spBv1.0/STATE/host1", "ONLINE", std::nullopt},
        {"short STATE topic", "STATE/h", "ONLINE", std::nullopt},
        {"empty payload", kT, "", std::nullopt},
        {"array", kT, "[1,2]", std::nullopt},
        {"brace after blanks", kT, "  \n{x", std::nullopt},
        {"brace after no-break space", kT, "\xC2\xA0{\"a\":1}", std::nullopt},
        {"invalid UTF-8", kT, "\xFF\xFE", std::nullopt},
        {"truncated UTF-8", kT, "ab\xC3", std::nullopt},
        {"encoded surrogate", kT, "\xED\xA0\x80", std::nullopt},
        {"topic not UTF-8", "plant/\xFF", "42", std::nullopt},
        {"binary Sparkplug B payload", kT, std::string("\x08\x96\x01\x12\x04", 5), std::nullopt},
        {"Sparkplug B payload that is valid UTF-8", kT, ndeath_bdseq, std::nullopt},
        {"NUL byte", kT,
         std::string("4\0"
                     "2",
                     3),
         std::nullopt},
        {"form feed", kT, "\f42", std::nullopt},
    });
}

// Topic for the JSON tables. Except for plain text, metric names in these rows come from the
// document, never from this topic.
const std::string kF = "plant/line1/t";
// A .props topic, which the properties form needs. The same documents on kF fall through to later
// forms.
const std::string kProps = "area/unit7.props";

// An object with name, value, timestamp and dataType becomes one metric. The value is coerced to
// the hinted type, the timestamp is set on both the payload and the metric, and seq is 0.
// qualityCode is optional, unknown keys are skipped, and FLOAT works like float. A missing hint,
// failed coercion, repeated known key, negative or null timestamp or unknown hint fails the form.
// The generic form then flattens the object in key byte order.
TEST(ConvertFlatMetric, Cases) {
    // The timestamp 1000 appears twice in the expectation: as the payload timestamp and on the
    // metric.
    const std::string flat = R"({"name":"t","value":21.5,"timestamp":1000,"dataType":"float"})";
    // payload's first two arguments are the document timestamp and seq, as the Sparkplug row with
    // timestamp 10 and seq 3 shows.
    const Payload flat_payload = payload(1000, 0, {with_ts(metric("t", kFloat, F32(21.5F)), 1000)});
    run({
        {"flat metric", kF, flat, Expect{2, flat_payload}},
        {"on a .props topic", "plant/line1.props", flat, Expect{0, flat_payload}},
        {"quality code", kF,
         R"({"name":"t","value":21.5,"timestamp":1000,"dataType":"float","qualityCode":192})",
         Expect{2, payload(1000, 0, {with_quality(with_ts(metric("t", kFloat, F32(21.5F)), 1000), 192)})}},
        {"null quality code is absent", kF,
         R"({"qualityCode":null,"name":"t","value":21.5,"timestamp":1000,"dataType":"float"})",
         Expect{2, flat_payload}},
        {"unknown keys skipped", kF,
         R"({"unit":{"x":[1,2]},"name":"t","value":21.5,"timestamp":1000,"dataType":"FLOAT"})",
         Expect{2, flat_payload}},
        {"string value coerced", kF, R"({"name":"n","value":"5","timestamp":0,"dataType":"uint16"})",
         Expect{2, payload(0, 0, {with_ts(metric("n", kUInt16, U32(5)), 0)})}},
        // Not flat metrics: they fall through to the later forms.
        {"without dataType", kF, R"({"name":"t","value":21.5,"timestamp":1000})",
         Expect{2, payload(0, 0,
                           {metric("name", kString, Str("t")), metric("timestamp", kInt64, I64(1000)),
                            metric("value", kDouble, F64(21.5))})}},
        {"failed coercion", kF, R"({"name":"t","value":"abc","timestamp":1,"dataType":"int32"})",
         Expect{2, payload(0, 0,
                           {metric("dataType", kString, Str("int32")), metric("name", kString, Str("t")),
                            metric("timestamp", kInt64, I64(1)), metric("value", kString, Str("abc"))})}},
        {"known key twice", kF, R"({"name":"t","name":"u","value":1,"timestamp":1,"dataType":"int64"})",
         Expect{2, payload(0, 0,
                           {metric("dataType", kString, Str("int64")), metric("name", kString, Str("u")),
                            metric("timestamp", kInt64, I64(1)), metric("value", kInt64, I64(1))})}},
        {"negative timestamp", kF, R"({"name":"t","value":1,"timestamp":-1,"dataType":"int64"})",
         Expect{2, payload(0, 0,
                           {metric("dataType", kString, Str("int64")), metric("name", kString, Str("t")),
                            metric("timestamp", kInt64, I64(-1)), metric("value", kInt64, I64(1))})}},
        {"null timestamp", kF, R"({"name":"t","value":1,"timestamp":null,"dataType":"int64"})",
         Expect{2, payload(0, 0,
                           {metric("dataType", kString, Str("int64")), metric("name", kString, Str("t")),
                            metric("value", kInt64, I64(1))})}},
        {"unknown hint", kF, R"({"name":"t","value":1,"timestamp":1,"dataType":"int"})",
         Expect{2, payload(0, 0,
                           {metric("dataType", kString, Str("int")), metric("name", kString, Str("t")),
                            metric("timestamp", kInt64, I64(1)), metric("value", kInt64, I64(1))})}},
    });
}

// Each top-level key names a metric, written as {"type","value"} in either key order or as a
// two-item [type, value] array; "yes" coerces to true for bool. Metrics keep document order. A
// repeated key takes its later value but stays in its first place. A bad coercion, bare value,
// null value or type, or wrong array length fails the form, and the generic flattening takes over
// with kind 2. {} gives an empty payload only on .props topics.
TEST(ConvertProperties, Cases) {
    run({
        {"two properties in document order", kProps,
         R"({"running":{"type":"bool","value":"yes"},"level":{"type":"UInt16","value":1500}})",
         Expect{0,
                payload(0, 0, {metric("running", kBool, Bool(true)), metric("level", kUInt16, U32(1500))})}},
        {"array form", kProps, R"({"level":["uint16",1500]})",
         Expect{0, one(metric("level", kUInt16, U32(1500)))}},
        {"repeated key: later value, first place", kProps,
         R"({"a":["int16",1],"b":["string","x"],"a":{"value":2,"type":"int64"}})",
         Expect{0, payload(0, 0, {metric("a", kInt64, I64(2)), metric("b", kString, Str("x"))})}},
        {"empty object", kProps, "{}", Expect{0, payload(0, 0, {})}},
        {"empty object elsewhere", kF, "{}", std::nullopt},
        {"only on .props topics", kF, R"({"level":["uint16",1500]})",
         Expect{2,
                payload(0, 0,
                        {metric("level/0", kString, Str("uint16")), metric("level/1", kInt64, I64(1500))})}},
        {"coercion failure falls through", kProps, R"({"level":{"type":"UInt16","value":"slow"}})",
         Expect{2, payload(0, 0,
                           {metric("level/type", kString, Str("UInt16")),
                            metric("level/value", kString, Str("slow"))})}},
        {"bare value falls through", kProps, R"({"level":5})",
         Expect{2, one(metric("level", kInt64, I64(5)))}},
        {"null value falls through", kProps, R"({"level":{"type":"uint16","value":null}})",
         Expect{2, one(metric("level/type", kString, Str("uint16")))}},
        {"three-item array falls through", kProps, R"({"l":["uint16",1,2]})",
         Expect{2, payload(0, 0,
                           {metric("l/0", kString, Str("uint16")), metric("l/1", kInt64, I64(1)),
                            metric("l/2", kInt64, I64(2))})}},
        {"null type falls through", kProps, R"({"l":{"type":null,"value":1}})",
         Expect{2, one(metric("l/value", kInt64, I64(1)))}},
    });
}

// An object whose keys all come from a fixed set of ten asset keys gives kind-0 metrics in that
// set's order, whatever the document order. Null or array values give no metric, and a number
// beyond int64 becomes a double. Any other key, no resulting metric, a repeated asset key, or a
// number under name sends the object to the later forms. With metrics beside id, the Sparkplug
// form takes it and leaves seq absent. {"id":null} is refused, since the generic form also finds
// no leaf.
TEST(ConvertAssetInfo, Cases) {
    run({
        {"asset keys in table order", kF,
         R"({"criticalityId":2,"name":"main","id":"u7","serialNumber":null})",
         Expect{0, payload(0, 0,
                           {metric("id", kString, Str("u7")), metric("name", kString, Str("main")),
                            metric("criticalityId", kInt64, I64(2))})}},
        {"all ten keys", kF,
         R"({"creatorId":1.5,"updatedAt":"u","createdAt":"c","serialNumber":"s","locationId":false,)"
         R"("criticalityId":3,"parentId":"p","description":"d","name":"n","id":1})",
         Expect{0,
                payload(0, 0,
                        {metric("id", kInt64, I64(1)), metric("name", kString, Str("n")),
                         metric("description", kString, Str("d")), metric("parentId", kString, Str("p")),
                         metric("criticalityId", kInt64, I64(3)), metric("locationId", kBool, Bool(false)),
                         metric("serialNumber", kString, Str("s")), metric("createdAt", kString, Str("c")),
                         metric("updatedAt", kString, Str("u")), metric("creatorId", kDouble, F64(1.5))})}},
        {"u64 beyond i64 is a double", kF, R"({"id":18446744073709551615})",
         Expect{0, one(metric("id", kDouble, F64(18446744073709551615.0)))}},
        {"boolean and negative", kF, R"({"id":true,"creatorId":-1})",
         Expect{0, payload(0, 0, {metric("id", kBool, Bool(true)), metric("creatorId", kInt64, I64(-1))})}},
        {"array under id gives no metric", kF, R"({"id":[1,2],"name":"x"})",
         Expect{0, one(metric("name", kString, Str("x")))}},
        // Not asset information: the later forms take them.
        {"other keys beside asset keys", kF, R"({"id":"pump-7","temp":21.5})",
         Expect{2,
                payload(0, 0, {metric("id", kString, Str("pump-7")), metric("temp", kDouble, F64(21.5))})}},
        {"label beside asset keys", kF,
         R"({"id":"u7","name":"main","criticalityId":2,"serialNumber":null,"label":"unit"})",
         Expect{2, payload(0, 0,
                           {metric("criticalityId", kInt64, I64(2)), metric("id", kString, Str("u7")),
                            metric("label", kString, Str("unit")), metric("name", kString, Str("main"))})}},
        {"no asset metric", kF, R"({"id":[1,2]})",
         Expect{2, payload(0, 0, {metric("id/0", kInt64, I64(1)), metric("id/1", kInt64, I64(2))})}},
        {"only null", kF, R"({"id":null})", std::nullopt},
        {"number under a text key", kF, R"({"name":42})", Expect{2, one(metric("name", kInt64, I64(42)))}},
        {"asset key twice", kF, R"({"id":1,"id":2})", Expect{2, one(metric("id", kInt64, I64(2)))}},
        {"metrics beside id", kF, R"({"id":7,"metrics":[{"name":"m","value":5}]})",
         Expect{2, payload(0, std::nullopt, {metric("m", kInt64, I64(5))})}},
    });
}

// A top-level metrics array holds entries that are either objects (name, value and optional type,
// alias, timestamp) or five-item arrays [name, value, type, timestamp, alias], where null marks an
// absent part. The payload timestamp defaults to 0, and seq stays absent unless a non-null value
// is given. An untyped 5 becomes int64. A failed coercion, a four-item entry, or a null or missing
// value fails the form, and the generic form flattens the document. A null metrics or timestamp
// leaves no leaf at all, so the row is refused.
TEST(ConvertSparkplugJson, Cases) {
    run({
        {"object entries", kF, R"({"metrics":[{"name":"m","value":5}],"timestamp":10,"seq":3})",
         Expect{2, payload(10, 3, {metric("m", kInt64, I64(5))})}},
        {"no timestamp, no seq", kF, R"({"metrics":[{"name":"m","value":5}]})",
         Expect{2, payload(0, std::nullopt, {metric("m", kInt64, I64(5))})}},
        {"array entry", kF, R"({"metrics":[["m",5,"uint16",7,3]]})",
         Expect{2, payload(0, std::nullopt, {with_alias(with_ts(metric("m", kUInt16, U32(5)), 7), 3)})}},
        {"array entry with nulls", kF, R"({"metrics":[["m","x",null,null,null]]})",
         Expect{2, payload(0, std::nullopt, {metric("m", kString, Str("x"))})}},
        {"typed entry with alias and timestamp", kF,
         R"({"metrics":[{"name":"a","value":"2.5","type":"Double","alias":9,"timestamp":8},)"
         R"({"name":"b","value":true,"type":null,"alias":null,"timestamp":null}],"seq":null})",
         Expect{2, payload(0, std::nullopt,
                           {with_alias(with_ts(metric("a", kDouble, F64(2.5)), 8), 9),
                            metric("b", kBool, Bool(true))})}},
        {"empty metrics", kF, R"({"metrics":[]})", Expect{2, payload(0, std::nullopt, {})}},
        {"unknown keys skipped", kF, R"({"metrics":[],"device":{"x":1}})",
         Expect{2, payload(0, std::nullopt, {})}},
        // Failing the form: the generic object form flattens them instead.
        {"coercion failure", kF, R"({"metrics":[{"name":"m","value":"x","type":"int32"}]})",
         Expect{2, payload(0, 0,
                           {metric("metrics/0/name", kString, Str("m")),
                            metric("metrics/0/type", kString, Str("int32")),
                            metric("metrics/0/value", kString, Str("x"))})}},
        {"word only as a value", kF, R"({"kind":"metrics"})",
         Expect{2, one(metric("kind", kString, Str("metrics")))}},
        {"key only in a nested object", kF, R"({"a":{"metrics":[1]}})",
         Expect{2, one(metric("a/metrics/0", kInt64, I64(1)))}},
        {"four-item entry", kF, R"({"metrics":[["m",5,"uint16",7]]})",
         Expect{2, payload(0, 0,
                           {metric("metrics/0/0", kString, Str("m")), metric("metrics/0/1", kInt64, I64(5)),
                            metric("metrics/0/2", kString, Str("uint16")),
                            metric("metrics/0/3", kInt64, I64(7))})}},
        {"null metrics", kF, R"({"metrics":null})", std::nullopt},
        {"null timestamp", kF, R"({"timestamp":null,"metrics":[]})", std::nullopt},
        {"untyped null value", kF, R"({"metrics":[{"name":"m","value":null}],"t":1})",
         Expect{2,
                payload(0, 0, {metric("metrics/0/name", kString, Str("m")), metric("t", kInt64, I64(1))})}},
        {"missing value", kF, R"({"metrics":[{"name":"m"}]})",
         Expect{2, one(metric("metrics/0/name", kString, Str("m")))}},
    });
}

// Builds a document nested `levels` deep, the object counting as level 1 and each array adding
// one. For example, nested(3) is {"a":[[1]]}.
std::string nested(int levels) {
    // One object holding levels - 1 nested arrays.
    return "{\"a\":" + std::string(static_cast<std::size_t>(levels - 1), '[') + "1" +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

// Leaf name for nested(levels): a plus one /0 per array, so deep_name(3) is a/0/0.
std::string deep_name(int levels) {
    std::string name = "a";
    for (int i = 1; i < levels; ++i) name += "/0";
    return name;
}

// Every non-null leaf becomes a metric named by its slash-joined key and index path, with
// timestamp and seq 0. Object keys sort by raw bytes: B, a, b, then é (C3 A9). Array indices stay
// as written, so a skipped null leaves the gap between a/0 and a/2. An integer literal that fits
// int64 stays int64 (-0 gives 0); 5.0, 5e0 and anything beyond int64 become double. Parsing is
// strict JSON up to 127 levels. Unlike plain text, the topic need not be UTF-8, but the STATE
// topic is still refused.
TEST(ConvertGenericObject, Cases) {
    run({
        {"keys in byte order", kF, R"({"temp":21.5,"status":{"ok":true}})",
         Expect{2,
                payload(0, 0, {metric("status/ok", kBool, Bool(true)), metric("temp", kDouble, F64(21.5))})}},
        {"byte order, not alphabetical", kF, R"({"b":1,"\u00e9":4,"a":3,"B":2})",
         Expect{2, payload(0, 0,
                           {metric("B", kInt64, I64(2)), metric("a", kInt64, I64(3)),
                            metric("b", kInt64, I64(1)), metric("\xC3\xA9", kInt64, I64(4))})}},
        {"array indices, nulls skipped", kF, R"({"a":[1,null,"x"]})",
         Expect{2, payload(0, 0, {metric("a/0", kInt64, I64(1)), metric("a/2", kString, Str("x"))})}},
        {"STATE-like object off the STATE topic", "plant/host1", R"({"online":true,"timestamp":1000})",
         Expect{2, payload(0, 0,
                           {metric("online", kBool, Bool(true)), metric("timestamp", kInt64, I64(1000))})}},
        {"STATE topic", "spBv1.0/STATE/host1", R"({"online":true,"timestamp":1000})", std::nullopt},
        {"number model", kF,
         R"({"a":5,"b":5.0,"c":5e0,"d":-0,"e":18446744073709551615,"f":-9223372036854775808,)"
         R"("g":-9223372036854775809,"h":1e400,"i":18446744073709551616})",
         Expect{2,
                payload(0, 0,
                        {metric("a", kInt64, I64(5)), metric("b", kDouble, F64(5.0)),
                         metric("c", kDouble, F64(5.0)), metric("d", kInt64, I64(0)),
                         metric("e", kDouble, F64(18446744073709551615.0)),
                         metric("f", kInt64, I64(std::numeric_limits<std::int64_t>::min())),
                         metric("g", kDouble, F64(-9223372036854775809.0)), metric("h", kDouble, F64(kInf)),
                         metric("i", kDouble, F64(18446744073709551616.0))})}},
        {"escapes", kF, R"({"k\u00e9y\/":"a\nb\"\\\ud83d\ude00\t"})",
         Expect{2, one(metric("k\xC3\xA9y/", kString, Str("a\nb\"\\\xF0\x9F\x98\x80\t")))}},
        {"repeated key keeps the last", kF, R"({"a":1,"a":{"b":2}})",
         Expect{2, one(metric("a/b", kInt64, I64(2)))}},
        {"surrounding blanks", kF, " \r\n\t{\"a\":1}\n\t ", Expect{2, one(metric("a", kInt64, I64(1)))}},
        {"127 levels", kF, nested(127), Expect{2, one(metric(deep_name(127), kInt64, I64(1)))}},
        {"128 levels", kF, nested(128), std::nullopt},
        {"empty containers only", kF, R"({"a":{},"b":[]})", std::nullopt},
        {"all null", kF, R"({"a":null})", std::nullopt},
        {"top-level array", kF, "[1,2,3]", std::nullopt},
        {"trailing text", kF, R"({"a":1} x)", std::nullopt},
        {"two objects", kF, R"({"a":1}{"b":2})", std::nullopt},
        {"form feed before brace", kF, "\f{\"a\":1}", std::nullopt},
        {"form feed inside", kF, "{\f\"a\":1}", std::nullopt},
        {"unterminated", kF, R"({"a":1)", std::nullopt},
        {"trailing comma", kF, R"({"a":1,})", std::nullopt},
        {"single quotes", kF, R"({'a':1})", std::nullopt},
        {"leading zero", kF, R"({"a":01})", std::nullopt},
        {"bare fraction", kF, R"({"a":.5})", std::nullopt},
        {"plus sign", kF, R"({"a":+1})", std::nullopt},
        {"exponent without digits", kF, R"({"a":1e})", std::nullopt},
        {"NaN literal", kF, R"({"a":NaN})", std::nullopt},
        {"raw control character in string", kF, "{\"a\":\"x\ny\"}", std::nullopt},
        {"lone high surrogate", kF, R"({"a":"\ud800"})", std::nullopt},
        {"lone low surrogate", kF, R"({"a":"\udc00x"})", std::nullopt},
        {"bad escape", kF, R"({"a":"\x"})", std::nullopt},
        {"invalid UTF-8 in a string", kF, "{\"a\":\"\xC3\x28\"}", std::nullopt},
        {"invalid UTF-8 in an unknown key", kF, "{\"\xFF\":1,\"name\":\"t\"}", std::nullopt},
        {"overlong UTF-8", kF, "{\"a\":\"\xC0\xAF\"}", std::nullopt},
        {"JSON topic need not be UTF-8", "plant/\xFF", R"({"a":1})",
         Expect{2, one(metric("a", kInt64, I64(1)))}},
    });
}

// The single-form entry points give the same records the converter encodes.
TEST(FormEntryPoints, MatchConverter) {
    // Result of one form entry point paired with the Payload expected when it succeeds, or nullopt
    // when it must fail.
    struct FormCase {
        const char* label;
        FormResult result;
        std::optional<Payload> expect;
    };
    // convert_flat_metric and convert_plain_text take a topic; the other entry points take only
    // the body, so convert_properties needs no .props topic here. The int8 rows expect type code 1
    // and a U32 field. In that field -1 is stored as 0xFFFFFFFF, its 32-bit two's-complement
    // pattern.
    const FormCase cases[] = {
        {"flat", convert_flat_metric(R"({"name":"t","value":1,"timestamp":2,"dataType":"int8"})", kF),
         payload(2, 0, {with_ts(metric("t", 1, U32(1)), 2)})},
        {"flat refuses a generic object", convert_flat_metric(R"({"a":1})", kF), std::nullopt},
        {"properties", convert_properties(R"({"p":["int8",-1]})"), one(metric("p", 1, U32(0xFFFFFFFF)))},
        {"asset", convert_asset_info(R"({"id":7})"), one(metric("id", kInt64, I64(7)))},
        {"asset refuses unknown keys", convert_asset_info(R"({"id":7,"x":1})"), std::nullopt},
        {"sparkplug", convert_sparkplug_json(R"({"metrics":[]})"), payload(0, std::nullopt, {})},
        {"sparkplug needs the key", convert_sparkplug_json(R"({"x":"metrics"})"), std::nullopt},
        {"generic", convert_generic_object(R"({"x":[true]})"), one(metric("x/0", kBool, Bool(true)))},
        {"generic refuses {}", convert_generic_object("{}"), std::nullopt},
        {"plain text", convert_plain_text("a/b", "7"), one(metric("b", kInt64, I64(7)))},
        {"malformed", convert_generic_object("{"), std::nullopt},
    };
    // These compare Payload values rather than encoded bytes, so each form's records are checked
    // before encoding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // ASSERT keeps value() from being read on a failed result when the row expects success.
        ASSERT_EQ(c.result.ok(), c.expect.has_value());
        if (c.expect) {
            EXPECT_EQ(c.result.value(), *c.expect);
        }
    }
}

// Each refused call's error must render through to_string to exactly this text. " [1]" is refused
// as JSON-like only after its leading blank is trimmed. The unknown-hint message quotes the hint
// as given, here Int.
TEST(FormEntryPoints, FailureReasons) {
    const std::pair<FormResult, std::string> cases[] = {
        {convert_plain_text("a/\xFF", "1"), "invalid UTF-8 in topic"},
        {convert_plain_text("a/b", "\x08\x01"), "payload is not UTF-8 text"},
        {convert_plain_text("a/b", " [1]"), "looks like JSON"},
        {convert_asset_info(R"({"id":null})"), "no valid asset fields found"},
        {convert_sparkplug_json(R"({"a":1})"), "no metrics key in payload"},
        {convert_generic_object("{}"), "empty JSON object"},
        {convert_generic_object(R"({"a":[]})"), "no leaf primitives found"},
        {convert_flat_metric(R"({"name":"t","value":1,"timestamp":2,"dataType":"Int"})", kF),
         "unknown type hint: Int"},
    };
    for (const auto& [result, text] : cases) {
        // The streamed text names the row when a call unexpectedly succeeds, before error() is
        // read.
        ASSERT_FALSE(result.ok()) << text;
        // The error text must match in full, not just as a prefix.
        EXPECT_EQ(to_string(result.error()), text);
    }
}

// Raw byte spans for topic and body must give the same bytes as the string overload: topic a/b
// names the metric b.
TEST(ConvertJsonPayload, ByteSpanOverload) {
    const std::uint8_t topic[] = {'a', '/', 'b'};
    const std::uint8_t body[] = {'4', '2'};
    const auto r =
        convert_json_payload(std::span<const std::uint8_t>(topic), std::span<const std::uint8_t>(body));
    ASSERT_TRUE(r.has_value());
    ByteBuffer want;
    // The expected bytes are built the same way as in run: one int64 metric named from the last
    // topic segment.
    ASSERT_TRUE(encode_payload(one(metric("b", kInt64, I64(42))), want).ok());
    EXPECT_EQ(r->bytes, want);
}

}  // namespace
}  // namespace pelvaro::json

namespace pelvaro::json {
namespace {

using namespace pelvaro::json::testing;

// `text` converts to `want` twice, each time followed by a small payload: the working memory kept
// between payloads neither spoils the next one nor is spoiled by it.
void converts_twice_between_small_payloads(const std::string& text, const ByteBuffer& want) {
    // The second round runs after a small conversion, so it checks the large conversion again once
    // memory has been kept or released by the round before.
    for (int round = 0; round < 2; ++round) {
        const auto r = convert_json_payload("a/b", text);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->bytes, want);
        // A small object right after the large one. The code 12 in its expectation is kString.
        const auto small = convert_json_payload("a/b", R"({"x":"y"})");
        ASSERT_TRUE(small.has_value());
        ByteBuffer small_want;
        ASSERT_TRUE(encode_payload(one(metric("x", 12, Str("y"))), small_want).ok());
        EXPECT_EQ(small->bytes, small_want);
    }
}

// A payload large enough that the per-thread working memory is released after it; the conversions
// on either side of it must not notice.
TEST(ConvertJsonPayload, LargePayloadThenSmall) {
    // An array of 20000 integers. The expected names follow index order, so v/10 comes after v/9
    // even though it sorts earlier by bytes.
    std::string big = "{\"v\":[";
    Payload want = payload(0, 0, {});
    for (int i = 0; i < 20000; ++i) {
        big += (i ? "," : "") + std::to_string(i);
        want.metrics.push_back(metric("v/" + std::to_string(i), 4, I64(i)));
    }
    big += "]}";
    // 64 << 10 is 65,536 bytes. The document itself must exceed that size before the round-trip
    // below means anything.
    ASSERT_GT(big.size(), std::size_t{64} << 10);
    ByteBuffer want_bytes;
    ASSERT_TRUE(encode_payload(want, want_bytes).ok());

    converts_twice_between_small_payloads(big, want_bytes);
}

// A small payload whose leaf names repeat a long key: the names, not the payload, outgrow the
// working memory kept between payloads.
TEST(ConvertJsonPayload, LongNamesFromSmallPayloadThenSmall) {
    // A 2000-byte key over 100 elements: the document is about 2.3 KB, but the names total about
    // 200 KB.
    const std::string key(2000, 'k');
    std::string text = "{\"" + key + "\":[";
    Payload want = payload(0, 0, {});
    for (int i = 0; i < 100; ++i) {
        text += (i ? "," : "") + std::to_string(i);
        want.metrics.push_back(metric(key + "/" + std::to_string(i), 4, I64(i)));
    }
    text += "]}";
    ASSERT_LT(text.size(), std::size_t{64} << 10);
    ByteBuffer want_bytes;
    ASSERT_TRUE(encode_payload(want, want_bytes).ok());
    // It is the encoded output, not the input, that passes 65,536 bytes.
    ASSERT_GT(want_bytes.size(), std::size_t{64} << 10);

    converts_twice_between_small_payloads(text, want_bytes);
}

// A long key over many leaves: names grow with key length x leaf count, so a small document could
// expand without bound. Names up to the largest payload a lane accepts convert; past it the form fails.
TEST(ConvertJsonPayload, LeafNamesAreBoundedByTheLargestLanePayload) {
    // Builds one key of key_len bytes over an array of `leaves` zeros. Every leaf name repeats the
    // key, so the name bytes grow as key_len times leaves.
    const auto doc = [](std::size_t key_len, int leaves) {
        std::string text = "{\"" + std::string(key_len, 'k') + "\":[";
        for (int i = 0; i < leaves; ++i) text += i ? ",0" : "0";
        return text + "]}";
    };
    struct SizeCase {
        std::size_t key_len;
        int leaves;
        bool converts;
    };
    // Worked sizes: 1022 x 10 gives about 10 KB. 100 x 2000 gives about 2000 x 105 bytes once the
    // slash and index are added. 200,000 x 2 passes the limit with only two leaves.
    const SizeCase cases[] = {
        {1022, 10, true},
        {100, 2000, true},       // about 210 KB of names, under the 262,144-byte limit
        {10'000, 3'000, false},  // 30 MB of names from a 16 KB document
        {200'000, 2, false},
    };
    // Each size case goes to the generic form directly, then, when it must fail, to the full
    // converter.
    for (const auto& c : cases) {
        const std::string text = doc(c.key_len, c.leaves);
        const auto generic = convert_generic_object(text);
        EXPECT_EQ(generic.ok(), c.converts) << c.key_len << " x " << c.leaves;
        // The message is checked only when both the case and the result say failure; a
        // disagreement is already reported above.
        if (!c.converts && !generic.ok()) {
            // The error must name the output size, not a parse fault, since each document here is
            // valid JSON.
            EXPECT_EQ(to_string(generic.error()), "converted payload too large");
            // The full converter must refuse the document too, rather than accept it through some
            // other form.
            EXPECT_FALSE(convert_json_payload("a/b", text).has_value());
        }
    }
}

}  // namespace
}  // namespace pelvaro::json
