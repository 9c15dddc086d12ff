#pragma once
// The LAN section of the connect page: hosting the LAN server from the window, its texts and the
// lines it shows. The start and stop run inside the frame update on the interface thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vl/engine/local_server.hpp"

namespace vl::app {

struct ClientApp;

// The start attempts of `engine::start_local_server`; ends Running, or Stopped with `host_error`
// holding the last attempt's error.
void start_local_server(ClientApp& app, const engine::HostingOptions& options = {});
// Fires the stop signal and waits for the server thread; `host_error` stays as it is.
void stop_local_server(ClientApp& app);

namespace lan {

inline constexpr std::string_view kStoppedHint =
    "Startet einen voice-lumna-Server auf diesem Rechner. Friends können sich mit deiner LAN-IP "
    "verbinden — kein eigener Server nötig.";
inline constexpr std::string_view kStartButton = "Server starten (LAN-Mode)";
inline constexpr std::string_view kRunningHint =
    "Friends connecten mit deiner LAN-IP + Port — z.B. 192.168.1.42:5050. Lokale IP findest du via "
    "`hostname -I` oder im OS-Netzwerkdialog.";
inline constexpr std::string_view kStopButton = "Stoppen";
inline constexpr std::string_view kConnectButton = "Mit lokalem Server verbinden";
inline constexpr float kHintSize = 11.5f;

// "Konnte nicht starten: {}" while stopped after a failure.
std::optional<std::string> error_line(const ClientApp& app);
// "● läuft auf {} (Voice {})" while running.
std::optional<std::string> running_line(const ClientApp& app);

// "Server starten (LAN-Mode)" was clicked.
inline void start_clicked(ClientApp& app) {
  start_local_server(app);
}
// "Stoppen" was clicked.
inline void stop_clicked(ClientApp& app) {
  stop_local_server(app);
}
// "Mit lokalem Server verbinden" was clicked with the control port copied before the buttons were
// drawn: the server field becomes 127.0.0.1 with that port, the settings are saved and Connect
// goes out with the trimmed name and never an administrator token.
void connect_own_clicked(ClientApp& app, std::uint16_t control_port);

}  // namespace lan

}  // namespace vl::app
