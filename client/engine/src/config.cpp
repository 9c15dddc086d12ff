#include "vl/engine/config.hpp"

#include <cstdlib>

#ifndef VL_DEFAULT_SERVER_HOST
#error "VL_DEFAULT_SERVER_HOST must name the deployment's server host"
#endif

namespace vl::engine {

std::string default_server_address() { return std::string(VL_DEFAULT_SERVER_HOST) + ":5000"; }

std::string_view ptt_mode_text(PttMode mode) noexcept {
  switch (mode) {
    case PttMode::PushToTalk:
      return "push_to_talk";
    case PttMode::VoiceActivation:
      return "voice_activation";
    case PttMode::AlwaysOn:
      return "always_on";
  }
  return "voice_activation";
}

std::expected<std::string, std::string> render_config(const ClientConfig&) {
  return std::unexpected(std::string("serialize: not yet"));
}

std::expected<ClientConfig, std::string> parse_config(std::string_view) { return ClientConfig{}; }

ConfigFile::ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

ClientConfig ConfigFile::load() { return ClientConfig{}; }

void ConfigFile::save(const ClientConfig& config) { (void)try_save(config); }

std::expected<void, std::string> ConfigFile::try_save(const ClientConfig& config) {
  auto text = render_config(config);
  if (!text) return std::unexpected(text.error());
  return {};
}

std::filesystem::path config_path_for(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return std::filesystem::path(xdg_config_home) / "voice-lumna" / "config.toml";
  if (home != nullptr && home[0] != '\0')
    return std::filesystem::path(home) / ".config" / "voice-lumna" / "config.toml";
  return "config.toml";
}

std::filesystem::path config_path() {
  return config_path_for(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

ConfigFile& process_config_file() {
  static ConfigFile file(config_path());
  return file;
}

ClientConfig load_config() { return process_config_file().load(); }

void save_config(const ClientConfig& config) { process_config_file().save(config); }

protocol::ClientToken ensure_client_token(ClientConfig& config) {
  return ensure_client_token(config, process_config_file());
}

protocol::ClientToken ensure_client_token(ClientConfig&, ConfigFile&) { return {}; }

}  // namespace vl::engine

fmt::format_context::iterator fmt::formatter<vl::engine::ClientConfig>::format(
    const vl::engine::ClientConfig&, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format("ClientConfig", ctx);
}
