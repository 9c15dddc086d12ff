// The state every server task shares: admitted sessions (by user id and by voice token), the
// in-memory channel list and the optional chat storage; and the three broadcasts.
// The server runs all its tasks on one event loop; the locks are there because the state is
// built for several threads.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vl/protocol/records.hpp"
#include "vl/quic/admission.hpp"
#include "vl/server/limits.hpp"
#include "vl/server/outgoing.hpp"
#include "vl/server/storage.hpp"

namespace vl::server {

using ClientToken = protocol::ClientToken;

// The voice channel value Goodbye sets: names no channel, the session loop then ends.
inline constexpr std::uint8_t kLeavingMark = 255;

// Sessions a server admits, in all and per peer address; the host's own loopback clients are
// held to the total only.
inline constexpr quic::CapLimits kSessionCaps{
    .total = 1024, .per_address = 32, .loopback_exempt = true};

// Who is in each voice channel and where the relay sends them, so that routing one datagram reads
// its channel under one lock instead of walking every session. The sessions of a state keep it:
// a registered session moves in it whenever its channel or voice address is set and leaves it
// when it is removed. The leaving mark 255 is a channel here as it is to the relay.
class ChannelMembers {
 public:
  struct Member {
    std::uint32_t user_id = 0;
    std::optional<asio::ip::udp::endpoint> voice_addr;
  };

  // Calls `visit` with each member of `channel` under the read lock; `visit` must not wait or
  // take a lock of the state.
  template <class Visit>
  void for_each(std::uint8_t channel, Visit&& visit) const {
    std::shared_lock lock(mutex_);
    for (const Member& m : channels_[channel]) visit(m);
  }

 private:
  friend class Session;
  friend class ServerState;
  void add(std::uint8_t channel, std::uint32_t user_id,
           std::optional<asio::ip::udp::endpoint> voice_addr);
  void erase(std::uint8_t channel, std::uint32_t user_id);
  void set_addr(std::uint8_t channel, std::uint32_t user_id, const asio::ip::udp::endpoint& addr);

  // Written under the write lock by the sessions (handler: channels; relay: addresses) and by
  // registration and removal; read by the relay. Taken before a session's own locks, never after.
  mutable std::shared_mutex mutex_;
  std::array<std::vector<Member>, 256> channels_;
};

class Session {
 public:
  Session(std::uint32_t user_id, ClientToken client_token, std::string name,
          std::uint16_t discriminator, std::optional<std::uint64_t> account_id, protocol::Role role,
          std::uint64_t voice_token, asio::ip::address control_peer,
          std::shared_ptr<OutgoingQueue> outgoing);

  // Fixed at the handshake.
  const std::uint32_t user_id;
  const ClientToken client_token;
  const std::string name;
  const std::uint16_t discriminator;
  const std::optional<std::uint64_t> account_id;
  const std::uint64_t voice_token;
  // The control connection's peer IP: the only source the voice address is learned from.
  const asio::ip::address control_peer;
  // The only way messages reach this client; the control task's writer drains it.
  const std::shared_ptr<OutgoingQueue> outgoing;

  std::optional<std::uint8_t> voice_channel() const;
  void set_voice_channel(std::optional<std::uint8_t> channel);
  protocol::Presence presence() const;
  void set_presence(protocol::Presence presence);
  protocol::Role role() const;
  std::optional<asio::ip::udp::endpoint> voice_addr() const;
  void set_voice_addr(asio::ip::udp::endpoint addr);
  bool echo() const { return echo_.load(); }
  void set_echo(bool on) { echo_.store(on); }
  // Spends one voice datagram at `now` from a budget of `rate` a second and bursts of `burst`,
  // full at the first datagram; false when none is left. A rate of 0 is no budget.
  bool spend_voice_budget(std::uint32_t rate, std::uint32_t burst,
                          TokenBucket::Clock::time_point now);

  // True when the id was not yet subscribed / was subscribed.
  bool subscribe_chat(std::uint8_t channel_id);
  bool unsubscribe_chat(std::uint8_t channel_id);
  bool is_subscribed(std::uint8_t channel_id) const;

  // channel_id 255 when in no channel or leaving.
  protocol::UserInfo user_info() const;

  // Queues one message for this client; dropped when the queue is closed.
  void send(const protocol::ServerMessage& msg) const;

