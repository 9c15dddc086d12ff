#pragma once
// The chat store of one text channel and the rows its history shows.
//
// Every id is filed in exactly one id list (the roots, or the replies of one parent) when it is
// first stored, and never moved, so the walk from the roots is a walk over a forest: it meets no
// message twice, and self- or mutually-parented messages are never reached, never shown.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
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

class ChannelChat {
 public:
  using IdList = std::vector<std::uint64_t>;

  // Ids of the stored messages without a parent, strictly ascending.
  const IdList& roots() const { return roots_; }
  // For a parent id, its direct replies' ids, strictly ascending; the parent need not be stored.
  const std::unordered_map<std::uint64_t, IdList>& replies() const { return replies_; }
  // Every stored message by id; the first entry is the oldest message known.
  const std::map<std::uint64_t, ChatMessage>& messages() const { return messages_; }
  // The most recent history page said that older messages exist.
  bool has_more() const { return has_more_; }
  void set_has_more(bool more) { has_more_ = more; }

  // Stores one message: a known id is replaced whole and stays where it was filed; a new id is
  // filed under its parent (or among the roots) at its sorted place.
  void insert(ChatMessage m);
  // Stores a page as one block, with the same result as inserting its messages in page order.
  void insert_page(std::vector<ChatMessage> page);
  // Overwrites body and edit time of a stored message; false when it is not stored.
  bool edit(std::uint64_t id, std::string body, std::uint64_t edited_at_ms);
  // Replaces the body of a stored message by "[deleted]" and sets its deletion time; the message
  // keeps its place. False when it is not stored.
  bool mark_deleted(std::uint64_t id, std::uint64_t deleted_at_ms);

  // The history in display order: each message followed by its replies (depth first), from the
  // roots in ascending order. Kept
  // between calls and updated in place by `insert`; built anew after a page.
  const std::vector<ThreadRow>& rows() const;
  // Drops the kept rows so the next `rows()` builds them anew (for measuring the full build).
  void invalidate_rows() const { rows_valid_ = false; }

 private:
  IdList* list_for(const ChatMessage& m);
  void build_rows() const;
  void add_row(std::uint64_t id, const IdList& list) const;
  // Appends the rows of `id`'s thread at `depth` (the message and every stored reply below it).
  void walk(std::uint64_t id, std::uint32_t depth, std::vector<ThreadRow>& out) const;

  IdList roots_;
  std::unordered_map<std::uint64_t, IdList> replies_;
  std::map<std::uint64_t, ChatMessage> messages_;
  bool has_more_ = false;

  mutable std::vector<ThreadRow> rows_;
  mutable bool rows_valid_ = false;
};

}  // namespace vl::app
