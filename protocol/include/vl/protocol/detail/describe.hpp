/*
 * Maps each record type at compile time to a printed name and a tuple of member pointers, held in
 * specializations of Describe. for_each_field passes those descriptors to a callable one after
 * another, so generic code can reach a member through its pointer without knowing the record.
 * Enumerations have a value count instead, and WireEnum accepts just those with a count above
 * zero. A type that has no specialization fails the Described concept when the code is compiled.
 */
#pragma once
// One field list per record and message variant, shared by the encoder, the
// decoder and the textual form, so the wire order is written down once.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "vl/protocol/records.hpp"

namespace vl::protocol::detail {

// T and M keep the record and member types visible to a generic callable, which can choose its
// handling by M. The macros below fill this aggregate by position, so the order of its three
// members matters to them.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool secret = false;  // masked in the textual form
};

// The primary template has no definition, so naming a member of it for an undescribed type makes
// Described false.
template <class T>
struct Describe;  // name and fields of every record

// Only the presence of fields is tested here; that it is a tuple matters once for_each_field
// applies it.
template <class T>
concept Described = requires {
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
  Describe<T>::fields;
};

// Calls f(field) for every field descriptor of T in wire order.
template <Described T, class F>
constexpr void for_each_field(F&& f) {
  // A comma fold runs strictly left to right, which is what makes tuple order the wire order.
  // Results of f are discarded, so a callable that can fail has to keep its own error state and
  // skip the later fields itself. An empty tuple calls f zero times.
  std::apply([&](const auto&... field) { (f(field), ...); }, Describe<T>::fields);
}

// Wire-index count of each enumeration.
template <class E>
inline constexpr std::uint32_t kEnumSize = 0;
// This is a count, not the highest index: 2 covers indices 0 and 1. The counts are written by
// hand, so a new enumerator needs its count raised too.
template <>
inline constexpr std::uint32_t kEnumSize<Role> = 2;
template <>
inline constexpr std::uint32_t kEnumSize<Presence> = 3;
template <>
inline constexpr std::uint32_t kEnumSize<ChannelKind> = 2;
template <>
inline constexpr std::uint32_t kEnumSize<ErrorCode> = 5;

// An enumeration left at the default count of 0 is rejected here at compile time.
template <class E>
concept WireEnum = std::is_enum_v<E> &&(kEnumSize<E> > 0);

// The member's own spelling becomes its printed name, so renaming a member changes the textual
// form but not its place in the order.
#define VL_PROTOCOL_FIELD(T, f)                      \
  ::vl::protocol::detail::Field<T, decltype(T::f)> { \
#f, &T::f                                        \
  }
// Differs from a plain field only in the third initializer, secret; for_each_field still visits it
// in its normal place.
#define VL_PROTOCOL_SECRET(T, f)                     \
  ::vl::protocol::detail::Field<T, decltype(T::f)> { \
#f, &T::f, true                                  \
  }

