#pragma once
// A ClientApp wired to channels the test holds: events go in, commands and saves are recorded.

#include <vector>

#include "vl/app/client_app.hpp"
#include "vl/engine/commands.hpp"

namespace vl::app::test {

class AppFixture {
 public:
  // Not `= {}`: g++ 12 then warns falsely that the settings' base may be used uninitialized.
  explicit AppFixture(engine::ClientConfig config = engine::ClientConfig(),
                      std::optional<engine::ConfigLoadFailure> settings_failure = std::nullopt);
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  // Sends the events and applies them as a frame's step does: the drain, then the undelivered
  // chat followed once.
  void feed(std::vector<engine::EngineEvent> events);
  void feed(engine::EngineEvent event) { feed(std::vector<engine::EngineEvent>{std::move(event)}); }
  // Sends an event for the next frame's drain to apply.
  void queue(engine::EngineEvent event) { (void)events_tx_.send(std::move(event)); }
  // Every command sent since the last call, in order.
  std::vector<engine::EngineCommand> commands();
  // Connected as user `me` ("me#0001") with the channels given.
  void connect(std::uint32_t me, std::vector<protocol::Channel> channels, bool admin = false);
  // Drops the engine's receiving end, as when the engine thread has ended.
  void close_engine() { commands_rx_ = {}; }

  Instant t0;
  std::vector<engine::EngineCommand> created;  // what the creation sent
  std::vector<engine::ClientConfig> saved;
  ClientApp app;

 private:
  engine::EventSender events_tx_;
  engine::CommandReceiver commands_rx_;
};

protocol::ChatMessage message(std::uint64_t id, std::optional<std::uint64_t> parent = std::nullopt,
                              std::uint32_t user = 9, std::uint8_t channel = 1);
protocol::Channel voice(std::uint8_t id, std::string name);
protocol::Channel text(std::uint8_t id, std::string name);
protocol::UserInfo user(std::uint32_t id, std::string name, std::uint8_t channel,
                        protocol::Presence presence = protocol::Presence::Online);

}  // namespace vl::app::test
