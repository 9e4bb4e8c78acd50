/*
 * Table tests for `classify_topic`, which maps a topic, given as a string or raw bytes, to one of
 * the `ds_*` categories, and for `category_name`. The cases show that classification reads the
 * first letters of the segment after "spBv1.0/<group>/" or a leading "STATE/". It is
 * case-sensitive, and anything it does not recognise falls back to `ds_data`.
 */
#include "pelvaro/sparkplug/topic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelvaro::sparkplug {
namespace {

struct TopicCase {
    std::string topic;
    std::uint8_t category;
};

// The cases show how much of the segment is needed: "ND" is a death, "NB" a birth, "DC" a command
// and a lone "S" a state, while "N" alone, "XBIRTH" and the lowercase forms stay data. Extra
// levels after the node do not change the result.
TEST(ClassifyTopic, Table) {
    const TopicCase cases[] = {
        {"spBv1.0/G1/NDATA/E1", ds_data},
        {"spBv1.0/G1/DDATA/E1/D1", ds_data},
        {"spBv1.0/G1/DDAx", ds_data},
        {"spBv1.0/G1/NDEATH/E1", ds_death},
        {"spBv1.0/G1/DDEATH/E1/D1", ds_death},
        {"spBv1.0/G1/ND", ds_death},
        {"spBv1.0/G1/NDx", ds_death},
        {"spBv1.0/G1/NBIRTH/E1", ds_birth},
        {"spBv1.0/G1/DBIRTH/E1/D1", ds_birth},
        {"spBv1.0/G1/NB", ds_birth},
        {"spBv1.0/G1/NCMD/E1", ds_cmds},
        {"spBv1.0/G1/DCMD/E1/D1", ds_cmds},
        {"spBv1.0/G1/DC", ds_cmds},
        {"spBv1.0/STATE/host1", ds_states},
        {"STATE/x", ds_states},
        {"STATE/", ds_states},
        {"spBv1.0/G1/STATUS", ds_states},
        {"spBv1.0/G1/S", ds_states},
        {"spBv1.0/G1/SB", ds_states},  // only N and D prefixes make a BIRTH
        {"spBv1.0/STATE", ds_data},    // 13 bytes: no STATE/ segment
        {"spBv1.0/G1/N", ds_data},
        {"spBv1.0/G1/XBIRTH", ds_data},
        {"spBv1.0/G1/nbirth", ds_data},
        {"spBv1.0//NBIRTH", ds_birth},  // empty group segment
        {"sensors/line1/temp", ds_data},
        {"abc", ds_data},
        {"", ds_data},
        {"STATE", ds_data},
        {"spBv1.0/", ds_data},
        {"spBv1.0/G", ds_data},
        {"spBv1.0/G1", ds_data},
        {"spBv1.0/G1/", ds_data},
        {"spbv1.0/G1/NDATA/E1", ds_data},
        {"spBv1.0/G1/NDEATH/E1/extra/levels", ds_death},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_topic(c.topic), c.category) << c.topic;
    }
}

// The bytes need not be valid UTF-8: a group segment of 0xFF and a stray 0xC0 after "NB" still
// classify as a birth.
TEST(ClassifyTopic, NonUtf8BytesClassifiedByBytes) {
    const std::uint8_t topic[] = {'s', 'p', 'B', 'v', '1', '.', '0', '/', 0xFF, '/', 'N', 'B', 0xC0};
    EXPECT_EQ(classify_topic(std::span<const std::uint8_t>(topic)), ds_birth);
}

TEST(CategoryName, Codes) {
    EXPECT_EQ(category_name(ds_birth), "ds_birth");
    EXPECT_EQ(category_name(ds_states), "ds_states");
    // A code outside the known categories gives an empty name, not an error.
    EXPECT_EQ(category_name(5), "");
}

}  // namespace
}  // namespace pelvaro::sparkplug
