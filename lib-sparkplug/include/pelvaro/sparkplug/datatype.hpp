// Sparkplug B data type codes, as metrics, data set columns and property values carry them.
#pragma once

#include <cstdint>

namespace pelvaro::sparkplug::datatype {

// The scalar types; the array types (22 and above) are not told apart by anything here.
enum Code : std::uint32_t {
    unknown = 0,
    int8 = 1,
    int16 = 2,
    int32 = 3,
    int64 = 4,
    uint8 = 5,
    uint16 = 6,
    uint32 = 7,
    uint64 = 8,
    float32 = 9,
    float64 = 10,
    boolean = 11,
    string = 12,
    datetime = 13,
    text = 14,
    uuid = 15,
    dataset = 16,
    bytes = 17,
    file = 18,
    template_ = 19,
    property_set = 20,
    property_set_list = 21,
};

}  // namespace pelvaro::sparkplug::datatype
