// How an ALSA stream starts and how its worker meets device errors, on the plugin fixture's
// devices with faults injected into their PCM calls.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/alsa_fixture.hpp"
#include "support/context_switches.hpp"
#include "vl/audio/alsa_pcm.hpp"
#include "vl/audio/capture.hpp"
#include "vl/audio/playback.hpp"
#include "vl/runtime/log.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;

// What a scripted device holds: `first` frames at the first look, `per_look` more at each look
// after it (for capture the frames to read, for playback the free space); each transfer takes
// what it moved.
struct Supply {
  snd_pcm_sframes_t first = 0;
  snd_pcm_sframes_t per_look = 0;
  // When set, what each look after the first brings instead, in turn.
  std::vector<snd_pcm_sframes_t> cycle{};
};

// The real calls, with faults the test turns on.
class FaultyCalls final : public PcmCalls {
 public:
  int start_fails_with = 0;       // set before play(): start() returns it instead of starting
  std::atomic<int> xruns{0};      // transfers still to report -EPIPE
  std::atomic<bool> dead{false};  // every call fails with -ENODEV from now on
  std::atomic<int> calls_while_dead{0};
  std::atomic<int> recoveries{0};
  // Set before play(): the device's frames as scripted instead of the plugin's.
  std::optional<Supply> supply;
  // Set before play(): the device's descriptor replaced by one that signals again each time it
  // is asked what it signalled, always reporting the device ready.
  bool rearming = false;
  std::atomic<long> looks{0};    // avail_update calls on a scripted device
  std::atomic<pid_t> looker{0};  // the thread that made them

  FaultyCalls() = default;
  FaultyCalls(const FaultyCalls&) = delete;
  FaultyCalls& operator=(const FaultyCalls&) = delete;
  ~FaultyCalls() override {
    if (signal_ >= 0) ::close(signal_);
  }

  // The starts and writes `thread` made, in order.
  std::vector<std::string> calls_on(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, name] : log_)
      if (id == thread) out.push_back(name);
    return out;
  }

  int start(snd_pcm_t* pcm) override {
    note("start");
    if (died()) return -ENODEV;
    if (start_fails_with != 0) return start_fails_with;
    return PcmCalls::start(pcm);
  }
  snd_pcm_sframes_t avail_update(snd_pcm_t* pcm) override {
    if (died()) return -ENODEV;
    if (!supply) return PcmCalls::avail_update(pcm);
    looker = ::gettid();
    const long look = looks++;
    if (look == 0) {
      held_ += supply->first;
    } else if (supply->cycle.empty()) {
      held_ += supply->per_look;
    } else {
      held_ += supply->cycle[static_cast<std::size_t>(look - 1) % supply->cycle.size()];
    }
    return held_;
  }
  snd_pcm_state_t state(snd_pcm_t* pcm) override {
    if (died()) return SND_PCM_STATE_DISCONNECTED;
    return PcmCalls::state(pcm);
  }
  snd_pcm_sframes_t readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t frames) override {
    if (died()) return -ENODEV;
    if (xrun()) return -EPIPE;
    return taken(PcmCalls::readi(pcm, buffer, frames));
  }
  snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames) override {
    note("writei");
    if (died()) return -ENODEV;
    if (xrun()) return -EPIPE;
    return taken(PcmCalls::writei(pcm, buffer, frames));
  }
  int recover(snd_pcm_t* pcm, int err, int silent) override {
    if (died()) return -ENODEV;
    ++recoveries;
    return PcmCalls::recover(pcm, err, silent);
  }
  int poll_descriptors_count(snd_pcm_t* pcm) override {
    return rearming ? 1 : PcmCalls::poll_descriptors_count(pcm);
  }
  int poll_descriptors(snd_pcm_t* pcm, pollfd* pfds, unsigned int space) override {
    if (!rearming) return PcmCalls::poll_descriptors(pcm, pfds, space);
    signal_ = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    pfds[0] = pollfd{signal_, POLLIN, 0};
    return 1;
  }
  int poll_descriptors_revents(snd_pcm_t* pcm, pollfd* pfds, unsigned int nfds,
                               unsigned short* revents) override {
    if (!rearming) return PcmCalls::poll_descriptors_revents(pcm, pfds, nfds, revents);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(signal_, &one, sizeof one);
    *revents = POLLIN | POLLOUT;
    return 0;
  }

 private:
  snd_pcm_sframes_t taken(snd_pcm_sframes_t moved) {
    if (supply && moved > 0) held_ = std::max<snd_pcm_sframes_t>(0, held_ - moved);
    return moved;
  }
  bool died() {
    if (!dead) return false;
    ++calls_while_dead;
    return true;
  }
  bool xrun() {
    int left = xruns.load();
    while (left > 0)
      if (xruns.compare_exchange_weak(left, left - 1)) return true;
    return false;
  }
  void note(const char* name) {
    std::lock_guard lock(mutex_);
    log_.emplace_back(std::this_thread::get_id(), name);
  }

  std::mutex mutex_;
  std::vector<std::pair<std::thread::id, std::string>> log_;
  // The scripted device's frames: by play() on the caller's thread, then by the worker only.
  snd_pcm_sframes_t held_ = 0;
  int signal_ = -1;  // the re-arming descriptor (an eventfd), made by poll_descriptors
};

