/*
 * Checks the client's settings from disk to engine. Tables of file contents go through
 * ConfigFile::load, which either yields the values or falls back to the defaults with a warning
 * and a `.bad` copy. What load finds decides whether later saves are allowed, so the tests load
 * first, then save or call ensure_client_token, and then inspect bytes, modes and inodes. Because
 * a save renames a new file into place, an unchanged inode shows that nothing was written. The
 * last tests cover the settings path, the masked textual form and the hand-over to the engine.
 */
#include "vl/engine/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "vl/protocol/hex_token.hpp"
#include "vl/runtime/log.hpp"
#include "vl/testing/run.hpp"

namespace vl::engine {
namespace {

using protocol::Presence;
using test::TempDir;

// find() compares this target as well as the message, so a record logged under another target
// counts as absent.
constexpr std::string_view kTarget = "voice_lumna::config";
constexpr std::string_view kLoadFailed = "config load failed — using defaults";

// Applies `change` to a default config, so each case spells out just what differs from the
// defaults. The parameter is `auto` to take lambdas both with and without captures.
ClientConfig with(auto change) {
  ClientConfig config;
  change(config);
  return config;
}

// The record of that message, if any.
std::optional<log::Record> find(const std::vector<log::Record>& records, std::string_view message) {
  // The first match wins and is returned as a copy, so the result does not depend on the lifetime
  // of the vector passed in.
  for (const auto& r : records)
    if (r.target == kTarget && r.message == message) return r;
  return std::nullopt;
}

TEST(ClientConfig, DefaultsAreTheDocumentedOnes) {
  const ClientConfig config;
  EXPECT_EQ(config.server, default_server_address());
  // The host part is left to default_server_address(); the port is pinned here.
  EXPECT_TRUE(config.server.ends_with(":5000")) << config.server;
  EXPECT_EQ(config.name, "username");
  EXPECT_EQ(config.ptt_mode, PttMode::VoiceActivation);
  EXPECT_EQ(config.ptt_key, "Backslash");
  EXPECT_EQ(config.vad_threshold, 0.03f);
  EXPECT_EQ(config.input_device, std::nullopt);
  EXPECT_EQ(config.output_device, std::nullopt);
  EXPECT_EQ(config.presence_manual, Presence::Online);
  EXPECT_EQ(config.afk_idle_seconds, 300u);
  EXPECT_FALSE(config.global_hotkey_enabled);
  EXPECT_EQ(config.client_token_hex, "");
}

// ---- loading

struct LoadCase {
  const char* label;
  // Written to config.toml byte for byte. When the load fails, config.toml.bad must hold exactly
  // these bytes.
  std::string file;
  ClientConfig expected;        // the defaults when `error` is set
  const char* error = nullptr;  // a text the WARN's err must contain
};

// Builds one dotted key of `depth` parts: a depth of 3 gives "a.a.a = 1". A depth of 200000 gives
// 200000 letters, 199999 dots and 5 closing characters, 400004 bytes, so the size limit must stop
// it before the parser sees it.
std::string nested_keys(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += i == 0 ? "a" : ".a";
  return text + " = 1\n";
}

std::vector<LoadCase> load_cases() {
  // Each value here differs from its default, so a key the loader ignored would show up as a
  // mismatch.
  const std::string full =
      "server = \"lan.example:5050\"\n"
      "name = \"Ann\"\n"
      "ptt_mode = \"push_to_talk\"\n"
      "ptt_key = \"KeyA\"\n"
      "vad_threshold = 0.25\n"
      "input_device = \"hw:1\"\n"
      "output_device = \"\"\n"
      "presence_manual = \"Dnd\"\n"
      "afk_idle_seconds = 0\n"
      "global_hotkey_enabled = true\n"
      "client_token_hex = \"0123456789ABCDEF0123456789abcdef\"\n";
  // An expected value of {} means the defaults. The size cases count the bytes around the name:
  // `name = "` takes 8, the closing quote and newline take 2, so 8192 - 10 letters make exactly
  // 8192 bytes and 8192 - 9 make 8193. Cases whose error is just "parse " pin the stage that
  // failed and leave the TOML reader's wording open.
  return {
      {"empty file", "", ClientConfig{}},
      {"only a name", "name = \"Ann\"\n", with([](auto& c) { c.name = "Ann"; })},
      {"every key", full, with([](auto& c) {
         c.server = "lan.example:5050";
         c.name = "Ann";
         c.ptt_mode = PttMode::PushToTalk;
         c.ptt_key = "KeyA";
         c.vad_threshold = 0.25f;
         c.input_device = "hw:1";
         // A device set to an empty string must stay distinct from one that is not set, which is
         // std::nullopt.
         c.output_device = "";
         c.presence_manual = Presence::Dnd;
         c.afk_idle_seconds = 0;
         c.global_hotkey_enabled = true;
         // The mixed case must survive, as loading does not normalise the token.
         c.client_token_hex = "0123456789ABCDEF0123456789abcdef";
       })},
      {"keys in any order", "afk_idle_seconds = 5\nname = \"B\"\n",
       with([](auto& c) { c.afk_idle_seconds = 5, c.name = "B"; })},
      {"integer threshold", "vad_threshold = 1\n", with([](auto& c) { c.vad_threshold = 1.0f; })},
      {"integer zero threshold", "vad_threshold = 0\n",
       with([](auto& c) { c.vad_threshold = 0.0f; })},
      {"unknown keys and tables", "volume = 3\nname = \"C\"\n[extra]\nname = \"D\"\n",
       with([](auto& c) { c.name = "C"; })},
      {"comments", "# mine\nname = \"E\" # me\n", with([](auto& c) { c.name = "E"; })},
      {"presence as a table", "presence_manual = { Afk = {} }\n",
       with([](auto& c) { c.presence_manual = Presence::Afk; })},
      {"presence as a standard table", "[presence_manual]\nDnd = {}\n",
       with([](auto& c) { c.presence_manual = Presence::Dnd; })},
      {"ptt mode as a table", "ptt_mode = { always_on = {} }\n",
       with([](auto& c) { c.ptt_mode = PttMode::AlwaysOn; })},
      {"largest idle limit", "afk_idle_seconds = 9223372036854775807\n",
       with([](auto& c) { c.afk_idle_seconds = 9223372036854775807u; })},
      {"upper-case token kept", "client_token_hex = \"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\"\n",
       with([](auto& c) { c.client_token_hex = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"; })},
      {"wrong type for a string", "name = 5\n", {}, "invalid type: integer `5`, expected a string"},
      {"wrong type for a boolean", "global_hotkey_enabled = \"yes\"\n", {}, "expected a boolean"},
      {"string threshold", "vad_threshold = \"0.1\"\n", {}, "expected f32"},
      {"an array", "server = [1]\n", {}, "invalid type: array"},
      {"negative idle limit",
       "afk_idle_seconds = -1\n",
       {},
       "invalid value: integer `-1`, expected u64"},
      {"idle limit beyond TOML", "afk_idle_seconds = 9223372036854775808\n", {}, "parse "},
      {"float idle limit", "afk_idle_seconds = 1.5\n", {}, "expected u64"},
      {"one bad value drops the rest",
       "name = \"Ann\"\npresence_manual = \"online\"\n",
       {},
       "unknown variant `online`, expected one of `Online`, `Afk`, `Dnd`"},
      {"mode in the wrong style",
       "ptt_mode = \"VoiceActivation\"\n",
       {},
       "one of `push_to_talk`, `voice_activation`, `always_on`"},
      {"mode in capitals", "ptt_mode = \"Voice_Activation\"\n", {}, "unknown variant"},
      {"mode as a number", "ptt_mode = 1\n", {}, "wanted string or table"},
      {"two names in a table",
       "presence_manual = { Afk = {}, Dnd = {} }\n",
       {},
       "wanted exactly 1 element, more than 1 element"},
      {"empty table", "presence_manual = {}\n", {}, "wanted exactly 1 element, found 0 elements"},
      {"unknown name in a table",
       "presence_manual = { online = {} }\n",
       {},
       "unknown variant `online`"},
      {"table value not a table",
       "presence_manual = { Dnd = 1 }\n",
       {},
       "expected table, found integer"},
      {"table value not empty",
       "presence_manual = { Dnd = { a = 1 } }\n",
       {},
       "expected empty table"},
      {"repeated key", "name = \"a\"\nname = \"b\"\n", {}, "parse "},
      {"broken TOML", "name = \n", {}, "parse "},
      {"not UTF-8", "name = \"\xff\"\n", {}, "stream did not contain valid UTF-8"},
      // The size limit: 8192 bytes load, one more is refused before parsing.
      {"exactly 8 KiB", "name = \"" + std::string(8192 - 10, 'n') + "\"\n",
       with([](auto& c) { c.name = std::string(8192 - 10, 'n'); })},
      {"one byte over 8 KiB",
       "name = \"" + std::string(8192 - 9, 'n') + "\"\n",
       {},
       "larger than 8192 bytes"},
      // Deep enough to overflow the TOML reader's stack.
      {"200000 nested dotted keys", nested_keys(200000), {}, "larger than 8192 bytes"},
      {"key named in the error", "\n\nptt_key = 7\n", {}, "line 3"},
  };
}

TEST(ConfigFile, LoadsEveryFileOrFallsBackToTheDefaults) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto path = dir / "config.toml";
    test::write_file(path, c.file);
    // Created before the load so that the load's own records are captured.
    log::Capture capture;
    ConfigFile file(path);
    EXPECT_EQ(file.load(), c.expected);
    const auto records = capture.records();
    if (c.error == nullptr) {
      const auto loaded = find(records, "config loaded from " + path.string());
      // Stops the test before the dereference below. As with any ASSERT in these tables, the cases
      // after a failing one do not run.
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->level, log::Level::Debug);
      EXPECT_FALSE(file.load_failure());
      EXPECT_FALSE(find(records, kLoadFailed));
      // A good file must not leave a copy behind.
      EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.bad"));
      continue;
    }
    const auto failed = find(records, kLoadFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, log::Level::Warn);
    const std::string err = failed->field("err");
    // Either stage may fail: reading the file or parsing its text. The path follows in both forms,
    // so the user can tell which file is meant, and the case's own text is looked for separately.
    EXPECT_TRUE(err.starts_with("parse " + path.string() + ": ") ||
                err.starts_with("read " + path.string() + ": "))
        << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // The file that failed is kept aside, byte for byte, before anything can replace it.
    EXPECT_EQ(test::read_file(dir / "config.toml.bad"), c.file);
    // With the copy in place, overwriting config.toml loses nothing, so saving stays allowed after
    // this kind of failure.
    EXPECT_FALSE(file.saving_blocked());
    EXPECT_EQ(file.load_failure(), ConfigLoadFailure::KeptAsBad);
  }
}

TEST(ConfigFile, MissingFileGivesTheDefaultsQuietly) {
  TempDir dir;
  // The parent directory does not exist either; that must count as a missing file too, as on a
  // first start.
  const auto path = dir / "voice-lumna" / "config.toml";
  log::Capture capture;
  ConfigFile file(path);
  EXPECT_EQ(file.load(), ClientConfig{});
  const auto missing = find(capture.records(), "no config yet at " + path.string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->level, log::Level::Debug);
  EXPECT_FALSE(find(capture.records(), kLoadFailed));
  // Saving must stay open, or a first start could not create the file.
  EXPECT_FALSE(file.saving_blocked());
  EXPECT_FALSE(file.load_failure());
}

// Any failure to read a file that is there, other than its absence, is a load failure.
TEST(ConfigFile, OnlyAMissingFileIsMissing) {
  struct Case {
    const char* label;
    std::filesystem::path (*arrange)(const TempDir& dir);  // the settings path
  };
  // Resolving a path below a regular file fails with ENOTDIR, and a link to itself fails with
  // ELOOP. Neither is ENOENT, so both must be reported as load failures and not as a first start.
  const std::vector<Case> cases = {{"a file where a directory belongs",
                                    [](const TempDir& dir) {
                                      test::write_file(dir / "voice-lumna", "x");
                                      return dir / "voice-lumna" / "config.toml";
                                    }},
                                   {"a link to itself", [](const TempDir& dir) {
                                      std::filesystem::create_symlink(dir / "config.toml",
                                                                      dir / "config.toml");
                                      return dir / "config.toml";
                                    }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto path = c.arrange(dir);
    log::Capture capture;
    ConfigFile file(path);
    EXPECT_EQ(file.load(), ClientConfig{});
    const auto failed = find(capture.records(), kLoadFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, log::Level::Warn);
    EXPECT_FALSE(find(capture.records(), "no config yet at " + path.string()));
  }
}

// The new file takes the old one's name only when complete: a second name of the old file
// still shows the old contents.
TEST(ConfigFile, SaveReplacesTheFileByRename) {
  TempDir dir;
  const auto path = dir / "config.toml";
  ConfigFile file(path);
  ClientConfig config;
  config.name = "Ann";
  ASSERT_TRUE(file.try_save(config));
  const auto before = test::read_file(path);
  // The hard link keeps the old inode reachable after the save. Had the file been rewritten in
  // place, old.toml would show the name Bob as well. It is also the second of the two directory
  // entries expected at the end.
  std::filesystem::create_hard_link(path, dir / "old.toml");
  config.name = "Bob";
  ASSERT_TRUE(file.try_save(config));
  EXPECT_EQ(test::read_file(dir / "old.toml"), before);
  EXPECT_NE(test::inode_of(path), test::inode_of(dir / "old.toml"));
  // A new ConfigFile has no state from the saves, so this compares what is really on disk.
  EXPECT_EQ(ConfigFile(path).load(), config);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(ConfigFile, BadFileReplacesAnOlderBadCopyAndTheNextSaveKeepsIt) {
  TempDir dir;
  const auto path = dir / "config.toml";
  // An older copy is already there, to show that the newest failure takes its place.
  test::write_file(dir / "config.toml.bad", "older = 1\n");
  test::write_file(path, "name = \"Ann\"\nafk_idle_seconds = -5\n");
  log::Capture capture;
  ConfigFile file(path);
  ClientConfig config = file.load();
  EXPECT_TRUE(find(capture.records(), "the config that failed to load is kept as " +
                                          (dir / "config.toml.bad").string()));
  // The defaults carry no token, so this makes one and saves, replacing the bad config.toml. The
  // `.bad` copy must still hold the user's original bytes afterwards, including the name that the
  // defaults dropped.
  ensure_client_token(config, file);
  EXPECT_EQ(test::read_file(dir / "config.toml.bad"), "name = \"Ann\"\nafk_idle_seconds = -5\n");
  EXPECT_EQ(ConfigFile(path).load(), config);
  // The copy may contain the identity token, so it must be as private as the settings file.
  EXPECT_EQ(test::mode_of(dir / "config.toml.bad"), 0600);
}

// When the file cannot be loaded and cannot be copied aside either, a save would destroy the
// user's data. ConfigFile then blocks saving for the rest of its life, while the program runs on
// the defaults.
TEST(ConfigFile, WithoutABadCopyNothingIsSavedThisRun) {
  struct Case {
    const char* label;
    void (*arrange)(const TempDir& dir);
  };
  const std::vector<Case> cases = {
      // Unreadable: a directory where the file should be.
      {"directory in place of the file",
       [](const TempDir& dir) { std::filesystem::create_directories(dir / "config.toml" / "x"); }},
      // Readable but bad, and its copy cannot be written over a non-empty directory.
      {"copy blocked", [](const TempDir& dir) {
         // The wrong type makes the load fail after a successful read. The directory created next
         // has an entry in it, so a file can be neither written nor renamed over it.
         test::write_file(dir / "config.toml", "name = 1\n");
         std::filesystem::create_directories(dir / "config.toml.bad" / "x");
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    c.arrange(dir);
    const auto before = test::read_file(dir / "config.toml");
    // Taken before the load, so a replacement by the load itself would be noticed as well as one
    // by a later save.
    const auto inode = test::inode_of(dir / "config.toml");
    log::Capture capture;
    ConfigFile file(dir / "config.toml");
    ClientConfig config = file.load();
    EXPECT_EQ(config, ClientConfig{});
    EXPECT_TRUE(file.saving_blocked());
    EXPECT_EQ(file.load_failure(), ConfigLoadFailure::LeftUnchanged);
    std::size_t warnings = 0;
    // Adds 1 for each warning, as the comparison converts to 0 or 1.
    for (const auto& r : capture.records()) warnings += r.level == log::Level::Warn;
    EXPECT_EQ(warnings, 2u);  // the load failure and the blocked saving

    // The token is made for this run, but neither it nor any later change reaches the file.
    const auto token = ensure_client_token(config, file);
    // The token must still reach the config in memory, so that this run has an identity even
    // though the next start will not find it.
    EXPECT_EQ(config.client_token_hex, protocol::hex_token(token));
    config.name = "changed";
    // Both ways of saving are tried: save() handles the refusal itself, try_save() hands it to the
    // caller.
    file.save(config);
    EXPECT_FALSE(file.try_save(config));
    EXPECT_EQ(test::inode_of(dir / "config.toml"), inode);
    EXPECT_EQ(test::read_file(dir / "config.toml"), before);
    // A blocked save is not a failed one: the warning given at load already covers it, and
    // repeating it at each change would flood the log.
    EXPECT_FALSE(find(capture.records(), "config save failed"));
  }
}

// ---- symbolic links

TEST(ConfigFile, SavingThroughASymbolicLinkReplacesWhatItNames) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    // Makes dir/config.toml a link; returns the file it finally names.
    fs::path (*arrange)(const TempDir& dir);
  };
  // The arrangements create the folders and links but not the final file, so each link dangles
  // until the test writes the target.
  const std::vector<Case> cases = {
      {"relative to the link's folder",
       [](const TempDir& dir) {
         fs::create_directories(dir / "dotfiles");
         // A relative link is resolved from the folder that holds it, so this must lead to
         // dir/dotfiles/vl.toml whatever the working directory of the process is.
         fs::create_symlink("dotfiles/vl.toml", dir / "config.toml");
         return dir / "dotfiles" / "vl.toml";
       }},
      {"a chain, absolute then relative",
       [](const TempDir& dir) {
         fs::create_directories(dir / "a");
         fs::create_directories(dir / "b");
         fs::create_symlink(dir / "a" / "hop", dir / "config.toml");
         // Resolved from dir/a, where this second link lies, and not from dir, where the chain
         // began: the result is dir/b/final.toml.
         fs::create_symlink("../b/final.toml", dir / "a" / "hop");
         return dir / "b" / "final.toml";
       }},
  };
  for (const auto& c : cases) {
    // Each arrangement runs with and without its target, since the first save must be able to
    // create the file as well as replace it.
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (dangling ? ", dangling" : ""));
      TempDir dir;
      const fs::path target = c.arrange(dir);
      if (!dangling) test::write_file(target, "name = \"Ann\"\n");
      log::Capture capture;
      ConfigFile file(dir / "config.toml");
      ClientConfig config = file.load();
      // A dangling link is a missing file.
      EXPECT_EQ(config.name, dangling ? "username" : "Ann");
      EXPECT_FALSE(file.load_failure());
      EXPECT_EQ(find(capture.records(), kLoadFailed), std::nullopt);
      config.name = "Bo";
      ASSERT_TRUE(file.try_save(config));
      // The first save gave the target a new inode: the ones after it still go through.
      for (const char* name : {"Cy", "Di"}) {
        config.name = name;
        // The file was changed by the previous save itself, so the check against outside changes
        // must remember the identity of what was last written and not just of what was loaded.
        EXPECT_EQ(file.save(config), ConfigSave::Saved);
      }
      // Renaming over dir/config.toml itself would have turned the link into a plain file and left
      // the target stale.
      EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
      EXPECT_EQ(ConfigFile(dir / "config.toml").load().name, "Di");
      EXPECT_EQ(ConfigFile(target).load().name, "Di");
      EXPECT_EQ(test::mode_of(target), 0600);
      // The temporary file was renamed over the target: no other file is left anywhere.
      std::vector<fs::path> files;
      // symlink_status looks at the entry itself. A check that followed links would count
      // config.toml as a second regular file.
      for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (fs::is_regular_file(e.symlink_status())) files.push_back(e.path());
      EXPECT_EQ(files, std::vector<fs::path>{target});
    }
  }
}

// The copy belongs in the folder of the real file, here dir/dotfiles, under the target's name with
// `.bad` added, so both stay on the same side of the link.
TEST(ConfigFile, BadFileBehindALinkIsKeptBesideItsTarget) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "dotfiles");
  fs::create_symlink("dotfiles/vl.toml", dir / "config.toml");
  test::write_file(dir / "dotfiles" / "vl.toml", "name = 1\n");
  ConfigFile file(dir / "config.toml");
  ClientConfig config = file.load();
  EXPECT_EQ(file.load_failure(), ConfigLoadFailure::KeptAsBad);
  EXPECT_EQ(test::read_file(dir / "dotfiles" / "vl.toml.bad"), "name = 1\n");
  // Testing the status of the entry itself also catches a dangling link of that name, which plain
  // exists() would report as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.toml.bad")));
  // The default token is empty, so this call saves. The result must land in vl.toml and leave the
  // link in place.
  ensure_client_token(config, file);
  EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
  EXPECT_EQ(ConfigFile(dir / "dotfiles" / "vl.toml").load(), config);
}

