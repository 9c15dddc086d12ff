#include "vl/app/chat.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <random>
#include <utility>

#include "support/app_fixture.hpp"
#include "vl/app/channel_view.hpp"

namespace vl::app {
namespace {

using test::message;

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
        case RowChange::Kind::Removed:
          ASSERT_LE(c.pos + c.count, ids_.size());
          ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(c.pos),
                     ids_.begin() + static_cast<std::ptrdiff_t>(c.pos + c.count));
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

// The rows of a copy of the store, built from its lists alone.
std::vector<ThreadRow> fresh(const ChannelChat& chat) {
  const ChannelChat copy = chat;
  return rebuilt(copy);
}

namespace ev = engine::ev;

// Whatever the server sends, and in whichever order, the rows kept up to date (and a reader
// following their changes) are those a view built afresh from the store would show.
TEST(ChannelChat, RowsAreThoseOfAFreshBuildWhateverTheServerSends) {
  auto posted = [](std::uint64_t id, std::optional<std::uint64_t> parent = std::nullopt) {
    return engine::EngineEvent{ev::MessagePosted{message(id, parent)}};
  };
  auto page = [](std::vector<protocol::ChatMessage> messages) {
    return engine::EngineEvent{ev::MessageHistory{1, std::move(messages), false}};
  };
  struct Case {
    const char* what;
    std::vector<engine::EngineEvent> events;
    std::vector<ThreadRow> rows;
  };
  const std::vector<Case> cases = {
      {"a reply sent again under another root",
       {posted(1), posted(2), posted(3, 1), posted(3, 2)},
       {{1, 0}, {3, 1}, {2, 0}}},
      {"a page holding one id twice with two parents",
       {page({message(1), message(2), message(5, 1), message(5, 2)})},
       {{1, 0}, {5, 1}, {2, 0}}},
      {"a page holding one id as a root and as a reply",
       {posted(1), page({message(4), message(4, 1), message(6, 4)})},
       {{1, 0}, {4, 0}, {6, 1}}},
      {"a root sent again as a reply", {posted(1), posted(2), posted(2, 1)}, {{1, 0}, {2, 0}}},
      {"a reply sent again as a root", {posted(1), posted(2, 1), posted(2)}, {{1, 0}, {2, 1}}},
      {"a reply sent again under a parent not stored, then that parent",
       {posted(1), posted(4, 1), posted(4, 3), posted(3)},
       {{1, 0}, {4, 1}, {3, 0}}},
      {"a new reply under a message that was sent again elsewhere",
       {posted(1), posted(2), posted(3, 1), page({message(3, 2)}), posted(7, 3)},
       {{1, 0}, {3, 1}, {7, 2}, {2, 0}}},
      {"a message sent again under its own reply",
       {posted(1), posted(2, 1), posted(1, 2), posted(3, 1)},
       {{1, 0}, {2, 1}, {3, 1}}},
      {"edits and deletions between the copies",
       {posted(1), posted(2), posted(3, 1), engine::EngineEvent{ev::MessageEdited{3, 1, "x", 5}},
        posted(3, 2), engine::EngineEvent{ev::MessageDeleted{1, 1, 6}}, posted(4, 3)},
       {{1, 0}, {3, 1}, {4, 2}, {2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AppFixture f;
    f.feed(ev::MessageHistory{1, {}, false});  // the store, shown before anything arrives
    const ChannelChat& chat = f.app.chats.at(1);
    Follower reader;
    reader.follow(chat);
    for (const auto& e : c.events) {
      f.feed(e);
      reader.follow(chat);
      ASSERT_EQ(rows_of(chat), fresh(chat));
    }
    EXPECT_EQ(rows_of(chat), c.rows);
    // The stored parent is the one the message is filed and shown under.
    for (const auto& [parent, list] : chat.replies()) {
      for (const auto id : list) EXPECT_EQ(chat.messages().at(id).parent_id, parent) << id;
    }
    for (const auto id : chat.roots()) EXPECT_FALSE(chat.messages().at(id).parent_id) << id;
  }
}

TEST(ChannelChat, KeepsTheNewest10000) {
  // Roots with the ids from `first` to `last`.
  auto roots = [](std::uint64_t first, std::uint64_t last) {
    std::vector<protocol::ChatMessage> out;
    for (std::uint64_t id = first; id <= last; ++id) out.push_back(message(id));
    return out;
  };
  auto with = [](std::vector<protocol::ChatMessage> a, std::vector<protocol::ChatMessage> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<protocol::ChatMessage> stored;  // inserted one by one, all kept
    std::vector<protocol::ChatMessage> page;    // then as one page
    std::size_t dropped;
    std::uint64_t oldest;               // the lowest id kept
    std::vector<std::uint64_t> hidden;  // stored, but no row shows them
  };
  const std::vector<Case> cases = {
      {"one more drops the oldest", roots(1, 10'000), {message(10'001)}, 1, 2, {}},
      {"the oldest's thread leaves the view, its replies stay stored",
       with({message(1), message(2, 1), message(3, 2)}, roots(4, 10'000)),
       {message(10'001)},
       1,
       2,
       {2, 3}},
      {"a page that passes the limit", roots(1, 9'990), roots(9'991, 10'010), 10, 11, {}},
      {"an older page is dropped again at once", roots(101, 10'100), roots(51, 100), 50, 101, {}},
      {"the oldest may be a reply",
       with({message(1, 20'000)}, roots(2, 10'000)),
       {message(10'001, 1)},
       1,
       2,
       {10'001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelChat chat;
    Follower reader;
    reader.follow(chat);
    for (const auto& m : c.stored) EXPECT_EQ(chat.insert(m), 0u);
    reader.follow(chat);
    EXPECT_FALSE(chat.has_more());
    EXPECT_EQ(chat.insert_page(c.page), c.dropped);
    reader.follow(chat);
    EXPECT_EQ(chat.messages().size(), 10'000u);
    EXPECT_EQ(chat.messages().begin()->first, c.oldest);
    EXPECT_TRUE(chat.has_more());  // what was dropped can be fetched again
    EXPECT_EQ(rows_of(chat), fresh(chat));
    EXPECT_EQ(rows_of(chat).size(), 10'000u - c.hidden.size());
    for (const auto id : c.hidden) {
      EXPECT_TRUE(chat.messages().contains(id)) << id;
      for (const auto& r : rows_of(chat)) EXPECT_NE(r.id, id);
    }
    check_invariants(chat);
    for (const auto& [parent, list] : chat.replies()) EXPECT_FALSE(list.empty()) << parent;
  }
}

// After a drop "älteres laden" is offered again and asks for what lies before the oldest kept,
// also when the page that caused the drop said there was nothing older.
TEST(ChannelChat, DroppedMessagesCanBeLoadedAgain) {
  test::AppFixture f;
  f.connect(1, {test::text(1, "chat")});
  std::vector<protocol::ChatMessage> first;
  for (std::uint64_t id = 1; id <= 10'000; ++id) first.push_back(message(id));
  f.feed(ev::MessageHistory{1, std::move(first), false});
  EXPECT_FALSE(channel_view::history(f.app, 1).load_older);
  f.feed({ev::MessagePosted{message(10'001)}, ev::MessagePosted{message(10'002)}});
  EXPECT_TRUE(channel_view::history(f.app, 1).load_older);
  f.feed(ev::MessageHistory{1, {message(10'003), message(10'004)}, false});
  EXPECT_TRUE(channel_view::history(f.app, 1).load_older);
  (void)f.commands();
  channel_view::load_older_clicked(f.app, 1);
  const engine::EngineCommand fetch =
      engine::cmd::FetchHistory{.channel_id = 1, .before = 5, .limit = 50};
  EXPECT_EQ(f.commands(), (std::vector<engine::EngineCommand>{fetch}));
  // A page saying nothing older exists, and dropping nothing, ends the offer.
  f.feed(ev::MessageHistory{1, {}, false});
  EXPECT_FALSE(channel_view::history(f.app, 1).load_older);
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
  on_small_stack(128 * 1024, [] {
    constexpr std::uint64_t kDepth = 10'000;  // as deep as a store can hold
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
