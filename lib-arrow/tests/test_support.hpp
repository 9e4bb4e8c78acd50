// Small helpers shared by the buffer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/hierarchy/compiled.hpp"

namespace pelvaro::buffers::testing {

// Makes a category buffer of capacity 64 for the named broker and records a test failure when it
// cannot be made.
inline HierarchyBuffer small_buffer(std::string_view broker = "b1") {
    auto b = new_category_buffer(64, broker);
    EXPECT_TRUE(b.ok());
    return std::move(b).value();
}

// Each field is added with no second member, and the delimiter is widened to char32_t. Callers get
// '/' unless they pass another character.
inline std::shared_ptr<const hierarchy::CompiledHierarchySpec> make_spec(
    std::vector<std::string> fields, std::vector<hierarchy::MarkerSpec> markers, char delimiter = '/') {
    hierarchy::HierarchySpec spec;
    for (auto& f : fields) spec.hierarchy_fields.push_back({std::move(f), std::nullopt});
    spec.category_markers = std::move(markers);
    spec.delimiter = static_cast<char32_t>(delimiter);
    auto compiled = hierarchy::compile_hierarchy_spec(spec);
    EXPECT_TRUE(compiled.ok());
    return std::make_shared<const hierarchy::CompiledHierarchySpec>(std::move(compiled).value());
}

// The texts of a dictionary column, "<null>" for null rows.
inline std::vector<std::string> decoded(const arrow::ArrayPtr& a) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < a->length(); ++i) {
        // The null check comes first, so the index of a null row is never used to read the
        // dictionary.
        out.push_back(a->is_null(i) ? "<null>" : std::string(a->dictionary()->string_value(a->index(i))));
    }
    return out;
}

// Returns the dictionary in stored order, including entries that no row refers to.
inline std::vector<std::string> dictionary_texts(const arrow::ArrayPtr& a) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < a->dictionary()->length(); ++i) {
        out.emplace_back(a->dictionary()->string_value(i));
    }
    return out;
}

// Searches the schema by exact name. When the name is missing it adds a failure and returns 0, so
// column() then yields the first column instead of stopping the test.
inline std::int64_t column_index(const arrow::RecordBatch& b, std::string_view name) {
    for (std::size_t i = 0; i < b.schema()->num_fields(); ++i) {
        if (b.schema()->field(i).name == name) return static_cast<std::int64_t>(i);
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
}

// The reference points into the batch and stays valid only while the batch lives.
inline const arrow::ArrayPtr& column(const arrow::RecordBatch& b, std::string_view name) {
    return b.column(static_cast<std::size_t>(column_index(b, name)));
}

}  // namespace pelvaro::buffers::testing
