// Arrow arrays over a filled slab (views, no copies) and compact per-batch dictionary columns.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelvaro/arrow/array.hpp"
#include "pelvaro/arrow/buffer.hpp"
#include "pelvaro/buffers/column_slab.hpp"
#include "pelvaro/buffers/string_dictionary.hpp"

namespace pelvaro::buffers {

// Number of base columns of every batch.
inline constexpr std::size_t BASE_COLUMN_COUNT = 17;

// A Dictionary(Int32, Utf8) array of keys.size() rows whose dictionary holds only the texts its non-null
// rows use, in order of first use. `validity` (empty: every row valid) becomes the result's validity.
// Every non-null key must be below dictionary_values->length(); a key that is not is an error. The keys
// are taken over and rewritten in place as the batch indices (no copy). The second form reads the texts
// straight from the lane dictionary, so no lane-wide value array is needed.
arrow::ArrowResult<arrow::ArrayPtr> dictionary_keys_array(std::vector<std::uint32_t> keys,
                                                          arrow::Buffer validity,
                                                          const arrow::ArrayPtr& dictionary_values);
arrow::ArrowResult<arrow::ArrayPtr> dictionary_keys_array(std::vector<std::uint32_t> keys,
                                                          arrow::Buffer validity,
                                                          const StringDictionary& lane);

// The batch dictionary of lane dictionary keys given in batch-index order: a Utf8 array of their texts.
arrow::ArrowResult<arrow::ArrayPtr> batch_dictionary(const StringDictionary& lane,
                                                     std::span<const std::uint32_t> keys);

// The 17 base arrays of one batch over the slab's rows, in schema order, with the snapshot id area filled
// first. The slab's key areas hold indices into the three given batch dictionaries. Every buffer except the
// batch dictionaries is a view into the slab that keeps it mapped and marks it held until the last array is
// released.
arrow::ArrowResult<std::vector<arrow::ArrayPtr>> slab_arrays(const std::shared_ptr<ColumnSlab>& slab,
                                                             std::uint64_t snapshot_id,
                                                             const arrow::ArrayPtr& broker_dictionary,
                                                             const arrow::ArrayPtr& topic_dictionary,
                                                             const arrow::ArrayPtr& metric_name_dictionary);

}  // namespace pelvaro::buffers
