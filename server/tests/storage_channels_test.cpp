// Channels, identities and bans in the storage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <vl/server/storage.hpp>

#include "support/storage_db.hpp"

namespace vl::server {
namespace {

using protocol::Channel;
using protocol::ChannelKind;
using Kind = StorageError::Kind;
using Token = std::array<std::uint8_t, 16>;

enum class Backing { Memory, File };

class ChannelsTest : public ::testing::TestWithParam<Backing> {
 protected:
  void SetUp() override { open_fresh(); }

  // A new, empty database (in memory, or in a new file).
  void open_fresh() {
    auto opened = GetParam() == Backing::Memory
                      ? Storage::open_in_memory()
                      : Storage::open(dir_.file(fmt::format("chat{}.db", ++files_)));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    storage_ = *opened;
  }

  Channel create(std::string_view name, ChannelKind kind = ChannelKind::Voice) {
    auto c = storage_->create_channel(name, kind);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(Channel{});
  }

  std::vector<std::uint8_t> order() {
    std::vector<std::uint8_t> out;
    const auto list = storage_->list_channels();
    EXPECT_TRUE(list.has_value());
    if (list) {
      for (const auto& c : *list) out.push_back(c.id);
    }
    return out;
  }

  test::TempDir dir_;
  std::shared_ptr<Storage> storage_;
  int files_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Backings, ChannelsTest, ::testing::Values(Backing::Memory, Backing::File),
                         [](const auto& info) {
                           return info.param == Backing::Memory ? "Memory" : "File";
                         });

TEST_P(ChannelsTest, CreationTakesTheLowestFreeIdAndGoesLast) {
  EXPECT_EQ(create("a", ChannelKind::Threaded), (Channel{0, "a", ChannelKind::Threaded}));
  create("b");
  create("c");
  create("d");
  ASSERT_TRUE(storage_->delete_channel(2).has_value());
  EXPECT_EQ(create("e").id, 2);                                 // ids {0, 1, 3} give 2 ...
  EXPECT_EQ(order(), (std::vector<std::uint8_t>{0, 1, 3, 2}));  // ... placed after 3
  EXPECT_EQ(*storage_->list_channels(), (std::vector<Channel>{{0, "a", ChannelKind::Threaded},
                                                              {1, "b", ChannelKind::Voice},
                                                              {3, "d", ChannelKind::Voice},
                                                              {2, "e", ChannelKind::Voice}}));
}

TEST_P(ChannelsTest, AtMost255Channels) {
  for (int i = 0; i < 254; ++i) create(fmt::format("c{}", i));
  EXPECT_EQ(create("last").id, 254);
  auto full = storage_->create_channel("one more", ChannelKind::Voice);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "channel id pool full (255 channels max)");
  ASSERT_TRUE(storage_->delete_channel(17).has_value());
  EXPECT_EQ(create("again").id, 17);
}

TEST_P(ChannelsTest, UserGivenNamesAreTrimmedAndCut) {
  const std::string e_acute = "\u00e9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // nullopt: ChannelNameEmpty
  };
  const std::vector<Case> cases = {
      {"  x  ", "x"},
      {"\u00a0x y\u3000\n", "x y"},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {"\u2028\u205f", std::nullopt},
      {repeat(e_acute, 64), repeat(e_acute, 64)},
      {fmt::format(" {} ", repeat(e_acute, 70)), repeat(e_acute, 64)},
      {"x'); DROP TABLE messages;--", "x'); DROP TABLE messages;--"},
  };
  const auto existing = create("existing");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto created = storage_->create_channel(c.given, ChannelKind::Voice);
    auto edited = storage_->edit_channel(existing.id, c.given, ChannelKind::Threaded);
    if (!c.stored) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), StorageError::channel_name_empty());
      ASSERT_FALSE(edited.has_value());
      EXPECT_EQ(edited.error().message(), "channel name must not be empty");
      continue;
    }
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->name, *c.stored);
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
    EXPECT_EQ(*edited, (Channel{existing.id, *c.stored, ChannelKind::Threaded}));
    const auto list = *storage_->list_channels();
    EXPECT_EQ(list.front(), *edited);  // the edit kept its place
    EXPECT_EQ(list.back(), *created);
  }
}