// The arguments after Name become the tuple in the order written, so swapping two of them still
// compiles but changes the byte layout. Name is passed separately because T may be qualified, as
// in client::Hello. The closing semicolon comes from the place of use.
#define VL_PROTOCOL_DESCRIBE(T, Name, ...)                  \
  template <>                                               \
  struct Describe<T> {                                      \
    static constexpr std::string_view name = Name;          \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

// Short form for the lists below; it is undefined at the end of the header so that it does not
// leak into includers.
#define VL_PF(T, f) VL_PROTOCOL_FIELD(T, f)

// The order of fields inside one description matters; the order of the descriptions among
// themselves does not.
VL_PROTOCOL_DESCRIBE(Identity, "Identity", VL_PF(Identity, user_id), VL_PF(Identity, name),
                     VL_PF(Identity, discriminator), VL_PF(Identity, account_id));
VL_PROTOCOL_DESCRIBE(UserInfo, "UserInfo", VL_PF(UserInfo, id), VL_PF(UserInfo, name),
                     VL_PF(UserInfo, discriminator), VL_PF(UserInfo, channel_id),
                     VL_PF(UserInfo, presence), VL_PF(UserInfo, account_id));
VL_PROTOCOL_DESCRIBE(Channel, "Channel", VL_PF(Channel, id), VL_PF(Channel, name),
                     VL_PF(Channel, kind));
VL_PROTOCOL_DESCRIBE(ChatMessage, "ChatMessage", VL_PF(ChatMessage, id),
                     VL_PF(ChatMessage, channel_id), VL_PF(ChatMessage, parent_id),
                     VL_PF(ChatMessage, user_id), VL_PF(ChatMessage, user_name),
                     VL_PF(ChatMessage, body), VL_PF(ChatMessage, created_at_ms),
                     VL_PF(ChatMessage, edited_at_ms), VL_PF(ChatMessage, deleted_at_ms));

// Client message variants.
VL_PROTOCOL_DESCRIBE(client::Hello, "Hello", VL_PF(client::Hello, version),
                     VL_PROTOCOL_SECRET(client::Hello, client_token), VL_PF(client::Hello, name),
                     VL_PF(client::Hello, account_id),
                     VL_PROTOCOL_SECRET(client::Hello, admin_token));
VL_PROTOCOL_DESCRIBE(client::JoinChannel, "JoinChannel", VL_PF(client::JoinChannel, channel_id));
VL_PROTOCOL_DESCRIBE(client::Ping, "Ping", VL_PF(client::Ping, nonce));
// With no field arguments the tuple is empty, so a walk visits nothing and the message body is its
// variant index alone.
VL_PROTOCOL_DESCRIBE(client::Goodbye, "Goodbye");
VL_PROTOCOL_DESCRIBE(client::SetEcho, "SetEcho", VL_PF(client::SetEcho, enabled));
VL_PROTOCOL_DESCRIBE(client::SetPresence, "SetPresence", VL_PF(client::SetPresence, presence));
VL_PROTOCOL_DESCRIBE(client::SubscribeChat, "SubscribeChat",
                     VL_PF(client::SubscribeChat, channel_id));
VL_PROTOCOL_DESCRIBE(client::UnsubscribeChat, "UnsubscribeChat",
                     VL_PF(client::UnsubscribeChat, channel_id));
VL_PROTOCOL_DESCRIBE(client::PostMessage, "PostMessage", VL_PF(client::PostMessage, channel_id),
                     VL_PF(client::PostMessage, parent_id), VL_PF(client::PostMessage, body));
VL_PROTOCOL_DESCRIBE(client::FetchHistory, "FetchHistory", VL_PF(client::FetchHistory, channel_id),
                     VL_PF(client::FetchHistory, before), VL_PF(client::FetchHistory, limit));
VL_PROTOCOL_DESCRIBE(client::EditMessage, "EditMessage", VL_PF(client::EditMessage, id),
                     VL_PF(client::EditMessage, body));
VL_PROTOCOL_DESCRIBE(client::DeleteMessage, "DeleteMessage", VL_PF(client::DeleteMessage, id));
VL_PROTOCOL_DESCRIBE(client::CreateChannel, "CreateChannel", VL_PF(client::CreateChannel, name),
                     VL_PF(client::CreateChannel, kind));
VL_PROTOCOL_DESCRIBE(client::EditChannel, "EditChannel", VL_PF(client::EditChannel, id),
                     VL_PF(client::EditChannel, name), VL_PF(client::EditChannel, kind));
VL_PROTOCOL_DESCRIBE(client::DeleteChannel, "DeleteChannel", VL_PF(client::DeleteChannel, id));
// The whole list is one descriptor; going through its elements is left to the code that handles
// the field.
VL_PROTOCOL_DESCRIBE(client::ReorderChannels, "ReorderChannels",
                     VL_PF(client::ReorderChannels, ids));
VL_PROTOCOL_DESCRIBE(client::Kick, "Kick", VL_PF(client::Kick, user_id));
VL_PROTOCOL_DESCRIBE(client::Ban, "Ban", VL_PF(client::Ban, user_id));

// Server message variants.
VL_PROTOCOL_DESCRIBE(server::Welcome, "Welcome", VL_PF(server::Welcome, identity),
                     VL_PF(server::Welcome, role), VL_PF(server::Welcome, voice_token),
                     VL_PF(server::Welcome, voice_port), VL_PF(server::Welcome, channels));
VL_PROTOCOL_DESCRIBE(server::ChannelState, "ChannelState", VL_PF(server::ChannelState, channel_id),
                     VL_PF(server::ChannelState, users));
VL_PROTOCOL_DESCRIBE(server::UserJoined, "UserJoined", VL_PF(server::UserJoined, user));
VL_PROTOCOL_DESCRIBE(server::UserLeft, "UserLeft", VL_PF(server::UserLeft, user_id),
                     VL_PF(server::UserLeft, channel_id));
VL_PROTOCOL_DESCRIBE(server::Pong, "Pong", VL_PF(server::Pong, nonce));
// code is an ErrorCode with a count of 5, so its indices run from 0 to 4.
VL_PROTOCOL_DESCRIBE(server::Error, "Error", VL_PF(server::Error, code),
                     VL_PF(server::Error, message));
VL_PROTOCOL_DESCRIBE(server::PresenceChanged, "PresenceChanged",
                     VL_PF(server::PresenceChanged, user_id),
                     VL_PF(server::PresenceChanged, presence));
VL_PROTOCOL_DESCRIBE(server::MessageHistory, "MessageHistory",
                     VL_PF(server::MessageHistory, channel_id),
                     VL_PF(server::MessageHistory, messages),
                     VL_PF(server::MessageHistory, has_more));
VL_PROTOCOL_DESCRIBE(server::MessagePosted, "MessagePosted", VL_PF(server::MessagePosted, msg));
VL_PROTOCOL_DESCRIBE(server::MessageEdited, "MessageEdited", VL_PF(server::MessageEdited, id),
                     VL_PF(server::MessageEdited, channel_id), VL_PF(server::MessageEdited, body),
                     VL_PF(server::MessageEdited, edited_at_ms));
VL_PROTOCOL_DESCRIBE(server::MessageDeleted, "MessageDeleted", VL_PF(server::MessageDeleted, id),
                     VL_PF(server::MessageDeleted, channel_id),
                     VL_PF(server::MessageDeleted, deleted_at_ms));
VL_PROTOCOL_DESCRIBE(server::ChannelCreated, "ChannelCreated",
                     VL_PF(server::ChannelCreated, channel));
VL_PROTOCOL_DESCRIBE(server::ChannelEdited, "ChannelEdited", VL_PF(server::ChannelEdited, channel));
VL_PROTOCOL_DESCRIBE(server::ChannelDeleted, "ChannelDeleted", VL_PF(server::ChannelDeleted, id));
VL_PROTOCOL_DESCRIBE(server::ChannelsReordered, "ChannelsReordered",
                     VL_PF(server::ChannelsReordered, ids));
// The server session fuzzer requires a queued frame's kicked flag to be set exactly when the frame
// decodes to this variant.
VL_PROTOCOL_DESCRIBE(server::Kicked, "Kicked", VL_PF(server::Kicked, reason));

#undef VL_PF

}  // namespace vl::protocol::detail
