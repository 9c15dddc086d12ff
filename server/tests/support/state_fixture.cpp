/*
 * Builds a server state over an in-memory store or none, registers sessions in it directly, and
 * decodes what was queued for them. A second fixture opens a store on disk, then removes one of
 * its tables through a separate SQLite connection. Setup failures are recorded as non-fatal test
 * failures, and a store that does not open leaves the storage pointer null.
 */
#include "support/state_fixture.hpp"

#include <gtest/gtest.h>

#include "vl/protocol/codec.hpp"

namespace vl::server::test {

std::vector<ChannelSeed> default_seeds() {
  return {{"general", protocol::ChannelKind::Voice, 0},
          {"chat", protocol::ChannelKind::Threaded, 1}};
}

std::vector<protocol::ServerMessage> drain(OutgoingQueue& queue) {
  std::vector<protocol::ServerMessage> out;
  for (const auto& frame : queue.drain()) {
    auto msg = protocol::decode_message<protocol::ServerMessage>(frame.body());
    EXPECT_TRUE(msg.has_value());
    // A frame that does not decode fails the test and is left out, so the result can be shorter
    // than the queue was.
    if (msg) out.push_back(std::move(*msg));
  }
  return out;
}

StateFixture::StateFixture(bool with_storage, std::vector<ChannelSeed> seeds, bool everyone_admin) {
  if (with_storage) {
    auto opened = Storage::open_in_memory();
    EXPECT_TRUE(opened.has_value());
    if (opened) storage = *opened;
  }
  state = ServerState::create(seeds, storage, std::nullopt, everyone_admin);
}

SessionPtr StateFixture::add(std::string name, protocol::Role role,
                             std::optional<std::uint8_t> channel, std::uint8_t token_byte) {
  ClientToken token{};
  token.fill(token_byte);
  // Static, so voice tokens stay distinct across all fixtures in the process: 1000, then 1001 and
  // so on.
  static std::uint64_t next_voice_token = 1000;
  auto s = state->register_session(token, std::move(name), 1, std::nullopt, role,
                                   next_voice_token++, asio::ip::address_v4::loopback(),
                                   OutgoingQueue::create(io.get_executor()));
  s->set_voice_channel(channel);
  return s;
}

}  // namespace vl::server::test

#include <sqlite3.h>

namespace vl::server::test {

BrokenBansStorage::BrokenBansStorage() {
  const std::string path = dir.file("chat.db");
  auto opened = Storage::open(path);
  EXPECT_TRUE(opened.has_value());
  if (opened) storage = *opened;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE bans;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

BrokenBansStorage::~BrokenBansStorage() {
  storage.reset();
}

}  // namespace vl::server::test
