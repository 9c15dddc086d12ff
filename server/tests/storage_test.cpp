// Opening the chat storage: file format, migrations from older versions, open errors,
// error texts and the token text.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <vl/runtime/log.hpp>
#include <vl/server/storage.hpp>

#include "support/storage_db.hpp"

namespace vl::server {
namespace {

using test::RawDb;
using test::TempDir;

// Drives Storage through real SQLite files, then judges the result from outside: through a raw
// connection, the file modes, the captured log lines or a second open. The tests are mainly tables
// of cases, and those that touch files take a fresh temporary folder, so no case sees another's
// database. Fixtures are SQL scripts run into an empty file to give it an older, newer or broken
// state before Storage opens it. Scopes matter throughout: a storage is closed before its file is
// inspected or damaged, but kept open where the -wal and -shm files are examined.
const std::filesystem::path kFixtures = std::filesystem::path(VL_TEST_DIR) / "fixtures" / "storage";

// Kept in sorted order, because the comparison with schema_names is exact, order included.
const std::vector<std::string> kAllNames = {"bans",
                                            "channels",
                                            "idx_channels_position",
                                            "idx_msg_channel_id",
                                            "idx_msg_parent",
                                            "idx_users_name_disc",
                                            "messages",
                                            "users"};

// The filter hides what SQLite makes for itself: sqlite_sequence, which AUTOINCREMENT brings, and
// the sqlite_autoindex_ entries behind primary keys. ORDER BY compares bytes, as std::sort does in
// with(), so both give the same order.
std::vector<std::string> schema_names(RawDb& raw) {
  return raw.rows("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY name");
}

// Works on copies, so kAllNames stays as it is. Adding "notes" puts it between "messages" and
// "users" after the sort.
std::vector<std::string> with(std::vector<std::string> names, std::vector<std::string> more) {
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  return names;
}

struct MigrationCase {
  const char* label;
  const char* fixture;  // nullptr: no file before opening
  // The full list, not a subset: a leftover or an extra table fails the case too.
  std::vector<std::string> names_after;
  std::string version_after;
  std::vector<std::pair<std::string, std::string>> rows_after;  // query, expected value
  const char* error = nullptr;  // a text the open error must contain; nullptr: opens
};

// These queries read rows that a fixture put in before the opening; getting them back shows that
// the migration kept the data and did not rebuild the table empty.
const std::string kSentinelMessage = "SELECT body FROM messages WHERE user_name = 'old'";
const std::string kSentinelUser = "SELECT discriminator FROM users WHERE name = 'bob'";
const std::string kSentinelChannel = "SELECT name FROM channels WHERE id = 3";

TEST(StorageMigration, BringsEveryOlderVersionToFourAndLeavesNewerOnesAlone) {
  // The version alone decides which steps run. The version 4 fixture has no bans table and must
  // still have none afterwards, so a step that ran needlessly would show up as an extra name. The
  // foreign database keeps its own notes table beside the new ones.
  const std::vector<MigrationCase> cases = {
      {"new file", nullptr, kAllNames, "4", {}},
      {"foreign database at 0",
       "v0.sql",
       with(kAllNames, {"notes"}),
       "4",
       {{"SELECT text FROM notes", "sentinel"}}},
      {"negative version", "negative_version.sql", kAllNames, "4", {}},
      {"version 1", "v1.sql", kAllNames, "4", {{kSentinelMessage, "sentinel"}}},
      {"version 2",
       "v2.sql",
       kAllNames,
       "4",
       {{kSentinelMessage, "sentinel"}, {kSentinelUser, "1"}}},
      {"version 3",
       "v3.sql",
       kAllNames,
       "4",
       {{kSentinelMessage, "sentinel"}, {kSentinelUser, "1"}, {kSentinelChannel, "lounge"}}},
      {"half-finished migration",
       "half_migrated.sql",
       kAllNames,
       "4",
       {{kSentinelMessage, "sentinel"}, {kSentinelChannel, "lounge"}}},
      {"version 4 runs no step",
       "v4_without_bans.sql",
       {"channels", "idx_channels_position", "idx_msg_channel_id", "idx_msg_parent",
        "idx_users_name_disc", "messages", "users"},
       "4",
       {{kSentinelMessage, "sentinel"}}},
      {"newer version untouched", "v7.sql", {"messages"}, "7", {{kSentinelMessage, "sentinel"}}},
      {"failing step keeps the version",
       "v2_failing_step.sql",
       {"channels", "messages", "users"},
       "2",
       {{kSentinelMessage, "sentinel"}},
       "views may not be indexed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("chat.db");
    // The raw connection lives only in this block, so the fixture is fully written and its
    // connection gone before Storage opens the file.
    if (c.fixture != nullptr) {
      RawDb raw(path);
      raw.must_exec(test::slurp(kFixtures / c.fixture));
    }
    {
      // Opened in a block of its own, so the storage is destroyed before the raw connection below
      // looks at the file.
      auto storage = Storage::open(path);
      if (c.error == nullptr) {
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a storage that opened.
        ASSERT_TRUE(storage.has_value()) << storage.error().message();
      } else {
        ASSERT_FALSE(storage.has_value());
        EXPECT_EQ(storage.error().kind, StorageError::Kind::Sqlite);
        EXPECT_TRUE(storage.error().message().starts_with("sqlite: "));
        // The expected text is SQLite's own complaint about creating an index on a view; it must
        // come through after the "sqlite: " prefix.
        EXPECT_NE(storage.error().message().find(c.error), std::string::npos)
            << storage.error().message();
      }
    }
    // These checks run for the failing case as well. There they show that the step left nothing
    // behind: the version is still 2, and neither bans nor an index exists.
    RawDb raw(path);
    EXPECT_EQ(schema_names(raw), c.names_after);
    EXPECT_EQ(raw.value("PRAGMA user_version"), c.version_after);
    for (const auto& [query, expected] : c.rows_after) EXPECT_EQ(raw.value(query), expected);
  }
}

// An up-to-date file is only read: it opens while another connection holds the write lock
// (writing the version would wait out the busy timeout and fail).
TEST(StorageMigration, AnUpToDateFileOpensUnderAnotherWritersLock) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  // The temporary storage closes at the end of this statement and leaves a file that is already at
  // version 4.
  ASSERT_TRUE(Storage::open(path).has_value());
  RawDb writer(path);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write,
  // and the open below would meet no lock.
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  auto storage = Storage::open(path);
  EXPECT_TRUE(storage.has_value()) << storage.error().message();
  writer.must_exec("ROLLBACK");
  EXPECT_EQ(writer.value("PRAGMA user_version"), "4");
}

TEST(StorageMigration, NewFileHoldsTheTablesAsWritten) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  // This storage stays open to the end of the test, because SQLite removes the -wal file when the
  // last connection closes cleanly.
  auto storage = Storage::open(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().message();
  RawDb raw(path);
  // WAL mode is recorded in the database file, so a second connection reports it without setting
  // it.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  // SQLite keeps each statement's text, dropping only "IF NOT EXISTS".
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'messages'"),
            "CREATE TABLE messages (\n"
            "    id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "    channel_id  INTEGER NOT NULL,\n"
            "    parent_id   INTEGER,\n"
            "    user_id     INTEGER NOT NULL,\n"
            "    user_name   TEXT NOT NULL,\n"
            "    body        TEXT NOT NULL,\n"
            "    created_at  INTEGER NOT NULL,\n"
            "    edited_at   INTEGER,\n"
            "    deleted_at  INTEGER\n"
            ")");
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'users'"),
            "CREATE TABLE users (\n"
            "    token         TEXT NOT NULL,\n"
            "    name          TEXT NOT NULL,\n"
            "    discriminator INTEGER NOT NULL,\n"
            "    first_seen_ms INTEGER NOT NULL,\n"
            "    last_seen_ms  INTEGER NOT NULL,\n"
            "    PRIMARY KEY (token, name)\n"
            ")");
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'channels'"),
            "CREATE TABLE channels (\n"
            "    id       INTEGER PRIMARY KEY,\n"
            "    name     TEXT NOT NULL,\n"
            "    kind     TEXT NOT NULL,\n"
            "    position INTEGER NOT NULL\n"
            ")");
  EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'bans'"),
            "CREATE TABLE bans (\n"
            "    token       TEXT PRIMARY KEY,\n"
            "    last_name   TEXT NOT NULL,\n"
            "    banned_at_ms INTEGER NOT NULL\n"
            ")");
  // The indexes that SQLite makes for primary keys have a NULL sql column, so the filter leaves
  // just the four created by statement.
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                     "ORDER BY name"),
            (std::vector<std::string>{
                "CREATE INDEX idx_channels_position ON channels(position)",
                "CREATE INDEX idx_msg_channel_id ON messages(channel_id, id DESC)",
                "CREATE INDEX idx_msg_parent ON messages(parent_id) WHERE parent_id IS NOT NULL",
                "CREATE INDEX idx_users_name_disc ON users(name, discriminator)"}));
}