// A link is followed only to a settings file; whatever else it names is never copied to `.bad`
// nor replaced, and the run goes on with the defaults, saving nothing.
TEST(ConfigFile, ALinkToAnythingButASettingsFileLeavesItUnchanged) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    std::string target;  // the linked file's bytes; "<dir>" for a directory
    std::optional<ConfigLoadFailure> failure;
  };
  // The rules are stricter than for a plain file. Unknown keys load from a plain file, and bad
  // UTF-8 or an oversized file is kept as `.bad` there; behind a link each of these means that the
  // target may belong to someone else, so it is left alone. A known key with a bad value still
  // identifies a settings file, and an empty file loads as the defaults.
  const std::vector<Case> cases = {
      {"a system file", "root:x:0:0:root:/root:/bin/bash\n", ConfigLoadFailure::LeftUnchanged},
      {"another program's TOML", "[database]\nhost = \"db\"\n", ConfigLoadFailure::LeftUnchanged},
      {"settings with a key that is no setting", "name = \"Ann\"\ncolour = \"red\"\n",
       ConfigLoadFailure::LeftUnchanged},
      {"bytes that are not UTF-8", "name = \"\xff\xfe\"\n", ConfigLoadFailure::LeftUnchanged},
      {"TOML comments past 8 KiB", std::string(9000, '#'), ConfigLoadFailure::LeftUnchanged},
      {"a directory", "<dir>", ConfigLoadFailure::LeftUnchanged},
      // Settings files, bad or empty: the load failure copies it, or it loads.
      {"a bad value of a setting", "afk_idle_seconds = -5\n", ConfigLoadFailure::KeptAsBad},
      {"an empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path target = dir / "elsewhere" / "file";
    fs::create_directories(target.parent_path());
    if (c.target == "<dir>") {
      // The inner directory makes the target non-empty, so it could not be replaced by a rename
      // either.
      fs::create_directories(target / "inside");
    } else {
      test::write_file(target, c.target);
    }
    fs::create_symlink(target, dir / "config.toml");
    const auto inode = test::inode_of(target);
    log::Capture capture;
    ConfigFile file(dir / "config.toml");
    ClientConfig config = file.load();
    EXPECT_EQ(config, ClientConfig{});
    EXPECT_EQ(file.load_failure(), c.failure);
    const bool left = c.failure == ConfigLoadFailure::LeftUnchanged;
    EXPECT_EQ(file.saving_blocked(), left);
    // This is the save attempt of the case: the config has no token yet. It must be refused for a
    // foreign target and go through for a settings file.
    ensure_client_token(config, file);
    EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
    // The copy, where there is one, lies beside the target; the next check makes sure none appears
    // beside the link.
    EXPECT_EQ(fs::exists(target.string() + ".bad"), c.failure == ConfigLoadFailure::KeptAsBad);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.toml.bad")));
    if (left) {
      EXPECT_EQ(test::inode_of(target), inode);
      if (c.target != "<dir>") {
        EXPECT_EQ(test::read_file(target), c.target);
      }
      std::size_t warnings = 0;
      for (const auto& r : capture.records()) warnings += r.level == log::Level::Warn;
      EXPECT_EQ(warnings, 2u);  // the load failure and the blocked saving
      EXPECT_FALSE(find(capture.records(), "config save failed"));
    } else {
      // Loading the target directly shows that the save, with its new token, went through the
      // link.
      EXPECT_EQ(ConfigFile(target).load(), config);  // saved over the target
    }
  }
}