// A device on a clock of its own, signalling as the pipewire plugin does: each 5 ms cycle brings
// half a period (for capture frames to read, for playback free space); at the end of a cycle its
// descriptor is signalled when a whole period is there and cleared when not, and asked what it
// signalled while a period is there, it signals again.
class CyclingCalls final : public PcmCalls {
 public:
  static constexpr snd_pcm_sframes_t kPeriod = 480;
  std::atomic<long> looks{0};  // avail_update calls

  CyclingCalls() = default;
  CyclingCalls(const CyclingCalls&) = delete;
  CyclingCalls& operator=(const CyclingCalls&) = delete;
  ~CyclingCalls() override {
    running_ = false;
    if (clock_.joinable()) clock_.join();
    if (signal_ >= 0) ::close(signal_);
  }

  int poll_descriptors_count(snd_pcm_t*) override { return 1; }
  int poll_descriptors(snd_pcm_t*, pollfd* pfds, unsigned int) override {
    signal_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pfds[0] = pollfd{signal_, POLLIN, 0};
    clock_ = std::thread([this] { run(); });
    return 1;
  }
  int poll_descriptors_revents(snd_pcm_t*, pollfd*, unsigned int,
                               unsigned short* revents) override {
    *revents = 0;
    if (held_ >= kPeriod) {
      signal();
      *revents = POLLIN | POLLOUT;
    }
    return 0;
  }
  snd_pcm_sframes_t avail_update(snd_pcm_t*) override {
    ++looks;
    return held_;
  }
  snd_pcm_sframes_t readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t frames) override {
    return taken(PcmCalls::readi(pcm, buffer, frames));
  }
  snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames) override {
    return taken(PcmCalls::writei(pcm, buffer, frames));
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      next += 5ms;
      std::this_thread::sleep_until(next);
      held_ += kPeriod / 2;
      if (held_ >= kPeriod) {
        signal();
      } else {
        std::uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(signal_, &n, sizeof n);
      }
    }
  }
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(signal_, &one, sizeof one);
  }
  // Playback's first period of silence goes in before the clock brings any room.
  snd_pcm_sframes_t taken(snd_pcm_sframes_t moved) {
    if (moved <= 0) return moved;
    snd_pcm_sframes_t h = held_;
    while (!held_.compare_exchange_weak(h, std::max<snd_pcm_sframes_t>(0, h - moved))) {
    }
    return moved;
  }

  std::atomic<snd_pcm_sframes_t> held_{0};
  std::atomic<bool> running_{true};
  int signal_ = -1;
  std::thread clock_;
};

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Polls `done` for a generous while; the result says whether it came true.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms))
    if (done()) return true;
  return done();
}