TEST(StorageOpen, RefusalsNameTheirCause) {
  TempDir dir;
  const std::string text_file = dir.file("notes.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes the text to disk
  // before the file is opened as a database.
  std::ofstream(text_file) << "this is no database, just some text that is long enough\n";

  struct Case {
    std::string path;
    StorageError::Kind kind;
    std::string prefix;  // of the text; for Open the library's reason follows
  };
  // The explicit length 8 keeps the NUL inside the second path; without it the string would end
  // after "chat". Its prefix stops before the NUL, so the case doesn't fix how the rest of the
  // path is printed.
  const std::vector<Case> cases = {
      {"/nonexistent-dir/x.db", StorageError::Kind::Open, "open /nonexistent-dir/x.db: "},
      {std::string("chat\0.db", 8), StorageError::Kind::Open, "open chat"},
      {text_file, StorageError::Kind::Sqlite, "sqlite: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto storage = Storage::open(c.path);
    ASSERT_FALSE(storage.has_value());
    EXPECT_EQ(storage.error().kind, c.kind);
    EXPECT_TRUE(storage.error().message().starts_with(c.prefix)) << storage.error().message();
    // A text longer than the prefix means that a reason follows it; its exact wording is checked
    // once, further down.
    if (c.kind == StorageError::Kind::Open) {
      EXPECT_GT(storage.error().message().size(), c.prefix.size());
    }
  }
  // A connection that may only read ends the opening, before anything else is tried.
  const std::string ro = "file:" + dir.file("ro.db") + "?mode=ro";
  // The file has to exist first, since mode=ro never creates one; otherwise the open would fail
  // for that reason instead.
  ASSERT_TRUE(Storage::open(dir.file("ro.db")).has_value());
  auto read_only = Storage::open(ro);
  ASSERT_FALSE(read_only.has_value());
  // The text repeats the path just as the caller gave it, here the whole URI.
  EXPECT_EQ(read_only.error().message(), "database is read-only: " + ro);
  auto missing = Storage::open("/nonexistent-dir/x.db");
  EXPECT_EQ(missing.error().message(), "open /nonexistent-dir/x.db: unable to open database file");
  EXPECT_EQ(missing.error().debug(),
            "Open { path: \"/nonexistent-dir/x.db\", source: \"unable to open database file\" }");
}

unsigned mode_of(const std::string& path) {
  // The mask used below keeps the permission, setuid, setgid and sticky bits and drops the file
  // type, so the result compares directly with values such as 0600.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;  // no such file: a mode no file has
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
 public:
  // umask() sets the new mask and returns the previous one, so one call does both the change and
  // the saving.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  // A copy would restore the old mask a second time, possibly in the middle of another scope.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// Gives each warning as "target: message" in the order logged and skips the other levels, so an
// empty result means no warning, not a silent log.
std::vector<std::string> warn_lines(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Warn) out.push_back(r.target + ": " + r.message);
  }
  return out;
}

TEST(StorageOpen, NewFilesArePrivateWhateverTheUmask) {
  // Under 022 a file created with 0666 would end up as 0644, so the 0600 expected below can't come
  // from the umask.
  const Umask open_mask(022);
  TempDir dir;
  const std::string path = dir.file("chat.db");
  // Starts capturing before the open, so a warning about the new file's mode would be seen.
  log::Capture logs;
  auto storage = Storage::open(path);
  ASSERT_TRUE(storage.has_value()) << storage.error().message();
  // A write, so that SQLite has made its -wal and -shm files beside the database.
  ASSERT_TRUE((*storage)->post_message(0, std::nullopt, 1, "ann", "hi", 4096, 1).has_value());
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  EXPECT_TRUE(warn_lines(logs).empty());
}

TEST(StorageOpen, AnExistingFileKeepsItsModeAndIsReportedWhenOthersMayReadIt) {
  struct Case {
    unsigned mode;
    bool reported;
  };
  // Only the read bits of group and others count, which are 0044. 0620 and 0602 let others write
  // but not read and give no warning; 0640 and 0604 each have one of the two bits.
  const std::vector<Case> cases = {
      {0600, false}, {0620, false}, {0602, false}, {0640, true}, {0604, true}, {0644, true},
  };
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0640 shows as 416.
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string path = dir.file("chat.db");
    ASSERT_TRUE(Storage::open(path).has_value());
    // chmod sets the bits exactly, whereas a mode given at creation would first pass through the
    // umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // The capture begins after the creating open, so the lines compared below come from the second
    // open alone.
    log::Capture logs;
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage.has_value()) << storage.error().message();
    // Opening reports a readable file but must not tighten its mode.
    EXPECT_EQ(mode_of(path), c.mode);
    const std::vector<std::string> want =
        c.reported ? std::vector<std::string>{"voice_lumna_server: chat storage readable by "
                                              "other users: " +
                                              path}
                   : std::vector<std::string>{};
    EXPECT_EQ(warn_lines(logs), want);
  }
}

