// Writes one IPC stream file per case into the directory given on the command line, for the
// independent-reader check in tests/e2e/arrow.test.mjs. Exit status 0 on success, 1 on a failed case,
// 2 on bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arrays_from_values.hpp"
#include "pelvaro/arrow/ipc.hpp"

namespace {

using namespace pelvaro::arrow;
using namespace pelvaro::arrow::testing;
using std::nullopt;

// Field metadata attached to several dictionary columns below (broker, site, series, parity and
// the all-null dict), so the reader sees field-level entries on more than one case.
const KeyValueMetadata kKey{{"pelvaro:key", "1"}};

// Builds the schema from the fields and optional schema-level metadata, then the batch; on any
// error it prints the message and exits with status 1, so each case function can return a batch
// directly without checking.
RecordBatchPtr batch(std::vector<Field> fields, std::int64_t rows, std::vector<ArrayPtr> columns,
                     KeyValueMetadata md = {}) {
    auto schema = std::make_shared<const Schema>(std::move(fields), std::move(md));
    auto r = RecordBatch::make(std::move(schema), rows, std::move(columns));
    if (!r) {
        std::fprintf(stderr, "arrow_fixture: %s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(r).value();
}

// Four rows across ten columns, using each type's extremes (255, UINT32_MAX, UINT64_MAX, INT64_MIN
// and INT64_MAX, 1e300), an empty string and a negative timestamp; every column holds exactly one
// null, at positions that differ between columns.
RecordBatchPtr all_types() {
    using u8 = std::uint8_t;
    // The binary value is built with an explicit length of 2 so its leading zero byte is kept and
    // not taken as the end of a C string.
    return batch({{"u8", DataType::uint8()},
                  {"u32", DataType::uint32()},
                  {"u64", DataType::uint64()},
                  {"i64", DataType::int64()},
                  {"f64", DataType::float64()},
                  {"flag", DataType::boolean()},
                  {"text", DataType::utf8()},
                  {"blob", DataType::binary()},
                  {"ts", DataType::timestamp_ns()},
                  {"dict", DataType::dictionary_utf8()}},
                 4,
                 {primitive<u8>(DataType::uint8(), {0, 255, nullopt, 7}),
                  primitive<std::uint32_t>(DataType::uint32(), {4294967295u, nullopt, 1, 0}),
                  primitive<std::uint64_t>(DataType::uint64(), {18446744073709551615ull, 0, nullopt, 42}),
                  primitive<std::int64_t>(DataType::int64(), {INT64_MIN, INT64_MAX, -1, nullopt}),
                  primitive<double>(DataType::float64(), {1.5, nullopt, -0.25, 1e300}),
                  booleans({true, false, nullopt, true}), strings({"a", "", nullopt, "xyz"}),
                  strings({std::string("\x00\xff", 2), "", "\x01\x02\x03", nullopt}, DataType::binary()),
                  primitive<std::int64_t>(DataType::timestamp_ns(), {0, 1700000000123456789, nullopt, -1}),
                  dictionary({1, 0, nullopt, 1}, {"red", "green"})});
}

// Three rows in which every column except the non-nullable id is all null. The dictionary has no
// values at all, so the only indices that refer to it are null ones.
RecordBatchPtr all_null() {
    return batch({{"id", DataType::uint8(), false},
                  {"i64", DataType::int64()},
                  {"text", DataType::utf8()},
                  {"flag", DataType::boolean()},
                  {"dict", DataType::dictionary_utf8(), true, kKey}},
                 3,
                 {primitive<std::uint8_t>(DataType::uint8(), {1, 2, 3}),
                  primitive<std::int64_t>(DataType::int64(), {nullopt, nullopt, nullopt}),
                  strings({nullopt, nullopt, nullopt}), booleans({nullopt, nullopt, nullopt}),
                  dictionary({nullopt, nullopt, nullopt}, {})});
}

// A schema with zero rows, built through make_empty, so the dictionary columns carry empty
// dictionaries.
RecordBatchPtr empty_dicts() {
    auto schema = std::make_shared<const Schema>(std::vector<Field>{
        {"snapshot_id", DataType::uint64(), false},
        {"broker", DataType::dictionary_utf8(), false, kKey},
        {"topic", DataType::dictionary_utf8(), false},
        {"site", DataType::dictionary_utf8(), true, kKey},
        {"value_string", DataType::utf8()},
        {"value_bool", DataType::boolean()},
    });
    return RecordBatch::make_empty(std::move(schema));
}

// Four rows and three dictionary columns with dictionaries of one, two and three values; broker's
// indices are all 0.
RecordBatchPtr multi_dict() {
    return batch({{"broker", DataType::dictionary_utf8(), false, kKey},
                  {"seq", DataType::uint8(), false},
                  {"topic", DataType::dictionary_utf8(), false},
                  {"metric_name", DataType::dictionary_utf8(), false}},
                 4,
                 {dictionary({0, 0, 0, 0}, {"b1"}), primitive<std::uint8_t>(DataType::uint8(), {0, 1, 2, 3}),
                  dictionary({1, 0, 1, 1}, {"t/a", "t/b"}), dictionary({2, 1, 0, 2}, {"m1", "m2", "m3"})});
}

// Multi-byte UTF-8 (accented Latin, CJK, an emoji with a variation selector), both as plain
// strings and as dictionary values.
RecordBatchPtr non_ascii() {
    return batch(
        {{"text", DataType::utf8()}, {"place", DataType::dictionary_utf8()}}, 4,
        {strings({"Grüße", "温度", "🌡️ Temp", "Ωmega"}), dictionary({0, 1, 1, 0}, {"Zürich", "東京"})});
}

// A region laid out like a column slab of kRows rows, of which the batch shows the first kShown without
// copying.
template <std::size_t kRows, std::int64_t kShown>
RecordBatchPtr slab_view() {
    // Holds every column buffer for all kRows rows in one heap object; the columns below are views
    // into its vectors, not copies.
    struct Region {
        std::vector<std::uint64_t> u64 = std::vector<std::uint64_t>(kRows);
        std::vector<std::int64_t> i64 = std::vector<std::int64_t>(kRows);
        // Bitmaps take one bit per row, (kRows + 7) / 8 bytes, and start all zero, so every row is
        // null or false until its bit is set.
        std::vector<std::uint8_t> i64_valid = std::vector<std::uint8_t>((kRows + 7) / 8);
        std::vector<std::uint8_t> flag = std::vector<std::uint8_t>((kRows + 7) / 8);
        std::vector<std::uint8_t> flag_valid = std::vector<std::uint8_t>((kRows + 7) / 8);
        // Row i's text spans offsets[i] to offsets[i + 1] in `text`; offsets[0] stays 0.
        std::vector<std::int32_t> offsets = std::vector<std::int32_t>(kRows + 1);
        std::string text;
        std::vector<std::uint8_t> text_valid = std::vector<std::uint8_t>((kRows + 7) / 8);
        std::vector<std::int64_t> ts = std::vector<std::int64_t>(kRows);
        // Parity keys 0 and 1, stored as uint32 but read later as int32 dictionary indices.
        std::vector<std::uint32_t> keys = std::vector<std::uint32_t>(kRows);
    };
    auto region = std::make_shared<Region>();
    Region& r = *region;
    // Sets bit i with the same least-significant-bit-first layout that validity_of uses.
    auto set = [](std::vector<std::uint8_t>& bits, std::size_t i) {
        bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    };
    // Nulls are counted only among the first kShown rows, because the batch's length is kShown.
    std::int64_t i64_nulls = 0, flag_nulls = 0, text_nulls = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
        const bool shown = i < static_cast<std::size_t>(kShown);
        r.u64[i] = i * 3;
        r.i64[i] = static_cast<std::int64_t>(i) - 500;
        // int64 is null where i % 3 == 0; for 37 shown rows that is rows 0, 3, …, 36, giving 13
        // nulls.
        if (i % 3 != 0)
            set(r.i64_valid, i);
        else
            i64_nulls += shown;
        if (i % 2 == 0) set(r.flag, i);
        // The flag is null where i % 5 == 0; for 37 shown rows that is rows 0 to 35 in steps of 5,
        // giving 8 nulls.
        if (i % 5 != 0)
            set(r.flag_valid, i);
        else
            flag_nulls += shown;
        // Text is null where i % 4 == 1; for 37 shown rows that is rows 1 to 33 in steps of 4,
        // giving 9 nulls. A null row adds no bytes, so its two offsets are equal.
        if (i % 4 != 1) {
            r.text += "row" + std::to_string(i);
            set(r.text_valid, i);
        } else {
            text_nulls += shown;
        }
        // Offsets are written for null rows as well, so every offset is at least the one before
        // it.
        r.offsets[i + 1] = static_cast<std::int32_t>(r.text.size());
        r.ts[i] = static_cast<std::int64_t>(i) * 1'000'000'000;
        r.keys[i] = static_cast<std::uint32_t>(i % 2);
    }
    // A type-erased handle to the region, handed to every view as its owner.
    std::shared_ptr<const void> owner = region;
    // `bytes` is the length of the shown prefix; vectors are passed as their data pointer, so each
    // view starts at row 0 of the region.
    auto v = [&](const auto& vec, std::size_t bytes) { return Buffer::view(vec.data(), bytes, owner); };
    // Bitmap bytes for the shown rows only; for example, 37 rows need 5 bytes.
    const std::size_t bits = (kShown + 7) / 8;
    // Sizes are 8 bytes per 64-bit value and 4 per int32 offset or key. The text view ends at
    // offsets[kShown], the end of the last shown row, so rows after kShown are present in memory
    // but outside every view.
    std::vector<ArrayPtr> columns{
        make_primitive(DataType::uint64(), kShown, v(r.u64, kShown * 8)).value(),
        make_primitive(DataType::int64(), kShown, v(r.i64, kShown * 8), v(r.i64_valid, bits), i64_nulls)
            .value(),
        make_primitive(DataType::boolean(), kShown, v(r.flag, bits), v(r.flag_valid, bits), flag_nulls)
            .value(),
        make_binary(DataType::utf8(), kShown, v(r.offsets, (kShown + 1) * 4),
                    v(r.text, static_cast<std::size_t>(r.offsets[kShown])), v(r.text_valid, bits), text_nulls)
            .value(),
        make_primitive(DataType::timestamp_ns(), kShown, v(r.ts, kShown * 8)).value(),
        // Keys reinterpreted as int32 indices: the dictionary is ["even", "odd"].
        make_dictionary(kShown, v(r.keys, kShown * 4), strings({"even", "odd"})).value(),
    };
    // Both local handles are released once the columns exist, so the region lives only through
    // what the views hold.
    region.reset();
    owner.reset();
    return batch({{"n", DataType::uint64(), false},
                  {"value_int", DataType::int64()},
                  {"value_bool", DataType::boolean()},
                  {"value_string", DataType::utf8()},
                  {"timestamp", DataType::timestamp_ns(), false},
                  {"parity", DataType::dictionary_utf8(), false, kKey}},
                 kShown, std::move(columns));
}

// Field-level metadata with a non-ASCII value, plus schema-level metadata passed as the batch's
// fourth argument.
RecordBatchPtr metadata() {
    return batch({{"series", DataType::dictionary_utf8(), false, kKey},
                  {"plain", DataType::int64(), false},
                  {"multi", DataType::utf8(), true, {{"unit", "°C"}, {"source", "sensor 7"}}}},
                 2,
                 {dictionary({0, 0}, {"s"}), primitive<std::int64_t>(DataType::int64(), {1, 2}),
                  strings({"x", nullopt})},
                 {{"origin", "pelvaro"}, {"note", "schema-level entry"}});
}

// The same three values, one of them null, stored under three timestamp types: one with no zone,
// one with "UTC" and one with "Europe/Berlin".
RecordBatchPtr timestamps() {
    const std::vector<std::optional<std::int64_t>> ns{1700000000000000000, nullopt, 123};
    return batch({{"plain", DataType::timestamp_ns()},
                  {"utc", DataType::timestamp_ns("UTC")},
                  {"berlin", DataType::timestamp_ns("Europe/Berlin"), true}},
                 3,
                 {primitive<std::int64_t>(DataType::timestamp_ns(), ns),
                  primitive<std::int64_t>(DataType::timestamp_ns("UTC"), ns),
                  primitive<std::int64_t>(DataType::timestamp_ns("Europe/Berlin"), ns)});
}

// `name` gives both the output file name and the label in error messages; `make` builds the batch
// only when its case is reached.
struct Case {
    const char* name;
    std::function<RecordBatchPtr()> make;
};

}  // namespace

// Cases run in listed order and the program stops at the first failure; files already written for
// earlier cases stay in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: arrow_fixture <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    // slab_view shows 37 of 1000 rows, so its views are prefixes of larger buffers; slab_full
    // shows all 65536 rows of its region.
    const Case cases[] = {{"all_types", all_types},
                          {"all_null", all_null},
                          {"empty_dicts", empty_dicts},
                          {"multi_dict", multi_dict},
                          {"non_ascii", non_ascii},
                          {"slab_view", slab_view<1000, 37>},
                          {"slab_full", slab_view<65536, 65536>},
                          {"metadata", metadata},
                          {"timestamps", timestamps}};
    for (const Case& c : cases) {
        // Each batch is built just before it is encoded, and a failing case (see batch) exits
        // inside c.make().
        auto stream = IpcStream::encode(c.make());
        if (!stream) {
            std::fprintf(stderr, "arrow_fixture: %s: %s\n", c.name, stream.error().to_string().c_str());
            return 1;
        }
        // The path is dir + "/" + name + ".arrows", for example out/all_types.arrows; a directory
        // given with a trailing slash yields a double slash.
        const std::string path = dir + "/" + c.name + ".arrows";
        // O_TRUNC lets a rerun overwrite an older file; the mode 0644 is still reduced by the
        // process umask.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "arrow_fixture: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        // The descriptor is closed whether or not the write succeeded, and only then is the write
        // result checked.
        auto written = stream->write_to(fd);
        ::close(fd);
        if (!written) {
            std::fprintf(stderr, "arrow_fixture: %s: %s\n", path.c_str(),
                         written.error().to_string().c_str());
            return 1;
        }
    }
    return 0;
}
