// A small document tree that both spec readers produce, so one decoder gives both forms the same
// rules and messages. Objects keep every member in text order, duplicates included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelvaro::hierarchy::detail {

struct Node {
    enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object, Datetime };

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;
    double float_value = 0.0;
    std::string text;               // String
    std::vector<Node> items;        // Array elements, or Object member values
    std::vector<std::string> keys;  // Object member keys, parallel to items
};

enum class Form : std::uint8_t { Json, Toml };

}  // namespace pelvaro::hierarchy::detail