// The modes of a new database's files after Storage::open(path) and one write, in a child
// process whose umask is `mask` (a umask is the whole process's): a "file mode" line for
// `target`, its -wal and its -shm, read while the storage is open, or what failed.
std::string modes_after_first_write(const std::string& path, const std::string& target,
                                    mode_t mask) {
  // The pipe carries the child's text back, since the child's memory, its copy of `out` included,
  // is not shared with the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it never returns into the test runner and runs no
  // destructors or exit handlers of its own.
  if (pid == 0) {
    ::close(fds[0]);
    ::umask(mask);
    std::string out;
    auto storage = Storage::open(path);
    if (!storage) {
      out = "open failed: " + storage.error().message();
    } else if (!(*storage)->post_message(0, std::nullopt, 1, "ann", "hi", 4096, 1)) {
      out = "post failed";
    } else {
      // Still inside the scope of `storage`, because a clean close would remove the -wal and -shm
      // files before their modes were read. A file that is missing shows as 7777.
      for (const std::string& file : {target, target + "-wal", target + "-shm"}) {
        out += fmt::format("{} {:o}\n", file, mode_of(file));
      }
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // read() gives 0 once every write end is closed: the parent has closed its own above, and the
  // child's goes when it exits. Were the parent's still open, this loop would wait forever.
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// However the path reaches a new file, and whatever the umask (one that masks the owner's own
// write bit too, 0277, would leave a file the server itself may not write), the database and its
// -wal and -shm are 0600; a link stays a link.
TEST(StorageOpen, NewFilesArePrivateThroughLinksAndUnderAnyUmask) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    // Makes the database path dir/chat.db; returns the file it finally names.
    fs::path (*arrange)(const TempDir& dir);
  };
  const std::vector<Case> cases = {
      {"a plain path", [](const TempDir& dir) { return dir / "chat.db"; }},
      {"a dangling link, relative to its folder",
       [](const TempDir& dir) {
         fs::create_directories(dir / "data");
         // A relative link target is resolved from the folder that holds the link, not from the
         // working directory, so this names dir/data/chat.db.
         fs::create_symlink("data/chat.db", dir / "chat.db");
         return dir / "data" / "chat.db";
       }},
      {"a chain of links, absolute then relative",
       [](const TempDir& dir) {
         fs::create_directories(dir / "a");
         fs::create_directories(dir / "b");
         // Followed step by step: chat.db leads to dir/a/hop, whose "../b/chat.db" is taken from
         // dir/a and ends at dir/b/chat.db. The final file doesn't exist yet, only its folder
         // does.
         fs::create_symlink(dir / "a" / "hop", dir / "chat.db");
         fs::create_symlink("../b/chat.db", dir / "a" / "hop");
         return dir / "b" / "chat.db";
       }},
      // The path itself is no link, a folder on the way is.
      {"a link to a folder, then a link in there",
       [](const TempDir& dir) {
         fs::create_directories(dir / "real" / "data");
         // Here chat.db leads to dir/linked/data/chat.db, and "linked" stands for "real", so the
         // file must appear as dir/real/data/chat.db.
         fs::create_symlink("real", dir / "linked");
         fs::create_symlink("linked/data/chat.db", dir / "chat.db");
         return dir / "real" / "data" / "chat.db";
       }},
  };
  for (const auto& c : cases) {
    // A file created with 0600 keeps 0600 under 022 but becomes 0400 under 0277, so passing both
    // needs more than the right mode at creation.
    for (const mode_t mask : {mode_t{022}, mode_t{0277}}) {
      SCOPED_TRACE(fmt::format("{}, umask {:o}", c.label, mask));
      // The folder and links are made by the parent under its own umask; only the child runs with
      // `mask`.
      TempDir dir;
      const std::string target = c.arrange(dir).string();
      const std::string path = dir.file("chat.db");
      // The names are those of the final target, so this also shows that the -wal and -shm files
      // lie beside the real file, not beside the link.
      EXPECT_EQ(modes_after_first_write(path, target, mask),
                fmt::format("{0} 600\n{0}-wal 600\n{0}-shm 600\n", target));
      // The two strings are equal only for the plain path; in the other cases the path must still
      // be a link and not a file put in its place.
      EXPECT_EQ(fs::is_symlink(path), path != target);
    }
  }
}

// A database in a folder reached through a link opens, new or not, and stays where it is.
TEST(StorageOpen, ADatabaseUnderALinkedFolderOpens) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    // Makes a path to chat.db through a linked folder; returns that path.
    fs::path (*arrange)(const TempDir& dir);
  };
  const std::vector<Case> cases = {
      {"an absolute link to a folder's parent",
       [](const TempDir& dir) {
         fs::create_symlink(dir / "real", dir / "abs");
         return dir / "abs" / "deep" / "chat.db";
       }},
      {"a relative link to the folder",
       [](const TempDir& dir) {
         fs::create_symlink("real/deep", dir / "rel");
         return dir / "rel" / "chat.db";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::create_directories(dir / "real" / "deep");
    const fs::path path = c.arrange(dir);
    // The first round creates the database and the second reopens it. A second open that reached
    // some other file would find one message instead of two.
    for (const std::size_t stored : {1u, 2u}) {
      auto storage = Storage::open(path.string());
      ASSERT_TRUE(storage.has_value()) << storage.error().message();
      ASSERT_TRUE((*storage)->post_message(0, std::nullopt, 1, "ann", "hi", 4096, 1));
      EXPECT_EQ((*storage)->history(0, std::nullopt, 10)->messages.size(), stored);
    }
    // symlink_status doesn't follow a link in the last component, so this proves that chat.db
    // itself is an ordinary file in the real folder.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "real" / "deep" / "chat.db")));
  }
}

// A link SQLite meets at the open was made after the path was resolved (a "file:" URI is
// handed to SQLite unresolved and stands in for that moment): refused, never followed, so no
// file appears through it with the umask's mode.
TEST(StorageOpen, ALinkMetAtTheOpenIsRefused) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    bool target_exists;
  };
  const std::vector<Case> cases = {{"to a missing file", false}, {"to a database", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path target = dir / "elsewhere.db";
    if (c.target_exists) {
      ASSERT_TRUE(Storage::open(target.string()).has_value());
    }
    fs::create_symlink(target, dir / "chat.db");
    const std::string uri = "file:" + dir.file("chat.db");
    auto storage = Storage::open(uri);
    ASSERT_FALSE(storage.has_value());
    EXPECT_EQ(storage.error().message(), "open " + uri + ": unable to open database file");
    // A missing target must stay missing: fs::exists follows the link, so a file created through
    // it would be noticed here.
    EXPECT_EQ(fs::exists(target), c.target_exists);
    EXPECT_TRUE(fs::is_symlink(dir / "chat.db"));
  }
}

