/*
 * Sorts a topic string into one of five category codes by its STATE/ or spBv1.0/ prefix and by the
 * first letters of the segment after the group, and maps each code to a short name.
 */
#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::sparkplug {

// A code past the table gives an empty view rather than failing.
std::string_view category_name(std::size_t code) noexcept {
    static constexpr std::string_view kNames[kCategoryCount] = {"ds_birth", "ds_death", "ds_data", "ds_cmds",
                                                                "ds_states"};
    return code < kCategoryCount ? kNames[code] : std::string_view{};
}

// After the group, N or D followed by B is birth, by C is command, and by D is death unless an A
// follows; "spBv1.0/g/DDATA/e/d" is data, "spBv1.0/g/NDEATH/e" is death, and any other segment
// starting with S is states.
std::uint8_t classify_topic(std::string_view t) noexcept {
    constexpr std::string_view kState = "STATE/";
    constexpr std::string_view kNamespace = "spBv1.0/";
    if (t.size() <= 5) return ds_data;
    if (t.substr(0, 6) == kState) return ds_states;
    // Exactly "spBv1.0/" with nothing after it counts as data.
    if (t.size() < 9 || t.substr(0, 8) != kNamespace) return ds_data;
    if (t.size() >= 14 && t.substr(8, 6) == kState) return ds_states;

    const auto slash = t.find('/', 8);  // end of the group segment, which may be empty
    if (slash == std::string_view::npos) return ds_data;
    const std::string_view r = t.substr(slash + 1);
    if (r.empty()) return ds_data;
    const char c0 = r[0];
    if (r.size() == 1) return c0 == 'S' ? ds_states : ds_data;
    const bool node_or_device = c0 == 'N' || c0 == 'D';
    const char c1 = r[1];
    if (c1 == 'B' && node_or_device) return ds_birth;
    if (c1 == 'C' && node_or_device) return ds_cmds;
    if (c1 == 'D' && node_or_device) return (r.size() > 2 && r[2] == 'A') ? ds_data : ds_death;
    return c0 == 'S' ? ds_states : ds_data;
}

}  // namespace pelvaro::sparkplug
