/*
 * Builds a reporter's settings and derives the queue file name and the ingest URL from the
 * project. from_env filters the environment's text, make fills in defaults, and with_project sets
 * the project and its queue path together so that they agree.
 */
#include "vl/telemetry/config.hpp"

#include <cstdlib>

#include "vl/runtime/utf8.hpp"

namespace vl::telemetry {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !runtime::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Fixed ASCII ranges, unlike std::isalnum, do not depend on the locale.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

TelemetryConfig TelemetryConfig::from_env() {
  auto token = env_text("QUARN_TOKEN");
  // Only the token treats empty as unset. An empty project is kept and gives the file name
  // ".quarn--queue.jsonl".
  if (token && token->empty()) token.reset();
  return make(env_text("QUARN_ENDPOINT"), std::move(token), env_text("QUARN_PROJECT"),
              env_text("QUARN_DEBUG"));
}

TelemetryConfig TelemetryConfig::make(std::optional<std::string> endpoint,
                                      std::optional<std::string> token,
                                      std::optional<std::string> project,
                                      std::optional<std::string> debug) {
  TelemetryConfig config;
  if (endpoint) config.endpoint = std::move(*endpoint);
  config.token = std::move(token);
  config.debug = debug.has_value() && *debug == "1";
  return config.with_project(project ? std::move(*project) : std::string("unknown"));
}

TelemetryConfig TelemetryConfig::with_project(std::string new_project) const {
  TelemetryConfig config = *this;
  // Must come before the move below, which empties new_project.
  config.queue_path = queue_file_name(new_project);
  config.project = std::move(new_project);
  return config;
}

std::string sanitize_project(std::string_view project) {
  std::string out;
  out.reserve(project.size());
  for (std::size_t i = 0; i < project.size(); ++i) {
    const auto c = static_cast<unsigned char>(project[i]);
    if (is_ascii_alnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      out += '_';  // one '_' per character: continuation bytes add nothing
    }
  }
  return out;
}

std::string queue_file_name(std::string_view project) {
  return ".quarn-" + sanitize_project(project) + "-queue.jsonl";
}

std::string ingest_url(const TelemetryConfig& config) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string_view endpoint = config.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url(endpoint);
  url += "/api/ingest/";
  for (const char ch : config.project) {
    const auto c = static_cast<unsigned char>(ch);
    // These characters pass unchanged; the rest are encoded byte by byte, so "a b" becomes
    // "a%20b". A '/' becomes "%2F", which keeps the project a single path segment.
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

}  // namespace vl::telemetry