// A file whose header and schema are sound but whose pages are damaged opens; the start reads
// what it needs in full and ends at the damage instead of serving from it.
TEST(StorageStart, ReadsWhatTheServerStartsFromAndEndsAtDamagedPages) {
  const std::vector<ChannelSeed> seeds = {{"general", protocol::ChannelKind::Voice, 0},
                                          {"chat", protocol::ChannelKind::Threaded, 1}};
  const std::array<std::uint8_t, 16> token{9, 9, 9};
  // Tables and indexes alike, each stored in a tree with a root page of its own. The two
  // autoindexes belong to the primary keys of bans and users.
  const std::vector<std::string> damaged = {
      "messages",           "bans",  "sqlite_autoindex_bans_1",
      "channels",           "users", "sqlite_autoindex_users_1",
      "idx_users_name_disc"};
  for (const std::string& name : damaged) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir.file("chat.db");
    {
      auto storage = *Storage::open(path);
      auto first = storage->start(seeds);
      ASSERT_TRUE(first.has_value()) << first.error().message();
      // With no message stored yet, the highest author id is 0.
      EXPECT_EQ(first->max_author_id, 0u);
      // Author 7 posts before author 3, so the maximum expected after reopening differs from the
      // last author.
      ASSERT_TRUE(storage->post_message(1, std::nullopt, 7, "ann", "hello", 4096, 1).has_value());
      ASSERT_TRUE(storage->post_message(1, std::nullopt, 3, "bo", "hi", 4096, 2).has_value());
      // The ban and the discriminator put a row into bans and users, so those tables and their
      // indexes aren't empty when damaged.
      ASSERT_TRUE(storage->ban(token, "eve").has_value());
      ASSERT_EQ(storage->discriminator_for(token, "eve"), 1);
    }
    {
      // A healthy reopening comes first, so the failure further down can be due only to the
      // damage. The same seeds are passed again and must not add channels a second time.
      auto storage = *Storage::open(path);
      auto again = storage->start(seeds);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_EQ(again->max_author_id, 7u);
      EXPECT_EQ(again->channels,
                (std::vector<protocol::Channel>{{0, "general", protocol::ChannelKind::Voice},
                                                {1, "chat", protocol::ChannelKind::Threaded}}));
    }
    // Both earlier storages are closed by now, so the damage is done to a file that no connection
    // of this test holds open.
    test::damage_root_page(path, name);
    auto storage = Storage::open(path);
    ASSERT_TRUE(storage.has_value()) << storage.error().message();
    auto started = (*storage)->start(seeds);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "database is damaged: " + path);
    EXPECT_EQ(started.error().debug(), "Damaged { path: \"" + path + "\" }");
  }
}

