/*
 * Checks that StringDictionary::intern hands out dense keys in first-intern order, and that those
 * keys stay fixed as the dictionary grows. It also checks that dictionary_values reuses its Arrow
 * values array until a new text is interned. The last test checks that dictionary_keys_array
 * builds a dictionary column holding only the texts its valid rows use, renumbered in first-use
 * order, and that it refuses keys past the end of the dictionary.
 */
#include <gtest/gtest.h>

#include <string>

#include "pelvaro/buffers/slab_arrays.hpp"
#include "pelvaro/buffers/string_dictionary.hpp"
#include "test_support.hpp"

namespace pelvaro::buffers {
namespace {

TEST(StringDictionary, KeysAreStableAcrossGrowth) {
    StringDictionary d;
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(d.intern("topic/" + std::to_string(i)), static_cast<std::uint32_t>(i));
    // Re-interning every seventh text must return its original key, so the 5000 inserts above did
    // not move earlier keys.
    for (int i = 0; i < 5000; i += 7)
        EXPECT_EQ(d.intern("topic/" + std::to_string(i)), static_cast<std::uint32_t>(i));
    // The empty text and two texts that differ only after an embedded NUL each get a new key, so
    // intern compares the whole view rather than stopping at the first zero byte.
    EXPECT_EQ(d.intern(""), 5000u);
    EXPECT_EQ(d.intern(std::string_view("a\0b", 3)), 5001u);
    EXPECT_EQ(d.intern(std::string_view("a\0c", 3)), 5002u);
    EXPECT_EQ(d.size(), 5003u);
    EXPECT_EQ(d.at(4999), "topic/4999");
}

TEST(StringDictionary, ValuesAreRebuiltOnlyAfterANewText) {
    StringDictionary d;
    d.intern("x");
    d.intern("y");
    auto first = dictionary_values(d);
    ASSERT_TRUE(first.ok());
    d.intern("x");
    // Interning "x" again adds no text, so the cached values array is returned as the same object.
    EXPECT_EQ(dictionary_values(d).value().get(), first.value().get());
    d.intern("z");
    auto second = dictionary_values(d);
    EXPECT_NE(second.value().get(), first.value().get());
    ASSERT_EQ(second.value()->length(), 3);
    EXPECT_EQ(second.value()->string_value(2), "z");
    EXPECT_EQ(first.value()->length(), 2);  // a batch holding the old array keeps it intact
}

TEST(DictionaryArray, KeepsOnlyUsedTextsInFirstUseOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> keys;
        std::vector<std::uint8_t> validity;  // empty: all valid
        std::vector<std::string> rows;
        std::vector<std::string> dictionary;
    };
    // In validity, bit i is row i, least significant first. So 0b0101 makes rows 0 and 2 valid,
    // and the key 9 under the null rows is never looked up, even though it is past the dictionary.
    const std::vector<Case> cases = {
        {"repeats", {3, 1, 3, 3, 0}, {}, {"d", "b", "d", "d", "a"}, {"d", "b", "a"}},
        {"nulls contribute nothing", {2, 9, 2, 9}, {0b0101}, {"c", "<null>", "c", "<null>"}, {"c"}},
        {"all null", {0, 0, 0}, {0}, {"<null>", "<null>", "<null>"}, {}},
        {"empty", {}, {}, {}, {}},
    };
    StringDictionary lane;
    // The lane maps a..e to keys 0..4. For example, the "repeats" keys 3,1,3,3,0 first use d, then
    // b, then a.
    for (const char* t : {"a", "b", "c", "d", "e"}) lane.intern(t);
    const auto values = dictionary_values(lane).value();
    for (const auto& c : cases) {
        auto a = dictionary_keys_array(
            c.keys, c.validity.empty() ? arrow::Buffer{} : arrow::Buffer::copy_of(c.validity), values);
        ASSERT_TRUE(a.ok()) << c.name;
        EXPECT_EQ(testing::decoded(*a), c.rows) << c.name;
        EXPECT_EQ(testing::dictionary_texts(*a), c.dictionary) << c.name;
    }
    // Two calls in a row do not share local indexes.
    auto again = dictionary_keys_array(std::vector<std::uint32_t>{4, 0}, {}, values);
    EXPECT_EQ(testing::dictionary_texts(*again), (std::vector<std::string>{"e", "a"}));
    // A key beyond the dictionary is refused, not read out of bounds.
    EXPECT_FALSE(dictionary_keys_array(std::vector<std::uint32_t>{1, 5}, {}, values).ok());
    // A call after a refused one still succeeds and builds its own one-entry dictionary.
    EXPECT_EQ(testing::dictionary_texts(*dictionary_keys_array(std::vector<std::uint32_t>{1}, {}, values)),
              (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace pelvaro::buffers
