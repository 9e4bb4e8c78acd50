// Payloads written by an independent encoder (npm sparkplug-payload, see tests/e2e/sparkplug_fixtures.mjs)
// must come out as the rows that encoder was given.
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pelvaro/subscriber/decode.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"
#include "rows.hpp"

namespace pelvaro::subscriber {
namespace {

// Decodes base64 six bits per character: once at least 8 bits are pending it emits the top byte of
// them. Bits left over at the end are dropped. Older bits shift off the top of `acc`, which is
// harmless because the cast keeps only the low 8 bits. Example: "TWE" gives 19, 22, 4; after 12
// bits it emits 0x4D, and after 18 bits 0x61, leaving 2 bits unused.
std::vector<std::uint8_t> base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        // Any character outside the alphabet is skipped, so '=' padding and line breaks never
        // reach the accumulator.
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// Turns a bytes value into "<length>:<hex hash>" so a fixture can state a binary value as short
// text. Each byte is XORed into the hash before the multiply.
std::string fnv(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
    std::ostringstream s;
    s << bytes.size() << ':' << std::hex << h;
    return s.str();
}

// With no precision given, to_chars writes the shortest text that reads back as the same double,
// so 0.1 comes out as "0.1" rather than a rounded or padded form; the buffer is not terminated, so
// the string is built from buf up to r.ptr.
std::string shortest(double d) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// Builds one row in the fixture's JSON shape: integers and values are decimal text, so the
// comparison is on exact digits and not on JSON number handling.
nlohmann::json row_json(const arrow::RecordBatch& b, std::int64_t r) {
    using testing::column;
    nlohmann::json j;
    j["name"] = testing::text_at(column(b, "metric_name"), r);
    j["code"] = column(b, "data_type")->value<std::uint8_t>(r);
    // Each non-null value column overwrites "column" and "value", so if several were set the last
    // in this list would be the one recorded.
    for (const char* c :
         {"value_int", "value_uint", "value_double", "value_bool", "value_string", "value_bytes"}) {
        const auto& a = column(b, c);
        if (a->is_null(r)) continue;
        j["column"] = c;
        const std::string col = c;
        if (col == "value_int") j["value"] = std::to_string(a->value<std::int64_t>(r));
        if (col == "value_uint") j["value"] = std::to_string(a->value<std::uint64_t>(r));
        if (col == "value_double") j["value"] = shortest(a->value<double>(r));
        if (col == "value_bool") j["value"] = a->bool_value(r) ? "true" : "false";
        if (col == "value_string") j["value"] = std::string(a->string_value(r));
        if (col == "value_bytes") j["value"] = fnv(a->string_value(r));
    }
    // Integer division by 1'000'000 truncates the stored timestamp to the coarser unit the fixture
    // rows use.
    j["timestamp"] = std::to_string(column(b, "timestamp")->value<std::int64_t>(r) / 1'000'000);
    j["seq"] = column(b, "seq")->value<std::uint8_t>(r);
    j["alias"] = column(b, "alias")->value<std::uint32_t>(r);
    return j;
}

// Each fixture gets a fresh buffer, but all share one SparkplugSharedState, so aliases registered
// from an NBIRTH earlier in the file resolve names for fixtures that follow it.
TEST(IndependentEncoder, NpmPayloadsDecodeToTheRowsTheEncoderWasGiven) {
    std::ifstream in(PELVARO_SOURCE_DIR "/lib-subscriber/tests/fixtures/npm_payloads.json");
    ASSERT_TRUE(in.good());
    const auto fixtures = nlohmann::json::parse(in);
    // Requiring several fixtures keeps an empty or truncated file from passing with no checks run.
    ASSERT_GE(fixtures.size(), 5u);
    const auto state = std::make_shared<SparkplugSharedState>();
    for (const auto& f : fixtures) {
        const std::string label = f["label"];
        const std::string topic = f["topic"];
        const auto payload = base64(f["payload"].get<std::string>());
        auto made = buffers::new_category_buffer(1024, "b");
        ASSERT_TRUE(made.ok());
        auto buf = std::move(made).value();
        buf.sparkplug_state = state;
        ::testing::internal::CaptureStderr();
        // The row count returned by the decoder must match the fixture's row count. Any stderr
        // output during decoding also fails the fixture, so a payload that decodes with a warning
        // counts as a failure.
        const auto n = decode_payload(buf, topic, payload, 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << label;
        EXPECT_EQ(n, f["rows"].size()) << label;
        // Aliases are registered only after the NBIRTH's own decode, so they serve later fixtures
        // and not this one.
        if (topic.find("/NBIRTH/") != std::string::npos) {
            const auto scanned = sparkplug::scan_payload(payload);
            ASSERT_TRUE(scanned.ok()) << label;
            (void)register_birth_aliases(*state, "b", topic, sparkplug::birth_metrics(*scanned));
        }
        // Starting from an empty array lets a fixture that expects no rows compare equal without
        // any batch being cut.
        nlohmann::json got = nlohmann::json::array();
        if (n > 0) {
            // extract_batch yields a status holding an optional batch pointer, hence the triple
            // dereference to reach the RecordBatch.
            auto cut = buffers::extract_batch(buf);
            ASSERT_TRUE(cut.ok() && cut->has_value()) << label;
            EXPECT_TRUE(testing::texts_valid_utf8(***cut)) << label;
            for (std::int64_t r = 0; r < (**cut)->num_rows(); ++r) got.push_back(row_json(***cut, r));
        }
        // On mismatch both sides are dumped with one-space indent so the differing row can be read
        // off directly.
        EXPECT_EQ(got, f["rows"]) << label << "\n got: " << got.dump(1) << "\n want: " << f["rows"].dump(1);
    }
}

}  // namespace
}  // namespace pelvaro::subscriber
