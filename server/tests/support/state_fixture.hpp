// A server state with inspectable session queues, for tests without a network.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/server/state.hpp"
#include "vl/server/storage.hpp"
#include "vl/testing/temp_dir.hpp"

namespace vl::server::test {

// The embedded host's channels: "general" (Voice, 0) and "chat" (Threaded, 1).
std::vector<ChannelSeed> default_seeds();

// Decodes every frame waiting in a queue and takes it out.
std::vector<protocol::ServerMessage> drain(OutgoingQueue& queue);

struct StateFixture {
  explicit StateFixture(bool with_storage = true, std::vector<ChannelSeed> seeds = default_seeds(),
                        bool everyone_admin = false);

  // Registers a session; `token_byte` fills its client token.
  SessionPtr add(std::string name, protocol::Role role = protocol::Role::Member,
                 std::optional<std::uint8_t> channel = std::nullopt, std::uint8_t token_byte = 1);
  std::vector<protocol::ServerMessage> take(const SessionPtr& s) { return drain(*s->outgoing); }

  asio::io_context io;  // first: the queues' timers use it
  std::shared_ptr<Storage> storage;
  StatePtr state;
};

}  // namespace vl::server::test

namespace vl::server::test {

// A database file in a fresh temporary directory whose `bans` table is then dropped behind the
// storage's back, so every ban check and ban write fails.
struct BrokenBansStorage {
  BrokenBansStorage();
  ~BrokenBansStorage();
  vl::test::TempDir dir{"vl-server-test"};
  std::shared_ptr<Storage> storage;
};

}  // namespace vl::server::test
