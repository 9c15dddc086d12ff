// Sessions, lookups by id and voice token, channel membership and broadcasts.
#include "vl/server/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "support/state_fixture.hpp"
#include "support/storage_db.hpp"
#include "vl/protocol/frame.hpp"
#include "vl/runtime/log.hpp"

namespace vl::server {
namespace {

namespace proto = vl::protocol;
namespace sm = vl::protocol::server;
using test::StateFixture;

std::vector<std::uint32_t> ids(const std::vector<SessionPtr>& sessions) {
  std::vector<std::uint32_t> out;
  for (const auto& s : sessions) out.push_back(s->user_id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ServerState, UserIdsCountUpAndAreNeverReused) {
  StateFixture f;
  auto a = f.add("a");
  auto b = f.add("b");
  EXPECT_EQ(a->user_id, 1u);
  EXPECT_EQ(b->user_id, 2u);
  ASSERT_EQ(f.state->remove_session(1), a);
  EXPECT_EQ(f.add("c")->user_id, 3u);
  EXPECT_EQ(ids(f.state->all_sessions()), (std::vector<std::uint32_t>{2, 3}));
}

TEST(ServerState, UserIdsStartAboveTheLargestStoredAuthorAfterARestart) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> authors;  // of messages stored before the restart
    std::uint32_t first_id;
  };
  const std::vector<Case> cases = {
      {"no messages", {}, 1},
      {"one author", {1}, 2},
      {"largest is not the last", {3, 7, 2}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("chat.db");
    {
      auto storage = Storage::open(path);
      ASSERT_TRUE(storage);
      for (auto author : c.authors) {
        ASSERT_TRUE((*storage)->post_message(1, std::nullopt, author, "x", "hi", 4096, 1));
      }
    }
    asio::io_context io;  // outlives the state: its sessions' queues hold timers on it
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage);
    auto state = ServerState::create(test::default_seeds(), *storage, std::nullopt, false);
    auto s = state->register_session({}, "new", 1, std::nullopt, proto::Role::Member, 1,
                                     asio::ip::address_v4::loopback(),
                                     OutgoingQueue::create(io.get_executor()));
    EXPECT_EQ(s->user_id, c.first_id);
    // The newcomer owns none of the stored messages.
    for (std::size_t i = 0; i < c.authors.size(); ++i) {
      auto edit = (*storage)->edit_message(i + 1, "mine now", s->user_id, false, 4096, 2);
      ASSERT_FALSE(edit);
      EXPECT_EQ(edit.error(), StorageError::not_allowed());
    }
  }
}

TEST(ServerState, RemovalClearsBothIndexesAndUnknownIdChangesNothing) {
  StateFixture f;
  auto a = f.add("a");
  EXPECT_EQ(f.state->session_by_voice_token(a->voice_token), a);
  EXPECT_EQ(f.state->remove_session(99), nullptr);
  EXPECT_EQ(f.state->all_sessions().size(), 1u);
  f.state->remove_session(a->user_id);
  EXPECT_EQ(f.state->session_by_voice_token(a->voice_token), nullptr);
  EXPECT_EQ(f.state->session_by_id(a->user_id), nullptr);
}

TEST(ServerState, ChannelsComeFromStorageOrDefaults) {
  struct Case {
    const char* name;
    bool with_storage;
    std::vector<ChannelSeed> prefill;  // stored before the state starts
    std::vector<ChannelSeed> defaults;
    std::vector<proto::Channel> expected;
  };
  const std::vector<ChannelSeed> seeds = test::default_seeds();
  const std::vector<proto::Channel> seeded = {{0, "general", proto::ChannelKind::Voice},
                                              {1, "chat", proto::ChannelKind::Threaded}};
  const std::vector<Case> cases = {
      {"no storage", false, {}, seeds, seeded},
      {"empty storage is seeded", true, {}, seeds, seeded},
      {"stored list wins",
       true,
       {{"lobby", proto::ChannelKind::Voice, 7}},
       seeds,
       {{7, "lobby", proto::ChannelKind::Voice}}},
      {"empty defaults and storage", true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Storage> storage;
    if (c.with_storage) {
      storage = *Storage::open_in_memory();
      if (!c.prefill.empty()) {
        ASSERT_TRUE(storage->seed_channels(c.prefill).has_value());
      }
    }
    auto state = ServerState::create(c.defaults, storage, std::nullopt, false);
    EXPECT_EQ(state->channel_list(), c.expected);
  }
}

// A storage that opens but cannot be read at start: the server refuses it (open), while a
// test's state (create) goes on with the default channels and says so, its user ids still above
// every stored author's.
TEST(ServerState, AStorageUnreadableAtStartFailsOpenAndLeavesCreateTheDefaults) {
  test::TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage);
    const std::vector<ChannelSeed> stored = {{"lobby", proto::ChannelKind::Voice, 7}};
    ASSERT_TRUE((*storage)->seed_channels(stored));
    ASSERT_TRUE((*storage)->post_message(7, std::nullopt, 5, "x", "hi", 4096, 1));
  }
  test::damage_root_page(path, "bans");