TEST_P(ChannelsTest, EditAndDeleteOfUnknownIds) {
  create("a");
  auto edited = storage_->edit_channel(200, "x", ChannelKind::Voice);
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().message(), "channel 200 not found");
  auto deleted = storage_->delete_channel(200);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), StorageError::channel_not_found(200));
  // Editing to the same values still finds the row.
  EXPECT_TRUE(storage_->edit_channel(0, "a", ChannelKind::Voice).has_value());
}

TEST_P(ChannelsTest, DeletingTheLastChannelLeavesNoneAndKeepsItsMessages) {
  create("a");
  ASSERT_TRUE(storage_->post_message(0, std::nullopt, 1, "ann", "old", 4096, 1).has_value());
  ASSERT_TRUE(storage_->delete_channel(0).has_value());
  EXPECT_TRUE(storage_->list_channels()->empty());
  // Id 0 still holds the old messages, so the new channel starts empty under id 1.
  EXPECT_EQ(create("new").id, 1);
  EXPECT_TRUE(storage_->history(1, std::nullopt, 10)->messages.empty());
  auto page = storage_->history(0, std::nullopt, 10);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_EQ(page->messages[0].body, "old");
}

// A new channel never shows a deleted channel's messages while an id without any is free.
TEST_P(ChannelsTest, CreationSkipsFreeIdsThatHoldMessages) {
  struct Case {
    const char* label;
    int channels;                         // 0 .. channels-1 created first
    std::vector<std::uint8_t> posted_in;  // a message each, before the deletions
    std::vector<std::uint8_t> deleted;
    bool delete_the_messages = false;  // soft-delete every posted message
    std::uint8_t want;
  };
  const std::vector<Case> cases = {
      {"a free id without messages is taken", 4, {}, {2}, false, 2},
      {"a free id with messages is skipped for the next id", 4, {2}, {2}, false, 4},
      {"deleted messages count as stored", 4, {2}, {2}, true, 4},
      {"gaps below the largest id are probed in order", 6, {1, 3}, {1, 3, 4}, false, 4},
      {"past the largest id when every gap holds messages", 5, {0, 2, 4}, {0, 2, 4}, false, 5},
      {"every free id holds messages: the lowest free one", 255, {10, 20}, {20, 10}, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    open_fresh();
    for (int i = 0; i < c.channels; ++i) create(fmt::format("c{}", i), ChannelKind::Threaded);
    if (c.channels == 255) {
      // Fill every id, so the freed ones are the only free ids.
      for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(
            storage_
                ->post_message(static_cast<std::uint8_t>(i), std::nullopt, 1, "ann", "old", 4096, 1)
                .has_value());
      }
    }
    for (const std::uint8_t ch : c.posted_in) {
      auto posted = storage_->post_message(ch, std::nullopt, 1, "ann", "old", 4096, 1);
      ASSERT_TRUE(posted.has_value()) << posted.error().message();
      if (c.delete_the_messages) {
        ASSERT_TRUE(storage_->delete_message(posted->id, 1, false, 2).has_value());
      }
    }
    for (const std::uint8_t ch : c.deleted) ASSERT_TRUE(storage_->delete_channel(ch).has_value());
    EXPECT_EQ(create("new").id, c.want);
  }
}

