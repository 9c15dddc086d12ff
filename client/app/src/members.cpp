#include "vl/app/members.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vl::app {

std::vector<MemberEntry> member_entries(const ClientApp& app) {
  std::vector<MemberEntry> entries;
  entries.reserve(app.voice_members.size());
  for (const auto& member : app.voice_members) {
    MemberEntry e{.name = member.name,
                  .user_id = member.id,
                  .speaking = app.speaking.contains(member.id),
                  .presence = member.presence,
                  .is_me = app.my_user_id == member.id};
    if (const auto it = app.presences.find(member.id); it != app.presences.end()) {
      e.presence = it->second;
    } else {
      // The first record with this id, as a duplicate could disagree.
      const auto first = std::find_if(app.voice_members.begin(), app.voice_members.end(),
                                      [&](const UserInfo& u) { return u.id == member.id; });
      e.presence = first->presence;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string member_label(const MemberEntry& entry) {
  return entry.is_me ? fmt::format("{} (you)", entry.name) : entry.name;
}

}  // namespace vl::app
