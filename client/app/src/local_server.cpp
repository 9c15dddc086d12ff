/*
 * Starts and stops a server hosted by the client, words its state for the user and connects the
 * client to it over loopback. A start attempt ends in either app.local_server or app.host_error,
 * and the two line functions read those fields.
 */
#include "vl/app/local_server.hpp"

#include <fmt/format.h>

#include <utility>

#include "vl/app/client_app.hpp"
#include "vl/app/text.hpp"
#include "vl/client_core/client_error.hpp"

namespace vl::app {

void start_local_server(ClientApp& app, const engine::HostingOptions& options) {
  // Cleared before the attempt, so an earlier failure does not outlive a successful start.
  app.host_error.reset();
  auto started = engine::start_local_server(options);
  if (started) {
    app.local_server = engine::LocalServer(std::move(*started));
  } else {
    app.host_error = started.error().message();
  }
}

void stop_local_server(ClientApp& app) {
  if (auto running = app.local_server.take()) running->stop_and_join();
}

namespace lan {

std::optional<std::string> error_line(const ClientApp& app) {
  // A running server hides any stored start error.
  if (app.local_server.running() || !app.host_error) return std::nullopt;
  return fmt::format("Konnte nicht starten: {}", *app.host_error);
}

std::optional<std::string> running_line(const ClientApp& app) {
  const auto* running = app.local_server.get();
  if (!running) return std::nullopt;
  return fmt::format("● läuft auf {} (Voice {})", client_core::format_addr(running->control_addr),
                     client_core::format_addr(running->voice_addr));
}

void connect_own_clicked(ClientApp& app, std::uint16_t control_port) {
  app.settings.server = fmt::format("127.0.0.1:{}", control_port);
  save_settings(app);
  app.send(engine::cmd::Connect{.server = app.settings.server,
                                .name = std::string(trim_unicode_ws(app.settings.name)),
                                .admin_token = std::nullopt});
}

}  // namespace lan

}  // namespace vl::app
