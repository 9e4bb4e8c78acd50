/*
 * Interns texts into a dictionary that numbers each distinct text in order of first insertion and
 * can export all texts as a Utf8 Arrow array. Texts sit back to back in data_ with their start
 * offsets in offsets_. An open-addressing table with linear probing maps a hash to the key.
 * values() caches its array until intern() adds a new text.
 */
#include "pelvaro/buffers/string_dictionary.hpp"

#include <cstring>
#include <limits>
#include <random>

namespace pelvaro::buffers {
namespace {

constexpr std::size_t INITIAL_STRINGS = 1024;
constexpr std::size_t INITIAL_SLOTS = 2048;

__extension__ typedef unsigned __int128 u128;

// Multiplies into 128 bits and folds the high half into the low half with xor.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
    const u128 r = static_cast<u128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// memcpy reads 8 bytes at any alignment, in the machine's byte order.
inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Drawn once per process, so hashes and slot positions differ between runs; keys depend only on
// insertion order, not on the seed.
const std::uint64_t hash_seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}();

}  // namespace

std::uint64_t hash_text(std::string_view text) noexcept {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                            k2 = 0x8ebc6af09c88c6e3ull;
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t h = mum(hash_seed ^ k0, n ^ k1);
    // Input is consumed 16 bytes at a time, then 8, then the last 0 to 7 bytes.
    while (n >= 16) {
        h = mum(load64(p) ^ k1, load64(p + 8) ^ h);
        p += 16;
        n -= 16;
    }
    if (n >= 8) {
        h = mum(load64(p) ^ k2, h ^ k0);
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t tail = 0;
        // The tail is copied into a zeroed word, so no byte past the text is read.
        std::memcpy(&tail, p, n);
        h = mum(tail ^ k1, h ^ k2);
    }
    return mum(h ^ k0, k2);
}

// The slot count must stay a power of two for mask_ to pick a slot; offsets_ starts with the 0
// that begins the first text.
StringDictionary::StringDictionary() : slots_(INITIAL_SLOTS, Slot{0, 0}), mask_(INITIAL_SLOTS - 1) {
    offsets_.reserve(INITIAL_STRINGS + 1);
    offsets_.push_back(0);
    data_.reserve(INITIAL_STRINGS * 32);
}

std::uint32_t StringDictionary::intern(std::string_view text) {
    const std::uint64_t h = hash_text(text);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot s = slots_[i];
        // key_plus_one of 0 marks an empty slot, which ends the probe: the text is new.
        if (s.key_plus_one == 0) break;
        // The 32-bit tag from the hash's high half rules out most mismatches before the stored
        // text is compared.
        if (s.tag == tag && at(s.key_plus_one - 1) == text) return s.key_plus_one - 1;
    }
    // New text. Grow first so the table stays at most 7/8 full.
    if ((size() + 1) * 8 > slots_.size() * 7) grow();
    const auto key = static_cast<std::uint32_t>(size());
    data_.insert(data_.end(), text.begin(), text.end());
    offsets_.push_back(data_.size());
    // Probes again because grow() may have changed the mask and every slot position.
    std::uint64_t i = h & mask_;
    while (slots_[i].key_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{key + 1, tag};
    // Drops the cached array so values() rebuilds it with the new text.
    values_.reset();
    return key;
}

void StringDictionary::grow() {
    std::vector<Slot> bigger(slots_.size() * 2, Slot{0, 0});
    const std::uint64_t mask = bigger.size() - 1;
    // Rehashes every text; hash_seed is fixed for the process, so these hashes and tags match
    // those intern() computes.
    for (std::uint32_t k = 0; k < size(); ++k) {
        const std::uint64_t h = hash_text(at(k));
        std::uint64_t i = h & mask;
        while (bigger[i].key_plus_one != 0) i = (i + 1) & mask;
        bigger[i] = Slot{k + 1, static_cast<std::uint32_t>(h >> 32)};
    }
    slots_ = std::move(bigger);
    mask_ = mask;
}

arrow::ArrowResult<arrow::ArrayPtr> StringDictionary::values() {
    if (values_) return values_;
    // Arrow Utf8 offsets are signed 32-bit, so text bytes past INT32_MAX cannot be addressed.
    if (data_.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return err(arrow::ArrowError{arrow::ArrowErrorKind::CapacityExceeded,
                                     "dictionary texts exceed 2147483647 bytes"});
    }
    std::vector<std::int32_t> offs(offsets_.size());
    // Example: texts ab and c give offsets [0, 2, 3].
    for (std::size_t i = 0; i < offs.size(); ++i) offs[i] = static_cast<std::int32_t>(offsets_[i]);
    std::vector<std::uint8_t> bytes(data_.begin(), data_.end());
    auto array = arrow::make_binary(arrow::DataType::utf8(), static_cast<std::int64_t>(size()),
                                    arrow::Buffer::from_vector(std::move(offs)),
                                    arrow::Buffer::from_vector(std::move(bytes)));
    if (!array) return err(std::move(array).error());
    values_ = std::move(array).value();
    return values_;
}

std::uint32_t intern_string(StringDictionary& dictionary, std::string_view text) {
    return dictionary.intern(text);
}

arrow::ArrowResult<arrow::ArrayPtr> dictionary_values(StringDictionary& dictionary) {
    return dictionary.values();
}

}  // namespace pelvaro::buffers
