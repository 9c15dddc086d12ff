#pragma once
// The per-frame view of the members of the user's voice channel, one rule for the channel list and
// the channel view.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vl/app/client_app.hpp"

namespace vl::app {

struct MemberEntry {
  std::string name;
  std::uint32_t user_id = 0;
  bool speaking = false;
  Presence presence = Presence::Online;  // announced, else the member's own record
  bool is_me = false;
  friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};

// The member lines of the user's voice channel read one at a time, so a frame builds the entries
// of the lines in sight only. A member's presence falls back to the first record with its id;
// that table is built again only when the member list may have changed.
class MemberLines {
 public:
  // Catches up with the app's member list; nothing to do when it did not change.
  void update(const ClientApp& app);
  std::size_t size() const { return size_; }
  // The entry of the member at `index` (below `size()`) of the list `update` last saw.
  MemberEntry entry(const ClientApp& app, std::size_t index) const;

 private:
  std::optional<std::uint64_t> revision_;
  std::size_t size_ = 0;
  std::unordered_map<std::uint32_t, Presence> first_presence_;  // ids listed more than once
};

// One entry per voice member, in member order.
std::vector<MemberEntry> member_entries(const ClientApp& app);

// "{} (you)" for the user's own line, else the name.
std::string member_label(const MemberEntry& entry);

}  // namespace vl::app
