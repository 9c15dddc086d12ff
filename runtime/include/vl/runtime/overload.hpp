#pragma once
// The lambdas of one std::visit, one per alternative, as a single callable. With no catch-all
// among them, an alternative a change forgot is named by the compiler.

namespace vl::runtime {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vl::runtime
