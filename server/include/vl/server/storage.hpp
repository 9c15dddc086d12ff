// The server's chat storage: messages, channels, identities and bans in one SQLite
// database (a file or a private in-memory database).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <vl/protocol/hex_token.hpp>
#include <vl/protocol/records.hpp>

namespace vl::server {

namespace sqlite {
class Db;
struct Error;
}  // namespace sqlite

// Why a storage operation failed. `message()` is the display text, `debug()` the
// variant name with its data (for log fields).
struct StorageError {
  enum class Kind : std::uint8_t {
    Open,
    Sqlite,
    NotFound,
    NotAllowed,
    BodyTooLarge,
    BodyEmpty,
    DiscriminatorPoolFull,
    ChannelPoolFull,
    ChannelNotFound,
    ChannelNameEmpty,
    ReadOnly,
    Damaged,
  };

  Kind kind = Kind::Sqlite;
  std::string path{};       // Open, ReadOnly, Damaged: the path given
  std::string text{};       // Open, Sqlite: the library's text; DiscriminatorPoolFull: the name
  std::uint64_t value = 0;  // NotFound: message id; BodyTooLarge: max; ChannelNotFound: channel id
  int code = 0;             // Open, Sqlite: SQLite's result code

  static StorageError open(std::string path, std::string source, int code);
  static StorageError sqlite(std::string text, int code);
  static StorageError not_found(std::uint64_t id) { return {.kind = Kind::NotFound, .value = id}; }
  static StorageError not_allowed() { return {.kind = Kind::NotAllowed}; }
  static StorageError body_too_large(std::uint64_t max) {
    return {.kind = Kind::BodyTooLarge, .value = max};
  }
  static StorageError body_empty() { return {.kind = Kind::BodyEmpty}; }
  static StorageError discriminator_pool_full(std::string name);
  static StorageError channel_pool_full() { return {.kind = Kind::ChannelPoolFull}; }
  static StorageError channel_not_found(std::uint8_t id) {
    return {.kind = Kind::ChannelNotFound, .value = id};
  }
  static StorageError channel_name_empty() { return {.kind = Kind::ChannelNameEmpty}; }
  static StorageError read_only(std::string path);
  static StorageError damaged(std::string path);

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;
};

// A channel the server starts with: written to an empty storage.
struct ChannelSeed {
  std::string name;
  protocol::ChannelKind kind = protocol::ChannelKind::Voice;
  std::uint8_t id = 0;
  friend bool operator==(const ChannelSeed&, const ChannelSeed&) = default;
};

// What the server starts from, read from the storage before it serves anyone.
struct StartData {
  std::vector<protocol::Channel> channels;
  std::uint32_t max_author_id = 0;  // 0 when no message is stored
};

// One page of a channel's history, oldest message first.
struct HistoryPage {
  std::vector<protocol::ChatMessage> messages;
  bool has_more = false;  // older messages exist before the first one
};

inline constexpr std::uint16_t kMaxHistoryPage = 200;
// Longest channel name a user can give, in Unicode scalar values; longer names are cut.
inline constexpr std::size_t kMaxChannelNameChars = 64;
inline constexpr std::uint16_t kMaxDiscriminator = 9999;
// Message bodies an in-memory storage keeps, in bytes; the oldest messages make room for more.
inline constexpr std::uint64_t kMemoryBodyLimit = std::uint64_t{32} << 20;
// Identities (token and name) an in-memory storage keeps; the oldest no session holds make room.
inline constexpr std::size_t kMemoryIdentityLimit = 10'000;

using protocol::hex_token;

// Every operation is synchronous and holds the storage lock for its whole run.
class Storage {
 public:
  template <class T>
  using Result = std::expected<T, StorageError>;
  using ClientToken = std::span<const std::uint8_t, 16>;

  // Opens (creating it 0600 if missing) the database file and brings it to schema version 4.
  // A path that is a symbolic link, or that runs through linked folders, opens the file it
  // finally names (created there if missing); a link SQLite meets after that resolve, or in a
  // "file:" URI, is refused with Open. Fails with Open when SQLite refuses the path, with ReadOnly
  // when SQLite could open it for reading only or cannot write beside it, with Damaged when SQLite
  // finds the file corrupt, with Sqlite when the migration fails otherwise. An existing file that
  // group or others may read is used as it is, with a WARN line.
  static Result<std::shared_ptr<Storage>> open(std::string_view path);
  // A new private in-memory database keeping at most `body_limit` bytes of message bodies and
  // `identity_limit` identities; every failure is Sqlite.
  static Result<std::shared_ptr<Storage>> open_in_memory(
      std::uint64_t body_limit = kMemoryBodyLimit,
      std::size_t identity_limit = kMemoryIdentityLimit);

  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Seeds the channels, then reads what the server starts from: the channel list, the largest
  // author id, and every ban and identity with their indexes (so that damage where every Hello
  // reads is found before the first one).
  // Damaged when SQLite finds damaged pages on the way, Sqlite for another failure.
  Result<StartData> start(std::span<const ChannelSeed> seeds);