// Releases the stream on another thread, so that a worker that never stops fails the test
// rather than hanging the run. True when the release returned.
bool release(std::unique_ptr<Stream>& stream) {
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  std::thread releaser([s = std::move(stream), released]() mutable {
    s.reset();
    released->set_value();
  });
  if (done.wait_for(10s) != std::future_status::ready) {
    releaser.detach();
    return false;
  }
  releaser.join();
  return true;
}

class AlsaDevice : public ::testing::Test {
 protected:
  void SetUp() override { test::use_alsa_fixture(); }

  // A stream on "other" (the null plugin, which never logs) through the faulty calls, with
  // the error callback of capture or playback and a data callback that counts.
  std::expected<std::unique_ptr<Stream>, LayerError> build(Direction dir) {
    const StreamConfig config{1, 48000};
    if (dir == Direction::Input)
      return host_->build_input_stream(
          Device{"other"}, config, [this](std::span<const float>) { ++callbacks_; },
          on_input_stream_error);
    return host_->build_output_stream(
        Device{"other"}, config,
        [this](std::span<float> buffer) {
          ++callbacks_;
          std::fill(buffer.begin(), buffer.end(), 0.25f);
        },
        on_output_stream_error);
  }

  struct Rise {
    double counted;  // how much the count rose
    double moved;    // periods the worker moved meanwhile
  };
  // Plays a stream of `dir` on the host and measures `count` over 100 periods after the first
  // ten (past the buffer's worth the worker may run ahead of time at the start); nullopt, with
  // a failure, when the stream does not run.
  template <class Count>
  std::optional<Rise> rise_over_periods(Direction dir, Count count) {
    callbacks_ = 0;
    auto stream = build(dir);
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      return std::nullopt;
    }
    if (!(*stream)->play() || !eventually([&] { return callbacks_ > 10; })) {
      ADD_FAILURE() << "the stream did not run";
      return std::nullopt;
    }
    const int periods = callbacks_;
    const double before = static_cast<double>(count());
    const bool ran = eventually([&] { return callbacks_ >= periods + 100; });
    const Rise rise{static_cast<double>(count()) - before,
                    static_cast<double>(callbacks_ - periods)};
    EXPECT_TRUE(release(*stream)) << "the stream did not release";
    if (!ran) {
      ADD_FAILURE() << "the worker stopped moving periods";
      return std::nullopt;
    }
    return rise;
  }

  std::shared_ptr<FaultyCalls> calls_ = std::make_shared<FaultyCalls>();
  std::unique_ptr<Host> host_ = make_alsa_host(calls_);
  std::atomic<int> callbacks_{0};
};

const char* name(Direction dir) {
  return dir == Direction::Input ? "capture" : "playback";
}

// Playback starts its device in play(), on the caller's thread, with one period of silence
// queued first, so a device that cannot start is never handed out as working.
TEST_F(AlsaDevice, PlayStartsTheDeviceBeforeReturning) {
  auto playback = open_playback_explicit(*host_, "pipewire");
  ASSERT_TRUE(playback) << playback.error().message();
  EXPECT_EQ(calls_->calls_on(std::this_thread::get_id()),
            (std::vector<std::string>{"writei", "start"}));
}