TEST(StorageOpen, InMemoryStoragesShareNothing) {
  auto first = Storage::open_in_memory();
  auto second = Storage::open_in_memory();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The channel goes into the first storage only; a database shared between the two would show it
  // in the second list as well.
  ASSERT_TRUE((*first)->create_channel("only here", protocol::ChannelKind::Voice).has_value());
  EXPECT_EQ((*first)->list_channels()->size(), 1u);
  EXPECT_TRUE((*second)->list_channels()->empty());
}

TEST(StorageOpen, ReopeningAFileKeepsEverything) {
  TempDir dir;
  const std::string path = dir.file("chat.db");
  const std::array<std::uint8_t, 16> token{1, 2, 3};
  // Declared outside the block, because the id has to outlive the first storage.
  std::uint64_t id = 0;
  {
    auto storage = *Storage::open(path);
    ASSERT_TRUE(storage->create_channel("talk", protocol::ChannelKind::Threaded).has_value());
    id = storage->post_message(0, std::nullopt, 5, "ann", "hello", 4096, 1234)->id;
    ASSERT_TRUE(storage->edit_message(id, "hello again", 5, false, 4096, 2000).has_value());
    ASSERT_EQ(storage->discriminator_for(token, "ann"), 1);
    ASSERT_TRUE(storage->ban(token, "ann").has_value());
  }
  auto storage = *Storage::open(path);
  EXPECT_EQ(*storage->list_channels(),
            (std::vector<protocol::Channel>{{0, "talk", protocol::ChannelKind::Threaded}}));
  auto message = storage->get_message(id);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->body, "hello again");
  // The edit at 2000 sets the edit time and leaves the creation time of 1234 alone.
  EXPECT_EQ(message->created_at_ms, 1234u);
  EXPECT_EQ(message->edited_at_ms, 2000u);
  // Asking again with the same token and name gives the stored number 1, not the next free one.
  EXPECT_EQ(storage->discriminator_for(token, "ann"), 1);
  // Compared as a whole with true, so a failed lookup fails the test as surely as a false answer
  // does.
  EXPECT_EQ(storage->is_banned(token), true);
}

