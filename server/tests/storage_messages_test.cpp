// Chat messages in the storage: body rules, replies, history pages, edits and deletion,
// on an in-memory database and on a file.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vl/server/storage.hpp>

#include "support/storage_db.hpp"

namespace vl::server {
namespace {

using protocol::ChatMessage;
using Kind = StorageError::Kind;

// Body limit in bytes, passed to the posts and edits here; only the check of the error text passes
// a smaller one.
constexpr std::uint64_t kMax = 4096;

// The test parameter: each TEST_P below runs once on each backing, so both must behave alike.
enum class Backing { Memory, File };

// Every test gets a fresh storage, so ids and history never carry over from one test or backing to
// the next.
class MessagesTest : public ::testing::TestWithParam<Backing> {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests can use storage_ without
  // checking it.
  void SetUp() override {
    auto opened = GetParam() == Backing::Memory ? Storage::open_in_memory()
                                                : Storage::open(dir_.file("chat.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    storage_ = *opened;
  }

  // Posts as user 5 by default, the user that the edits and deletions below name as the owner.
  // Times grow by one per post, starting at 1001, so they are distinct and ordered. A failed post
  // is recorded and yields a default message, because ASSERT cannot be used in a function that
  // returns a value.
  ChatMessage post(std::uint8_t channel, std::string_view body, std::uint32_t user = 5,
                   std::optional<std::uint64_t> parent = std::nullopt) {
    auto m = storage_->post_message(channel, parent, user, "ann", body, kMax, 1000 + ++clock_);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(ChatMessage{});
  }

  // Ids of a page, oldest first.
  static std::vector<std::uint64_t> ids(const HistoryPage& page) {
    std::vector<std::uint64_t> out;
    // Copies the page's own order without sorting, so comparing with an expected list checks the
    // order as well.
    for (const auto& m : page.messages) out.push_back(m.id);
    return out;
  }

  // Declared before storage_, so it is destroyed after it: the storage lets go of its file before
  // the directory object goes away.
  test::TempDir dir_;
  std::shared_ptr<Storage> storage_;
  std::uint64_t clock_ = 0;
};

// The last argument names the runs, giving for example Backings/MessagesTest.BodyRules/File
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Backings, MessagesTest, ::testing::Values(Backing::Memory, Backing::File),
                         [](const auto& info) {
                           return info.param == Backing::Memory ? "Memory" : "File";
                         });

TEST_P(MessagesTest, PostReturnsTheStoredRecord) {
  auto m = storage_->post_message(3, std::nullopt, 7, "ann", "hello", kMax, 1700000000123);
  ASSERT_TRUE(m.has_value());
  // The storage assigns the id, so it is taken from the result; all other fields are spelled out.
  // Comparing whole records catches a wrong value in any field.
  const ChatMessage expected{
      m->id, 3, std::nullopt, 7, "ann", "hello", 1700000000123, std::nullopt, std::nullopt};
  EXPECT_EQ(*m, expected);
  // Read back separately: the record returned by the post must equal what was really stored.
  EXPECT_EQ(storage_->get_message(m->id), expected);
  EXPECT_EQ(storage_->message_owner(m->id), 7u);
  // Later posts need greater ids, because history pages are ordered and cut by id.
  EXPECT_GT(post(3, "second").id, m->id);
  // An empty name is a name, not a missing value.
  auto unnamed = storage_->post_message(3, std::nullopt, 8, std::string_view{}, "x", kMax, 1);
  // A default string_view has a null data pointer, which must still be stored as empty text.
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().message();
  EXPECT_EQ(storage_->get_message(unnamed->id)->user_name, "");
}

// Runs each body through a new post and through an edit, so the two paths cannot drift apart in
// what they accept. A case without an error must come back byte for byte.
TEST_P(MessagesTest, BodyRules) {
  struct Case {
    const char* label;
    std::string body;
    std::optional<Kind> error;
  };
  // The blank body has 3 * 4096 + 3 = 12291 bytes, so it breaks both rules; expecting BodyEmpty
  // pins that the blank check decides first. The body with a NUL needs its explicit length 3, or
  // the string would end after "a".
  const std::vector<Case> cases = {
      {"exactly the maximum", std::string(kMax, 'x'), std::nullopt},
      {"one byte over", std::string(kMax + 1, 'x'), Kind::BodyTooLarge},
      {"blank beats too long", std::string(3 * kMax, ' ') + "\t\n\r", Kind::BodyEmpty},
      {"empty", "", Kind::BodyEmpty},
      {"ideographic space only", "\u3000\u00a0\u2028", Kind::BodyEmpty},
      {"zero-width space is no white space", "\u200b", std::nullopt},
      {"blanks around are kept", "  hi  ", std::nullopt},
      {"inner NUL is kept", std::string("a\0b", 3), std::nullopt},
      {"quotes are data", "x'); DROP TABLE messages;--", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto posted = storage_->post_message(1, std::nullopt, 5, "ann", c.body, kMax, 10);
    // Edits follow the same rules, on a message that is known to be fine.
    const auto base = post(1, "base");
    // Uses its own base message, so the edit is tested even when the post of the same body was
    // refused.
    auto edited = storage_->edit_message(base.id, c.body, 5, false, kMax, 20);
    if (c.error) {
      ASSERT_FALSE(posted.has_value());
      EXPECT_EQ(posted.error().kind, *c.error);
      ASSERT_FALSE(edited.has_value());
      EXPECT_EQ(edited.error().kind, *c.error);
      // A refused edit must leave the stored body as it was.
      EXPECT_EQ(storage_->get_message(base.id)->body, "base");
      continue;
    }
    ASSERT_TRUE(posted.has_value()) << posted.error().message();
    EXPECT_EQ(posted->body, c.body);
    EXPECT_EQ(storage_->get_message(posted->id)->body, c.body);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
    EXPECT_EQ(edited->body, c.body);
  }
  // The limit belongs to the call, not to the storage: 3 bytes against a limit of 2 fail, and the
  // text names the limit rather than the body's size.
  auto too_large = storage_->post_message(1, std::nullopt, 5, "ann", "abc", 2, 10);
  EXPECT_EQ(too_large.error().message(), "body exceeds 2 bytes");
}

TEST_P(MessagesTest, RepliesNeedAParentInTheSameChannel) {
  const auto parent = post(1, "question");
  const auto elsewhere = post(2, "other channel");
  const auto deleted = post(1, "gone");
  // Deletion keeps the record and only marks it, which is why this message can still serve as a
  // parent below.
  ASSERT_TRUE(storage_->delete_message(deleted.id, 5, false, 50).has_value());

  struct Case {
    const char* label;
    std::uint64_t parent;
    bool ok;
  };
  // 1ull << 63 is one more than the largest signed 64-bit integer, the widest integer SQLite
  // stores. It must end as an ordinary "not found" and not wrap to a negative id.
  const std::vector<Case> cases = {
      {"same channel", parent.id, true},
      {"deleted parent", deleted.id, true},
      {"other channel", elsewhere.id, false},
      {"unknown id", 999999, false},
      {"id beyond the signed range", 1ull << 63, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = storage_->post_message(1, c.parent, 6, "bob", "answer", kMax, 60);
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(reply->parent_id, c.parent);
      EXPECT_EQ(storage_->get_message(reply->id)->parent_id, c.parent);
    } else {
      ASSERT_FALSE(reply.has_value());
      // A parent in another channel gives the very same error as an unknown id, carrying the id
      // that was asked for.
      EXPECT_EQ(reply.error(), StorageError::not_found(c.parent));
    }
  }
  // A reply to a reply is fine.
  const auto reply = post(1, "answer", 6, parent.id);
  // parent_id names the message directly answered, not the start of the thread.
  EXPECT_EQ(post(1, "follow-up", 5, reply.id).parent_id, reply.id);
}

// Posts alternate between two channels, so the ids of channel 1 have gaps. A page must therefore
// count messages of its channel and cannot derive its bounds from id arithmetic.
TEST_P(MessagesTest, HistoryPages) {
  std::vector<std::uint64_t> all;  // channel 1, oldest first
  for (int i = 0; i < 250; ++i) {
    all.push_back(post(1, "m").id);
    post(2, "noise");
  }
  // Half-open like iterators: slice(200, 250) holds the indexes 200 to 249, the newest 50.
  auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<std::uint64_t>(all.begin() + from, all.begin() + to);
  };
  struct Case {
    const char* label;
    std::optional<std::uint64_t> before;
    std::uint16_t limit;
    std::vector<std::uint64_t> ids;
    bool has_more;
  };
  // The limit is clamped to 1..200, and "before" is exclusive. Before all[51] there are 51
  // messages, indexes 0 to 50; a limit of 50 returns 1 to 50 and leaves index 0, so has_more is
  // true. Before all[50] exactly 50 are left, so it is false. The id all[100] + 1 belongs to
  // channel 2 and still works as a bound, because it is only compared and never looked up.
  const std::vector<Case> cases = {
      {"newest page", std::nullopt, 50, slice(200, 250), true},
      {"limit 0 reads one", std::nullopt, 0, slice(249, 250), true},
      {"limit 500 reads 200", std::nullopt, 500, slice(50, 250), true},
      {"before the 51st", all[50], 50, slice(0, 50), false},
      {"exactly n left", all[50], 200, slice(0, 50), false},
      {"n + 1 left", all[51], 50, slice(1, 51), true},
      {"before the first", all[0], 50, {}, false},
      {"before beyond every id", ~0ull, 3, slice(247, 250), true},
      {"before an id of another channel", all[100] + 1, 1, slice(100, 101), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto page = storage_->history(1, c.before, c.limit);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(ids(*page), c.ids);
    EXPECT_EQ(page->has_more, c.has_more);
  }
  // A channel without messages is an empty page, not an error.
  auto empty = storage_->history(9, std::nullopt, 50);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_FALSE(empty->has_more);
}

TEST_P(MessagesTest, HistoryShowsEditsAndDeletions) {
  const auto a = post(1, "first");
  const auto b = post(1, "second");
  ASSERT_TRUE(storage_->edit_message(a.id, "first, fixed", 5, false, kMax, 7000).has_value());
  ASSERT_TRUE(storage_->delete_message(b.id, 5, false, 8000).has_value());
  auto page = storage_->history(1, std::nullopt, 10);
  ASSERT_TRUE(page.has_value());
  // The deleted message still takes its place in the page; only its body is replaced by the
  // marker.
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_EQ(page->messages[0].body, "first, fixed");
  EXPECT_EQ(page->messages[0].edited_at_ms, 7000u);
  EXPECT_EQ(page->messages[1].body, "[deleted]");
  EXPECT_EQ(page->messages[1].deleted_at_ms, 8000u);
  // Deleting sets its own time and leaves the creation time alone.
  EXPECT_EQ(page->messages[1].created_at_ms, b.created_at_ms);
}

// Who may edit or delete what, and which check decides.
TEST_P(MessagesTest, EditAndDeleteRights) {
  enum class State { Live, Deleted, Missing };
  enum class Caller { Owner, Admin, Other };
  // An empty error means that the call must succeed.
  struct Case {
    State state;
    Caller caller;
    std::optional<Kind> edit_error;
    std::optional<Kind> delete_error;
  };
  // The table fixes the order of the checks: existence, then rights, then deletion. A stranger
  // editing a deleted message gets NotAllowed, while its owner gets past the rights check and sees
  // NotFound. Deleting again is no error for those who have the right.
  const std::vector<Case> cases = {
      {State::Live, Caller::Owner, std::nullopt, std::nullopt},
      {State::Live, Caller::Admin, std::nullopt, std::nullopt},
      {State::Live, Caller::Other, Kind::NotAllowed, Kind::NotAllowed},
      {State::Deleted, Caller::Owner, Kind::NotFound, std::nullopt},
      {State::Deleted, Caller::Admin, Kind::NotFound, std::nullopt},
      {State::Deleted, Caller::Other, Kind::NotAllowed, Kind::NotAllowed},
      {State::Missing, Caller::Owner, Kind::NotFound, Kind::NotFound},
      {State::Missing, Caller::Other, Kind::NotFound, Kind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " caller " << int(c.caller));
    // Far above any id this test creates, so it stands for a message that never existed.
    std::uint64_t id = 424242;
    if (c.state != State::Missing) id = post(1, "text", 5).id;
    if (c.state == State::Deleted) {
      ASSERT_TRUE(storage_->delete_message(id, 5, false, 100).has_value());
    }
    // The admin has id 9, not the author's 5, so only the admin flag can give the right.
    const std::uint32_t caller = c.caller == Caller::Other ? 6 : c.caller == Caller::Admin ? 9 : 5;
    const bool admin = c.caller == Caller::Admin;

    // Edit and delete run on the same message in this order, since a deletion first would turn
    // every live case into a deleted one.
    auto edited = storage_->edit_message(id, "new", caller, admin, kMax, 200);
    if (c.edit_error) {
      ASSERT_FALSE(edited.has_value());
      EXPECT_EQ(edited.error().kind, *c.edit_error);
      if (*c.edit_error == Kind::NotFound) {
        EXPECT_EQ(edited.error().value, id);
      }
    } else {
      ASSERT_TRUE(edited.has_value()) << edited.error().message();
      EXPECT_EQ(edited->body, "new");
      EXPECT_EQ(edited->edited_at_ms, 200u);
      EXPECT_EQ(edited->user_id, 5u);  // the author stays the author
    }
    auto deleted = storage_->delete_message(id, caller, admin, 300);
    if (c.delete_error) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error().kind, *c.delete_error);
    } else {
      ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
      EXPECT_EQ(deleted->body, "[deleted]");
      // A second deletion keeps the first time.
      EXPECT_EQ(deleted->deleted_at_ms, c.state == State::Deleted ? 100u : 300u);
    }
  }
  // The loop posts only six messages, so 77 is unused.
  EXPECT_EQ(storage_->edit_message(77, "x", 6, false, kMax, 1).error().message(),
            "message 77 not found");
  EXPECT_EQ(storage_->delete_message(post(1, "t", 5).id, 6, false, 1).error().message(),
            "not allowed: caller is neither the owner nor admin");
}

TEST_P(MessagesTest, LookupsOfUnknownIds) {
  // The storage is empty here. The largest value does not fit a signed 64-bit column, yet the
  // error must carry it back unchanged.
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{12345}, ~std::uint64_t{0}}) {
    EXPECT_EQ(storage_->get_message(id).error(), StorageError::not_found(id));
    EXPECT_EQ(storage_->message_owner(id).error(), StorageError::not_found(id));
  }
}