  auto storage = Storage::open(path);
  ASSERT_TRUE(storage);
  auto opened = ServerState::open(test::default_seeds(), *storage, std::nullopt, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "database is damaged: " + path);

  vl::log::Capture logs;
  asio::io_context io;  // outlives the state: its sessions' queues hold timers on it
  auto state = ServerState::create(test::default_seeds(), *storage, std::nullopt, false);
  EXPECT_EQ(state->channel_list(),
            (std::vector<proto::Channel>{{0, "general", proto::ChannelKind::Voice},
                                         {1, "chat", proto::ChannelKind::Threaded}}));
  auto s = state->register_session({}, "new", 1, std::nullopt, proto::Role::Member, 1,
                                   asio::ip::address_v4::loopback(),
                                   OutgoingQueue::create(io.get_executor()));
  EXPECT_EQ(s->user_id, 6u);
  EXPECT_TRUE(logs.contains(vl::log::Level::Warn, "voice_lumna_server",
                            "reading the chat storage at start failed"));
}

// When not even the stored authors can be read, no user id is known to be free: create ends
// the program rather than hand a newcomer someone's messages.
TEST(ServerStateDeathTest, CreateEndsWhenNoUserIdIsKnownToBeFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const std::string path = dir.file("chat.db");
  {
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage);
    ASSERT_TRUE((*storage)->post_message(1, std::nullopt, 5, "x", "hi", 4096, 1));
  }
  test::damage_root_page(path, "messages");
  auto storage = Storage::open(path);
  ASSERT_TRUE(storage);
  EXPECT_DEATH(
      {
        ::dup2(2, 1);  // the log's lines, on standard error where the check reads
        (void)ServerState::create(test::default_seeds(), *storage, std::nullopt, false);
      },
      "no user id is known to be free: the chat storage's message authors cannot be read");
}

