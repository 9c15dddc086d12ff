#include "vl/app/chat.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <random>
#include <utility>

#include "support/app_fixture.hpp"

namespace vl::app {
namespace {

using testing::message;

std::vector<ThreadRow> rows_of(const ChannelChat& chat) {
  return chat.rows();
}

// The rows built from scratch, to compare with the rows kept up to date in place.
std::vector<ThreadRow> rebuilt(const ChannelChat& chat) {
  chat.invalidate_rows();
  return chat.rows();
}

// A reader that follows the row changes as the window's row heights do: new rows come in as
// blanks at their places and are filled from the rows once the changes are taken.
class Follower {
 public:
  void follow(const ChannelChat& chat) {
    const auto& rows = chat.rows();  // built on first use: reported as built
    for (const RowChange& c : chat.take_row_changes()) {
      switch (c.kind) {
        case RowChange::Kind::Rebuilt:
          ids_.assign(chat.rows().size(), 0);
          break;
        case RowChange::Kind::Inserted:
          ASSERT_LE(c.pos, ids_.size());
          ids_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(c.pos), c.count, 0);
          break;
        case RowChange::Kind::Changed:
          changed_.push_back(c.id);
          break;
      }
    }
    ASSERT_EQ(ids_.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (ids_[i] == 0) ids_[i] = rows[i].id;
      EXPECT_EQ(ids_[i], rows[i].id) << "row " << i;
    }
  }
  std::vector<std::uint64_t> take_changed() { return std::exchange(changed_, {}); }

 private:
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint64_t> changed_;
};

void check_invariants(const ChannelChat& chat) {
  auto check_list = [&](const ChannelChat::IdList& list) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    for (auto id : list) EXPECT_TRUE(chat.messages().contains(id)) << id;
  };
  check_list(chat.roots());
  for (const auto& [parent, list] : chat.replies()) check_list(list);
}

TEST(ChannelChat, OrderRulesForRootsAndReplies) {
  struct Case {
    const char* what;
    std::vector<protocol::ChatMessage> in;
    std::vector<std::uint64_t> roots;
    std::vector<ThreadRow> rows;
  };
  const std::vector<Case> cases = {
      {"out of order",
       {message(5), message(3), message(9), message(4)},
       {3, 4, 5, 9},
       {{3, 0}, {4, 0}, {5, 0}, {9, 0}}},
      {"duplicate id", {message(5), message(5), message(2)}, {2, 5}, {{2, 0}, {5, 0}}},
      {"reply before its parent", {message(8, 4), message(4)}, {4}, {{4, 0}, {8, 1}}},
      {"reply without parent hidden", {message(1), message(8, 4)}, {1}, {{1, 0}}},
      {"new reply to an old message goes under it",
       {message(1), message(2), message(3, 1)},
       {1, 2},
       {{1, 0}, {3, 1}, {2, 0}}},
      {"siblings sorted, each followed by its replies",
       {message(1), message(7, 1), message(5, 1), message(6, 5), message(9)},
       {1, 9},
       {{1, 0}, {5, 1}, {6, 2}, {7, 1}, {9, 0}}},
      {"self-parented never shown", {message(1), message(2, 2)}, {1}, {{1, 0}}},
      {"mutually parented never shown", {message(1), message(2, 3), message(3, 2)}, {1}, {{1, 0}}},
  };
  for (const auto& c : cases) {
    // Once message by message with the rows kept up to date, once rows built at the end.
    ChannelChat live;
    (void)live.rows();
    ChannelChat once;
    for (const auto& m : c.in) {
      live.insert(m);
      once.insert(m);
    }
    EXPECT_EQ(live.roots(), c.roots) << c.what;
    EXPECT_EQ(rows_of(live), c.rows) << c.what;
    EXPECT_EQ(rows_of(once), c.rows) << c.what;
    check_invariants(live);
  }
}

TEST(ChannelChat, KnownIdIsReplacedWholeAndStaysFiled) {
  ChannelChat chat;
  chat.insert(message(4));
  auto again = message(4, 1);
  again.body = "second";
  chat.insert(again);
  EXPECT_EQ(chat.messages().at(4).body, "second");
  EXPECT_EQ(chat.roots(), (ChannelChat::IdList{4}));
  EXPECT_FALSE(chat.replies().contains(1));
}

TEST(ChannelChat, EditAndDeleteKeepThePlace) {
  ChannelChat chat;
  chat.insert(message(1));
  chat.insert(message(2, 1));
  EXPECT_TRUE(chat.edit(1, "new", 50));
  EXPECT_TRUE(chat.mark_deleted(1, 60));
  EXPECT_FALSE(chat.edit(7, "x", 1));
  EXPECT_FALSE(chat.mark_deleted(7, 1));
  const auto& m = chat.messages().at(1);
  EXPECT_EQ(m.body, "[deleted]");
  EXPECT_EQ(m.edited_at_ms, 50u);
  EXPECT_EQ(m.deleted_at_ms, 60u);
  EXPECT_EQ(rows_of(chat), (std::vector<ThreadRow>{{1, 0}, {2, 1}}));
}

