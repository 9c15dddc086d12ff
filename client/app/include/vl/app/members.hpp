#pragma once
// The per-frame view of the members of the user's voice channel, one rule for the channel list and
// the channel view.

#include <cstdint>
#include <string>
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

// One entry per voice member, in member order.
std::vector<MemberEntry> member_entries(const ClientApp& app);

// "{} (you)" for the user's own line, else the name.
std::string member_label(const MemberEntry& entry);

}  // namespace vl::app