// Results of the page queries are those of the single statement
// "... WHERE channel_id = ?1 AND (?2 IS NULL OR id < ?2) ORDER BY id DESC LIMIT ?3".
TEST(MessagesOnFile, PagesMatchTheSingleStatementForm) {
  test::TempDir dir;
  const std::string path = dir.file("chat.db");
  auto storage = *Storage::open(path);
  // Channel 1 gets every third message, 40 in all, with ids 2, 5, ... 119. With no bound and a
  // limit of 40 the page fits exactly, the case where has_more is easiest to get wrong.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(storage->post_message(i % 3, std::nullopt, 1, "a", "m", kMax, i).has_value());
  }
  // A second connection to the same file, so the expected rows are read without the storage's own
  // queries.
  test::RawDb raw(path);
  for (const std::optional<std::uint64_t> before :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
        std::optional<std::uint64_t>{2}, std::optional<std::uint64_t>{61},
        std::optional<std::uint64_t>{500}}) {
    for (const std::uint16_t limit : {1, 7, 40, 200}) {
      // As NULL the condition "NULL IS NULL OR ..." is true for every row, which means no bound.
      const std::string arg = before ? std::to_string(*before) : "NULL";
      // The inner query picks the newest rows, the outer one turns them round to oldest first, as
      // history() returns them.
      const auto expected =
          raw.rows("SELECT id FROM (SELECT id FROM messages WHERE channel_id = 1 AND (" + arg +
                   " IS NULL OR id < " + arg + ") ORDER BY id DESC LIMIT " + std::to_string(limit) +
                   ") ORDER BY id ASC");
      // SQLite yields 1 or 0 for a comparison. Before 61 there are 20 messages, so a limit of 7
      // gives 1 and a limit of 40 gives 0.
      const auto more = raw.value("SELECT COUNT(*) > " + std::to_string(limit) +
                                  " FROM messages WHERE channel_id = 1 AND (" + arg +
                                  " IS NULL OR id < " + arg + ")");
      auto page = storage->history(1, before, limit);
      ASSERT_TRUE(page.has_value());
      std::vector<std::string> got;
      for (const auto& m : page->messages) got.push_back(std::to_string(m.id));
      EXPECT_EQ(got, expected) << arg << " " << limit;
      EXPECT_EQ(page->has_more, more == "1") << arg << " " << limit;
    }
  }
}