// Makes dir/config.toml a link to `name` in dir, replacing what is there.
void link_config(const TempDir& dir, const char* name) {
  // remove() acts on the link itself and not on its target, and does nothing when the name is
  // absent. It has to come first because create_symlink fails on an existing name.
  std::filesystem::remove(dir / "config.toml");
  std::filesystem::create_symlink(name, dir / "config.toml");
}

// Where the path is a link, at load or at a save, a save replaces only the file last loaded or
// saved: one that took its place since is neither replaced nor copied, and nothing more is
// saved this run. A path that is a link neither at load nor at the save is replaced as it is.
TEST(ConfigFile, ASaveThroughALinkReplacesOnlyTheFileLastLoadedOrSaved) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    void (*before_load)(const TempDir& dir);  // dir/mine.toml holds settings before this
    void (*after_load)(const TempDir& dir);   // dir/other.toml holds other settings
    // Whether the first save after the swap must be turned down with ChangedElsewhere.
    bool refused;
  };
  // In five cases a link is involved before or after the swap, and the save must be refused. The
  // last one swaps one plain file for another and is allowed: with no link, the path itself says
  // which file is meant.
  const std::vector<Case> cases = {
      {"the link pointed elsewhere", [](const TempDir& d) { link_config(d, "mine.toml"); },
       [](const TempDir& d) { link_config(d, "other.toml"); }, true},
      {"a dangling link whose target appeared",
       [](const TempDir& d) { link_config(d, "missing.toml"); },
       [](const TempDir& d) { fs::rename(d / "other.toml", d / "missing.toml"); }, true},
      {"the target replaced by another file", [](const TempDir& d) { link_config(d, "mine.toml"); },
       [](const TempDir& d) { fs::rename(d / "other.toml", d / "mine.toml"); }, true},
      {"the link replaced by a file", [](const TempDir& d) { link_config(d, "mine.toml"); },
       [](const TempDir& d) { fs::rename(d / "other.toml", d / "config.toml"); }, true},
      {"a file replaced by a link",
       [](const TempDir& d) { fs::rename(d / "mine.toml", d / "config.toml"); },
       [](const TempDir& d) { link_config(d, "other.toml"); }, true},
      {"a file replaced by a file",
       [](const TempDir& d) { fs::rename(d / "mine.toml", d / "config.toml"); },
       [](const TempDir& d) { fs::rename(d / "other.toml", d / "config.toml"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    test::write_file(dir / "mine.toml", "name = \"Ann\"\n");
    c.before_load(dir);
    log::Capture capture;
    ConfigFile file(dir / "config.toml");
    ClientConfig config = file.load();
    // The dangling case passes this too, since a link without a target counts as a missing file.
    // From here on, a refusal can only come from the swap.
    ASSERT_FALSE(file.load_failure());
    // Written after the load, so the loader has not seen this file under any name.
    test::write_file(dir / "other.toml", "name = \"Other\"\n");
    c.after_load(dir);
    // The file the path names now, whatever it is, and what it holds.
    const fs::path now = fs::canonical(dir / "config.toml");
    const auto inode = test::inode_of(now);
    config.name = "Bo";
    if (!c.refused) {
      EXPECT_EQ(file.save(config), ConfigSave::Saved);
      EXPECT_EQ(ConfigFile(dir / "config.toml").load().name, "Bo");
      continue;
    }
    // The first refused save finds the change and blocks saving; the second just meets the block.
    // The order of these two checks therefore matters.
    EXPECT_EQ(file.save(config), ConfigSave::ChangedElsewhere);
    EXPECT_EQ(file.save(config), ConfigSave::Blocked);
    EXPECT_FALSE(file.try_save(config));
    EXPECT_TRUE(file.saving_blocked());
    EXPECT_EQ(test::inode_of(now), inode);
    // Together with the inode this shows that the other file was neither rewritten nor replaced by
    // an identical one.
    EXPECT_EQ(test::read_file(now), "name = \"Other\"\n");
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().string().ends_with(".bad")) << e.path();
    // Compared as a whole list, so exactly one warning is allowed although three saves were
    // refused.
    std::vector<std::string> warnings;
    for (const auto& r : capture.records())
      if (r.level == log::Level::Warn) warnings.push_back(r.message);
    EXPECT_EQ(warnings, std::vector<std::string>{(dir / "config.toml").string() +
                                                 " changed elsewhere — settings will not be "
                                                 "saved this run"});
  }
}

// A FIFO where the settings are, or behind their link, is no settings file: it is never opened
// to wait for a writer, neither to load nor to keep a `.bad` copy. Should a load wait anyway,
// a writer opened after a generous bound lets it go on, and the test fails.
TEST(ConfigFile, AFifoInPlaceOfTheSettingsNeitherHangsTheStartNorIsReplaced) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    bool linked;
  };
  const std::vector<Case> cases = {{"a FIFO in the file's place", false},
                                   {"a link to a FIFO", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // The FIFO either takes the place of config.toml or stands beside it as the target of the link
    // made below.
    const fs::path fifo = dir / (c.linked ? "fifo" : "config.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    if (c.linked) fs::create_symlink(fifo, dir / "config.toml");
    std::atomic<bool> done = false;
    std::atomic<bool> had_to_release = false;
    // A plain open of a FIFO for reading waits for a writer, which would hang the whole test run.
    // The watchdog gives the load 20 seconds and then supplies a writer itself. No ASSERT may
    // return between here and the join, since destroying a joinable std::thread ends the process.
    std::thread watchdog([&] {
      if (vl::test::eventually([&] { return done.load(); }, std::chrono::seconds(20))) return;
      had_to_release = true;
      while (!done) {
        // With O_NONBLOCK, opening for writing fails at once while there is no reader, so the loop
        // cannot get stuck itself. It retries until the load is through, as the load might open
        // the FIFO more than once.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    ConfigFile file(dir / "config.toml");
    ClientConfig config = file.load();
    // Must be set before the join, as the watchdog waits for it.
    done = true;
    watchdog.join();
    EXPECT_FALSE(had_to_release);
    EXPECT_EQ(config, ClientConfig{});
    EXPECT_EQ(file.load_failure(), ConfigLoadFailure::LeftUnchanged);
    EXPECT_TRUE(file.saving_blocked());
    EXPECT_EQ(file.save(config), ConfigSave::Blocked);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    // Making a copy would also have meant reading from the FIFO, so no `.bad` entry of any type
    // may exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fifo.string() + ".bad")));
  }
}

// ---- saving

std::string token_line(std::string_view hex) {
  return fmt::format("client_token_hex = \"{}\"\n", hex);
}

TEST(ConfigFile, SavesTheDefaultsLineByLineInKeyOrder) {
  TempDir dir;
  const auto path = dir / "config.toml";
  ClientConfig config;
  // A fixed token makes the whole file predictable; try_save writes it as it is, without drawing
  // one.
  config.client_token_hex = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(ConfigFile(path).try_save(config));
  // The keys come out in a fixed order. The two device keys are missing because they are unset and
  // TOML has no null. The threshold is written as a double, which is why 0.03f appears with more
  // digits.
  EXPECT_EQ(test::read_file(path), "server = \"" + default_server_address() +
                                       "\"\n"
                                       "name = \"username\"\n"
                                       "ptt_mode = \"voice_activation\"\n"
                                       "ptt_key = \"Backslash\"\n"
                                       "vad_threshold = 0.029999999329447746\n"
                                       "presence_manual = \"Online\"\n"
                                       "afk_idle_seconds = 300\n"
                                       "global_hotkey_enabled = false\n" +
                                       token_line(config.client_token_hex));
}

TEST(ConfigFile, SavesDevicesAndEscapedStrings) {
  const ClientConfig config = with([](auto& c) {
    c.server = "a\"b\\c:1";
    c.name = "Zoë\t\n\x01\x7f";
    c.ptt_mode = PttMode::AlwaysOn;
    // Must be written as 1.0, since a bare 1 would be a TOML integer.
    c.vad_threshold = 1.0f;
    c.input_device = "hw:CARD=USB,DEV=0";
    c.output_device = "default";
    c.presence_manual = Presence::Afk;
    c.afk_idle_seconds = 0;
    c.global_hotkey_enabled = true;
  });
  // Compared as text without touching a file. The empty token still gets its line, unlike an unset
  // device.
  EXPECT_EQ(render_config(config),
            "server = \"a\\\"b\\\\c:1\"\n"
            "name = \"Zoë\\t\\n\\u0001\\u007F\"\n"
            "ptt_mode = \"always_on\"\n"
            "ptt_key = \"Backslash\"\n"
            "vad_threshold = 1.0\n"
            "input_device = \"hw:CARD=USB,DEV=0\"\n"
            "output_device = \"default\"\n"
            "presence_manual = \"Afk\"\n"
            "afk_idle_seconds = 0\n"
            "global_hotkey_enabled = true\n"
            "client_token_hex = \"\"\n");
}

TEST(ConfigFile, StringsAndFloatsSurviveSaveAndLoad) {
  // These are strings that a careless writer would change: TOML drops a newline directly after the
  // opening quotes of a multi-line string, and an unescaped backslash before u0041 would read back
  // as the letter A.
  const std::vector<std::string> strings = {"",
                                            "plain",
                                            "quote \" and backslash \\",
                                            "\nleading newline",
                                            "line\r\nbreaks\n",
                                            "tab\tand\x01\x1f\x7f",
                                            "Grüße 🎧 日本",
                                            "'single' \"\"\" '''",
                                            "\\u0041 stays text"};
  // Includes both zeros, the largest finite float, the smallest subnormal and infinity, the places
  // where widening to double and narrowing back could go wrong.
  const std::vector<float> floats = {0.1f,
                                     0.03f,
                                     1.0f,
                                     0.0f,
                                     -0.0f,
                                     1e-7f,
                                     0.5f,
                                     123456.0f,
                                     3.4028235e38f,
                                     1e-45f,
                                     std::numeric_limits<float>::infinity()};
  TempDir dir;
  // One ConfigFile serves all the rounds, so this also shows that saves and loads can alternate on
  // the same object.
  ConfigFile file(dir / "config.toml");
  for (const auto& s : strings) {
    SCOPED_TRACE(s);
    const ClientConfig config =
        with([&](auto& c) { c.name = s, c.input_device = s, c.ptt_key = s; });
    ASSERT_TRUE(file.try_save(config));
    EXPECT_EQ(file.load(), config);
  }
  for (const float f : floats) {
    SCOPED_TRACE(f);
    const ClientConfig config = with([&](auto& c) { c.vad_threshold = f; });
    ASSERT_TRUE(file.try_save(config));
    const ClientConfig loaded = file.load();
    // Compares the bits, because == treats -0.0 and 0.0 as equal and would hide a lost sign.
    EXPECT_EQ(std::memcmp(&loaded.vad_threshold, &f, sizeof f), 0) << loaded.vad_threshold;
  }
  // NaN has no equal; it is written without a sign and reads back as a NaN.
  const ClientConfig nan =
      with([](auto& c) { c.vad_threshold = -std::numeric_limits<float>::quiet_NaN(); });
  // The input is a negated NaN, so the sign must be dropped in writing. The check after the load
  // uses isnan, as comparing the configs would fail even for a correct result.
  EXPECT_NE(render_config(nan)->find("vad_threshold = nan\n"), std::string::npos);
  ASSERT_TRUE(file.try_save(nan));
  EXPECT_TRUE(std::isnan(file.load().vad_threshold));
}

// The float is widened to double, and the shortest digits that identify that double are written.
// For 0.1f this gives 0.10000000149011612 and not 0.1, which would name a different double. Whole
// values keep a ".0" so that they stay floats in TOML.
TEST(ConfigFile, FloatsAreTheShortestTextOfTheWidenedValue) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.03f, "0.029999999329447746"},
      {0.1f, "0.10000000149011612"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.5f, "0.5"},
      {1e-7f, "1.0000000116860974e-07"},
      {3.4028235e38f, "3.4028234663852886e+38"},
      {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const auto& [value, text] : cases) {
    const auto rendered = render_config(with([&](auto& c) { c.vad_threshold = value; }));
    ASSERT_TRUE(rendered);
    // The newlines on both sides make the whole line match; without the last one, 1.0 would also
    // match a longer number that starts the same way.
    EXPECT_NE(rendered->find("\nvad_threshold = " + text + "\n"), std::string::npos) << *rendered;
  }
}

TEST(ConfigFile, ValuesTomlCannotHoldAreNotSaved) {
  struct Case {
    const char* label;
    ClientConfig config;
    const char* error;
  };
  // TOML integers are signed 64-bit, so 9223372036854775807 is the largest idle limit that can be
  // stored and 2^63 is one too many. TOML text must also be valid UTF-8, which a lone 0xff byte is
  // not.
  const std::vector<Case> cases = {
      {"idle limit of 2^63", with([](auto& c) { c.afk_idle_seconds = 9223372036854775808u; }),
       "serialize: "},
      {"a device name that is not UTF-8", with([](auto& c) { c.output_device = "card\xff"; }),
       "serialize: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto path = dir / "config.toml";
    test::write_file(path, "name = \"kept\"\n");
    log::Capture capture;
    // Saves without a load first; a fresh ConfigFile is not blocked, so the failure comes from the
    // value.
    ConfigFile(path).save(c.config);
    const auto failed = find(capture.records(), "config save failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, log::Level::Warn);
    EXPECT_TRUE(failed->field("err").starts_with(c.error)) << failed->field("err");
    EXPECT_EQ(test::read_file(path), "name = \"kept\"\n");
    // The single entry is the old file: a value that cannot be written must leave neither a change
    // nor a temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(ConfigFile, DirectoryThatCannotBeMadeIsReported) {
  TempDir dir;
  // An ordinary file takes the name of the needed directory, so creating the directory fails even
  // when the tests run as root, which a missing permission would not ensure.
  test::write_file(dir / "voice-lumna", "a file where the directory belongs");
  log::Capture capture;
  ConfigFile(dir / "voice-lumna" / "config.toml").save(ClientConfig{});
  const auto failed = find(capture.records(), "config save failed");
  ASSERT_TRUE(failed);
  // The message names the directory that was in the way, not the settings file below it.
  EXPECT_EQ(failed->field("err"), "mkdir " + (dir / "voice-lumna").string() + ": Not a directory");
}

TEST(ConfigFile, FileIsPrivateAndOnlyNewDirectoriesArePrivate) {
  // With a umask of 0 the modes seen below are those the save asked for. A usual umask such as 022
  // could remove bits and hide a request that was too open.
  test::ScopedUmask open_umask(0);
  TempDir dir;
  std::filesystem::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  // Two levels, `new` and `voice-lumna`, are missing, so both must be created, and both as private
  // ones.
  ASSERT_TRUE(
      ConfigFile(dir / "shared" / "new" / "voice-lumna" / "config.toml").try_save(ClientConfig{}));
  // A directory that existed before belongs to the user and keeps its mode.
  EXPECT_EQ(test::mode_of(dir / "shared"), 0755);
  EXPECT_EQ(test::mode_of(dir / "shared" / "new"), 0700);
  EXPECT_EQ(test::mode_of(dir / "shared" / "new" / "voice-lumna"), 0700);
  EXPECT_EQ(test::mode_of(dir / "shared" / "new" / "voice-lumna" / "config.toml"), 0600);

  // A file the user had made readable by others becomes private with the next save.
  test::write_file(dir / "shared" / "config.toml", "");
  ::chmod((dir / "shared" / "config.toml").c_str(), 0644);
  ASSERT_TRUE(ConfigFile(dir / "shared" / "config.toml").try_save(ClientConfig{}));
  // The mode comes from the new file that replaces the old one, and does not carry over from it.
  EXPECT_EQ(test::mode_of(dir / "shared" / "config.toml"), 0600);
}

// ---- the identity token

TEST(ClientToken, MadeOnceSavedAndKept) {
  TempDir dir;
  const auto path = dir / "config.toml";
  ConfigFile first(path);
  // There is no file yet, so the token in the loaded defaults is empty and the next call has to
  // make one.
  ClientConfig config = first.load();
  const auto token = ensure_client_token(config, first);
  // The token has 16 bytes, written as two lower-case hex digits each.
  EXPECT_EQ(config.client_token_hex.size(), 32u);
  EXPECT_EQ(config.client_token_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(protocol::parse_hex_token(config.client_token_hex), token);
  EXPECT_NE(test::read_file(path)->find(token_line(config.client_token_hex)), std::string::npos);

  // The next start finds it and writes nothing.
  const auto inode = test::inode_of(path);
  ConfigFile second(path);
  ClientConfig again = second.load();
  EXPECT_EQ(ensure_client_token(again, second), token);
  // Any save would have renamed a new file into place, so the same inode means that a valid token
  // causes no write at all.
  EXPECT_EQ(test::inode_of(path), inode);

  // Two tokens made apart differ.
  ClientConfig other;
  ConfigFile elsewhere(dir / "other.toml");
  // A default config has no token and its file does not exist, so this draws a second one
  // independently of the first.
  EXPECT_NE(ensure_client_token(other, elsewhere), token);
}

// New tokens come from getrandom, and from the random device only when getrandom fails;
// never from a generator of the program's own.
TEST(ClientToken, ComeFromTheSecureRandomSource) {
  // Compares the function pointer itself: the default source must be the system call's wrapper and
  // not some substitute.
  EXPECT_EQ(RandomSource{}.getrandom, &::getrandom);
  EXPECT_EQ(RandomSource{}.device, "/dev/urandom");
  TempDir dir;
  ConfigFile file(dir / "config.toml");

  RandomSource kernel;
  // Stands in for a working getrandom. The lambda captures nothing, so it converts to the plain
  // function pointer that RandomSource holds.
  kernel.getrandom = [](void* buffer, std::size_t length, unsigned int) -> ssize_t {
    std::memset(buffer, 0xab, length);
    return static_cast<ssize_t>(length);
  };
  // This file does not exist, so the token could not be made if the device were needed while
  // getrandom works.
  kernel.device = dir / "no-device";
  ClientConfig a;
  ensure_client_token(a, file, kernel);
  // Sixteen bytes of 0xab, each printed as "ab".
  EXPECT_EQ(a.client_token_hex, "abababababababababababababababab");

  RandomSource device;
  device.getrandom = [](void*, std::size_t, unsigned int) -> ssize_t {
    // Reports failure the way the system call does, with -1 and errno, which is what must send the
    // code to the device.
    errno = ENOSYS;
    return -1;
  };
  device.device = dir / "device";
  // Holds 19 bytes, of which the token takes the first 16: '0' to '9' become 30 to 39, 'a' to 'f'
  // become 61 to 66, and XYZ is left unread.
  test::write_file(device.device, "0123456789abcdefXYZ");
  // A new config without a token. The file already holds the one made for `a`, but
  // ensure_client_token looks at the config it is given, so a fresh one is drawn.
  ClientConfig b;
  ensure_client_token(b, file, device);
  EXPECT_EQ(b.client_token_hex, "30313233343536373839616263646566");
}

TEST(ClientToken, OnlyThirtyTwoHexDigitsAreKept) {
  struct Case {
    const char* label;
    std::string hex;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", true},
      {"lower case", "0123456789abcdef0123456789abcdef", true},
      {"31 digits", "0123456789abcdef0123456789abcde", false},
      {"a g", "0123456789abcdef0123456789abcdeg", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto path = dir / "config.toml";
    ConfigFile file(path);
    // The name is set as well, to show that replacing a bad token leaves the other settings alone.
    ClientConfig config = with([&](auto& cfg) { cfg.name = "Ann", cfg.client_token_hex = c.hex; });
    const auto token = ensure_client_token(config, file);
    EXPECT_EQ(config.name, "Ann");
    if (c.kept) {
      // The stored text is compared and not just the parsed bytes, so rewriting it in lower case
      // would fail here.
      EXPECT_EQ(config.client_token_hex, c.hex);  // upper case stays upper case
      EXPECT_EQ(protocol::parse_hex_token(c.hex), token);
      // No file existed at the start, so its absence shows that a valid token was not saved again.
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(config.client_token_hex, protocol::hex_token(token));
      // The replacement is saved together with the rest of the config, so the next start finds the
      // same identity.
      EXPECT_EQ(ConfigFile(path).load(), config);
    }
  }
}

// ---- paths and the textual form

TEST(ConfigPath, FollowsTheXdgRules) {
  struct Case {
    // nullptr stands for a variable that is not set, "" for one that is set but empty; both must
    // lead to the home directory.
    const char* xdg;
    std::optional<std::filesystem::path> home;
    std::filesystem::path expected;
  };
  // An absolute XDG path wins and needs no home. A relative one is ignored, as the XDG rules
  // require. With neither an XDG path nor a home, the bare file name remains, which is relative to
  // the working directory.
  const std::vector<Case> cases = {
      {"/x/conf", "/home/ann", "/x/conf/voice-lumna/config.toml"},
      {"relative/conf", "/home/ann", "/home/ann/.config/voice-lumna/config.toml"},
      {"", "/home/ann", "/home/ann/.config/voice-lumna/config.toml"},
      {nullptr, "/home/ann", "/home/ann/.config/voice-lumna/config.toml"},
      {"/x/conf", std::nullopt, "/x/conf/voice-lumna/config.toml"},
      {nullptr, std::nullopt, "config.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_path_for(c.xdg, c.home), c.expected);
}

TEST(ClientConfig, TextualFormMasksTheToken) {
  struct Case {
    ClientConfig config;
    std::string_view want;
  };
  // Here the threshold prints as 0.03, the shortest text of the float, while the file gets the
  // digits of the widened double. The mask is the same for a full and an empty token, so the
  // output does not reveal whether one is set.
  const Case cases[] = {
      {with([](auto& c) {
         c.server = "h:5000";
         c.output_device = "hw:1";
         c.client_token_hex = "0123456789abcdef0123456789abcdef";
       }),
       "ClientConfig { server: \"h:5000\", name: \"username\", ptt_mode: VoiceActivation, "
       "ptt_key: \"Backslash\", vad_threshold: 0.03, input_device: None, output_device: "
       "Some(\"hw:1\"), presence_manual: Online, afk_idle_seconds: 300, "
       "global_hotkey_enabled: false, client_token_hex: \"<redacted>\" }"},
      // Every field away from its default; an empty token still prints masked.
      {with([](auto& c) {
         c.server = "[::1]:5000";
         c.name = "Zoë \"Z\"";
         c.ptt_mode = PttMode::PushToTalk;
         c.ptt_key = "F12";
         c.vad_threshold = 0.125f;
         c.input_device = "pulse";
         c.presence_manual = protocol::Presence::Dnd;
         c.afk_idle_seconds = 0;
         c.global_hotkey_enabled = true;
         c.client_token_hex = "";
       }),
       "ClientConfig { server: \"[::1]:5000\", name: \"Zoë \\\"Z\\\"\", ptt_mode: PushToTalk, "
       "ptt_key: \"F12\", vad_threshold: 0.125, input_device: Some(\"pulse\"), output_device: "
       "None, presence_manual: Dnd, afk_idle_seconds: 0, global_hotkey_enabled: true, "
       "client_token_hex: \"<redacted>\" }"},
  };
  for (const Case& c : cases) {
    // Formatting and textual() must agree, so that no path to a log prints the token.
    EXPECT_EQ(fmt::format("{}", c.config), c.want);
    EXPECT_EQ(textual(c.config), c.want);
  }
  const std::string printed = fmt::format("{}", cases[0].config);
  // Looks for the token's first 16 digits directly, so this check would still hold if the expected
  // text above were changed along with the output.
  EXPECT_EQ(printed.find("0123456789abcdef"), std::string::npos);
}

// The engine's share of the settings goes to the engine thread with the token and both channel
// ends; the rest arrives later as commands.
TEST(ClientConfig, EngineStartsWithItsShareOfTheSettings) {
  struct Case {
    ClientConfig config;
    std::string_view want;
  };
  // The server address and the name do not appear in the expected text, though the second case
  // sets both: they are not part of the engine's share.
  const Case cases[] = {
      {ClientConfig{},
       "EngineStartSettings { settings: EngineSettings { ptt_mode: VoiceActivation, ptt_key: "
       "\"Backslash\", vad_threshold: 0.03, input_device: None, output_device: None, "
       "presence_manual: Online, afk_idle_seconds: 300, global_hotkey_enabled: false }, "
       "client_token: \"<redacted>\" }"},
      {with([](auto& c) {
         c.server = "h:1";
         c.name = "Ann";
         c.ptt_mode = PttMode::PushToTalk;
         c.ptt_key = "F12";
         c.vad_threshold = 0.5f;
         c.input_device = "pulse";
         c.output_device = "hw:1,0";
         c.presence_manual = Presence::Dnd;
         c.afk_idle_seconds = 0;
         c.global_hotkey_enabled = true;
       }),
       "EngineStartSettings { settings: EngineSettings { ptt_mode: PushToTalk, ptt_key: \"F12\", "
       "vad_threshold: 0.5, input_device: Some(\"pulse\"), output_device: Some(\"hw:1,0\"), "
       "presence_manual: Dnd, afk_idle_seconds: 0, global_hotkey_enabled: true }, client_token: "
       "\"<redacted>\" }"},
  };
  protocol::ClientToken token{};
  // Fills the bytes with 1 to 16, so a token that was lost or put in another order would be
  // noticed. Both configs leave their hex token empty, so the value must come from the argument.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i + 1);
  for (const Case& c : cases) {
    // The test keeps the sender of the commands and the receiver of the events; the other two ends
    // move into the start settings.
    auto [cmd_tx, cmd_rx] = runtime::make_channel<EngineCommand>();
    auto [event_tx, event_rx] = runtime::make_channel<EngineEvent>();
    EngineStartSettings start =
        engine_start_settings(c.config, token, std::move(cmd_rx), std::move(event_tx));
    EXPECT_EQ(textual(start), c.want);
    EXPECT_EQ(start.client_token, token);
    // Sending one item each way proves that the ends handed over belong to these channels: a
    // command must arrive in start.commands, and an event sent through start.events must arrive
    // here.
    ASSERT_TRUE(cmd_tx.send(cmd::Activity{}));
    EXPECT_TRUE(start.commands.try_recv());
    ASSERT_TRUE(start.events.send(ev::Disconnected{}));
    EXPECT_TRUE(event_rx.try_recv());
  }
}

}  // namespace
}  // namespace vl::engine
