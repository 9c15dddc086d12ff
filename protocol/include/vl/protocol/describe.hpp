#pragma once
// One field list per record, written beside the record in its own namespace and read by
// everything that walks a record field by field: the message codec (in wire order) and the
// textual form of logs (vl/protocol/format.hpp).
//
//   struct Ping { std::uint64_t nonce = 0; };
//   VL_DESCRIBE(Ping, VL_FIELD(nonce));
//   VL_DESCRIBE(Goodbye);                                   // no fields: printed by name alone
//   VL_DESCRIBE(Hello, VL_FIELD(name), VL_SECRET(admin_token));  // printed masked
//
// The record's printed name is the name given to VL_DESCRIBE.

#include <concepts>
#include <cstddef>
#include <string_view>
#include <tuple>

namespace vl::describe {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool secret = false;  // masked in the textual form
};

template <class T, class... Fields>
struct Description {
  using type = T;
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class T, class... Fields>
constexpr Description<T, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>{fields...}};
}

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, bool secret = false) {
  return {name, member, secret};
}

template <class D, class T>
concept DescriptionOf = std::same_as<typename D::type, T>;

// The description is found by argument-dependent lookup, so it lives beside its record. The
// type check keeps a record derived from a described one from passing as its base.
template <class T>
concept Described = requires(const T* p) {
  { vl_describe(p) } -> DescriptionOf<T>;
};

template <Described T>
inline constexpr auto kDescription = vl_describe(static_cast<const T*>(nullptr));

template <Described T>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kDescription<T>.fields)>;

// Calls f(field) for every field descriptor of T in declaration order.
template <Described T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kDescription<T>.fields);
}

}  // namespace vl::describe

// Used in the namespace of the record, after its declaration.
#define VL_DESCRIBE(T, ...)                                                    \
  constexpr auto vl_describe(const T*) {                                       \
    using VlDescribed = T;                                                     \
    return ::vl::describe::record<VlDescribed>(#T __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                            \
  static_assert(true)
#define VL_FIELD(f) ::vl::describe::field(#f, &VlDescribed::f)
#define VL_SECRET(f) ::vl::describe::field(#f, &VlDescribed::f, true)
