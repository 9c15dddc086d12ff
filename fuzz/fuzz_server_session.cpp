// A fuzzed sequence of client messages from three sessions (an admin and two members) against an
// in-memory server state and chat storage. The handler never crashes, every reply and broadcast
// it queues is one frame that decodes, a Welcome with the channel list still fits one frame, and
// a kicked or banned session is out of the state at once.
//
// Input: repeated [session selector][body length, 2 bytes little-endian][ClientMessage body].

#include <array>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <variant>

#include "vl/protocol/codec.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/runtime/log.hpp"
#include "vl/server/handler.hpp"
#include "vl/server/outgoing.hpp"
#include "vl/server/state.hpp"
#include "vl/server/storage.hpp"

namespace {

namespace proto = vl::protocol;
namespace server = vl::server;

void check(bool ok) {
  if (!ok) std::abort();
}

bool fits_one_frame(const proto::ServerMessage& msg) {
  auto body = proto::encode_message(msg);
  return body && body->size() <= proto::kMaxFrameBody;
}

void check_queue(server::OutgoingQueue& queue) {
  for (const auto& frame : queue.drain()) {
    check(frame.bytes != nullptr && frame.body().size() <= proto::kMaxFrameBody);
    auto msg = proto::decode_message<proto::ServerMessage>(frame.body());
    check(msg.has_value());
    check(frame.kicked == std::holds_alternative<proto::server::Kicked>(*msg));
  }
}

struct World {
  World() {
    auto opened = server::Storage::open_in_memory();
    check(opened.has_value());
    storage = *opened;
    state = server::ServerState::create(
        {{"general", proto::ChannelKind::Voice, 0}, {"chat", proto::ChannelKind::Threaded, 1}},
        storage, std::nullopt, false);
    const proto::Role roles[] = {proto::Role::Admin, proto::Role::Member, proto::Role::Member};
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      server::ClientToken token{};
      token.fill(static_cast<std::uint8_t>(i + 1));
      sessions[i] = state->register_session(token, "user" + std::to_string(i), 1, std::nullopt,
                                            roles[i], 1000 + i, asio::ip::address_v4::loopback(),
                                            server::OutgoingQueue::create(io.get_executor()));
    }
  }
  asio::io_context io;  // first: the queues' timers use it
  std::shared_ptr<server::Storage> storage;
  server::StatePtr state;
  std::array<server::SessionPtr, 3> sessions;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)vl::log::set_filter("off");  // the handler logs every request
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World world;
  std::uint64_t now_ms = 1'700'000'000'000;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 3) {
    const std::size_t who = in[0] % world.sessions.size();
    const std::size_t len = std::min<std::size_t>(in[1] | (in[2] << 8), in.size() - 3);
    const auto body = in.subspan(3, len);
    in = in.subspan(3 + len);
    now_ms += 1000;

    auto& session = world.sessions[who];
    // A session that was kicked, banned or said Goodbye sends nothing more.
    if (world.state->session_by_id(session->user_id) != session) continue;
    auto msg = proto::decode_message<proto::ClientMessage>(body);
    if (!msg) continue;
    const bool goodbye = std::holds_alternative<proto::client::Goodbye>(*msg);
    auto reply = server::handle_client_message(*world.state, *session, std::move(*msg), now_ms);
    if (reply) check(fits_one_frame(*reply));
    if (goodbye) world.state->remove_session(session->user_id);
    for (const auto& s : world.sessions) {
      check_queue(*s->outgoing);
      // Kicked is queued together with the removal from the state.
      if (s->outgoing->end_requested()) check(world.state->session_by_id(s->user_id) == nullptr);
    }
    check(fits_one_frame(proto::server::Welcome{proto::Identity{1, "x", 1, std::nullopt},
                                                proto::Role::Member, 1, 1,
                                                world.state->channel_list()}));
  }
  return 0;
}