 private:
  // Each field below is written by the handler (voice_addr_ by the voice relay), read by the
  // handler, the snapshots and the relay; each under its own lock, taken for one access. The
  // channel and the address are set with the index's write lock held, so the index follows them.
  mutable std::shared_mutex channel_mutex_;
  std::optional<std::uint8_t> voice_channel_;
  mutable std::shared_mutex presence_mutex_;
  protocol::Presence presence_ = protocol::Presence::Online;
  mutable std::shared_mutex role_mutex_;
  protocol::Role role_;
  mutable std::shared_mutex addr_mutex_;
  std::optional<asio::ip::udp::endpoint> voice_addr_;
  mutable std::shared_mutex subs_mutex_;
  std::set<std::uint8_t> chat_subscriptions_;
  std::atomic<bool> echo_{false};
  // Spent by the voice relay alone; the lock keeps it safe should another task ever look.
  std::mutex budget_mutex_;
  std::optional<TokenBucket> voice_budget_;
  // The state's channel index, set by register_session before the session is shared (none for
  // a session built outside a state); listed_ is true from then until remove_session, under the
  // index's lock. A removed session may still set its channel; the index then ignores it.
  friend class ServerState;
  std::shared_ptr<ChannelMembers> members_;
  bool listed_ = false;
};

using SessionPtr = std::shared_ptr<Session>;

class ServerState {
 public:
  // The state a server starts with: seeds the storage with the defaults, loads its channel list
  // (the defaults when it holds none) and hands out user ids above every stored author's. Fails
  // as Storage::start does; a server must not serve from a storage it cannot read.
  static std::expected<std::shared_ptr<ServerState>, StorageError> open(
      const std::vector<ChannelSeed>& default_channels, std::shared_ptr<Storage> storage,
      std::optional<std::vector<std::string>> admin_hashes, bool everyone_admin,
      quic::CapLimits session_caps = kSessionCaps);
  // As open, for a storage known to be sound (tests, benchmarks); a storage failure leaves the
  // default channels, with a WARN line, and user ids still start above every stored author's.
  // When even those cannot be read, no id is known to be free: the program ends (logged).
  static std::shared_ptr<ServerState> create(const std::vector<ChannelSeed>& default_channels,
                                             std::shared_ptr<Storage> storage,
                                             std::optional<std::vector<std::string>> admin_hashes,
                                             bool everyone_admin,
                                             quic::CapLimits session_caps = kSessionCaps);

  // A place among the sessions for a connection from `peer`, taken before its Hello is checked
  // further: Admitted, or the cap that is full (nothing taken).
  quic::AddressCaps::Verdict take_session_place(const asio::ip::address& peer);
  // Gives back a place taken for `peer`.
  void release_session_place(const asio::ip::address& peer);

  // A registered session holds its identity in the storage until it is removed.
  SessionPtr register_session(const ClientToken& client_token, std::string name,
                              std::uint16_t discriminator, std::optional<std::uint64_t> account_id,
                              protocol::Role role, std::uint64_t voice_token,
                              asio::ip::address control_peer,
                              std::shared_ptr<OutgoingQueue> outgoing);
  SessionPtr remove_session(std::uint32_t user_id);
  SessionPtr session_by_id(std::uint32_t user_id) const;
  SessionPtr session_by_voice_token(std::uint64_t voice_token) const;
  std::vector<SessionPtr> all_sessions() const;
  std::vector<SessionPtr> sessions_in_channel(std::uint8_t channel_id) const;
  std::vector<SessionPtr> chat_subscribers(std::uint8_t channel_id) const;
  // The relay's view of the same membership as sessions_in_channel, with the voice addresses.
  const ChannelMembers& channel_members() const { return *members_; }

  std::vector<protocol::Channel> channel_list() const;
  std::optional<protocol::Channel> find_channel(std::uint8_t id) const;
  // Follows the storage, also to an empty list; a failed read keeps the old list.
  void reload_channels();
  protocol::ServerMessage channel_state(std::uint8_t channel_id) const;

  Storage* storage() const { return storage_.get(); }
  const std::optional<std::vector<std::string>>& admin_token_hashes() const {
    return admin_hashes_;
  }
  bool everyone_admin() const { return everyone_admin_; }

 private:
  ServerState() = default;
  // What a storage that cannot be read at start does: fails the start (open), or leaves the
  // default channels with a WARN line (create).
  enum class StorageFailure { Fails, Warns };
  static std::expected<std::shared_ptr<ServerState>, StorageError> start(
      const std::vector<ChannelSeed>& default_channels, std::shared_ptr<Storage> storage,
      std::optional<std::vector<std::string>> admin_hashes, bool everyone_admin,
      quic::CapLimits session_caps, StorageFailure on_failure);
  // Channels and the first user id from the storage, if any.
  std::expected<void, StorageError> load_storage(const std::vector<ChannelSeed>& default_channels);
  template <class Pred>
  std::vector<SessionPtr> collect(Pred pred) const;

  std::optional<std::vector<std::string>> admin_hashes_;
  std::shared_ptr<Storage> storage_;
  bool everyone_admin_ = false;
  // Registration and removal write these (sessions_ first, voice_tokens_ second, never both
  // held); everything else reads them.
  mutable std::shared_mutex sessions_mutex_;
  std::unordered_map<std::uint32_t, SessionPtr> sessions_;
  mutable std::shared_mutex tokens_mutex_;
  std::unordered_map<std::uint64_t, std::uint32_t> voice_tokens_;
  // Lists a session before it enters sessions_ and drops it after it has left; shared with the
  // sessions, which may outlive the state.
  std::shared_ptr<ChannelMembers> members_ = std::make_shared<ChannelMembers>();
  // Written by reload_channels (handler), read by Welcome and the handler.
  mutable std::shared_mutex channels_mutex_;
  std::vector<protocol::Channel> channels_;
  std::atomic<std::uint32_t> next_user_id_{1};
  // Taken and given back by the control tasks, one call at a time under places_mutex_.
  std::mutex places_mutex_;
  quic::AddressCaps session_places_{kSessionCaps};
};

using StatePtr = std::shared_ptr<ServerState>;

// Each pushes one copy into the queue of every recipient, with no state lock held.
void broadcast_to_channel(const ServerState& state, std::uint8_t channel_id,
                          const protocol::ServerMessage& msg, bool exclude, std::uint32_t user_id);
void broadcast_to_subscribers(const ServerState& state, std::uint8_t channel_id,
                              protocol::ServerMessage msg);
void broadcast_all(const ServerState& state, protocol::ServerMessage msg);

}  // namespace vl::server
