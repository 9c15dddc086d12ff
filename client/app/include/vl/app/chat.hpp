#pragma once
// The chat store of one text channel and the rows its history shows.
//
// Every id is filed in exactly one id list (the roots, or the replies of one parent) when it is
// first stored, and never moved: a copy sent again keeps the parent it was filed under, so the
// stored parent is always the list's. The walk from the roots is thus a walk over a forest: it
// meets no message twice, and self- or mutually-parented messages are never reached, never shown.
//
// A store keeps at most kMaxMessages; the oldest (lowest ids) make room and can be fetched again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vl/protocol/records.hpp"

namespace vl::app {

using protocol::ChatMessage;

// One line of the history: a message and how deep it stands in its thread.
struct ThreadRow {
  std::uint64_t id = 0;
  std::uint32_t depth = 0;
  friend bool operator==(const ThreadRow&, const ThreadRow&) = default;
};

// How the rows changed, in order, for a reader that keeps something per row (the window's row
// heights) and follows the changes instead of walking every row.
struct RowChange {
  enum class Kind : std::uint8_t {
    Inserted,  // `count` rows now stand at `pos` (the rows from `pos` on moved down)
    Removed,   // the `count` rows from `pos` on are gone (the rows after them moved up)
    Changed,   // the message `id` changed its content (body, flags); its row, if any, stays
    Rebuilt,   // the rows were built anew: nothing earlier holds
  };
  Kind kind = Kind::Rebuilt;
  std::size_t pos = 0;
  std::size_t count = 0;
  std::uint64_t id = 0;
  friend bool operator==(const RowChange&, const RowChange&) = default;
};

class ChannelChat {
 public:
  using IdList = std::vector<std::uint64_t>;
  // A hostile member's flood costs every subscriber no more than this per channel.
  static constexpr std::size_t kMaxMessages = 10'000;

  ChannelChat() = default;
  // A copy is another store: its reader starts from its rows anew.
  ChannelChat(const ChannelChat& o);
  ChannelChat& operator=(const ChannelChat& o);
  ChannelChat(ChannelChat&&) = default;
  ChannelChat& operator=(ChannelChat&&) = default;

  // Ids of the stored messages without a parent, strictly ascending.
  const IdList& roots() const { return roots_; }
  // For a parent id, its direct replies' ids, strictly ascending; the parent need not be stored.
  const std::unordered_map<std::uint64_t, IdList>& replies() const { return replies_; }
  // Every stored message by id; the first entry is the oldest message known.
  const std::map<std::uint64_t, ChatMessage>& messages() const { return messages_; }
  // The most recent history page said that older messages exist.
  bool has_more() const { return has_more_; }
  void set_has_more(bool more) { has_more_ = more; }

  // Stores one message: a known id is replaced, keeping the parent it was filed under; a new id
  // is filed under its parent (or among the roots) at its sorted place. Past kMaxMessages the
  // oldest messages are dropped and has_more is set. Returns how many were dropped.
  std::size_t insert(ChatMessage m);
  // Stores a page as one block, with the same result as inserting its messages in page order.
  std::size_t insert_page(std::vector<ChatMessage> page);
  // Overwrites body and edit time of a stored message; false when it is not stored.
  bool edit(std::uint64_t id, std::string body, std::uint64_t edited_at_ms);
  // Replaces the body of a stored message by "[deleted]" and sets its deletion time; the message
  // keeps its place. False when it is not stored.
  bool mark_deleted(std::uint64_t id, std::uint64_t deleted_at_ms);

  // The history in display order: each message followed by its replies (depth first), from the
  // roots in ascending order. Built on the first call, then kept up to date in place by every
  // insertion, page, edit and deletion.
  const std::vector<ThreadRow>& rows() const;
  // Drops the kept rows so the next `rows()` builds them anew (for measuring the full build).
  void invalidate_rows() const { rows_valid_ = false; }

  // The changes of the rows since the last call, oldest first (one reader). A long backlog is
  // folded into one Rebuilt.
  std::vector<RowChange> take_row_changes() const { return std::exchange(changes_, {}); }
  // Tells this store from any other, also one created later for the same channel.
  std::uint64_t serial() const { return serial_; }

 private:
  // New ids of a page with the parent each was filed under, sorted.
  using Filed = std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>;

  IdList* list_for(const ChatMessage& m);
  void add_page_rows(const Filed& filed) const;
  void build_rows() const;
  void add_row(std::uint64_t id, const IdList& list) const;
  // Drops the oldest messages past kMaxMessages; returns how many.
  std::size_t trim();
  void drop_oldest();
  void remove_rows(std::uint64_t id) const;
  void note(RowChange change) const;
  static std::uint64_t next_serial();
  // Appends the rows of `id`'s thread at `depth` (the message and every stored reply below it).
  void walk(std::uint64_t id, std::uint32_t depth, std::vector<ThreadRow>& out) const;

  IdList roots_;
  std::unordered_map<std::uint64_t, IdList> replies_;
  std::map<std::uint64_t, ChatMessage> messages_;
  bool has_more_ = false;

  mutable std::vector<ThreadRow> rows_;
  mutable bool rows_valid_ = false;
  mutable std::vector<RowChange> changes_;
  std::uint64_t serial_ = next_serial();
};

}  // namespace vl::app
