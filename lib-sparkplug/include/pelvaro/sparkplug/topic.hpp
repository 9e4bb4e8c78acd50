// Topic classification: which data category (table) a message belongs to, decided by its topic alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelvaro::sparkplug {

// Data category codes; the code is carried by rows, batch headers and frames.
enum DataCategory : std::uint8_t {
    ds_birth = 0,
    ds_death = 1,
    ds_data = 2,
    ds_cmds = 3,
    ds_states = 4,
};

inline constexpr std::size_t kCategoryCount = 5;

// Table name of a category ("ds_birth" ...); empty for a code outside 0 to 4.
std::string_view category_name(std::size_t code) noexcept;

// Category code 0 to 4 of a topic; unknown shapes are DATA. Only the first three bytes of the
// message-type segment decide, case-sensitively.
std::uint8_t classify_topic(std::string_view topic) noexcept;

inline std::uint8_t classify_topic(std::span<const std::uint8_t> topic) noexcept {
    return classify_topic(std::string_view(reinterpret_cast<const char*>(topic.data()), topic.size()));
}

}  // namespace pelvaro::sparkplug
