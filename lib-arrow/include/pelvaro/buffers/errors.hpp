// Errors of the column buffers and of batch extraction, shown through their display texts.
#pragma once

#include <string>

namespace pelvaro::buffers {

struct ColumnBufferError {
    enum class Kind { Arrow, Io };
    Kind kind = Kind::Io;
    std::string detail;  // display text of the wrapped error

    std::string display() const { return (kind == Kind::Arrow ? "Arrow error: " : "I/O error: ") + detail; }
};

// Batch extraction fails only in the Arrow layer.
struct BufferError {
    std::string arrow;  // display text of the Arrow error

    static BufferError from_arrow(std::string text) { return {std::move(text)}; }

    std::string display() const { return "Arrow error: " + arrow; }
};

}  // namespace pelvaro::buffers