TEST(MessagesOnFile, StoredBytesAreExact) {
  test::TempDir dir;
  const std::string path = dir.file("chat.db");
  auto storage = *Storage::open(path);
  const std::string body("a\0b", 3);
  const auto m =
      storage->post_message(1, std::nullopt, 1, "x'); DROP TABLE messages;--", body, kMax, 5);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(storage->delete_message(m->id, 1, false, 9).has_value());
  const auto kept = storage->post_message(1, std::nullopt, 1, "n", body, kMax, 6);
  ASSERT_TRUE(kept.has_value());
  test::RawDb raw(path);
  // On TEXT, length() stops at the first NUL and would report 1; the cast to BLOB counts all 3
  // bytes.
  EXPECT_EQ(raw.value("SELECT length(CAST(body AS BLOB)) FROM messages WHERE id = " +
                      std::to_string(kept->id)),
            "3");
  // Deletion overwrites the body in the file itself, not just in what is returned, and keeps the
  // author's name.
  EXPECT_EQ(raw.value("SELECT body || '|' || deleted_at || '|' || user_name FROM messages "
                      "WHERE id = " +
                      std::to_string(m->id)),
            "[deleted]|9|x'); DROP TABLE messages;--");
}

// ---- the body limit of an in-memory storage

// Ids 1..n that are still stored.
std::vector<std::uint64_t> stored_ids(Storage& storage, std::uint64_t n) {
  // Messages marked as deleted count as stored here, because get_message still finds them; only
  // removed ones are absent.
  std::vector<std::uint64_t> out;
  for (std::uint64_t id = 1; id <= n; ++id) {
    if (storage.get_message(id).has_value()) out.push_back(id);
  }
  return out;
}

