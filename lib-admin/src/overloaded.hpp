// One visitor out of several lambdas, for std::visit over the message variants.
#pragma once

namespace pelvaro::admin {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace pelvaro::admin
