#pragma once
// The lambdas of one std::visit, one per alternative, as a single callable. With no catch-all
// among them, an alternative a change forgot is named by the compiler.

#include <concepts>
#include <type_traits>
#include <variant>

namespace vl::runtime {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// One lambda for a named group of alternatives, never for the rest:
// `[](OneOf<A, B> auto& x) { ... }`.
template <class T, class... Ts>
concept OneOf = (std::same_as<T, Ts> || ...);

namespace detail {
template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<OneOf<T, Ts...>> {};
}  // namespace detail

// The same for the alternatives of a smaller variant: `[](AlternativeOf<V> auto& x) { ... }`.
template <class T, class Variant>
concept AlternativeOf = detail::IsAlternative<T, Variant>::value;

}  // namespace vl::runtime