TEST(ChannelChat, PageMatchesInsertingOneByOne) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<protocol::ChatMessage> pool;
    for (std::uint64_t id = 1; id <= 60; ++id) {
      std::optional<std::uint64_t> parent;
      if (rng() % 2) parent = 1 + rng() % 70;  // earlier, later, missing or itself
      pool.push_back(message(id, parent));
    }
    std::shuffle(pool.begin(), pool.end(), rng);
    // Rows kept up to date from the start, followed by a reader; and rows built at the end.
    ChannelChat by_page;
    ChannelChat one_by_one;
    ChannelChat built_late;
    (void)one_by_one.rows();
    (void)by_page.rows();
    Follower follow_page, follow_one;
    for (std::size_t start = 0; start < pool.size(); start += 20) {
      std::vector<protocol::ChatMessage> page(pool.begin() + start, pool.begin() + start + 20);
      page.push_back(pool[rng() % pool.size()]);  // a repeat inside the page
      for (const auto& m : page) one_by_one.insert(m);
      by_page.insert_page(page);
      built_late.insert_page(page);
      follow_page.follow(by_page);
      follow_one.follow(one_by_one);
    }
    EXPECT_EQ(by_page.roots(), one_by_one.roots());
    EXPECT_EQ(by_page.replies(), one_by_one.replies());
    EXPECT_EQ(by_page.messages(), one_by_one.messages());
    EXPECT_EQ(rows_of(by_page), rows_of(one_by_one));
    EXPECT_EQ(rows_of(built_late), rows_of(one_by_one));
    EXPECT_EQ(rows_of(one_by_one), rebuilt(one_by_one));
    check_invariants(by_page);
  }
}

TEST(ChannelChat, EveryContentChangeIsReported) {
  ChannelChat chat;
  chat.insert(message(1));
  chat.insert(message(2, 1));
  Follower reader;
  reader.follow(chat);
  chat.edit(2, "new", 5);
  chat.mark_deleted(1, 6);
  chat.insert(message(2, 1));  // a known id replaced whole
  chat.insert_page({message(1), message(3)});
  chat.edit(9, "not stored", 7);
  reader.follow(chat);
  EXPECT_EQ(reader.take_changed(), (std::vector<std::uint64_t>{2, 1, 2, 1}));
  // A long backlog folds into one rebuild.
  for (std::uint64_t id = 10; id < 1000; ++id) chat.insert(message(id));
  const auto backlog = chat.take_row_changes();
  EXPECT_EQ(backlog, (std::vector<RowChange>{{.kind = RowChange::Kind::Rebuilt}}));
  // A copy is another store.
  const ChannelChat copy = chat;
  EXPECT_NE(copy.serial(), chat.serial());
}

TEST(ChannelChat, OlderPageMergesBeforeTheNewest) {
  ChannelChat chat;
  chat.insert_page({message(100), message(101, 100), message(102)});
  (void)chat.rows();
  chat.insert_page({message(50), message(60, 100), message(51, 50)});
  EXPECT_EQ(chat.roots(), (ChannelChat::IdList{50, 100, 102}));
  EXPECT_EQ(chat.replies().at(100), (ChannelChat::IdList{60, 101}));
  EXPECT_EQ(rows_of(chat),
            (std::vector<ThreadRow>{{50, 0}, {51, 1}, {100, 0}, {60, 1}, {101, 1}, {102, 0}}));
  EXPECT_EQ(chat.messages().begin()->first, 50u);
}

TEST(ChannelChat, ParentArrivingLaterShowsItsStoredReplies) {
  ChannelChat chat;
  chat.insert(message(1));
  chat.insert(message(3));
  (void)chat.rows();
  chat.insert(message(8, 2));
  chat.insert(message(9, 8));
  chat.insert(message(2, 1));
  EXPECT_EQ(rows_of(chat), (std::vector<ThreadRow>{{1, 0}, {2, 1}, {8, 2}, {9, 3}, {3, 0}}));
  EXPECT_EQ(rows_of(chat), rebuilt(chat));
}

// Runs `body` on a thread of its own with a stack of `bytes`: a recursion as deep as the
// chains below overflows it in every build.
void on_small_stack(std::size_t bytes, void (*body)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto start = [](void* fn) -> void* {
    reinterpret_cast<void (*)()>(fn)();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, reinterpret_cast<void*>(body)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(ChannelChat, DeepChainIsOrderedWithoutRecursion) {
  on_small_stack(256 * 1024, [] {
    constexpr std::uint64_t kDepth = 20'000;
    ChannelChat chat;
    (void)chat.rows();
    chat.insert(message(1));
    for (std::uint64_t id = 2; id <= kDepth; ++id) chat.insert(message(id, id - 1));
    const auto& rows = chat.rows();
    ASSERT_EQ(rows.size(), kDepth);
    EXPECT_EQ(rows.back(), (ThreadRow{kDepth, kDepth - 1}));
    EXPECT_EQ(rebuilt(chat).back(), (ThreadRow{kDepth, kDepth - 1}));

    // The same chain arriving newest first: nothing shows until its root does.
    ChannelChat reversed;
    (void)reversed.rows();
    for (std::uint64_t id = kDepth; id >= 2; --id) reversed.insert(message(id, id - 1));
    EXPECT_TRUE(reversed.rows().empty());
    reversed.insert(message(1));
    EXPECT_EQ(reversed.rows().size(), kDepth);
    EXPECT_EQ(reversed.rows()[kDepth / 2], (ThreadRow{kDepth / 2 + 1, kDepth / 2}));
  });
}

}  // namespace
}  // namespace vl::app