TEST_F(AlsaDevice, AStreamThatDoesNotStartIsAnError) {
  struct Case {
    const char* label;
    Direction dir;
    int start_fails_with;
    bool dead;
    const char* text;
  };
  const Case cases[] = {
      {"playback start fails", Direction::Output, -ENODEV, false,
       "starting the stream failed: snd_pcm_start: No such device"},
      {"playback start in a bad state", Direction::Output, -EBADFD, false,
       "starting the stream failed: snd_pcm_start: File descriptor in bad state"},
      {"playback cannot take its first period", Direction::Output, 0, true,
       "starting the stream failed: snd_pcm_writei: No such device"},
      {"capture start fails", Direction::Input, -ENODEV, false,
       "starting the stream failed: snd_pcm_start: No such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    calls_ = std::make_shared<FaultyCalls>();
    host_ = make_alsa_host(calls_);
    calls_->start_fails_with = c.start_fails_with;
    calls_->dead = c.dead;
    const std::size_t threads = thread_count();
    const auto error = [&]() -> std::optional<AudioError> {
      if (c.dir == Direction::Output) {
        auto stream = open_playback_explicit(*host_, "pipewire");
        if (!stream) return stream.error();
      } else {
        auto stream = open_capture_explicit(*host_, "pipewire");
        if (!stream) return stream.error();
      }
      return std::nullopt;
    }();
    ASSERT_TRUE(error.has_value()) << "handed out as working";
    EXPECT_TRUE(std::holds_alternative<AudioError::PlayStream>(error->value));
    EXPECT_EQ(error->message(), c.text);
    EXPECT_EQ(thread_count(), threads);
  }
}

// An xrun the layer recovers from is no error: nothing is logged and the stream goes on.
TEST_F(AlsaDevice, RecoveredXrunsAreSilent) {
  for (Direction dir : {Direction::Output, Direction::Input}) {
    SCOPED_TRACE(name(dir));
    callbacks_ = 0;
    calls_->recoveries = 0;
    log::Capture logs;
    auto stream = build(dir);
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(eventually([&] { return callbacks_ > 5; }));
    calls_->xruns = 3;
    ASSERT_TRUE(eventually([&] { return calls_->xruns == 0; }));
    const int after_xruns = callbacks_;
    EXPECT_TRUE(eventually([&] { return callbacks_ > after_xruns + 10; }));
    EXPECT_EQ(calls_->recoveries, 3);
    ASSERT_TRUE(release(*stream)) << "the stream did not release";
    for (const auto& r : logs.records())
      ADD_FAILURE() << "logged: " << r.target << ": " << r.message << " " << r.field("message")
                    << " " << r.field("err");
  }
}

// A device that dies is reported once; the worker then makes no call and no callback until
// the stream is released, which ends its thread.
TEST_F(AlsaDevice, ADeadDeviceIsReportedOnceAndGoesQuiet) {
  for (Direction dir : {Direction::Output, Direction::Input}) {
    SCOPED_TRACE(name(dir));
    callbacks_ = 0;
    calls_->dead = false;
    calls_->calls_while_dead = 0;
    log::Capture logs;
    const std::size_t threads = thread_count();
    auto stream = build(dir);
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(eventually([&] { return callbacks_ > 5; }));
    calls_->dead = true;
    const auto warned = [&] { return !logs.records().empty(); };
    ASSERT_TRUE(eventually(warned));
    const int callbacks = callbacks_;
    // Ten periods of the device's time, in which a looping worker would call and log again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(callbacks_, callbacks);
    EXPECT_EQ(calls_->calls_while_dead, 1);
    ASSERT_TRUE(release(*stream)) << "the stream did not release";
    EXPECT_EQ(thread_count(), threads);

    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, fmt::format("voice_lumna_audio::{}", name(dir)));
    // The worker may meet the dead device while waiting for it or while moving samples.
    EXPECT_THAT(records[0].field("err"),
                ::testing::MatchesRegex("snd_pcm_(avail_update|readi|writei): No such device"));
  }
}

// A descriptor that keeps signalling, or is always readable, while the device brings less than
// a period or nothing at all must not make the worker spin: it sleeps between its looks.
TEST_F(AlsaDevice, ADeviceThatSignalsWithoutAPeriodDoesNotMakeItsWorkerSpin) {
  struct Case {
    const char* label;
    bool rearming;
    Supply supply;
  };
  const Case cases[] = {
      {"always readable, nothing arrives", false, {100, 0}},
      {"always readable, a frame at each look", false, {0, 1}},
      {"signals at each look, nothing arrives", true, {100, 0}},
      {"signals at each look, a frame at each look", true, {0, 1}},
  };
  for (const auto& c : cases) {
    for (Direction dir : {Direction::Input, Direction::Output}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.label, name(dir)));
      calls_ = std::make_shared<FaultyCalls>();
      calls_->supply = c.supply;
      calls_->rearming = c.rearming;
      host_ = make_alsa_host(calls_);
      auto stream = build(dir);
      ASSERT_TRUE(stream) << stream.error().message();
      ASSERT_TRUE((*stream)->play());
      ASSERT_TRUE(eventually([&] { return calls_->looks > 10; }));
      const long looks = calls_->looks;
      const long switches = test::voluntary_switches(calls_->looker);
      ASSERT_TRUE(eventually([&] { return calls_->looks >= looks + 300; }));
      const long slept = test::voluntary_switches(calls_->looker) - switches;
      const long looked = calls_->looks - looks;
      EXPECT_GE(3 * slept, looked) << looked << " looks at the device, " << slept << " sleeps";
      ASSERT_TRUE(release(*stream)) << "the stream did not release";
    }
  }
}

