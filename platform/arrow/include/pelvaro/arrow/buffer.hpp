// A read-only byte region that keeps its memory alive: either owned (a moved-in vector) or a view into
// memory owned elsewhere (a column slab), held by a shared keep-alive for as long as any copy exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelvaro/arrow/error.hpp"

namespace pelvaro::arrow {

class Buffer {
  public:
    Buffer() = default;

    // A view of size bytes at data; owner keeps that memory alive (null only for static storage).
    static Buffer view(const void* data, std::size_t size, std::shared_ptr<const void> owner) {
        return Buffer(static_cast<const std::uint8_t*>(data), size, std::move(owner));
    }

    // Takes a vector's storage without copying it.
    template <class T>
    static Buffer from_vector(std::vector<T> values) {
        auto holder = std::make_shared<const std::vector<T>>(std::move(values));
        const auto* p = reinterpret_cast<const std::uint8_t*>(holder->data());
        const std::size_t n = holder->size() * sizeof(T);
        return Buffer(p, n, std::shared_ptr<const void>(std::move(holder)));
    }

    static Buffer copy_of(std::span<const std::uint8_t> bytes) {
        return from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

    // Zero-copy sub-range sharing this buffer's owner; an error when it reaches past the end.
    ArrowResult<Buffer> slice(std::size_t offset, std::size_t length) const {
        if (offset > size_ || length > size_ - offset) return invalid("buffer slice out of range");
        return Buffer(data_ + offset, length, owner_);
    }

  private:
    Buffer(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
        : data_(data), size_(size), owner_(std::move(owner)) {}

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const void> owner_;
};

}  // namespace pelvaro::arrow
