#include "vl/app/chat.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <utility>

namespace vl::app {
namespace {

// Puts `id` at its sorted place; the append and prepend checks spare the search for ids that
// arrive in order. Returns the position, or nothing when the id was already listed.
std::optional<std::size_t> insert_sorted(ChannelChat::IdList& list, std::uint64_t id) {
  if (list.empty() || list.back() < id) {
    list.push_back(id);
    return list.size() - 1;
  }
  if (id < list.front()) {
    list.insert(list.begin(), id);
    return 0;
  }
  const auto it = std::lower_bound(list.begin(), list.end(), id);
  if (it != list.end() && *it == id) return std::nullopt;
  const auto pos = static_cast<std::size_t>(it - list.begin());
  list.insert(it, id);
  return pos;
}

// Merges sorted, unique `add` into sorted, unique `list`, skipping ids already there.
void merge_sorted(ChannelChat::IdList& list, const ChannelChat::IdList& add) {
  if (add.empty()) return;
  if (list.empty() || list.back() < add.front()) {
    list.insert(list.end(), add.begin(), add.end());
    return;
  }
  ChannelChat::IdList merged;
  merged.reserve(list.size() + add.size());
  std::set_union(list.begin(), list.end(), add.begin(), add.end(), std::back_inserter(merged));
  list = std::move(merged);
}

// Past this many pending changes a reader is better off starting anew.
constexpr std::size_t kMaxPendingChanges = 256;

}  // namespace

ChannelChat::ChannelChat(const ChannelChat& o)
    : roots_(o.roots_),
      replies_(o.replies_),
      messages_(o.messages_),
      has_more_(o.has_more_),
      rows_(o.rows_),
      rows_valid_(o.rows_valid_) {
  if (rows_valid_) note({.kind = RowChange::Kind::Rebuilt});
}

ChannelChat& ChannelChat::operator=(const ChannelChat& o) {
  if (this != &o) *this = ChannelChat(o);
  return *this;
}

std::uint64_t ChannelChat::next_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void ChannelChat::note(RowChange change) const {
  if (!rows_valid_) return;  // no rows yet: the first `rows()` reports them built
  if (change.kind == RowChange::Kind::Rebuilt || changes_.size() >= kMaxPendingChanges) {
    changes_.assign(1, {.kind = RowChange::Kind::Rebuilt});
    return;
  }
  if (!changes_.empty() && changes_.front().kind == RowChange::Kind::Rebuilt) return;
  changes_.push_back(change);
}

ChannelChat::IdList* ChannelChat::list_for(const ChatMessage& m) {
  return m.parent_id ? &replies_[*m.parent_id] : &roots_;
}

std::size_t ChannelChat::insert(ChatMessage m) {
  const std::uint64_t id = m.id;
  if (const auto found = messages_.find(id); found != messages_.end()) {
    m.parent_id = found->second.parent_id;
    found->second = std::move(m);
    note({.kind = RowChange::Kind::Changed, .id = id});
    return 0;
  }
  const auto it = messages_.emplace(id, std::move(m)).first;
  IdList* list = list_for(it->second);
  const auto pos = insert_sorted(*list, id);
  if (pos && rows_valid_) add_row(id, *list);
  return trim();
}

std::size_t ChannelChat::insert_page(std::vector<ChatMessage> page) {
  // New ids by the list they go into, 0 standing for the roots (parents are sorted after it).
  Filed filed;
  filed.reserve(page.size());
  auto hint = messages_.end();
  for (auto& m : page) {
    const std::uint64_t id = m.id;
    const auto parent = m.parent_id;
    auto found = messages_.find(id);
    if (found != messages_.end()) {
      m.parent_id = found->second.parent_id;
      found->second = std::move(m);
      note({.kind = RowChange::Kind::Changed, .id = id});
      continue;
    }
    hint = messages_.emplace_hint(hint, id, std::move(m));
    filed.emplace_back(parent, id);
  }
  std::sort(filed.begin(), filed.end());
  IdList add;
  for (std::size_t i = 0; i < filed.size();) {
    const auto parent = filed[i].first;
    add.clear();
    for (; i < filed.size() && filed[i].first == parent; ++i) add.push_back(filed[i].second);
    merge_sorted(parent ? replies_[*parent] : roots_, add);
  }
  if (rows_valid_) add_page_rows(filed);
  return trim();
}

void ChannelChat::add_page_rows(const Filed& filed) const {
  // The new rows go in one thread at a time. A new message whose parent is new too comes with
  // its parent's thread, and so does one whose parent was not shown before the page (the parent
  // may come into sight with a new ancestor). Larger ids first, so that the next sibling a
  // thread goes before is in place.
  IdList added;
  added.reserve(filed.size());
  for (const auto& f : filed) added.push_back(f.second);
  std::sort(added.begin(), added.end());
  std::unordered_map<std::uint64_t, bool> parent_shown;
  for (const auto& [parent, id] : filed) {
    if (parent && !std::binary_search(added.begin(), added.end(), *parent)) {
      parent_shown.emplace(*parent, false);
    }
  }
  if (!parent_shown.empty()) {
    for (const ThreadRow& r : rows_) {
      if (const auto it = parent_shown.find(r.id); it != parent_shown.end()) it->second = true;
    }
  }
  std::vector<std::pair<std::uint64_t, const IdList*>> heads;
  for (const auto& [parent, id] : filed) {
    if (parent) {
      const auto it = parent_shown.find(*parent);
      if (it == parent_shown.end() || !it->second) continue;
    }
    heads.emplace_back(id, parent ? &replies_.at(*parent) : &roots_);
  }
  std::sort(heads.begin(), heads.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [id, list] : heads) add_row(id, *list);
}

std::size_t ChannelChat::trim() {
  std::size_t dropped = 0;
  for (; messages_.size() > kMaxMessages; ++dropped) drop_oldest();
  if (dropped > 0) has_more_ = true;  // the dropped ones are older than every one kept
  return dropped;
}

void ChannelChat::drop_oldest() {
  const auto oldest = messages_.begin();
  const std::uint64_t id = oldest->first;
  if (rows_valid_) remove_rows(id);
  // Its replies stay stored, out of sight like any reply whose parent is not stored.
  const auto parent = oldest->second.parent_id;
  const auto entry = parent ? replies_.find(*parent) : replies_.end();
  if (!parent || entry != replies_.end()) {
    IdList& list = parent ? entry->second : roots_;
    const auto at = std::lower_bound(list.begin(), list.end(), id);
    if (at != list.end() && *at == id) list.erase(at);
    if (parent && list.empty()) replies_.erase(entry);
  }
  messages_.erase(oldest);
}

void ChannelChat::remove_rows(std::uint64_t id) const {
  // From the start: the oldest message's thread mostly stands at the top.
  const auto row =
      std::find_if(rows_.begin(), rows_.end(), [id](const ThreadRow& r) { return r.id == id; });
  if (row == rows_.end()) return;  // not shown: its parent is not stored
  const auto end = std::find_if(std::next(row), rows_.end(),
                                [&](const ThreadRow& r) { return r.depth <= row->depth; });
  const auto pos = static_cast<std::size_t>(row - rows_.begin());
  const auto count = static_cast<std::size_t>(end - row);
  rows_.erase(row, end);
  note({.kind = RowChange::Kind::Removed, .pos = pos, .count = count});
}

bool ChannelChat::edit(std::uint64_t id, std::string body, std::uint64_t edited_at_ms) {
  const auto it = messages_.find(id);
  if (it == messages_.end()) return false;
  it->second.body = std::move(body);
  it->second.edited_at_ms = edited_at_ms;
  note({.kind = RowChange::Kind::Changed, .id = id});
  return true;
}

bool ChannelChat::mark_deleted(std::uint64_t id, std::uint64_t deleted_at_ms) {
  const auto it = messages_.find(id);
  if (it == messages_.end()) return false;
  it->second.body = "[deleted]";
  it->second.deleted_at_ms = deleted_at_ms;
  note({.kind = RowChange::Kind::Changed, .id = id});
  return true;
}

const std::vector<ThreadRow>& ChannelChat::rows() const {
  if (!rows_valid_) build_rows();
  return rows_;
}

void ChannelChat::walk(std::uint64_t id, std::uint32_t depth, std::vector<ThreadRow>& out) const {
  // An explicit stack: a chain may be tens of thousands of replies deep.
  std::vector<ThreadRow> stack{{id, depth}};
  while (!stack.empty()) {
    const ThreadRow row = stack.back();
    stack.pop_back();
    out.push_back(row);  // every listed id is stored: no lookup needed
    const auto children = replies_.find(row.id);
    if (children == replies_.end()) continue;
    for (auto child = children->second.rbegin(); child != children->second.rend(); ++child) {
      stack.push_back({*child, row.depth + 1});
    }
  }
}

void ChannelChat::build_rows() const {
  rows_.clear();
  rows_.reserve(messages_.size());
  for (const std::uint64_t id : roots_) walk(id, 0, rows_);
  rows_valid_ = true;
  note({.kind = RowChange::Kind::Rebuilt});
}

void ChannelChat::add_row(std::uint64_t id, const IdList& list) const {
  const ChatMessage& m = messages_.at(id);
  auto find_row = [this](std::uint64_t wanted) {
    // From the end: new messages mostly answer recent ones.
    const auto rit = std::find_if(rows_.rbegin(), rows_.rend(),
                                  [wanted](const ThreadRow& r) { return r.id == wanted; });
    return rit == rows_.rend() ? rows_.end() : std::prev(rit.base());
  };
  std::uint32_t depth = 0;
  auto parent_row = rows_.end();
  if (m.parent_id) {
    parent_row = find_row(*m.parent_id);
    if (parent_row == rows_.end()) return;  // the thread it belongs to is not shown (yet)
    depth = parent_row->depth + 1;
  }
  auto at = rows_.end();
  const auto pos = std::lower_bound(list.begin(), list.end(), id);
  if (std::next(pos) != list.end()) {
    at = find_row(*std::next(pos));  // before the thread of the next sibling
  } else if (parent_row != rows_.end()) {
    at = std::find_if(std::next(parent_row), rows_.end(),
                      [&](const ThreadRow& r) { return r.depth < depth; });
  }
  std::vector<ThreadRow> block;
  walk(id, depth, block);
  const auto at_index = static_cast<std::size_t>(at - rows_.begin());
  rows_.insert(at, block.begin(), block.end());
  note({.kind = RowChange::Kind::Inserted, .pos = at_index, .count = block.size()});
}

}  // namespace vl::app
