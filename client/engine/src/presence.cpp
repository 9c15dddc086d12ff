/*
 * Works out the effective presence from the chosen one and the idle time, and applies it. The
 * capture mute, the interface event and the message to the server follow only on a change or when
 * forced. The overload taking a client merely wraps it as the sender for the other one.
 */
#include "vl/engine/presence.hpp"

#include "vl/runtime/log.hpp"

namespace vl::engine {

Presence effective_presence(Presence manual, std::uint64_t afk_idle_seconds,
                            EngineClock::time_point last_activity, EngineClock::time_point now) {
  if (manual != Presence::Online || afk_idle_seconds == 0) return manual;
  // A last activity later than `now` counts as no idle time, since a negative count would turn
  // huge in the unsigned comparison. Fractions are cut off, so 299.9 s with a limit of 300 is
  // still Online.
  const auto idle = now > last_activity
                        ? std::chrono::duration_cast<std::chrono::seconds>(now - last_activity)
                        : std::chrono::seconds(0);
  return static_cast<std::uint64_t>(idle.count()) >= afk_idle_seconds ? Presence::Afk
                                                                      : Presence::Online;
}

asio::awaitable<Presence> update_presence(std::optional<std::uint32_t> own_user_id,
                                          EngineState& state, client_core::Client* client,
                                          bool forced, EngineClock::time_point now) {
  PresenceSender send;
  if (client != nullptr) {
    send = [client](Presence p) { return client->set_presence(p); };
  }
  // Awaited here so that `send` lives until the other overload, which takes it by reference, is
  // done.
  co_return co_await update_presence(own_user_id, state, send, forced, now);
}

asio::awaitable<Presence> update_presence(std::optional<std::uint32_t> own_user_id,
                                          EngineState& state, const PresenceSender& send,
                                          bool forced, EngineClock::time_point now) {
  const Presence effective = effective_presence(
      state.settings.presence_manual, state.settings.afk_idle_seconds, state.last_activity, now);
  const bool changed = effective != state.presence_effective;
  state.presence_effective = effective;
  if (!changed && !forced) co_return effective;
  state.capture->muted = effective == Presence::Dnd;
  if (own_user_id) state.emit(ev::PresenceChanged{*own_user_id, effective});
  if (send) {
    auto sent = co_await send(effective);
    if (!sent) {
      log::write(log::Level::Warn, "voice_lumna::engine", "set_presence failed",
                 {log::kv("err", sent.error())});
    }
  }
  co_return effective;
}

}  // namespace vl::engine