TEST_P(ChannelsTest, Reorder) {
  struct Case {
    std::vector<std::uint8_t> ids;
    std::vector<std::uint8_t> order_after;
  };
  const std::vector<Case> cases = {
      {{2, 0}, {2, 0, 1}},  // 2 -> 0, 0 -> 1, 1 keeps 1: equal positions by id
      // An unknown id changes nothing; an id listed twice ends at its last place.
      {{1, 9, 2, 1}, {0, 2, 1}},
      {{}, {0, 1, 2}},
      {{1, 2, 0}, {1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    open_fresh();
    for (const char* name : {"a", "b", "c"}) create(name);
    ASSERT_TRUE(storage_->reorder_channels(c.ids).has_value());
    EXPECT_EQ(order(), c.order_after);
  }
}

TEST_P(ChannelsTest, SeedingOnlyFillsAnEmptyTable) {
  const std::vector<ChannelSeed> seeds = {{"general", ChannelKind::Voice, 0},
                                          {"  chat  ", ChannelKind::Threaded, 1}};
  EXPECT_EQ(storage_->seed_channels(seeds), true);
  EXPECT_EQ(*storage_->list_channels(),
            (std::vector<Channel>{{0, "general", ChannelKind::Voice},
                                  {1, "  chat  ", ChannelKind::Threaded}}));
  EXPECT_EQ(storage_->seed_channels(seeds), false);
  EXPECT_EQ(storage_->list_channels()->size(), 2u);
  EXPECT_EQ(create("next").id, 2);
}

TEST_P(ChannelsTest, SeedingAfterAFailedInsertKeepsTheEarlierSeeds) {
  const std::vector<ChannelSeed> seeds = {
      {"a", ChannelKind::Voice, 4}, {"b", ChannelKind::Voice, 4}, {"c", ChannelKind::Voice, 5}};
  auto seeded = storage_->seed_channels(seeds);
  ASSERT_FALSE(seeded.has_value());
  EXPECT_EQ(seeded.error().kind, Kind::Sqlite);
  EXPECT_EQ(order(), (std::vector<std::uint8_t>{4}));
}

TEST_P(ChannelsTest, Discriminators) {
  const Token a{0xa}, b{0xb}, c{0xc};
  struct Step {
    Token token;
    std::string name;
    std::uint16_t expected;
  };
  const std::vector<Step> steps = {
      {a, "bob", 1},   {b, "bob", 2}, {a, "bob", 1},
      {a, "alice", 1}, {c, "bob", 3}, {b, "alice", 2},
      {c, "Bob", 1},   {b, "bob", 2}, {a, "x'); DROP TABLE users;--", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(storage_->discriminator_for(s.token, s.name), s.expected);
  }
}

// A token of its own for each of thousands of identities.
Token numbered(std::uint8_t tag, std::uint32_t n) {
  Token t{tag};
  for (int i = 0; i < 4; ++i) t[12 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return t;
}

// Stores identities under tokens tagged 0xf, each under a name of its own, until `rows` are
// stored counting the `already` there.
void fill_identities(Storage& storage, std::uint32_t already, std::uint32_t rows) {
  for (std::uint32_t i = already; i < rows; ++i) {
    ASSERT_EQ(storage.discriminator_for(numbered(0xf, i), fmt::format("u{}", i)), 1) << i;
  }
}

// In memory at most 10 000 identities are kept: beyond that the oldest one whose token no
// connected session holds goes, and its token is numbered anew when it comes back (a newcomer
// under the name takes the freed number first). A file keeps every identity.
TEST_P(ChannelsTest, InMemoryTheOldestIdentityNoSessionHoldsMakesRoom) {
  const bool bounded = GetParam() == Backing::Memory;
  const Token a = numbered(0xa, 0), b = numbered(0xb, 0);
  ASSERT_EQ(storage_->discriminator_for(a, "ann"), 1);  // the oldest, held
  storage_->hold_identity(a, "ann");
  ASSERT_EQ(storage_->discriminator_for(b, "ann"), 2);  // the oldest no session holds
  ASSERT_EQ(storage_->discriminator_for(a, "al"), 1);   // a held token under another name
  fill_identities(*storage_, 3, 9999);
  // The 10 000th row removes nothing: b's number is still taken.
  EXPECT_EQ(storage_->discriminator_for(numbered(0xd, 0), "ann"), 3);
  // The 10 001st removes b's.
  EXPECT_EQ(storage_->discriminator_for(numbered(0xc, 0), "cy"), 1);
  const Token e = numbered(0xe, 0);
  EXPECT_EQ(storage_->discriminator_for(e, "ann"), bounded ? 2 : 4);
  EXPECT_EQ(storage_->discriminator_for(e, "al"), 2);
  EXPECT_EQ(storage_->discriminator_for(b, "ann"), bounded ? 4 : 2);
  EXPECT_EQ(storage_->discriminator_for(a, "ann"), 1);
  EXPECT_EQ(storage_->discriminator_for(a, "al"), 1);
}

// A member whose token a connected session holds cannot grow the table by cycling through
// names: when every row's token is held, the oldest identity no session holds under its own
// name goes.
TEST(StorageIdentities, AHeldTokenUnderManyNamesStaysWithinTheBound) {
  auto storage = *Storage::open_in_memory();
  const Token a = numbered(0xa, 0);
  storage->hold_identity(a, "n0");
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(storage->discriminator_for(a, fmt::format("n{}", i)), 1) << i;
  }
  EXPECT_EQ(storage->discriminator_for(numbered(0xb, 0), "n1"), 1);  // a's "n1" went
  EXPECT_EQ(storage->discriminator_for(numbered(0xc, 0), "n0"), 2);  // the held one stays
  // Once released, a's token is the first to give way.
  storage->release_identity(a, "n0");
  EXPECT_EQ(storage->discriminator_for(numbered(0xd, 0), "m"), 1);
  EXPECT_EQ(storage->discriminator_for(numbered(0xe, 0), "n0"), 1);
}

TEST_P(ChannelsTest, Bans) {
  const Token banned{1, 2, 3}, other{1, 2, 4};
  EXPECT_EQ(storage_->is_banned(banned), false);
  ASSERT_TRUE(storage_->ban(banned, "first").has_value());
  ASSERT_TRUE(storage_->ban(banned, "second").has_value());
  EXPECT_EQ(storage_->is_banned(banned), true);
  EXPECT_EQ(storage_->is_banned(other), false);
}

// ---- checks on the file itself

class StorageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    storage_ = *opened;
  }
  void create_three() {
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(storage_->create_channel(name, ChannelKind::Voice).has_value());
    }
  }
  std::vector<std::string> positions() {
    return raw_.rows("SELECT id || ':' || position FROM channels ORDER BY id");
  }

  test::TempDir dir_;
  std::string path_ = dir_.file("chat.db");
  std::shared_ptr<Storage> storage_;
  test::RawDb raw_{path_};
};

