#include "vl/engine/engine_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <utility>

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

// Every engine key, each away from its default, crosses to the engine thread and is in the
// engine's state (the transmit keys in the gate's too) before its first command.
TEST(EngineThread, EveryEngineKeyCrossesToTheThread) {
  Channels ch;
  describe::for_each_field<EngineSettings>([&](const auto& f) {
    ch.start.settings.*(f.member) = test::unlike(ch.start.settings.*(f.member));
  });
  const EngineSettings sent = ch.start.settings;
  EngineHooks hooks = fake_hooks(std::make_shared<test::FakeHotkeyService>());
  hooks.telemetry = [](asio::any_io_executor) { return telemetry::TelemetryClient::disabled(); };
  std::promise<std::pair<EngineSettings, TransmitSettings>> started;
  hooks.started = [&](const EngineState& s) {
    started.set_value({s.settings, transmit_settings(*s.capture)});
  };
  auto seen = started.get_future();
  auto engine = start_engine_thread(std::move(ch.start), std::move(hooks));
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [settings, gate] = seen.get();
  EXPECT_TRUE(stop_engine_thread(ch.commands, *engine, std::chrono::seconds(20)));
  const EngineSettings defaults;
  describe::for_each_field<EngineSettings>([&](const auto& f) {
    EXPECT_EQ(settings.*(f.member), sent.*(f.member)) << f.name;
    EXPECT_NE(settings.*(f.member), defaults.*(f.member)) << f.name;
  });
  EXPECT_EQ(gate, (TransmitSettings{PttMode::AlwaysOn, 0.03f + 0.01f, 20}));
}

TEST(EngineThread, StartedThreadCarriesItsNameAndEndsOnShutdown) {
  Channels ch;
  auto engine = start_engine_thread(std::move(ch.start));
  ASSERT_TRUE(engine) << engine.error();
  char name[16] = {};
  const int got = pthread_getname_np(engine->thread.native_handle(), name, sizeof name);
  EXPECT_EQ(got, 0);  // it is still waiting for commands
  EXPECT_STREQ(name, "voice-lumna-eng");
  // The real engine ends on Shutdown. The wait is given 30 s: on a machine whose every core is
  // busy the thread may not be scheduled within the real 1.2 s; it returns as the thread ends.
  EXPECT_TRUE(stop_engine_thread(ch.commands, *engine, std::chrono::seconds(30)));
  EXPECT_TRUE(engine->finished->is_set());
  EXPECT_FALSE(engine->thread.joinable());
}

TEST(EngineThread, StopSendsShutdownAndWaitsForTheEndWithoutPolling) {
  EXPECT_EQ(kEngineStopWait, std::chrono::milliseconds(1200));
  // A stand-in for the engine that ends when the first command it takes is Shutdown.
  auto [tx, rx] = runtime::make_channel<EngineCommand>();
  std::optional<EngineCommand> taken;
  EngineThread engine;
  engine.thread = std::thread([&, rx = std::move(rx), done = engine.finished]() mutable {
    auto command = rx.recv_for(std::chrono::seconds(20));
    if (command) taken = *command;
    if (taken && std::holds_alternative<cmd::Shutdown>(*taken)) done->set();
  });
  EXPECT_TRUE(stop_engine_thread(tx, engine, std::chrono::seconds(20)));
  EXPECT_FALSE(engine.thread.joinable());
  if (engine.thread.joinable()) engine.thread.join();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<cmd::Shutdown>(*taken));

  // One that never ends is left running once the bound has passed.
  std::atomic<bool> release{false};
  EngineThread stuck;
  stuck.thread = std::thread([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(stop_engine_thread(tx, stuck, std::chrono::milliseconds(1)));
  EXPECT_TRUE(stuck.thread.joinable());
  release.store(true);
  stuck.thread.join();
}

TEST(EngineThread, ThreadEndWakesEveryWaiterOnceSet) {
  ThreadEnd end;
  EXPECT_FALSE(end.is_set());
  EXPECT_FALSE(end.wait_for(std::chrono::milliseconds(0)));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (end.wait_for(std::chrono::seconds(20))) ++woken;
    });
  }
  end.set();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(end.is_set());
  EXPECT_TRUE(end.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vl::engine
