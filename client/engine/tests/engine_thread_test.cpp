#include "vl/engine/engine_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/fakes.hpp"
#include "vl/engine/format.hpp"

namespace vl::engine {
namespace {

struct Channels {
  Channels() {
    auto [ctx, crx] = runtime::make_channel<EngineCommand>();
    auto [etx, erx] = runtime::make_channel<EngineEvent>();
    commands = std::move(ctx);
    events = std::move(erx);
    start.commands = std::move(crx);
    start.events = std::move(etx);
    start.settings.ptt_key = "Backslash";
  }
  CommandSender commands;
  EventReceiver events;
  EngineStartSettings start;
};

EngineHooks fake_hooks(std::shared_ptr<test::FakeHotkeyService> service) {
  EngineHooks hooks;
  hooks.world.hotkey_service =
      [service]() -> std::expected<std::shared_ptr<HotkeyService>, std::string> { return service; };
  hooks.world.list_devices = test::fake_lister();
  return hooks;
}

// A child process with no file descriptors left: the loop cannot be built.
TEST(EngineThread, LoopThatCannotBeBuiltIsReportedAsStatus) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe, which a process without descriptors cannot
  // open: it then reports every checked call as a fault.
  GTEST_SKIP() << "needs file descriptors for the sanitizers' own checks";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Channels ch;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    engine_thread_main(std::move(ch.start),
                       fake_hooks(std::make_shared<test::FakeHotkeyService>()));
    auto first = ch.events.try_recv();
    if (!first) ::_exit(11);
    const auto* status = std::get_if<ev::Status>(&*first);
    const std::string_view prefix = "event loop (asio): ";
    if (status == nullptr || !status->text.starts_with(prefix) ||
        status->text.size() == prefix.size()) {
      ::_exit(12);
    }
    if (ch.events.try_recv().error() != runtime::RecvError::Closed) ::_exit(13);  // nothing else
    if (ch.commands.send(cmd::Shutdown{})) ::_exit(14);  // the engine's receiver is gone
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(EngineThread, ShutdownEndsTheThreadWhileTheTelemetryWorkerStillRuns) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vl-engine-thread-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Channels ch;
  auto service = std::make_shared<test::FakeHotkeyService>();
  EngineHooks hooks = fake_hooks(service);
  hooks.telemetry = [&dir](asio::any_io_executor ex) {
    // An endpoint nobody answers: the worker keeps its events and stays alive.
    auto config = telemetry::TelemetryConfig::make("http://127.0.0.1:9", std::nullopt,
                                                   "voice-lumna-client", std::nullopt);
    config.queue_path = (dir / "queue.jsonl").string();
    return telemetry::TelemetryClient::create(std::move(ex), std::move(config));
  };
  ch.start.settings.global_hotkey_enabled = true;
  std::thread engine([s = std::move(ch.start), h = std::move(hooks)]() mutable {
    engine_thread_main(std::move(s), std::move(h));
  });
  ASSERT_TRUE(ch.commands.send(cmd::SetEcho{true}));
  ASSERT_TRUE(ch.commands.send(cmd::Shutdown{}));
  engine.join();
  std::vector<std::string> got;
  while (auto e = ch.events.try_recv()) got.push_back(textual(*e));
  EXPECT_EQ(got.size(), 3u);  // DeviceLists, PttKeyBound, EchoState
  EXPECT_EQ(got.back(), textual(EngineEvent{ev::EchoState{true}}));
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"register 43", "unregister 43"}));
  std::filesystem::remove_all(dir);
}

TEST(EngineThread, StartedThreadCarriesItsNameAndEndsOnShutdown) {
  Channels ch;
  auto engine = start_engine_thread(std::move(ch.start));
  ASSERT_TRUE(engine) << engine.error();
  char name[16] = {};
  const int got = pthread_getname_np(engine->thread.native_handle(), name, sizeof name);
  EXPECT_EQ(got, 0);  // it is still waiting for commands
  EXPECT_STREQ(name, "voice-lumna-eng");
  // The real engine ends on Shutdown. The wait runs on a clock 25 times slower than the real one:
  // on a machine whose every core is busy the thread may not be scheduled within the real 1.2 s,
  // and the wait's own length is pinned with a stepped clock below.
  WaitClock patient;
  patient.now = [t0 = std::chrono::steady_clock::now()] {
    return t0 + (std::chrono::steady_clock::now() - t0) / 25;
  };
  EXPECT_TRUE(stop_engine_thread(ch.commands, *engine, patient));
  EXPECT_TRUE(engine->finished->load());
  EXPECT_FALSE(engine->thread.joinable());
}

// A clock that only moves when the wait sleeps; the first sleep may block until `ready`.
struct SteppedClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<bool()> ready;  // the first sleep waits (in real time) until it holds
  WaitClock clock() {
    WaitClock c;
    c.now = [this] { return now; };
    c.sleep = [this](std::chrono::milliseconds d) {
      if (sleeps.empty() && ready) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      sleeps.push_back(d);
      now += d;
    };
    return c;
  }
};

TEST(EngineThread, StopSendsShutdownAndGivesTheEngine1200MsIn20MsSteps) {
  // A stand-in for the engine that ends when the first command it takes is Shutdown.
  auto [tx, rx] = runtime::make_channel<EngineCommand>();
  std::optional<EngineCommand> taken;
  EngineThread engine;
  engine.thread = std::thread([&, rx = std::move(rx), done = engine.finished]() mutable {
    auto command = rx.recv_for(std::chrono::seconds(20));
    if (command) taken = *command;
    if (taken && std::holds_alternative<cmd::Shutdown>(*taken)) done->store(true);
  });
  SteppedClock clock;
  clock.ready = [&] { return engine.finished->load(); };
  EXPECT_TRUE(stop_engine_thread(tx, engine, clock.clock()));
  EXPECT_FALSE(engine.thread.joinable());
  if (engine.thread.joinable()) engine.thread.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<cmd::Shutdown>(*taken));

  // One that never ends is left running after 1.2 s of waiting.
  std::atomic<bool> release{false};
  EngineThread stuck;
  stuck.thread = std::thread([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  SteppedClock waited;
  EXPECT_FALSE(stop_engine_thread(tx, stuck, waited.clock()));
  EXPECT_TRUE(stuck.thread.joinable());
  EXPECT_EQ(waited.sleeps,
            std::vector<std::chrono::milliseconds>(60, std::chrono::milliseconds(20)));
  release.store(true);
  stuck.thread.join();
}

}  // namespace
}  // namespace vl::engine