TEST_F(StorageFile, PositionsOfCreationAndReorder) {
  create_three();
  ASSERT_TRUE(storage_->delete_channel(1).has_value());
  ASSERT_TRUE(storage_->create_channel("d", ChannelKind::Voice).has_value());
  EXPECT_EQ(positions(), (std::vector<std::string>{"0:0", "1:3", "2:2"}));
  ASSERT_TRUE(storage_->reorder_channels(std::vector<std::uint8_t>{2, 0}).has_value());
  EXPECT_EQ(positions(), (std::vector<std::string>{"0:1", "1:3", "2:0"}));
}

// A reorder that fails (in a statement or in the COMMIT) leaves every position as it was
// and no transaction open behind it.
TEST_F(StorageFile, FailedReorderRollsBack) {
  struct Case {
    const char* label;
    const char* tamper;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"statement fails",
       "CREATE TRIGGER refuse BEFORE UPDATE OF position ON channels WHEN NEW.id = 2 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "sqlite: refused"},
      {"commit fails",
       // A deferred foreign key is only checked at COMMIT, which then fails and leaves
       // the transaction open.
       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE audit (channel INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER log_move AFTER UPDATE OF position ON channels "
       "BEGIN INSERT INTO audit VALUES (NEW.id); END;",
       "sqlite: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    raw_.must_exec(
        "DROP TRIGGER IF EXISTS refuse; DROP TRIGGER IF EXISTS log_move;"
        "DROP TABLE IF EXISTS audit; DROP TABLE IF EXISTS parent; DELETE FROM channels;");
    create_three();
    raw_.must_exec(c.tamper);
    const auto before = positions();

    auto reordered = storage_->reorder_channels(std::vector<std::uint8_t>{2, 1, 0});
    ASSERT_FALSE(reordered.has_value());
    EXPECT_EQ(reordered.error().message(), c.error);
    EXPECT_EQ(positions(), before);
    // No write lock is left behind: another connection can start writing at once.
    ASSERT_EQ(raw_.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    raw_.must_exec("ROLLBACK");
    // And later writes of the storage are committed.
    ASSERT_TRUE(storage_->create_channel("after", ChannelKind::Voice).has_value());
    EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM channels WHERE name = 'after'"), "1");
  }
}

TEST_F(StorageFile, DiscriminatorGapsAndAFullPool) {
  // Token texts 000..0001 to 000..270f hold bob 1..9999, except 3.
  raw_.must_exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO users SELECT printf('%032x', i), 'bob', i, 0, 0 FROM n WHERE i != 3;");
  const Token fresh{0xee};
  EXPECT_EQ(storage_->discriminator_for(fresh, "bob"), 3);
  Token known{};
  known[15] = 0x10;  // "...0010" holds 16
  EXPECT_EQ(storage_->discriminator_for(known, "bob"), 16);
  auto full = storage_->discriminator_for(Token{0xef}, "bob");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "discriminator pool for name 'bob' is full (1..=9999)");
  EXPECT_EQ(storage_->discriminator_for(Token{0xef}, "bobby"), 1);
}

TEST_F(StorageFile, IdentityAndBanRows) {
  const Token token{0xAB, 0x01, 0xff};
  ASSERT_EQ(storage_->discriminator_for(token, "ann"), 1);
  ASSERT_TRUE(storage_->ban(token, "ann").has_value());
  ASSERT_TRUE(storage_->ban(token, "ann2").has_value());
  const std::string text = "ab01ff00000000000000000000000000";
  EXPECT_EQ(raw_.rows("SELECT token || '|' || name || '|' || discriminator || '|' || "
                      "(first_seen_ms = last_seen_ms) || '|' || (first_seen_ms % 1000) || '|' || "
                      "(first_seen_ms > 1600000000000) FROM users"),
            (std::vector<std::string>{text + "|ann|1|1|0|1"}));
  EXPECT_EQ(raw_.rows("SELECT token || '|' || last_name || '|' || (banned_at_ms % 1000) || '|' || "
                      "(banned_at_ms > 1600000000000) FROM bans"),
            (std::vector<std::string>{text + "|ann2|0|1"}));
}

TEST_F(StorageFile, OnlyTheExactTextThreadedReadsAsThreaded) {
  const std::vector<std::pair<std::string, ChannelKind>> cases = {
      {"threaded", ChannelKind::Threaded},
      {"voice", ChannelKind::Voice},
      {"Threaded", ChannelKind::Voice},
      {"THREADED", ChannelKind::Voice},
      {"threaded ", ChannelKind::Voice},
      {"text", ChannelKind::Voice},
      {"", ChannelKind::Voice},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    raw_.must_exec(
        fmt::format("INSERT INTO channels VALUES ({0}, 'c{0}', '{1}', {0})", i, cases[i].first));
  }
  const auto list = storage_->list_channels();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*list)[i].kind, cases[i].second) << "'" << cases[i].first << "'";
  }
}

TEST_F(StorageFile, QuotesInTextsStayData) {
  const std::string evil = "x'); DROP TABLE messages;--";
  ASSERT_TRUE(storage_->create_channel(evil, ChannelKind::Voice).has_value());
  ASSERT_TRUE(storage_->post_message(0, std::nullopt, 1, evil, evil, 4096, 1).has_value());
  ASSERT_TRUE(storage_->discriminator_for(Token{}, evil).has_value());
  ASSERT_TRUE(storage_->ban(Token{}, evil).has_value());
  EXPECT_EQ(raw_.value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                       "('messages', 'users', 'channels', 'bans')"),
            "4");
  EXPECT_EQ(raw_.value("SELECT name FROM channels"), evil);
  EXPECT_EQ(raw_.value("SELECT body FROM messages"), evil);
  EXPECT_EQ(raw_.value("SELECT name FROM users"), evil);
}

}  // namespace
}  // namespace vl::server
