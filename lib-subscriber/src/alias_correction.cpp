/*
 * Builds an Arrow record batch with two non-null UTF-8 columns, placeholder and real_name, from a
 * span of AliasCorrection rows. The schema is created once as a function-local static and shared
 * by every call.
 */
#include "pelvaro/subscriber/alias_correction.hpp"

namespace pelvaro::subscriber {

const arrow::SchemaPtr& AliasCorrectionSchema::get() const {
    static const arrow::SchemaPtr schema = std::make_shared<const arrow::Schema>(std::vector<arrow::Field>{
        {"placeholder", arrow::DataType::utf8(), false, {}},
        {"real_name", arrow::DataType::utf8(), false, {}},
    });
    return schema;
}

arrow::ArrowResult<arrow::RecordBatchPtr> build_alias_correction_batch(
    std::span<const AliasCorrection> rows) {
    arrow::StringArrayBuilder placeholder;
    arrow::StringArrayBuilder real_name;
    std::size_t placeholder_bytes = 0, name_bytes = 0;
    // Sums the text bytes first so that each builder reserves its whole buffer once. For example,
    // rows ("a", "bc") and ("de", "f") reserve 2 slots and 3 bytes per column.
    for (const auto& r : rows) {
        placeholder_bytes += r.placeholder.size();
        name_bytes += r.real_name.size();
    }
    placeholder.reserve(rows.size(), placeholder_bytes);
    real_name.reserve(rows.size(), name_bytes);
    for (const auto& r : rows) {
        // The first failed append returns its error, and no batch is built.
        if (auto a = placeholder.append(r.placeholder); !a) return err(std::move(a).error());
        if (auto a = real_name.append(r.real_name); !a) return err(std::move(a).error());
    }
    return arrow::RecordBatch::make(ALIAS_CORRECTION_SCHEMA, static_cast<std::int64_t>(rows.size()),
                                    {placeholder.finish(), real_name.finish()});
}

}  // namespace pelvaro::subscriber
