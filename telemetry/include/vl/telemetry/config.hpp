// The settings of one reporter, from the QUARN_ environment variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl::telemetry {

struct TelemetryConfig {
  static constexpr std::string_view kDefaultEndpoint = "http://localhost:5173";

  std::string endpoint{kDefaultEndpoint};
  std::optional<std::string> token;
  std::string project{"unknown"};
  // Relative paths resolve against the working directory at each file operation.
  std::string queue_path{".quarn-unknown-queue.jsonl"};
  std::chrono::milliseconds flush_interval{2000};
  std::size_t batch_size = 5;
  std::size_t max_pending = 10000;
  bool debug = false;

  // Reads QUARN_ENDPOINT, QUARN_TOKEN, QUARN_PROJECT and QUARN_DEBUG; unset or non-UTF-8 values
  // take the defaults, an empty token counts as none. Never fails.
  static TelemetryConfig from_env();
  // Present values are used unchanged; debug is on only for exactly "1".
  static TelemetryConfig make(std::optional<std::string> endpoint, std::optional<std::string> token,
                              std::optional<std::string> project, std::optional<std::string> debug);
  // The same configuration for another project, with its queue path computed again.
  TelemetryConfig with_project(std::string project) const;
};

// ASCII letters, digits and '-' kept; every other character (scalar value) becomes one '_'.
std::string sanitize_project(std::string_view project);
// ".quarn-{sanitized project}-queue.jsonl"
std::string queue_file_name(std::string_view project);
// The endpoint without its trailing '/'s, "/api/ingest/", then the project percent-encoded.
std::string ingest_url(const TelemetryConfig& config);

}  // namespace vl::telemetry
