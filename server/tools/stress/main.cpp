// voice-lumna-stress MODE [options] [-- server flags]: starts the test server (or uses a
// running one), runs one attack for a bounded time while an honest client connects once a
// second, then stops the server with SIGTERM and prints what it measured, ending with one
// "summary mode=... key=value..." line for scripts.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "args.hpp"
#include "stress.hpp"
#include "vl/client_core/tls.hpp"

namespace vl::stress {

// ---- small helpers ----

std::string ms_text(double ms) {
  return ms < 10 ? fmt::format("{:.2f} ms", ms) : fmt::format("{:.0f} ms", ms);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void sleep_until(Clock::time_point t) {
  std::this_thread::sleep_until(t);
}

void Report::line(const std::string& name, const std::string& text) {
  std::lock_guard lock(mutex_);
  std::printf("%-20s %s\n", (name + ":").c_str(), text.c_str());
  std::fflush(stdout);
}

void Report::value(const std::string& key, const std::string& v) {
  std::lock_guard lock(mutex_);
  values_.emplace_back(key, v);
}

void Report::value(const std::string& key, double v) {
  value(key, v == static_cast<double>(static_cast<long long>(v))
                 ? fmt::format("{}", static_cast<long long>(v))
                 : fmt::format("{:.1f}", v));
}

void Report::print_summary(const std::string& mode) const {
  std::lock_guard lock(mutex_);
  std::string out = "summary mode=" + mode;
  for (const auto& [k, v] : values_) out += fmt::format(" {}={}", k, v);
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
}

namespace {

constexpr std::string_view kUsage =
    "usage: voice-lumna-stress MODE [--seconds S] [--rate N] [--count N] [--sources N]\n"
    "         [--first-source N] [--follow-retry] [--no-honest] [--stop-bound-ms N]\n"
    "         [--server-bin PATH] [--server-log PATH] [--connect ADDR [--server-pid PID]]\n"
    "         [-- SERVER FLAGS...]\n"
    "modes (defaults):\n"
    "  handshake-flood  valid Initials at --rate (2000/s) from --sources (16) addresses, 10 s\n"
    "  voice-flood      a Member's own voice at --rate (30000/s) into a channel of --count (10), "
    "10 s\n"
    "  ping-no-read     --count (10) clients sending Ping and never reading, 10 s\n"
    "  idle             --count (1000) connections at --rate (200/s) that never open a stream, 30 "
    "s\n"
    "  hijack           a voice datagram with another session's token from another address, 3 s\n"
    "  slow-chat        --count (10) chat subscribers that never read, posts at --rate (150/s)\n"
    "                   shared by --sources (1) members, 10 s\n"
    "  chat-burst       1000 posts and 1000 edits of 4096 bytes back to back from 1 member, then "
    "from 5\n"
    "                   at once, then posts at --rate (16384 bytes/s each), 30 s; then 1000 posts\n"
    "                   each from 30 members on 1 address, then from 30 on each of 4, 10 s each;\n"
    "                   to --count (5) readers (2 behind 50 ms each way) while an honest member\n"
    "                   posts every 2 s\n"
    "Attackers use 127.0.0.<first-source> (2) and up; the honest client 127.0.0.1.\n";

struct Mode {
  void (*run)(AttackContext&);
  std::chrono::milliseconds duration;
  bool probe = true;  // the once-a-second honest client; a mode with an honest member of its
                      // own reports that one instead
};

const std::map<std::string, Mode>& modes() {
  using std::chrono::seconds;
  static const std::map<std::string, Mode> m{
      {"handshake-flood", {&run_handshake_flood, seconds(10)}},
      {"voice-flood", {&run_voice_flood, seconds(10)}},
      {"ping-no-read", {&run_ping_no_read, seconds(10)}},
      {"idle", {&run_idle, seconds(30)}},
      {"hijack", {&run_hijack, seconds(3)}},
      {"slow-chat", {&run_slow_chat, seconds(10)}},
      {"chat-burst", {&run_chat_burst, seconds(30), false}},
  };
  return m;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2 || !modes().contains(argv[1])) return std::nullopt;
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto u32 = [&](std::uint32_t& out) {
      auto v = value();
      auto n = v ? vl::tools::parse_number<std::uint32_t>(*v) : std::nullopt;
      if (n) out = *n;
      return n.has_value();
    };
    bool ok = true;
    if (flag == "--") {
      o.server_args.assign(argv + i + 1, argv + argc);
      break;
    } else if (flag == "--follow-retry") {
      o.follow_retry = true;
    } else if (flag == "--no-honest") {
      o.honest = false;
    } else if (flag == "--seconds") {
      auto v = value();
      auto s = v ? vl::tools::parse_number<double>(*v) : std::nullopt;
      ok = s && *s > 0;
      if (ok) o.duration = std::chrono::milliseconds(static_cast<std::int64_t>(*s * 1000));
    } else if (flag == "--rate") {
      ok = u32(o.rate) && o.rate > 0;
    } else if (flag == "--count") {
      ok = u32(o.count) && o.count > 0;
    } else if (flag == "--sources") {
      ok = u32(o.sources) && o.sources > 0;
    } else if (flag == "--first-source") {
      ok = u32(o.first_source) && o.first_source >= 2;
    } else if (flag == "--stop-bound-ms") {
      std::uint32_t ms = 0;
      ok = u32(ms);
      o.stop_bound = std::chrono::milliseconds(ms);
    } else if (flag == "--server-bin" || flag == "--server-log") {
      auto v = value();
      ok = v.has_value();
      if (ok) (flag == "--server-bin" ? o.server_bin : o.server_log) = std::string(*v);
    } else if (flag == "--connect") {
      auto v = value();
      o.connect = v ? parse_endpoint(*v) : std::nullopt;
      ok = o.connect.has_value();
    } else if (flag == "--server-pid") {
      std::uint32_t pid = 0;
      ok = u32(pid) && pid > 1;
      o.server_pid = static_cast<pid_t>(pid);
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return o;
}

std::string test_server_beside_us() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "voice-lumna-test-server").string();
}

void report_honest(Report& report, const ProbeResult& r) {
  const std::size_t n = r.ok_ms.size() + r.failures.size();
  const double max = r.ok_ms.empty() ? 0 : *std::max_element(r.ok_ms.begin(), r.ok_ms.end());
  std::string text = fmt::format("{} of {} connected, connect to Welcome median {}, max {}",
                                 r.ok_ms.size(), n, ms_text(median(r.ok_ms)), ms_text(max));
  if (!r.failures.empty()) text += fmt::format("; first failure: {}", r.failures.front());
  report.line("honest client", text);
  report.value("honest_ok", static_cast<double>(r.ok_ms.size()));
  report.value("honest_failed", static_cast<double>(r.failures.size()));
  report.value("honest_median_ms", median(r.ok_ms));
  report.value("honest_max_ms", max);
}

void report_memory(Report& report, pid_t pid, const std::optional<Memory>& start) {
  const auto m = read_memory(pid);
  if (!m) {
    report.line("server memory", "unknown (process gone)");
    return;
  }
  const double start_mb = start ? static_cast<double>(start->rss_kb) / 1024 : 0.0;
  report.line("server memory",
              fmt::format("peak {:.1f} MB (VmHWM), now {:.1f} MB, at start {:.1f} MB",
                          static_cast<double>(m->peak_kb) / 1024,
                          static_cast<double>(m->rss_kb) / 1024, start_mb));
  report.value("rss_peak_mb", static_cast<double>(m->peak_kb) / 1024);
  report.value("rss_start_mb", start_mb);
}

void report_stop(Report& report, const StopResult& s, std::chrono::milliseconds bound) {
  std::string how;
  if (!s.exited)
    how = fmt::format("no: still running {} after SIGTERM, killed", ms_text(s.ms));
  else if (s.signal != 0)
    how = fmt::format("no: ended by signal {} after {}", s.signal, ms_text(s.ms));
  else
    how =
        fmt::format("{}: exit {} after {}", s.status == 0 ? "yes" : "no", s.status, ms_text(s.ms));
  report.line("clean stop", how);
  report.value("clean_stop",
               s.exited && s.signal == 0 && s.status == 0 &&
                       std::chrono::duration<double, std::milli>(bound).count() >= s.ms
                   ? 1.0
                   : 0.0);
  report.value("stop_ms", s.ms);
}

int run(const Options& o) {
  client_core::install_crypto_provider();
  const Mode& mode = modes().at(o.mode);
  const auto duration = o.duration.count() > 0 ? o.duration : mode.duration;
  Report report;

  Target target;
  std::unique_ptr<ServerChild> child;
  std::optional<pid_t> pid = o.server_pid;
  if (o.connect) {
    target.control = *o.connect;
  } else {
    const std::string bin = o.server_bin.empty() ? test_server_beside_us() : o.server_bin;
    auto started = ServerChild::start(bin, o.server_args, o.server_log);
    if (!started) {
      std::fprintf(stderr, "voice-lumna-stress: %s\n", started.error().c_str());
      return 1;
    }
    child = std::move(*started);
    target.control = child->control();
    pid = child->pid();
  }
  report.line("server",
              fmt::format("{}:{}{}", target.control.address().to_string(), target.control.port(),
                          pid ? fmt::format(" (pid {})", *pid) : std::string()));
  const auto start_memory = pid ? read_memory(*pid) : std::nullopt;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  Prober prober(target, duration);
  AttackContext ctx{o,
                    target,
                    io,
                    report,
                    [&] {
                      if (o.honest && mode.probe) prober.start();
                    },
                    duration,
                    {},
                    {}};
  mode.run(ctx);
  const auto probed = prober.join();
  if (mode.probe) report_honest(report, probed);
  if (pid) report_memory(report, *pid, start_memory);
  // Stopped while the attackers are still connected: that is the case that must end cleanly.
  if (child) report_stop(report, child->stop(o.stop_bound), o.stop_bound);

  asio::post(io, [&ctx, &io] {
    std::lock_guard lock(ctx.keep_mutex);
    ctx.keep.clear();
    io.stop();
  });
  work.reset();
  loop.join();
  report.print_summary(o.mode);
  return 0;
}

}  // namespace
}  // namespace vl::stress

int main(int argc, char** argv) {
  auto options = vl::stress::parse(argc, argv);
  if (!options) {
    std::fputs(vl::stress::kUsage.data(), stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return vl::stress::run(*options);
}