// A connected session's identity outlasts the in-memory bound; once it is gone, its identity
// is the oldest to give way.
TEST(ServerState, ASessionHoldsItsIdentityUntilItIsRemoved) {
  StateFixture f;
  auto a = f.add("ann", proto::Role::Member, std::nullopt, 0xa);
  ClientToken token{};
  auto numbered = [&](std::uint32_t n) {
    token.fill(0);
    token[0] = 0xf;
    for (int i = 0; i < 4; ++i) token[12 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return token;
  };
  ClientToken own = a->client_token;
  ASSERT_EQ(f.storage->discriminator_for(own, "ann"), 1);
  for (std::uint32_t i = 1; i < 10000; ++i) {
    ASSERT_EQ(f.storage->discriminator_for(numbered(i), fmt::format("u{}", i)), 1) << i;
  }
  EXPECT_EQ(f.storage->discriminator_for(numbered(20000), "ann"), 2);  // ann's #1 stays
  ASSERT_EQ(f.state->remove_session(a->user_id), a);
  EXPECT_EQ(f.storage->discriminator_for(numbered(20001), "ann"), 1);  // now it went
}

TEST(ServerState, ReloadFollowsStorageDownToEmpty) {
  StateFixture f;
  ASSERT_TRUE(f.storage->delete_channel(0).has_value());
  f.state->reload_channels();
  ASSERT_EQ(f.state->channel_list().size(), 1u);
  ASSERT_TRUE(f.storage->delete_channel(1).has_value());
  f.state->reload_channels();
  // A deleted channel is never offered again, even the last one.
  EXPECT_TRUE(f.state->channel_list().empty());
}

TEST(ServerState, UserInfoShows255OutsideAChannelAndWhenLeaving) {
  StateFixture f;
  auto a = f.add("a");
  EXPECT_EQ(a->user_info().channel_id, 255);
  a->set_voice_channel(1);
  EXPECT_EQ(a->user_info().channel_id, 1);
  a->set_voice_channel(kLeavingMark);
  EXPECT_EQ(a->user_info().channel_id, 255);
  EXPECT_TRUE(f.state->sessions_in_channel(1).empty());
}

TEST(ServerState, BroadcastsReachTheirRecipients) {
  StateFixture f;
  auto a = f.add("a", proto::Role::Member, 0);
  auto b = f.add("b", proto::Role::Member, 0);
  auto c = f.add("c", proto::Role::Member, 1);
  b->subscribe_chat(1);
  const proto::ServerMessage msg = sm::Pong{7};

  broadcast_to_channel(*f.state, 0, msg, true, a->user_id);
  EXPECT_TRUE(f.take(a).empty());
  EXPECT_EQ(f.take(b), std::vector<proto::ServerMessage>{msg});
  EXPECT_TRUE(f.take(c).empty());

  broadcast_to_channel(*f.state, 0, msg, false, a->user_id);
  EXPECT_EQ(f.take(a).size(), 1u);
  EXPECT_EQ(f.take(b).size(), 1u);

  broadcast_to_subscribers(*f.state, 1, msg);
  EXPECT_TRUE(f.take(a).empty());
  EXPECT_EQ(f.take(b).size(), 1u);

  // A closed queue drops its copy; the others still get theirs.
  b->outgoing->close();
  broadcast_all(*f.state, msg);
  EXPECT_EQ(f.take(a).size(), 1u);
  EXPECT_TRUE(f.take(b).empty());
  EXPECT_EQ(f.take(c).size(), 1u);
}

TEST(ServerState, SubscriptionsReportChanges) {
  StateFixture f;
  auto a = f.add("a");
  EXPECT_TRUE(a->subscribe_chat(1));
  EXPECT_FALSE(a->subscribe_chat(1));
  EXPECT_TRUE(a->is_subscribed(1));
  EXPECT_EQ(ids(f.state->chat_subscribers(1)), std::vector<std::uint32_t>{a->user_id});
  EXPECT_TRUE(a->unsubscribe_chat(1));
  EXPECT_FALSE(a->unsubscribe_chat(1));
}

TEST(OutgoingQueue, OverflowDropsEverythingAndRefusesMore) {
  asio::io_context io;
  auto q = OutgoingQueue::create(io.get_executor());
  const proto::ServerMessage big = sm::Kicked{std::string(60000, 'x')};
  std::size_t accepted = 0;
  while (q->push(big)) ++accepted;
  // 1 MiB holds 17 frames of ~60 kB; the 18th passes the bound.
  EXPECT_EQ(accepted, kOutgoingLimitBytes / encode_for_queue(big)->cost());
  EXPECT_EQ(accepted, 17u);
  EXPECT_TRUE(q->overflowed());
  EXPECT_TRUE(q->snapshot().empty());
  EXPECT_FALSE(q->push(sm::Pong{1}));
}

// Tiny frames are bounded by what they hold in memory, not by their few encoded bytes.
TEST(OutgoingQueue, TinyFramesCountWhatTheyHold) {
  asio::io_context io;
  auto q = OutgoingQueue::create(io.get_executor());
  const proto::ServerMessage tiny = sm::Pong{1};
  const auto frame = *encode_for_queue(tiny);
  ASSERT_EQ(frame.bytes->size(), proto::kFrameHeader + 2);
  EXPECT_EQ(frame.body().size(), 2u);
  std::size_t accepted = 0;
  while (q->push(tiny)) ++accepted;
  EXPECT_TRUE(q->overflowed());
  // At least the deque slot, the buffer object, its bytes and two allocator headers each.
  const std::size_t held =
      sizeof(QueuedFrame) + sizeof(std::vector<std::uint8_t>) + frame.bytes->capacity() + 2 * 16;
  EXPECT_LE(accepted * held, kOutgoingLimitBytes);
  EXPECT_EQ(accepted, kOutgoingLimitBytes / frame.cost());
}

// Bytes the transport still holds for the peer share the bound with the queued frames; as the
// peer acknowledges them the room comes back.
TEST(OutgoingQueue, UnacknowledgedBytesCountAgainstTheBound) {
  asio::io_context io;
  const proto::ServerMessage big = sm::Kicked{std::string(60000, 'x')};
  const std::size_t cost = encode_for_queue(big)->cost();
  struct Case {
    const char* label;
    std::size_t unacknowledged;
    std::size_t accepted;
  };
  const std::vector<Case> cases = {
      {"nothing held", 0, 17},
      {"half the bound held", kOutgoingLimitBytes / 2, 8},
      {"all but one frame held", kOutgoingLimitBytes - cost, 1},
      {"the bound held", kOutgoingLimitBytes, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto q = OutgoingQueue::create(io.get_executor());
    q->set_unacknowledged(c.unacknowledged);
    std::size_t accepted = 0;
    while (q->push(big)) ++accepted;
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_TRUE(q->overflowed());
  }
  auto q = OutgoingQueue::create(io.get_executor());
  q->set_unacknowledged(kOutgoingLimitBytes - cost);
  ASSERT_TRUE(q->push(big));
  q->set_unacknowledged(0);  // acknowledged meanwhile
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(q->push(big));
  EXPECT_FALSE(q->overflowed());
}

TEST(OutgoingQueue, WriterDrainsAndWrittenFramesFreeTheirRoom) {
  asio::io_context io;
  auto q = OutgoingQueue::create(io.get_executor());
  const proto::ServerMessage big = sm::Pong{std::uint64_t{1} << 40};
  int popped = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto frame = co_await q->pop()) {
          q->written(*frame);
          ++popped;
        }
      },
      asio::detached);
  // Far more than 1 MiB in total, but the writer keeps up.
  for (int round = 0; round < 200000; ++round) {
    ASSERT_TRUE(q->push(big));
    if (round % 1000 == 0) io.poll();
  }
  io.poll();
  EXPECT_FALSE(q->overflowed());
  q->close();
  io.run();
  EXPECT_EQ(popped, 200000);
}

}  // namespace
}  // namespace vl::server