// A device that signals each of its own cycles, each bringing a fifth of a period, wakes the
// worker once per cycle and costs it no pause: besides those wakes it sleeps only to keep
// time, about once per period.
TEST_F(AlsaDevice, WakesThatBringSamplesCostNoPause) {
  for (Direction dir : {Direction::Input, Direction::Output}) {
    SCOPED_TRACE(name(dir));
    calls_ = std::make_shared<FaultyCalls>();
    calls_->supply = Supply{0, 96};
    calls_->rearming = true;
    host_ = make_alsa_host(calls_);
    const auto sleeps =
        rise_over_periods(dir, [&] { return test::voluntary_switches(calls_->looker); });
    ASSERT_TRUE(sleeps);
    EXPECT_LE(sleeps->counted, 1.5 * sleeps->moved)
        << sleeps->counted << " sleeps for " << sleeps->moved << " periods";
  }
}

// The worker pauses only from the second wake in a row that brought less than a pause lets
// arrive (1 ms of frames): a wake that brings nothing followed by one that brings 2 ms costs no
// pause, while two such wakes in a row cost one each time.
TEST_F(AlsaDevice, OnlyTheSecondShortWakeInARowCostsAPause) {
  struct Case {
    const char* label;
    std::vector<snd_pcm_sframes_t> cycle;  // what the wakes bring, in turn
    double least, most;                    // sleeps per period moved
  };
  const Case cases[] = {
      // Five cycles a period, none paused: the worker sleeps only to keep time.
      {"one short wake, then one that brings 2 ms", {0, 96}, 0.0, 1.5},
      // Five cycles a period, each paused once.
      {"two short wakes, then one that brings 2 ms", {0, 0, 96}, 3.0, 1e9},
  };
  for (const auto& c : cases) {
    for (Direction dir : {Direction::Input, Direction::Output}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.label, name(dir)));
      calls_ = std::make_shared<FaultyCalls>();
      calls_->supply = Supply{0, 0, c.cycle};
      calls_->rearming = true;
      host_ = make_alsa_host(calls_);
      const auto sleeps =
          rise_over_periods(dir, [&] { return test::voluntary_switches(calls_->looker); });
      ASSERT_TRUE(sleeps);
      EXPECT_GE(sleeps->counted, c.least * sleeps->moved)
          << sleeps->counted << " sleeps for " << sleeps->moved << " periods";
      EXPECT_LE(sleeps->counted, c.most * sleeps->moved)
          << sleeps->counted << " sleeps for " << sleeps->moved << " periods";
    }
  }
}

// A device that signals again when asked what it signalled while a period is there (the
// pipewire plugin) is asked only at a look that finds less than a period: each period then
// costs the worker one wake and two looks, not a second wake that finds nothing.
TEST_F(AlsaDevice, APeriodCostsOneWakeOfADeviceThatSignalsWhenAsked) {
  for (Direction dir : {Direction::Input, Direction::Output}) {
    SCOPED_TRACE(name(dir));
    auto cycling = std::make_shared<CyclingCalls>();
    host_ = make_alsa_host(cycling);
    const auto looks = rise_over_periods(dir, [&] { return cycling->looks.load(); });
    ASSERT_TRUE(looks);
    EXPECT_LE(looks->counted, 2.5 * looks->moved)
        << looks->counted << " looks for " << looks->moved << " periods";
  }
}

}  // namespace
}  // namespace vl::audio
