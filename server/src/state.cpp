/*
 * Holds what the running server knows of its users and channels, and sends messages to groups of
 * them. register_session enters a Session in the session map, the token map and, with storage, as
 * a held identity; remove_session undoes this. The ChannelMembers index mirrors the voice channel
 * and address of listed sessions, and the session's setters update both under the index lock.
 * Where locks nest, the index or session map lock comes before a session's own, and new code has
 * to keep that order. Broadcasts copy the matching sessions out first and push with no map lock
 * held.
 */
#include "vl/server/state.hpp"

#include <cstdlib>
#include <utility>

#include "vl/runtime/log.hpp"

namespace vl::server {

namespace proto = vl::protocol;

namespace {

std::vector<proto::Channel> channels_from_seeds(const std::vector<ChannelSeed>& seeds) {
  std::vector<proto::Channel> out;
  out.reserve(seeds.size());
  for (const auto& s : seeds) out.push_back(proto::Channel{s.id, s.name, s.kind});
  return out;
}

}  // namespace

Session::Session(std::uint32_t user_id_, ClientToken client_token_, std::string name_,
                 std::uint16_t discriminator_, std::optional<std::uint64_t> account_id_,
                 proto::Role role, std::uint64_t voice_token_, asio::ip::address control_peer_,
                 std::shared_ptr<OutgoingQueue> outgoing_)
    : user_id(user_id_),
      client_token(client_token_),
      name(std::move(name_)),
      discriminator(discriminator_),
      account_id(account_id_),
      voice_token(voice_token_),
      control_peer(control_peer_),
      outgoing(std::move(outgoing_)),
      role_(role) {}

std::optional<std::uint8_t> Session::voice_channel() const {
  std::shared_lock lock(channel_mutex_);
  return voice_channel_;
}

// Moves the user in the field and in the index as one step: the index lock is held throughout, so
// two moves at once cannot interleave. From channel 0 to 3, the entry is erased under 0 and added
// under 3 with the current address; nullopt just erases.
void Session::set_voice_channel(std::optional<std::uint8_t> channel) {
  std::unique_lock<std::shared_mutex> index;
  if (members_) index = std::unique_lock(members_->mutex_);
  std::optional<std::uint8_t> old;
  {
    std::unique_lock lock(channel_mutex_);
    old = std::exchange(voice_channel_, channel);
  }
  // listed_ is guarded by the index lock and set after members_, so past this test members_ is not
  // null. Stopping on an unchanged channel matters because add() would enter the user twice.
  if (!listed_ || old == channel) return;
  if (old) members_->erase(*old, user_id);
  if (channel) members_->add(*channel, user_id, voice_addr());
}

proto::Presence Session::presence() const {
  std::shared_lock lock(presence_mutex_);
  return presence_;
}

void Session::set_presence(proto::Presence presence) {
  std::unique_lock lock(presence_mutex_);
  presence_ = presence;
}

proto::Role Session::role() const {
  std::shared_lock lock(role_mutex_);
  return role_;
}

std::optional<asio::ip::udp::endpoint> Session::voice_addr() const {
  std::shared_lock lock(addr_mutex_);
  return voice_addr_;
}

// Takes its locks in the same order as set_voice_channel. For a user in no channel the address is
// just kept here, and set_voice_channel hands it to the index on joining.
void Session::set_voice_addr(asio::ip::udp::endpoint addr) {
  std::unique_lock<std::shared_mutex> index;
  if (members_) index = std::unique_lock(members_->mutex_);
  {
    std::unique_lock lock(addr_mutex_);
    voice_addr_ = addr;
  }
  if (!listed_) return;
  if (const auto channel = voice_channel()) members_->set_addr(*channel, user_id, addr);
}

// A rate of 0 means no limit. The bucket is made on the first limited call, so that call's rate
// and burst stay in force whatever later calls pass.
bool Session::spend_voice_budget(std::uint32_t rate, std::uint32_t burst,
                                 TokenBucket::Clock::time_point now) {
  if (rate == 0) return true;
  std::lock_guard lock(budget_mutex_);
  if (!voice_budget_) voice_budget_.emplace(rate, burst, now);
  return voice_budget_->try_take(now);
}

bool Session::subscribe_chat(std::uint8_t channel_id) {
  std::unique_lock lock(subs_mutex_);
  return chat_subscriptions_.insert(channel_id).second;
}

bool Session::unsubscribe_chat(std::uint8_t channel_id) {
  std::unique_lock lock(subs_mutex_);
  return chat_subscriptions_.erase(channel_id) > 0;
}

bool Session::is_subscribed(std::uint8_t channel_id) const {
  std::shared_lock lock(subs_mutex_);
  return chat_subscriptions_.contains(channel_id);
}

// Channel and presence are read under separate locks, so the result is not one snapshot. A user in
// no channel gets kLeavingMark.
proto::UserInfo Session::user_info() const {
  const auto channel = voice_channel();
  return proto::UserInfo{user_id,    name,      discriminator, channel.value_or(kLeavingMark),
                         presence(), account_id};
}

// A session made without a queue drops the message silently.
void Session::send(const proto::ServerMessage& msg) const {
  if (outgoing) outgoing->push(msg);
}

// Like erase and set_addr, this takes no lock: the caller holds mutex_ exclusively. There is no
// check for a user already present.
void ChannelMembers::add(std::uint8_t channel, std::uint32_t user_id,
                         std::optional<asio::ip::udp::endpoint> voice_addr) {
  channels_[channel].push_back(Member{user_id, std::move(voice_addr)});
}

void ChannelMembers::erase(std::uint8_t channel, std::uint32_t user_id) {
  auto& members = channels_[channel];
  std::erase_if(members, [user_id](const Member& m) { return m.user_id == user_id; });
}

void ChannelMembers::set_addr(std::uint8_t channel, std::uint32_t user_id,
                              const asio::ip::udp::endpoint& addr) {
  for (Member& m : channels_[channel]) {
    if (m.user_id == user_id) m.voice_addr = addr;
  }
}

// Sets the channel list from the seeds, then lets storage replace it. When storage cannot be read,
// on_failure decides: Fails returns the error, Warns goes on with the seeds, provided a free user
// id can still be found.
std::expected<std::shared_ptr<ServerState>, StorageError> ServerState::start(
    const std::vector<ChannelSeed>& default_channels, std::shared_ptr<Storage> storage,
    std::optional<std::vector<std::string>> admin_hashes, bool everyone_admin,
    quic::CapLimits session_caps, StorageFailure on_failure) {
  std::shared_ptr<ServerState> state(new ServerState());
  state->session_places_ = quic::AddressCaps(session_caps);
  state->admin_hashes_ = std::move(admin_hashes);
  state->everyone_admin_ = everyone_admin;
  state->storage_ = std::move(storage);
  state->channels_ = channels_from_seeds(default_channels);
  // load_storage fails only when storage_ is set, so the fallback uses storage_ without a null
  // check.
  if (auto loaded = state->load_storage(default_channels); !loaded) {
    if (on_failure == StorageFailure::Fails) return std::unexpected(std::move(loaded.error()));
    VL_WARN("voice_lumna_server", "reading the chat storage at start failed",
            vl::log::kv("err", loaded.error().debug()));
    // The defaults stand in for the channels, never for the stored authors: an id one of them
    // has would hand its messages to a newcomer.
    auto max = state->storage_->max_author_id();
    if (!max) {
      VL_ERROR("voice_lumna_server",
               "no user id is known to be free: the chat storage's "
               "message authors cannot be read",
               vl::log::kv("err", max.error().debug()));
      // abort skips destructors and exit handlers, so the log is flushed first.
      vl::log::flush();
      std::abort();
    }
    // A highest author id of 41 makes 42 the first id given out.
    state->next_user_id_.store(*max + 1);
  }
  return state;
}

std::shared_ptr<ServerState> ServerState::create(
    const std::vector<ChannelSeed>& default_channels, std::shared_ptr<Storage> storage,
    std::optional<std::vector<std::string>> admin_hashes, bool everyone_admin,
    quic::CapLimits session_caps) {
  // Under Warns, start() returns a state or aborts, so there is a value to dereference.
  return *start(default_channels, std::move(storage), std::move(admin_hashes), everyone_admin,
                session_caps, StorageFailure::Warns);
}

std::expected<std::shared_ptr<ServerState>, StorageError> ServerState::open(
    const std::vector<ChannelSeed>& default_channels, std::shared_ptr<Storage> storage,
    std::optional<std::vector<std::string>> admin_hashes, bool everyone_admin,
    quic::CapLimits session_caps) {
  return start(default_channels, std::move(storage), std::move(admin_hashes), everyone_admin,
               session_caps, StorageFailure::Fails);
}

std::expected<void, StorageError> ServerState::load_storage(
    const std::vector<ChannelSeed>& default_channels) {
  if (!storage_) return {};
  auto start = storage_->start(default_channels);
  if (!start) return std::unexpected(std::move(start.error()));
  // An empty stored list leaves the seeds in place.
  if (!start->channels.empty()) channels_ = std::move(start->channels);
  // Stored messages keep their author ids across restarts; a new session must never take one
  // of them, or it could edit and delete that author's messages.
  next_user_id_.store(start->max_author_id + 1);
  return {};
}

// Neither register_session nor remove_session touches these places, so the caller has to give a
// granted one back through release_session_place with the same address.
quic::AddressCaps::Verdict ServerState::take_session_place(const asio::ip::address& peer) {
  std::lock_guard lock(places_mutex_);
  return session_places_.try_admit(peer);
}

void ServerState::release_session_place(const asio::ip::address& peer) {
  std::lock_guard lock(places_mutex_);
  session_places_.release(peer);
}

SessionPtr ServerState::register_session(const ClientToken& client_token, std::string name,
                                         std::uint16_t discriminator,
                                         std::optional<std::uint64_t> account_id, proto::Role role,
                                         std::uint64_t voice_token, asio::ip::address control_peer,
                                         std::shared_ptr<OutgoingQueue> outgoing) {
  // Reading the id and adding one is a single atomic step, so two registrations at once get
  // different ids.
  const std::uint32_t id = next_user_id_.fetch_add(1);
  auto session =
      std::make_shared<Session>(id, client_token, std::move(name), discriminator, account_id, role,
                                voice_token, control_peer, std::move(outgoing));
  // Listed before anyone can find it, so a kick racing the registration cannot leave it behind
  // in the index; it is in no channel yet.
  session->members_ = members_;
  {
    std::unique_lock lock(members_->mutex_);
    session->listed_ = true;
  }
  {
    std::unique_lock lock(sessions_mutex_);
    sessions_[id] = session;
  }
  {
    std::unique_lock lock(tokens_mutex_);
    // A token already in the map is redirected to this newer session.
    voice_tokens_[voice_token] = id;
  }
  if (storage_) storage_->hold_identity(session->client_token, session->name);
  return session;
}

// The erase under the exclusive lock decides a race: of two callers removing one user, one gets
// the session and the other null, so the clean-up below runs once. The returned session still
// knows the channel it was in.
SessionPtr ServerState::remove_session(std::uint32_t user_id) {
  SessionPtr removed;
  {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(user_id);
    if (it == sessions_.end()) return nullptr;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  if (storage_) storage_->release_identity(removed->client_token, removed->name);
  {
    std::unique_lock lock(tokens_mutex_);
    // Only our own entry: a colliding newer session keeps its token.
    auto it = voice_tokens_.find(removed->voice_token);
    if (it != voice_tokens_.end() && it->second == user_id) voice_tokens_.erase(it);
  }
  {
    // With listed_ cleared under the index lock, a later move or address change through a pointer
    // still held alters the session alone and cannot put the user back in the index.
    std::unique_lock lock(members_->mutex_);
    removed->listed_ = false;
    if (const auto channel = removed->voice_channel()) members_->erase(*channel, user_id);
  }
  return removed;
}

SessionPtr ServerState::session_by_id(std::uint32_t user_id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(user_id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The two locks are taken one after the other, so the session may go in between; the answer is
// then null.
SessionPtr ServerState::session_by_voice_token(std::uint64_t voice_token) const {
  std::uint32_t id = 0;
  {
    std::shared_lock lock(tokens_mutex_);
    auto it = voice_tokens_.find(voice_token);
    if (it == voice_tokens_.end()) return nullptr;
    id = it->second;
  }
  return session_by_id(id);
}

// pred runs under the shared session lock and may take a session's own locks, but must not lock
// sessions_mutex_ again. The shared pointers keep the sessions alive after the lock is released,
// even if they are removed meanwhile.
template <class Pred>
std::vector<SessionPtr> ServerState::collect(Pred pred) const {
  std::vector<SessionPtr> out;
  std::shared_lock lock(sessions_mutex_);
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) {
    if (pred(*session)) out.push_back(session);
  }
  return out;
}

std::vector<SessionPtr> ServerState::all_sessions() const {
  return collect([](const Session&) { return true; });
}

std::vector<SessionPtr> ServerState::sessions_in_channel(std::uint8_t channel_id) const {
  // A user in no voice channel has an empty optional, which equals no id.
  return collect([channel_id](const Session& s) { return s.voice_channel() == channel_id; });
}

std::vector<SessionPtr> ServerState::chat_subscribers(std::uint8_t channel_id) const {
  return collect([channel_id](const Session& s) { return s.is_subscribed(channel_id); });
}

std::vector<proto::Channel> ServerState::channel_list() const {
  std::shared_lock lock(channels_mutex_);
  return channels_;
}

std::optional<proto::Channel> ServerState::find_channel(std::uint8_t id) const {
  std::shared_lock lock(channels_mutex_);
  for (const auto& c : channels_) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

// The database is read before the lock is taken, so readers of the list do not wait for it. If the
// read fails the old list stays; an empty result, unlike at start, replaces it.
void ServerState::reload_channels() {
  if (!storage_) return;
  auto listed = storage_->list_channels();
  if (!listed) return;
  std::unique_lock lock(channels_mutex_);
  channels_ = std::move(*listed);
}

proto::ServerMessage ServerState::channel_state(std::uint8_t channel_id) const {
  proto::server::ChannelState state{channel_id, {}};
  for (const auto& s : sessions_in_channel(channel_id)) state.users.push_back(s->user_info());
  return state;
}

namespace {

// user_id is looked at only when exclude is set; callers that pass false give 0 as a filler.
void push_to_all(const std::vector<SessionPtr>& recipients, const proto::ServerMessage& msg,
                 bool exclude, std::uint32_t user_id) {
  if (recipients.empty()) return;
  // One encoding shared by every recipient.
  auto frame = encode_for_queue(msg);
  // A message that cannot be encoded reaches nobody, and the caller is not told.
  if (!frame) return;
  for (const auto& s : recipients) {
    if (exclude && s->user_id == user_id) continue;
    if (s->outgoing) s->outgoing->push(*frame);
  }
}

}  // namespace

void broadcast_to_channel(const ServerState& state, std::uint8_t channel_id,
                          const proto::ServerMessage& msg, bool exclude, std::uint32_t user_id) {
  push_to_all(state.sessions_in_channel(channel_id), msg, exclude, user_id);
}

void broadcast_to_subscribers(const ServerState& state, std::uint8_t channel_id,
                              proto::ServerMessage msg) {
  push_to_all(state.chat_subscribers(channel_id), msg, false, 0);
}

void broadcast_all(const ServerState& state, proto::ServerMessage msg) {
  push_to_all(state.all_sessions(), msg, false, 0);
}

}  // namespace vl::server
