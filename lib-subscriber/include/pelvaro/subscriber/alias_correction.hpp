// The alias-correction batch: pairs each alias of a BIRTH with its metric name, so rows stored earlier under
// a placeholder can be renamed downstream.
#pragma once

#include <span>

#include "pelvaro/arrow/error.hpp"
#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/arrow/schema.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"

namespace pelvaro::subscriber {

// `placeholder` and `real_name`, both non-nullable Utf8, no metadata; built once per process on first use.
struct AliasCorrectionSchema {
    const arrow::SchemaPtr& get() const;
    operator const arrow::SchemaPtr&() const { return get(); }
    const arrow::Schema* operator->() const { return get().get(); }
};
inline constexpr AliasCorrectionSchema ALIAS_CORRECTION_SCHEMA{};

// One row per correction, in order.
arrow::ArrowResult<arrow::RecordBatchPtr> build_alias_correction_batch(std::span<const AliasCorrection> rows);

}  // namespace pelvaro::subscriber
