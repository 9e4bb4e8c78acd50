// A small value-or-error type: errors are returned as values carrying each component's error enum.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace pelvaro {

// The wrapper lets a Result constructor tell an error from a value, even when T and E are the same
// type.
template <class E>
struct Err {
    E error;
};

// The wrapper type is deduced with references and cv-qualifiers removed, so passing a const
// reference to Code yields Err<Code>.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Any U that T can be built from makes the Result hold a value; an Err<G> reaches this
    // constructor only when T itself can be built from it.
    template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // std::get throws std::bad_variant_access when the other alternative is held, so check ok()
    // first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    // Index 0 holds the value and index 1 the error; ok() reads only the index.
    std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Default construction holds monostate at index 0, so the result reports success.
    Result() = default;
    Result(Ok) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<std::monostate, E> v_;
};

}  // namespace pelvaro
