// voice-lumna-test-server: a headless voice server for tests, benchmarks and manual runs.
// Prints "ready control=ADDR voice=ADDR" once serving; SIGTERM or SIGINT shuts it down in order.
#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "vl/runtime/log.hpp"
#include "vl/runtime/run.hpp"
#include "vl/server/control.hpp"
#include "vl/server/server.hpp"
#include "vl/server/tls.hpp"

namespace {

using asio::ip::udp;
using vl::server::ServerConfig;

constexpr std::string_view kUsage =
    "usage: voice-lumna-test-server [--control ADDR] [--voice ADDR] [--public-voice-port N] "
    "[--db PATH | --no-db] [--admin-token-hash HEX]... [--everyone-admin] "
    "[--idle-timeout-secs N] [--voice-budget N] [--control-budget N] [--chat-budget BYTES] "
    "[--cert PATH --key PATH] "
    "[--channel NAME:voice|threaded:ID]...";

// "NAME:voice:ID" or "NAME:threaded:ID"; the name may itself hold colons.
std::optional<vl::server::ChannelSeed> parse_channel(std::string_view text) {
  // Splits from the right, since the kind and the id cannot hold a colon but the name can.
  // "a:b:voice:3" has its last colon at 9 and the one before at 3, giving name "a:b", kind "voice"
  // and id 3. Refusing a colon at 0 here keeps last - 1 below from wrapping round.
  const auto last = text.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto mid = text.rfind(':', last - 1);
  // A colon at 0 would leave an empty name, so ":voice:3" is refused.
  if (mid == std::string_view::npos || mid == 0) return std::nullopt;
  const auto id = vl::tools::parse_number<std::uint8_t>(text.substr(last + 1));
  const std::string_view kind = text.substr(mid + 1, last - mid - 1);
  if (!id || (kind != "voice" && kind != "threaded")) return std::nullopt;
  return vl::server::ChannelSeed{
      std::string(text.substr(0, mid)),
      kind == "voice" ? vl::protocol::ChannelKind::Voice : vl::protocol::ChannelKind::Threaded,
      *id};
}

// everyone_admin stays outside the config because run_server takes it as an argument of its own.
struct Options {
  ServerConfig config;
  bool everyone_admin = false;
};

// Applies the flags from left to right, so a repeated single-value flag keeps its last value. Any
// unknown flag, missing value or unparsable value yields nullopt, which main turns into the usage
// text and exit code 2.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // Port 0 lets the system choose a free port at bind time, which is why the ready line reports
  // the bound addresses and not these.
  o.config.control_addr = udp::endpoint(loopback, 0);
  o.config.voice_addr = udp::endpoint(loopback, 0);
  o.config.db_path = ":memory:";
  std::vector<vl::server::ChannelSeed> channels;
  std::optional<std::string> cert, key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Takes the next argument by advancing the loop's own i, so a branch must call it once at
    // most. It does not look at what it takes: in "--db --no-db" the second word becomes the path.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (flag == "--everyone-admin") {
      o.everyone_admin = true;
    } else if (flag == "--no-db") {
      o.config.db_path.reset();
    } else if (flag == "--control" || flag == "--voice") {
      auto v = value();
      auto addr = v ? vl::tools::parse_endpoint(*v) : std::nullopt;
      // A missing value and an unparsable one both arrive here as an empty optional.
      if (!addr) return std::nullopt;
      (flag == "--control" ? o.config.control_addr : o.config.voice_addr) = *addr;
    } else if (flag == "--public-voice-port") {
      auto v = value();
      auto port = v ? vl::tools::parse_number<std::uint16_t>(*v) : std::nullopt;
      if (!port) return std::nullopt;
      o.config.public_voice_port = *port;
    } else if (flag == "--idle-timeout-secs") {
      auto v = value();
      auto secs = v ? vl::tools::parse_number<std::uint64_t>(*v) : std::nullopt;
      if (!secs) return std::nullopt;
      o.config.idle_timeout_secs = *secs;
    } else if (flag == "--voice-budget" || flag == "--control-budget" || flag == "--chat-budget") {
      // Per session and second; 0 turns the budget off.
      auto v = value();
      auto rate = v ? vl::tools::parse_number<std::uint32_t>(*v) : std::nullopt;
      if (!rate) return std::nullopt;
      (flag == "--voice-budget"     ? o.config.voice_budget
       : flag == "--control-budget" ? o.config.control_budget
                                    : o.config.chat_budget) = *rate;
      // Without a chat budget, none shared by all either: the throughput runs want neither.
      if (flag == "--chat-budget" && *rate == 0) o.config.chat_fanout_budget = 0;
    } else if (flag == "--db" || flag == "--cert" || flag == "--key" ||
               flag == "--admin-token-hash") {
      auto v = value();
      if (!v) return std::nullopt;
      if (flag == "--db") o.config.db_path = std::string(*v);
      if (flag == "--cert") cert = std::string(*v);
      if (flag == "--key") key = std::string(*v);
      if (flag == "--admin-token-hash") {
        // The list comes into being with the first hash, so giving no hash stays distinct from an
        // empty list; further flags append to it.
        if (!o.config.admin_token_hashes) o.config.admin_token_hashes.emplace();
        o.config.admin_token_hashes->emplace_back(*v);
      }
    } else if (flag == "--channel") {
      auto v = value();
      auto seed = v ? parse_channel(*v) : std::nullopt;
      if (!seed) return std::nullopt;
      channels.push_back(*seed);
    } else {
      return std::nullopt;
    }
  }
  // Certificate and key are accepted only as a pair. The check waits until the loop is over so
  // that the two flags may come in either order.
  if (cert.has_value() != key.has_value()) return std::nullopt;
  if (cert) o.config.tls = vl::server::TlsSettings{*cert, *key, false};
  // A single --channel replaces the default seeds altogether; they are not merged.
  o.config.default_channels = channels.empty() ? vl::server::default_channel_seeds() : channels;
  return o;
}

// Yields the exit code of the process. The options are taken by value, so they live in the
// coroutine's frame, while io is a reference and must outlive the coroutine.
asio::awaitable<int> serve(asio::io_context& io, Options options) {
  // Installed before the server starts so a signal during start-up is not lost.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // Only the config member is moved from, so everyone_admin can still be read in the same call.
  auto server = co_await vl::server::run_server(io, std::move(options.config),
                                                vl::telemetry::TelemetryClient::disabled(),
                                                options.everyone_admin);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    co_return 1;
  }
  const std::string line = fmt::format("ready control={} voice={}\n",
                                       vl::server::format_peer(server->bound_control_addr()),
                                       vl::server::format_peer(server->bound_voice_addr()));
  std::fputs(line.c_str(), stdout);
  // A piped stdout is usually fully buffered; without the flush a parent waiting for the ready
  // line could wait until exit.
  std::fflush(stdout);
  // as_tuple returns the error code as a value instead of throwing, so a wait that ends in an
  // error still goes on to the shutdown below.
  co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await server->shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    // A string_view promises no terminating null, so the length is passed as the precision, which
    // printf reads as an int.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  vl::log::init_from_env();
  vl::server::install_server_crypto_provider();
  asio::io_context io;
  const auto code = vl::runtime::run_to_completion(io, serve(io, std::move(*options)));
  vl::log::flush();
  // A run that ends without a result counts as a failure and exits with 1, like a failed start.
  return code.value_or(1);
}