  // ---- messages (times in ms since the Unix epoch, given by the caller)

  // Stores a message; a parent must be a message of the same channel (else NotFound
  // with the parent id). Body: BodyEmpty when blank, BodyTooLarge over `max_body` bytes.
  // With a body limit, the oldest messages (any channel, deleted ones too) are removed first
  // until the new body fits.
  Result<protocol::ChatMessage> post_message(std::uint8_t channel_id,
                                             std::optional<std::uint64_t> parent_id,
                                             std::uint32_t user_id, std::string_view user_name,
                                             std::string_view body, std::uint64_t max_body,
                                             std::uint64_t now_ms);
  // The newest `limit` (1..200) messages older than `before` (all when absent).
  Result<HistoryPage> history(std::uint8_t channel_id, std::optional<std::uint64_t> before,
                              std::uint16_t limit);
  // Only the author or an admin may edit (NotAllowed); a deleted message is NotFound. A body
  // that grows past the body limit removes the oldest other messages, as a post does.
  Result<protocol::ChatMessage> edit_message(std::uint64_t id, std::string_view body,
                                             std::uint32_t caller, bool is_admin,
                                             std::uint64_t max_body, std::uint64_t now_ms);
  // Soft delete; deleting again succeeds and keeps the first deletion time.
  Result<protocol::ChatMessage> delete_message(std::uint64_t id, std::uint32_t caller,
                                               bool is_admin, std::uint64_t now_ms);
  Result<protocol::ChatMessage> get_message(std::uint64_t id);
  Result<std::uint32_t> message_owner(std::uint64_t id);
  // The largest author user id of any stored message; 0 when there is none.
  Result<std::uint32_t> max_author_id();

  // ---- channels

  Result<std::vector<protocol::Channel>> list_channels();
  // Takes the lowest free id (0..254); ChannelPoolFull at 255 channels.
  Result<protocol::Channel> create_channel(std::string_view name, protocol::ChannelKind kind);
  Result<protocol::Channel> edit_channel(std::uint8_t id, std::string_view name,
                                         protocol::ChannelKind kind);
  Result<void> delete_channel(std::uint8_t id);
  // Positions 0, 1, 2, ... for the listed ids, all or nothing.
  Result<void> reorder_channels(std::span<const std::uint8_t> ids);
  // Inserts the seeds only into an empty channel table; true when it did.
  Result<bool> seed_channels(std::span<const ChannelSeed> seeds);

  // ---- identities and bans

  // The same token and name always get the same number; a new pair the lowest free 1..9999.
  // With an identity limit, a new pair beyond it first removes the oldest identity whose token
  // no session holds (else the oldest no session holds under its name), so that token gets a
  // number anew when it comes back.
  Result<std::uint16_t> discriminator_for(ClientToken token, std::string_view name);
  // A session with this token and name is connected (hold) or gone (release); only an
  // identity limit reads them.
  void hold_identity(ClientToken token, std::string_view name);
  void release_identity(ClientToken token, std::string_view name);
  Result<bool> is_banned(ClientToken token);
  Result<void> ban(ClientToken token, std::string_view name);

 private:
  struct Tag {};

 public:
  // Bounds of an in-memory database; a file keeps everything.
  struct Limits {
    std::uint64_t body_bytes = 0;
    std::size_t identities = 0;
  };
  Storage(Tag, sqlite::Db db, std::string path, std::optional<Limits> limits);

 private:
  static Result<std::shared_ptr<Storage>> migrate(sqlite::Db db, std::string path,
                                                  std::optional<Limits> limits);
  // The failure as the start reports it: the file's state, when that is what SQLite found.
  StorageError at_start(StorageError error) const;

  // Lock-free halves shared by operations that already hold the lock.
  Result<std::uint32_t> message_owner_locked(std::uint64_t id);
  Result<protocol::ChatMessage> get_message_locked(std::uint64_t id);
  // Removes the oldest messages, never `keep`, until `adding` more body bytes fit the limit.
  Result<void> make_room_locked(std::uint64_t adding, std::optional<std::uint64_t> keep);
  // Removes one identity when the table is at the identity limit (none when every one is held).
  Result<void> make_identity_room_locked();

  // Guards every member below: every public operation locks it once; *_locked
  // helpers expect it held.
  std::mutex mutex_;
  std::unique_ptr<sqlite::Db> db_;
  const std::string path_;  // as given to open; ":memory:" for an in-memory database
  // Only in-memory databases are bounded. For them, the byte size of every stored body by
  // message id (so that making room reads nothing back) and their sum.
  std::optional<std::uint64_t> body_limit_;
  std::map<std::uint64_t, std::uint64_t> body_sizes_;
  std::uint64_t body_bytes_ = 0;
  // Only in-memory databases are bounded: the identity rows stored, and the sessions holding
  // each token (hex text) and each token and name.
  std::optional<std::size_t> identity_limit_;
  std::size_t identity_rows_ = 0;
  std::map<std::string, std::size_t, std::less<>> held_tokens_;
  std::map<std::pair<std::string, std::string>, std::size_t> held_identities_;
};

}  // namespace vl::server