// Both ends are included, unlike slice() above: range(2, 11) has ten ids.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t id = first; id <= last; ++id) out.push_back(id);
  return out;
}

std::vector<std::uint64_t> joined(std::vector<std::uint64_t> a,
                                  const std::vector<std::uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Replays the steps on a storage limited to 1000 bytes of bodies and then looks at which ids are
// left.
TEST(MessagesInMemory, BodiesStayWithinTheLimitByRemovingTheOldest) {
  struct Step {
    enum class Op { Post, Edit, Delete } op;
    std::uint64_t bytes = 0;  // post, edit: the body's size
    std::uint64_t id = 0;     // edit, delete: an earlier post (ids count from 1)
  };
  using Op = Step::Op;
  // Ten bodies of 100 bytes fill the limit of 1000 exactly, so any further byte forces a removal.
  const std::vector<Step> ten_of_100(10, Step{Op::Post, 100});
  auto then = [&](std::vector<Step> more) {
    std::vector<Step> steps = ten_of_100;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::uint64_t> kept;
  };
  // Adding 350 makes 1350, and four removals are needed to get to 950. The marker "[deleted]" has
  // 9 bytes, so 900 + 9 + 91 fits exactly. Growing message 1 to 300 makes 1200; it is spared
  // itself and 2 and 3 go. When a later post removes it, 1100 drops by 300 to 800, leaving room
  // for 200 more. The body of 1500 never fits, so everything else goes and it stays.
  const std::vector<Case> cases = {
      {"up to the limit all stay", ten_of_100, range(1, 10)},
      {"one more removes the oldest", then({{Op::Post, 100}}), range(2, 11)},
      {"a larger body removes as many as it needs", then({{Op::Post, 350}}), range(5, 11)},
      {"a deleted body counts as its marker", then({{Op::Delete, 0, 5}, {Op::Post, 91}}),
       range(1, 11)},
      {"a deleted message goes first when it is the oldest",
       then({{Op::Delete, 0, 1}, {Op::Post, 100}}), range(2, 11)},
      {"an edit that grows removes the oldest others", then({{Op::Edit, 300, 1}}),
       joined({1}, range(4, 10))},
      {"an edit that shrinks makes room", then({{Op::Edit, 10, 3}, {Op::Post, 90}}), range(1, 11)},
      {"an edited message frees its new size when it goes",
       then({{Op::Edit, 300, 1}, {Op::Post, 100}, {Op::Post, 200}}), range(4, 12)},
      {"a body beyond the limit is stored alone",
       {{Op::Post, 100}, {Op::Post, 100}, {Op::Post, 1500}},
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto storage = *Storage::open_in_memory(1000);
    // Counts successful posts. As ids start at 1 and nothing reuses them, it is also the last id
    // to look for.
    std::uint64_t posts = 0;
    for (const Step& step : c.steps) {
      const std::string body(step.bytes, 'x');
      switch (step.op) {
        case Op::Post:
          // Alternating channels: the oldest message goes, whichever channel holds it.
          ASSERT_TRUE(
              storage->post_message(posts % 2, std::nullopt, 5, "ann", body, kMax, 1).has_value());
          ++posts;
          break;
        case Op::Edit:
          ASSERT_TRUE(storage->edit_message(step.id, body, 5, false, kMax, 2).has_value());
          break;
        case Op::Delete:
          ASSERT_TRUE(storage->delete_message(step.id, 5, false, 3).has_value());
          break;
      }
    }
    EXPECT_EQ(stored_ids(*storage, posts), c.kept);
  }
}

TEST(MessagesInMemory, PagesEditsAndRepliesAfterTheOldestWereRemoved) {
  auto storage = *Storage::open_in_memory(1000);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(storage->post_message(1, std::nullopt, 5, "ann", std::string(100, 'x'), kMax, i)
                    .has_value());
  }
  auto newest = storage->history(1, std::nullopt, 50);
  ASSERT_TRUE(newest.has_value());
  std::vector<std::uint64_t> got;
  for (const auto& m : newest->messages) got.push_back(m.id);
  EXPECT_EQ(got, range(11, 20));
  // Removed messages do not count as more: 20 posts of 100 bytes leave only 11 to 20.
  EXPECT_FALSE(newest->has_more);
  // Before 15 with a limit of 3 gives 12 to 14; message 11 is still there, so there is more.
  auto older = storage->history(1, 15, 3);
  ASSERT_TRUE(older.has_value());
  got.clear();
  for (const auto& m : older->messages) got.push_back(m.id);
  EXPECT_EQ(got, range(12, 14));
  EXPECT_TRUE(older->has_more);
  // For edits, deletions and replies alike, a removed message is the same as one that never
  // existed.
  EXPECT_EQ(storage->edit_message(3, "again", 5, false, kMax, 30).error(),
            StorageError::not_found(3));
  EXPECT_EQ(storage->delete_message(3, 5, false, 30).error(), StorageError::not_found(3));
  EXPECT_EQ(storage->post_message(1, 3, 5, "ann", "re", kMax, 30).error(),
            StorageError::not_found(3));
  // The bodies are at the limit again, so these 2 bytes push out message 11. The parent is 12 and
  // not 11, so it is still there for the edit below.
  EXPECT_EQ(storage->post_message(1, 12, 5, "ann", "re", kMax, 30)->parent_id, 12u);
  EXPECT_EQ(storage->edit_message(12, "fixed", 5, false, kMax, 31)->body, "fixed");
}

// The server's in-memory storage keeps 32 MiB of bodies; a file keeps everything.
TEST(MessagesInMemory, TheDefaultLimitIs32MiBAndAFileHasNone) {
  test::TempDir dir;
  const std::string body(4096, 'x');
  constexpr std::uint64_t kFitting = 8192;  // 8192 * 4096 bytes = 32 MiB
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory);
    auto storage = in_memory ? *Storage::open_in_memory() : *Storage::open(dir.file("chat.db"));
    // Fills the in-memory limit to the last byte; message 1 must survive this on both backings.
    for (std::uint64_t i = 0; i < kFitting; ++i) {
      ASSERT_TRUE(storage->post_message(1, std::nullopt, 5, "ann", body, kMax, i).has_value());
    }
    EXPECT_TRUE(storage->get_message(1).has_value());
    // One body more than fits. In memory exactly one message has to go, so 1 disappears and 2
    // stays; the file keeps both.
    ASSERT_TRUE(storage->post_message(1, std::nullopt, 5, "ann", body, kMax, 0).has_value());
    EXPECT_EQ(storage->get_message(1).has_value(), !in_memory);
    EXPECT_TRUE(storage->get_message(2).has_value());
  }
}

}  // namespace
}  // namespace vl::server
