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

struct BufferError {
    enum class Kind { Buffer, Arrow };
    Kind kind = Kind::Arrow;
    ColumnBufferError buffer{};  // Kind::Buffer
    std::string arrow;           // Kind::Arrow: display text of the Arrow error

    static BufferError from_arrow(std::string text) { return {Kind::Arrow, {}, std::move(text)}; }
    static BufferError from_buffer(ColumnBufferError e) { return {Kind::Buffer, std::move(e), {}}; }

    std::string display() const {
        return kind == Kind::Buffer ? "Buffer error: " + buffer.display() : "Arrow error: " + arrow;
    }
};

}  // namespace pelvaro::buffers
