/*
 * Labels and guards the connect button and sends the Connect command with trimmed copies of the
 * form's fields, leaving the fields themselves as typed.
 */
#include "vl/app/connect_page.hpp"

#include "vl/app/text.hpp"

namespace vl::app::connect_page {

std::string_view button_label(const ClientApp& app) {
  return app.connecting ? "connecting…" : "connect";
}

bool button_enabled(const ClientApp& app) {
  return !app.connecting;
}

void form_changed(ClientApp& app) {
  save_settings(app);
}

void connect_clicked(ClientApp& app) {
  if (!button_enabled(app)) return;
  engine::cmd::Connect connect{.server = std::string(trim_unicode_ws(app.settings.server)),
                               .name = std::string(trim_unicode_ws(app.settings.name)),
                               .admin_token = std::nullopt};
  const auto token = trim_unicode_ws(app.admin_token);
  // A blank token is left out as nullopt rather than sent as an empty string.
  if (!token.empty()) connect.admin_token = std::string(token);
  app.send(std::move(connect));
}

}  // namespace vl::app::connect_page
