// voice-lumna-hostile MODE [--seconds S] [--control-port N] [--senders N] [--rate N]
//   [--payload N] [--answer-hellos N]: a voice server on 127.0.0.1 that misbehaves towards every
//   client in one way.
// Prints "ready control=ADDR voice=ADDR" once serving, runs until the time is up or SIGTERM or
// SIGINT comes, then prints one "summary mode=... key=value..." line.
#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "vl/hostile/hostile.hpp"

namespace {

using vl::hostile::Mode;

// The mode list is built from all_modes(), so a mode added to that table shows up here without a
// change to this text. The defaults in brackets are typed by hand and must follow Options and
// Args.
std::string usage() {
  std::string modes;
  for (Mode m : vl::hostile::all_modes()) modes += fmt::format(" {}", vl::hostile::mode_name(m));
  return fmt::format(
      "usage: voice-lumna-hostile MODE [--seconds S (30)] [--control-port N] [--senders N (2000)]\n"
      "         [--rate N] [--payload N (60)] [--answer-hellos N (0: all)]\n"
      "modes:{}\n",
      modes);
}

struct Args {
  vl::hostile::Options options;
  double seconds = 30;
};

// Gives nullopt for a missing or unknown mode, an unknown flag, a flag without its value or a
// value out of range; main then prints the usage. A flag given twice keeps its last value.
std::optional<Args> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  auto mode = vl::hostile::parse_mode(argv[1]);
  if (!mode) return std::nullopt;
  Args a;
  a.options.mode = *mode;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    // The extra step takes the value along with its flag: with "history --seconds 5" the flag is
    // argv[2], the value argv[3], and the loop goes on at 4.
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--seconds") {
      auto s = vl::tools::parse_number<double>(value);
      ok = s && *s > 0;
      if (ok) a.seconds = *s;
    } else if (flag == "--control-port") {
      // Parsing as 16 bits refuses 65536 and up; 0 passes and means any free port.
      auto p = vl::tools::parse_number<std::uint16_t>(value);
      ok = p.has_value();
      if (ok) a.options.control_port = *p;
    } else if (flag == "--senders" || flag == "--rate") {
      auto n = vl::tools::parse_number<std::uint32_t>(value);
      // Zero is refused because a rate of 0 in Options stands for the mode's default, which is had
      // by leaving the flag out.
      ok = n && *n > 0;
      if (ok) (flag == "--senders" ? a.options.senders : a.options.rate) = *n;
    } else if (flag == "--answer-hellos") {
      auto n = vl::tools::parse_number<std::uint32_t>(value);
      ok = n.has_value();
      if (ok) a.options.answer_hellos = *n;
    } else if (flag == "--payload") {
      auto n = vl::tools::parse_number<std::size_t>(value);
      // Zero is allowed and makes voice datagrams that are only a header.
      ok = n && *n <= 1492;
      if (ok) a.options.payload = *n;
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fputs(usage().c_str(), stderr);
    // Exit code 2 means bad arguments, 1 a server that could not start.
    return 2;
  }
  asio::io_context io;
  // Registered before the server starts, so a signal that comes before async_wait is queued and
  // still ends the run.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  auto server = vl::hostile::HostileServer::start(io, args->options);
  if (!server) {
    std::fprintf(stderr, "voice-lumna-hostile: %s\n", server.error().c_str());
    return 1;
  }
  // Asked of the running server, since a control port of 0 is only settled by the bind.
  const auto control = (*server)->control();
  const auto voice = (*server)->voice();
  std::printf("ready control=%s:%u voice=%s:%u\n", control.address().to_string().c_str(),
              control.port(), voice.address().to_string().c_str(), voice.port());
  // Stdout into a pipe is buffered in blocks; without the flush a waiting parent would not see the
  // ready line.
  std::fflush(stdout);

  asio::steady_timer limit(io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(args->seconds)));
  limit.async_wait([&](std::error_code) { io.stop(); });
  signals.async_wait([&](std::error_code, int) { io.stop(); });
  // The server's pending accept and receive keep the loop busy, so it is the timer or a signal
  // that ends it.
  io.run();

  const auto& c = (*server)->counts();
  std::printf(
      "summary mode=%s connections=%llu hellos=%llu frames_in=%llu datagrams_out=%llu "
      "datagrams_in=%llu\n",
      std::string(vl::hostile::mode_name(args->options.mode)).c_str(),
      static_cast<unsigned long long>(c.connections.load()),
      static_cast<unsigned long long>(c.hellos.load()),
      static_cast<unsigned long long>(c.frames_in.load()),
      static_cast<unsigned long long>(c.datagrams_out.load()),
      static_cast<unsigned long long>(c.datagrams_in.load()));
  std::fflush(stdout);
  return 0;
}
