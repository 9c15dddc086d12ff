/*
 * Turns a ClientError into text in two forms. Both message() and debug() visit the variant in
 * value with one handler for each alternative: message() gives prose such as "tls: parse cert:
 * bad", debug() gives the alternative's name with its fields and quotes free text.
 * handshake_timed_out() looks past the variant at the transport's own error kind, so callers need
 * not compare strings. Connect errors print their address through format_addr() in both forms.
 */
#include "vl/client_core/client_error.hpp"

#include "vl/protocol/format.hpp"
#include "vl/runtime/overload.hpp"

namespace vl::client_core {
namespace {

// Borrows the protocol's own text form, so strings in debug() are quoted just as they are inside
// protocol messages.
std::string quoted(const std::string& s) {
  return vl::protocol::textual(s);
}

}  // namespace

std::string format_addr(const asio::ip::udp::endpoint& addr) {
  if (addr.address().is_v6())
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

bool ClientError::handshake_timed_out() const {
  const auto* h = get<QuicHandshake>();
  // get() gives null for another alternative, so the kind is read only after the null check.
  return h != nullptr && h->error.kind == vl::quic::ErrorKind::handshake_timeout;
}

std::string ClientError::message() const {
  // No handler is generic, so a new alternative fails to compile until it gets its own text here
  // and in debug().
  return std::visit(
      runtime::Overload{
          [](const Io& e) { return "io: " + e.text; },
          [](const Tls& e) { return "tls: " + e.text; },
          [](const QuicConnect& e) {
            return fmt::format("quic connect to {}: {}", format_addr(e.addr), e.source.message());
          },
          [](const QuicHandshake& e) { return "quic handshake: " + e.error.message(); },
          [](const QuicStream& e) { return "quic stream: " + e.text; },
          [](const Codec& e) { return "codec: " + e.error.message(); },
          [](const ServerError& e) {
            return fmt::format("server responded with error: {} \u2014 {}",
                               vl::protocol::name(e.code), e.message);
          },
          [](const UnexpectedFirstMessage& e) {
            return "expected Welcome from server, got " + vl::protocol::textual(e.message);
          },
          [](const Closed&) { return std::string("connection closed"); },
          [](const MessageTooLarge& e) {
            return fmt::format("message too large: {} bytes", e.length);
          },
      },
      value);
}

std::string ClientError::debug() const {
  return std::visit(
      runtime::Overload{
          [](const Io& e) {
            // An error_code of value zero tests false, so such an Io takes the Other form without
            // a code. Doubled braces are fmt's escape for a literal one.
            if (e.code) {
              return fmt::format("Io(Os {{ code: {}, message: {} }})", e.code.value(),
                                 quoted(e.text));
            }
            return fmt::format("Io(Other {{ message: {} }})", quoted(e.text));
          },
          [](const Tls& e) { return fmt::format("Tls({})", quoted(e.text)); },
          [](const QuicConnect& e) {
            return fmt::format("QuicConnect {{ addr: {}, source: {} }}", format_addr(e.addr),
                               quoted(e.source.message()));
          },
          [](const QuicHandshake& e) {
            return fmt::format("QuicHandshake({})", quoted(e.error.message()));
          },
          [](const QuicStream& e) { return fmt::format("QuicStream({})", quoted(e.text)); },
          [](const Codec& e) { return fmt::format("Codec({})", e.error.textual()); },
          [](const ServerError& e) {
            return fmt::format("ServerError {{ code: {}, message: {} }}",
                               vl::protocol::name(e.code), quoted(e.message));
          },
          [](const UnexpectedFirstMessage& e) {
            return fmt::format("UnexpectedFirstMessage({})", vl::protocol::textual(e.message));
          },
          [](const Closed&) { return std::string("Closed"); },
          [](const MessageTooLarge& e) { return fmt::format("MessageTooLarge({})", e.length); },
      },
      value);
}

}  // namespace vl::client_core
