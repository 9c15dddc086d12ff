/*
 * Builds a ClientApp on two in-process channels and keeps their far ends, so a test can play the
 * engine: events go in through feed, and commands reads what the app sent back. The save callback
 * records each config and reports success. The free functions at the end make messages, channels
 * and users with filler values.
 */
#include "app_fixture.hpp"

#include <fmt/format.h>

#include "vl/app/events.hpp"

namespace vl::app::test {

AppFixture::AppFixture(engine::ClientConfig config,
                       std::optional<engine::ConfigLoadFailure> settings_failure)
    : t0(Clock::now()) {
  auto [cmd_tx, cmd_rx] = runtime::make_channel<engine::EngineCommand>();
  auto [ev_tx, ev_rx] = runtime::make_channel<engine::EngineEvent>();
  commands_rx_ = std::move(cmd_rx);
  events_tx_ = std::move(ev_tx);
  // The callback holds this, so the fixture must stay at its address; the header deletes copying
  // for that. saved is declared before app and so already exists if creation saves.
  app = ClientApp::create(
      std::move(cmd_tx), std::move(ev_rx), std::move(config), t0,
      [this](const engine::ClientConfig& c) {
        saved.push_back(c);
        return engine::ConfigSave::Saved;
      },
      settings_failure);
  // Takes out what creation sent, so a test's first call to commands returns only what the test
  // caused.
  created = commands();
}

void AppFixture::feed(std::vector<engine::EngineEvent> events) {
  // The whole batch is queued before the one drain, as when several events arrive within a frame.
  for (auto& e : events) (void)events_tx_.send(std::move(e));
  drain_engine_events(app);
  follow_undelivered(app);
}

std::vector<engine::EngineCommand> AppFixture::commands() {
  std::vector<engine::EngineCommand> out;
  while (auto c = commands_rx_.try_recv()) out.push_back(std::move(*c));
  return out;
}

// Goes through a Connected event instead of setting fields, so the app's own handling of a
// connection runs.
void AppFixture::connect(std::uint32_t me, std::vector<protocol::Channel> channels, bool admin) {
  feed(engine::ev::Connected{
      .identity =
          protocol::Identity{.user_id = me, .name = "me", .discriminator = 1, .account_id = {}},
      .role = admin ? protocol::Role::Admin : protocol::Role::Member,
      .channels = std::move(channels)});
}

// Name and body follow from the ids, so tests can tell messages apart: id 5 from user 9 reads
// "body 5" by "u9".
protocol::ChatMessage message(std::uint64_t id, std::optional<std::uint64_t> parent,
                              std::uint32_t user, std::uint8_t channel) {
  return protocol::ChatMessage{.id = id,
                               .channel_id = channel,
                               .parent_id = parent,
                               .user_id = user,
                               .user_name = fmt::format("u{}", user),
                               .body = fmt::format("body {}", id),
                               .created_at_ms = 0,
                               .edited_at_ms = {},
                               .deleted_at_ms = {}};
}

protocol::Channel voice(std::uint8_t id, std::string name) {
  return {.id = id, .name = std::move(name), .kind = protocol::ChannelKind::Voice};
}

protocol::Channel text(std::uint8_t id, std::string name) {
  return {.id = id, .name = std::move(name), .kind = protocol::ChannelKind::Threaded};
}

protocol::UserInfo user(std::uint32_t id, std::string name, std::uint8_t channel,
                        protocol::Presence presence) {
  return {.id = id,
          .name = std::move(name),
          .channel_id = channel,
          .presence = presence,
          .account_id = {}};
}

}  // namespace vl::app::test