TEST(StorageError, TextsAndDebugForms) {
  struct Case {
    StorageError error;
    const char* text;
    const char* debug;
  };
  // The id 18446744073709551615 is the largest 64-bit unsigned value; printed through a signed
  // type it would come out as -1. The numbers given to open and sqlite appear in neither form.
  const std::vector<Case> cases = {
      {StorageError::open("/x/y.db", "unable to open database file", 14),
       "open /x/y.db: unable to open database file",
       "Open { path: \"/x/y.db\", source: \"unable to open database file\" }"},
      {StorageError::sqlite("file is not a database", 26), "sqlite: file is not a database",
       "Sqlite(\"file is not a database\")"},
      {StorageError::not_found(18446744073709551615u), "message 18446744073709551615 not found",
       "NotFound(18446744073709551615)"},
      {StorageError::not_allowed(), "not allowed: caller is neither the owner nor admin",
       "NotAllowed"},
      {StorageError::body_too_large(4096), "body exceeds 4096 bytes", "BodyTooLarge { max: 4096 }"},
      {StorageError::body_empty(), "body must not be empty", "BodyEmpty"},
      {StorageError::discriminator_pool_full("bob"),
       "discriminator pool for name 'bob' is full (1..=9999)", "DiscriminatorPoolFull(\"bob\")"},
      {StorageError::channel_pool_full(), "channel id pool full (255 channels max)",
       "ChannelPoolFull"},
      {StorageError::channel_not_found(200), "channel 200 not found", "ChannelNotFound(200)"},
      {StorageError::channel_name_empty(), "channel name must not be empty", "ChannelNameEmpty"},
      {StorageError::read_only("/srv/chat.db"), "database is read-only: /srv/chat.db",
       "ReadOnly { path: \"/srv/chat.db\" }"},
      {StorageError::damaged("/srv/chat.db"), "database is damaged: /srv/chat.db",
       "Damaged { path: \"/srv/chat.db\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The debug form escapes a quote and a newline inside the name, so the result stays on one line;
  // message() is not checked for this name.
  EXPECT_EQ(StorageError::discriminator_pool_full("a\"b\n").debug(),
            "DiscriminatorPoolFull(\"a\\\"b\\n\")");
}

}  // namespace
}  // namespace vl::server
