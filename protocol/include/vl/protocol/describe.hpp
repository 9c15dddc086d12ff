#pragma once
// One field list per record, written beside the record in its own namespace and read by
// everything that walks a record field by field: the message codec (in wire order) and the
// textual form of logs (vl/protocol/format.hpp).
//
//   struct Ping { std::uint64_t nonce = 0; };
//   VL_DESCRIBE(Ping, VL_FIELD(nonce));
//   VL_DESCRIBE(Goodbye);                                   // no fields: printed by name alone
//   VL_DESCRIBE(Hello, VL_FIELD(name), VL_SECRET(admin_token));  // printed masked
//   VL_DESCRIBE(Start, VL_OMITTED(channel), VL_FIELD(key));     // never walked
//
// A description lists every member of its record (checked where it is written).
//
// The record's printed name is the name given to VL_DESCRIBE.
//
// A record of one layer that another layer names apart is that record under a second name: it
// derives from it, adds no member and has a description of its own, the base's fields by default
// or all of them listed, where a printed field name differs:
//
//   struct PostChat : client::PostMessage {};
//   VL_DESCRIBE_AS(PostChat, client::PostMessage);  // the base's fields
//   struct MessagePosted : server::MessagePosted {};
//   VL_DESCRIBE_AS(MessagePosted, server::MessagePosted, VL_FIELD_AS(message, msg));

#include <concepts>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vl::describe {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool secret = false;  // masked in the textual form
};

// A member deliberately left out of every field walk; named so that the description still lists
// every member.
template <class T, class M>
struct Omitted {
  M T::*member;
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

template <class T, class M>
constexpr Omitted<T, M> omitted(M T::*member) {
  return {member};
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

namespace detail {

template <class D>
inline constexpr bool kIsOmitted = false;
template <class T, class M>
inline constexpr bool kIsOmitted<Omitted<T, M>> = true;

template <class Tuple>
struct WalkedFields;
template <class... Fields>
struct WalkedFields<std::tuple<Fields...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + (kIsOmitted<Fields> ? 0 : 1));
};

// Converts to the type of any member, so that `T{AnyMember{}...}` finds how many members an
// aggregate has.
struct AnyMember {
  template <class U>
  operator U() const;  // never defined: only asked about
};

template <class T, class... Members>
constexpr std::size_t aggregate_members() {
  if constexpr (requires { T{Members{}..., AnyMember{}}; }) {
    return aggregate_members<T, Members..., AnyMember>();
  } else {
    return sizeof...(Members);
  }
}

template <class F, class D>
constexpr void visit_walked(F& f, const D& field) {
  if constexpr (!kIsOmitted<D>) f(field);
}

}  // namespace detail

// The fields for_each_field walks (omitted members not counted).
template <Described T>
inline constexpr std::size_t kFieldCount =
    detail::WalkedFields<std::remove_cv_t<decltype(kDescription<T>.fields)>>::value;

// Whether the description names every member of T, walked or omitted, so that a member added to
// the record cannot drop out of the wire, the log and the settings file unseen.
template <Described T>
constexpr bool lists_every_member() {
  return detail::aggregate_members<T>() ==
         std::tuple_size_v<std::remove_cv_t<decltype(kDescription<T>.fields)>>;
}

// T is Base under another name: derived from it, adding no member, described with as many fields
// as Base has members.
template <Described T, Described Base>
constexpr bool renames() {
  return std::is_base_of_v<Base, T> && detail::aggregate_members<T>() == 1 &&
         detail::aggregate_members<Base>() ==
             std::tuple_size_v<std::remove_cv_t<decltype(kDescription<T>.fields)>>;
}

// The description of T, Base under another name: the fields given, or else Base's.
template <class T, class Base, class... Fields>
constexpr auto record_as(std::string_view name, Fields... fields) {
  if constexpr (sizeof...(Fields) == 0) {
    return std::apply([&](auto... base_fields) { return record<T>(name, base_fields...); },
                      kDescription<Base>.fields);
  } else {
    return record<T>(name, fields...);
  }
}

// Calls f(field) for every field descriptor of T in declaration order, omitted members left out.
template <Described T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (detail::visit_walked(f, field), ...); },
             kDescription<T>.fields);
}

}  // namespace vl::describe

// Used in the namespace of the record, after its declaration.
#define VL_DESCRIBE(T, ...)                                                    \
  constexpr auto vl_describe(const T*) {                                       \
    using VlDescribed = T;                                                     \
    return ::vl::describe::record<VlDescribed>(#T __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                            \
  static_assert(::vl::describe::lists_every_member<T>(),                       \
                #T " has a member its description leaves out")
// After the declaration of T, a record deriving from Base and adding no member.
#define VL_DESCRIBE_AS(T, Base, ...)                                                    \
  constexpr auto vl_describe(const T*) {                                                \
    using VlDescribed = T;                                                              \
    return ::vl::describe::record_as<VlDescribed, Base>(#T __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                     \
  static_assert(::vl::describe::renames<T, Base>(), #T " is not " #Base " under another name")
#define VL_FIELD(f) ::vl::describe::field(#f, &VlDescribed::f)
// A field printed under another name than its member's.
#define VL_FIELD_AS(name, f) ::vl::describe::field(#name, &VlDescribed::f)
#define VL_SECRET(f) ::vl::describe::field(#f, &VlDescribed::f, true)
#define VL_OMITTED(f) ::vl::describe::omitted(&VlDescribed::f)
