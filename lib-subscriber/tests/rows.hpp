// Reads the rows a buffer holds back as short texts, through the batch a tick flush would cut.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/sparkplug/wire.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::subscriber::testing {

// A buffer of capacity 64 for the given broker label; a failed creation is recorded as a test
// failure.
inline buffers::HierarchyBuffer small_buffer(std::string_view broker = "b1") {
    auto b = buffers::new_category_buffer(64, broker);
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

// Finds a column by a linear scan of the schema. A missing name records a failure and returns
// column 0, so the caller goes on without crashing but reads the wrong column.
inline const arrow::ArrayPtr& column(const arrow::RecordBatch& b, std::string_view name) {
    for (std::size_t i = 0; i < b.schema()->num_fields(); ++i) {
        if (b.schema()->field(i).name == name) return b.column(i);
    }
    ADD_FAILURE() << "no column " << name;
    return b.column(0);
}

// For a dictionary-encoded column the row holds an index, so the text comes from the dictionary
// entry at that index.
inline std::string text_at(const arrow::ArrayPtr& a, std::int64_t i) {
    if (a->dictionary()) return std::string(a->dictionary()->string_value(a->index(i)));
    return std::string(a->string_value(i));
}

// Every text of every Utf8 and dictionary column (dictionaries whole) is valid UTF-8.
inline bool texts_valid_utf8(const arrow::RecordBatch& b) {
    // A dictionary column is checked over its whole dictionary, including entries no row points
    // to. A plain utf8 column is checked row by row; other columns are skipped, and null entries
    // are never checked.
    for (std::size_t c = 0; c < b.num_columns(); ++c) {
        const auto& a = b.column(c);
        const arrow::Array* texts = a->dictionary() ? a->dictionary().get() : nullptr;
        if (texts == nullptr && b.schema()->field(c).type == arrow::DataType::utf8()) texts = a.get();
        if (texts == nullptr) continue;
        for (std::int64_t i = 0; i < texts->length(); ++i) {
            if (texts->is_valid(i) && !utf8::valid(texts->string_value(i))) return false;
        }
    }
    return true;
}

// "name=value/code@ts#seq" per row; value from the one non-null value column.
inline std::vector<std::string> rows_of(const arrow::RecordBatch& b) {
    std::vector<std::string> out;
    EXPECT_TRUE(texts_valid_utf8(b));
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
        std::string v;
        if (!column(b, "value_int")->is_null(r))
            v = std::to_string(column(b, "value_int")->value<std::int64_t>(r));
        if (!column(b, "value_uint")->is_null(r))
            v = "u" + std::to_string(column(b, "value_uint")->value<std::uint64_t>(r));
        if (!column(b, "value_double")->is_null(r)) {
            char d[32];
            // %g keeps six significant digits, so doubles differing only past that compare equal
            // here.
            std::snprintf(d, sizeof d, "%g", column(b, "value_double")->value<double>(r));
            v = d;
        }
        if (!column(b, "value_bool")->is_null(r))
            v = column(b, "value_bool")->bool_value(r) ? "true" : "false";
        if (!column(b, "value_string")->is_null(r)) v = "'" + text_at(column(b, "value_string"), r) + "'";
        if (!column(b, "value_bytes")->is_null(r))
            v = "b" + std::to_string(column(b, "value_bytes")->string_value(r).size());
        // The timestamp is divided by 1'000'000 with truncation.
        out.push_back(text_at(column(b, "metric_name"), r) + "=" + v + "/" +
                      std::to_string(column(b, "data_type")->value<std::uint8_t>(r)) + "@" +
                      std::to_string(column(b, "timestamp")->value<std::int64_t>(r) / 1'000'000) + "#" +
                      std::to_string(column(b, "seq")->value<std::uint8_t>(r)));
    }
    return out;
}

// The rows as above and the batch as the IPC stream would carry it, every buffer byte included.
struct TakenBatch {
    std::vector<std::string> rows;
    std::vector<std::uint8_t> ipc;
};
// Returns an empty TakenBatch when extraction fails or the buffer yields no batch. Otherwise the
// rows and the IPC bytes come from the same cut batch, and the IPC bytes are appended only if
// encoding succeeds.
inline TakenBatch take_batch(buffers::HierarchyBuffer& buf) {
    TakenBatch t;
    auto cut = buffers::extract_batch(buf);
    EXPECT_TRUE(cut.ok());
    if (!cut.ok() || !cut->has_value()) return t;
    t.rows = rows_of(***cut);
    auto stream = arrow::IpcStream::encode(**cut);
    EXPECT_TRUE(stream.ok());
    if (stream.ok()) stream->append_to(t.ipc);
    return t;
}

// Same cut as take_batch, keeping only the row texts and discarding the IPC bytes.
inline std::vector<std::string> take_rows(buffers::HierarchyBuffer& buf) {
    return take_batch(buf).rows;
}

}  // namespace pelvaro::subscriber::testing
