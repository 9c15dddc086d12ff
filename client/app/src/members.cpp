/*
 * Turns the voice member list into display entries. MemberLines caches the presence for ids that
 * occur more than once, so building one entry needs no search through the list. Call update()
 * before entry(), because entry() relies on the cache matching the current list.
 */
#include "vl/app/members.hpp"

#include <fmt/format.h>

namespace vl::app {

void MemberLines::update(const ClientApp& app) {
  const auto& members = app.voice_members;
  // The size is checked too, so a list that changed length under the same revision still rebuilds
  // the cache.
  if (revision_ == app.voice_members_revision && size_ == members.size()) return;
  revision_ = app.voice_members_revision;
  size_ = members.size();
  first_presence_.clear();
  // Only a duplicate can disagree with the first record of its id.
  std::unordered_map<std::uint32_t, Presence> first;
  first.reserve(members.size());
  for (const auto& m : members) {
    const auto [it, added] = first.try_emplace(m.id, m.presence);
    // Only repeated ids are stored. If id 7 appears as away and then as online, 7 maps to away and
    // both entries show away.
    if (!added) first_presence_.emplace(m.id, it->second);
  }
}

MemberEntry MemberLines::entry(const ClientApp& app, std::size_t index) const {
  // The index is not checked and must be below the size of the list.
  const UserInfo& member = app.voice_members[index];
  MemberEntry e{.name = member.name,
                .user_id = member.id,
                .speaking = app.speaking.contains(member.id),
                .presence = member.presence,
                .is_me = app.my_user_id == member.id};
  // app.presences wins over the list; next comes the first record of a repeated id, and last the
  // member's own record.
  if (const auto it = app.presences.find(member.id); it != app.presences.end()) {
    e.presence = it->second;
  } else if (const auto dup = first_presence_.find(member.id); dup != first_presence_.end()) {
    e.presence = dup->second;
  }
  return e;
}

std::vector<MemberEntry> member_entries(const ClientApp& app) {
  MemberLines lines;
  lines.update(app);
  std::vector<MemberEntry> entries;
  entries.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) entries.push_back(lines.entry(app, i));
  return entries;
}

std::string member_label(const MemberEntry& entry) {
  return entry.is_me ? fmt::format("{} (you)", entry.name) : entry.name;
}

}  // namespace vl::app
