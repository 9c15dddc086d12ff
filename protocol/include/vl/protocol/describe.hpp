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
// A record derived from another may list the base's members among its own, in its own order;
// the base then takes its description from that list (the base's members, in that order):
//   struct Part { int a; };  struct Whole : Part { int b; };
//   VL_DESCRIBE(Whole, VL_FIELD(b), VL_FIELD(a));
//   VL_DESCRIBE_PART(Part, Whole);                          // Part { a: ... }
//
// A description lists every member of its record (checked where it is written); one that lists
// a base's members lists all of them.
//
// An enumeration whose values count from 0 lists its names in value order, beside it; its count
// is the number of names:
//   enum class Role : std::uint8_t { Member, Admin };
//   VL_DESCRIBE_ENUM(Role, "Member", "Admin");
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

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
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

// An enumeration with its names, found by argument-dependent lookup beside it.
template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires(const E* p) {
  { vl_enum_names(p) } -> std::convertible_to<std::span<const std::string_view>>;
};

// The names in value order.
template <DescribedEnum E>
inline constexpr auto kEnumNames = vl_enum_names(static_cast<const E*>(nullptr));

// The value's name; `other` for a value past the names.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value, std::string_view other = "Unknown") noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < kEnumNames<E>.size() ? kEnumNames<E>[index] : other;
}

namespace detail {

template <class D>
inline constexpr bool kIsOmitted = false;
template <class T, class M>
inline constexpr bool kIsOmitted<Omitted<T, M>> = true;

// The class whose member a field descriptor names: the record's own, or a base's.
template <class D>
struct OwnerOf;
template <class T, class M>
struct OwnerOf<Field<T, M>> {
  using type = T;
};
template <class T, class M>
struct OwnerOf<Omitted<T, M>> {
  using type = T;
};
template <class D>
using Owner = typename OwnerOf<std::remove_cvref_t<D>>::type;

// The descriptors of `fields` that name members of Part, in their order.
template <class Part, class... Fields>
constexpr auto fields_of(const std::tuple<Fields...>& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::tuple_cat([&] {
          if constexpr (std::same_as<Owner<decltype(f)>, Part>) {
            return std::tuple{f};
          } else {
            return std::tuple{};
          }
        }()...);
      },
      fields);
}

template <class T, class Tuple>
inline constexpr std::size_t kOwnCount = 0;
template <class T, class... Fields>
inline constexpr std::size_t kOwnCount<T, std::tuple<Fields...>> =
    (std::size_t{0} + ... + (std::same_as<Owner<Fields>, T> ? 1 : 0));

// The base a description lists members of: the owner of its first descriptor that is not T's.
template <class T, class... Fields>
struct ListedBase {
  using type = void;
};
template <class T, class First, class... Rest>
struct ListedBase<T, First, Rest...> {
  using type = std::conditional_t<std::same_as<Owner<First>, T>,
                                  typename ListedBase<T, Rest...>::type, Owner<First>>;
};
template <class T, class Tuple>
struct ListedBaseOf;
template <class T, class... Fields>
struct ListedBaseOf<T, std::tuple<Fields...>> : ListedBase<T, Fields...> {};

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
  using Fields = std::remove_cv_t<decltype(kDescription<T>.fields)>;
  constexpr std::size_t listed = std::tuple_size_v<Fields>;
  constexpr std::size_t own = detail::kOwnCount<T, Fields>;
  if constexpr (own == listed) {
    return detail::aggregate_members<T>() == listed;
  } else {
    // The base is the aggregate's first element; all of its members are listed, no other's.
    using Base = typename detail::ListedBaseOf<T, Fields>::type;
    return std::is_base_of_v<Base, T> && detail::aggregate_members<T>() == own + 1 &&
           detail::aggregate_members<Base>() == listed - own &&
           detail::kOwnCount<Base, Fields> == listed - own;
  }
}

// The description of Part, a base of Whole whose members Whole's description lists: those
// descriptors, in Whole's order.
template <class Part, Described Whole>
requires std::is_base_of_v<Part, Whole>
constexpr auto part_record(std::string_view name) {
  auto fields = detail::fields_of<Part>(kDescription<Whole>.fields);
  return std::apply([&](const auto&... f) { return record<Part>(name, f...); }, fields);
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
#define VL_DESCRIBE_ENUM(E, ...)                           \
  constexpr auto vl_enum_names(const E*) {                 \
    return std::to_array<std::string_view>({__VA_ARGS__}); \
  }                                                        \
  static_assert(!::vl::describe::kEnumNames<E>.empty(), #E " has no names")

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
// Used after VL_DESCRIBE(Whole, ...) for T, a base of Whole whose members that list names.
#define VL_DESCRIBE_PART(T, Whole)                       \
  constexpr auto vl_describe(const T*) {                 \
    return ::vl::describe::part_record<T, Whole>(#T);    \
  }                                                      \
  static_assert(::vl::describe::lists_every_member<T>(), \
                #T " has a member the description of " #Whole " leaves out")
#define VL_FIELD(f) ::vl::describe::field(#f, &VlDescribed::f)
// A field printed under another name than its member's.
#define VL_FIELD_AS(name, f) ::vl::describe::field(#name, &VlDescribed::f)
#define VL_SECRET(f) ::vl::describe::field(#f, &VlDescribed::f, true)
#define VL_OMITTED(f) ::vl::describe::omitted(&VlDescribed::f)
