// A lane dictionary of texts: each distinct text gets the next u32 key. A dictionary lives until it passes
// its bounds; then its buffer starts it afresh (see restart_full_dictionaries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pelvaro/arrow/array.hpp"

namespace pelvaro::buffers {

// Size past which a lane dictionary starts afresh. A plant's fan-out of topics and metric names stays far
// below; sources that put counters or times into their names would otherwise grow it for the life of the
// lane.
struct DictionaryBounds {
    std::size_t entries = 1'000'000;
    std::size_t bytes = std::size_t{64} << 20;  // of text
};

class StringDictionary {
  public:
    StringDictionary();

    // Key of text, adding it when new. Only a new text allocates.
    std::uint32_t intern(std::string_view text);
    std::size_t size() const noexcept { return offsets_.size() - 1; }
    // Bytes of all texts together.
    std::size_t text_bytes() const noexcept { return data_.size(); }
    bool exceeds(const DictionaryBounds& bounds) const noexcept {
        return size() > bounds.entries || text_bytes() > bounds.bytes;
    }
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
