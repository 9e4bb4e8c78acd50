// A lane-lifetime dictionary of texts: each distinct text gets the next u32 key, keys are never reused.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pelvaro/arrow/array.hpp"

namespace pelvaro::buffers {

class StringDictionary {
  public:
    StringDictionary();

    // Key of text, adding it when new. Only a new text allocates.
    std::uint32_t intern(std::string_view text);
    std::size_t size() const noexcept { return offsets_.size() - 1; }
    std::string_view at(std::uint32_t key) const noexcept {
        return {data_.data() + offsets_[key], static_cast<std::size_t>(offsets_[key + 1] - offsets_[key])};
    }

    // Utf8 array of every text in key order; rebuilt only after a new text arrived. Fails only when the
    // texts no longer fit the 32-bit offsets of Utf8.
    arrow::ArrowResult<arrow::ArrayPtr> values();

  private:
    struct Slot {
        std::uint32_t key_plus_one;  // 0: empty
        std::uint32_t tag;           // high hash bits, compared before the text
    };
    void grow();

    std::vector<char> data_;
    std::vector<std::uint64_t> offsets_;
    std::vector<Slot> slots_;
    std::uint64_t mask_ = 0;
    arrow::ArrayPtr values_;
};

std::uint32_t intern_string(StringDictionary& dictionary, std::string_view text);
arrow::ArrowResult<arrow::ArrayPtr> dictionary_values(StringDictionary& dictionary);

// Seeded per process so that chosen texts cannot force collisions.
std::uint64_t hash_text(std::string_view text) noexcept;

}  // namespace pelvaro::buffers
