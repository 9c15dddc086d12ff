// The ALSA side of the device layer.
//
// Every stream runs one worker thread that waits for the device, moves one period and calls
// the data callback. Plugins without a clock (null, file) are always ready, so the worker also
// paces itself with a token bucket against the monotonic clock: it may run at most one device
// buffer ahead and then no faster than real time (plus a margin for device clock drift), which
// never holds back a device that keeps its own time.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vl/audio/alsa_pcm.hpp"
#include "vl/audio/host.hpp"
#include "vl/runtime/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "voice_lumna_audio";
// Devices like "null" report channel maxima near 2^30; nothing useful lies beyond this.
constexpr unsigned kMaxProbedChannels = 32;
// Allowed pace over the nominal rate, so a device whose clock runs a little fast is never held.
constexpr double kPaceMargin = 1.005;
// How long a worker pauses after device wakes that brought nothing worth a look.
constexpr std::chrono::nanoseconds kPause = std::chrono::milliseconds(1);

// alsa-lib prints its diagnostics on standard error unless given a handler.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  VL_DEBUG(kTarget, "alsa-lib message",
           log::kv("message", fmt::format("{}:{}:({}) {}", file ? file : "?", line,
                                          function ? function : "?", text)),
           log::kv("err", err != 0 ? snd_strerror(err) : "none"));
}

LayerError alsa_error(std::string_view call, int rc) {
  return LayerError{fmt::format("{}: {}", call, snd_strerror(rc))};
}

snd_pcm_stream_t stream_of(Direction dir) {
  return dir == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, CFree>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<Pcm, LayerError> open_pcm(const std::string& name, Direction dir) {
  snd_pcm_t* raw = nullptr;
  if (int rc = snd_pcm_open(&raw, name.c_str(), stream_of(dir), SND_PCM_NONBLOCK); rc < 0)
    return std::unexpected(alsa_error("snd_pcm_open", rc));
  return Pcm(raw);
}

std::expected<HwParams, LayerError> new_hw_params() {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params_malloc", rc));
  return HwParams(raw);
}

struct FormatName {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
// Float first: it is the one the program asks for.
constexpr FormatName kFormats[] = {
    {SND_PCM_FORMAT_FLOAT, SampleFormat::F32},   {SND_PCM_FORMAT_S16, SampleFormat::I16},
    {SND_PCM_FORMAT_S32, SampleFormat::I32},     {SND_PCM_FORMAT_U8, SampleFormat::U8},
    {SND_PCM_FORMAT_FLOAT64, SampleFormat::F64},
};

// Appends one range per channel count the device accepts with `format`.
void probe_format(snd_pcm_t* pcm, const snd_pcm_hw_params_t* any, const FormatName& format,
                  snd_pcm_hw_params_t* work, std::vector<ConfigRange>& out) {
  snd_pcm_hw_params_copy(work, any);
  if (snd_pcm_hw_params_set_format(pcm, work, format.alsa) < 0) return;
  unsigned min_ch = 0;
  unsigned max_ch = 0;
  if (snd_pcm_hw_params_get_channels_min(work, &min_ch) < 0 ||
      snd_pcm_hw_params_get_channels_max(work, &max_ch) < 0)
    return;
  max_ch = std::min(max_ch, kMaxProbedChannels);
  auto fixed = new_hw_params();
  if (!fixed) return;
  for (unsigned ch = std::max(min_ch, 1u); ch <= max_ch; ++ch) {
    snd_pcm_hw_params_copy(fixed->get(), work);
    if (snd_pcm_hw_params_set_channels(pcm, fixed->get(), ch) < 0) continue;
    unsigned min_rate = 0;
    unsigned max_rate = 0;
    int sub = 0;
    if (snd_pcm_hw_params_get_rate_min(fixed->get(), &min_rate, &sub) < 0 ||
        snd_pcm_hw_params_get_rate_max(fixed->get(), &max_rate, &sub) < 0)
      continue;
    out.push_back(ConfigRange{format.ours, static_cast<std::uint16_t>(ch), min_rate, max_rate});
  }
}

// ---------------------------------------------------------------------------------------------

class AlsaStream final : public Stream {
 public:
  AlsaStream(std::shared_ptr<PcmCalls> calls, Pcm pcm, Direction dir, StreamConfig config,
             snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, Fd stop, InputCallback input,
             OutputCallback output, ErrorCallback error)
      : calls_(std::move(calls)),
        pcm_(std::move(pcm)),
        dir_(dir),
        config_(config),
        period_(period),
        buffer_frames_(buffer),
        stop_(std::move(stop)),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)),
        samples_(period * config.channels, 0.0f) {}

  ~AlsaStream() override {
    if (worker_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
      worker_.join();
    }
    snd_pcm_drop(pcm_.get());
  }

  std::expected<void, LayerError> play() override {
    if (worker_.joinable()) return {};
    // The stop eventfd first, then the device's descriptors (fixed once the device is set up).
    fds_.assign(1, pollfd{stop_.get(), POLLIN, 0});
    if (int count = calls_->poll_descriptors_count(pcm_.get()); count > 0) {
      fds_.resize(1 + static_cast<std::size_t>(count));
      calls_->poll_descriptors(pcm_.get(), fds_.data() + 1, static_cast<unsigned>(count));
    }
    watch_edges();
    // Started here, so that a device that cannot run fails now rather than on the worker.
    // Playback gets one period of silence first: a device must not start with nothing to play.
    tokens_ = static_cast<double>(buffer_frames_);
    if (dir_ == Direction::Output) {
      snd_pcm_sframes_t n = calls_->writei(pcm_.get(), samples_.data(), period_);
      if (n < 0) return std::unexpected(alsa_error("snd_pcm_writei", static_cast<int>(n)));
      tokens_ -= static_cast<double>(n);
    }
    if (int rc = calls_->start(pcm_.get()); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_start", rc));
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(LayerError{fmt::format("worker thread: {}", e.what())});
    }
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  enum class Wait { Ready, Stop, Failed };

  enum class Woke { Stop, Timeout, Device };

  // A plugin's descriptor may stay readable after the period it announced has moved (the
  // pipewire plugin's does until its next graph cycle), so polling it would wake the worker
  // again and again for nothing. Watched edge-triggered, a wake means the device signalled
  // since the last look. Descriptors the kernel cannot watch (the null plugin's) are polled.
  void watch_edges() {
    Fd watch(::epoll_create1(EPOLL_CLOEXEC));
    if (watch.get() < 0) return;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u32 = 0;
    if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, stop_.get(), &stop) < 0) return;
    for (std::size_t i = 1; i < fds_.size(); ++i) {
      epoll_event device{};
      device.events = (static_cast<std::uint32_t>(fds_[i].events) &
                       (EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLERR)) |
                      EPOLLET;
      device.data.u32 = static_cast<std::uint32_t>(i);
      if (::epoll_ctl(watch.get(), EPOLL_CTL_ADD, fds_[i].fd, &device) < 0) return;
    }
    edges_ = std::move(watch);
  }

  // Sleeps up to `ns` (forever when negative) or until stopped; with `with_device` also until
  // the device signals through its poll descriptors, whose revents then hold their state.
  Woke sleep(std::int64_t ns, bool with_device) {
    for (auto& fd : fds_) fd.revents = 0;
    if (with_device && edges_.get() >= 0) return wait_edge(ns);
    const std::size_t count = with_device ? fds_.size() : 1;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int rc = ::ppoll(fds_.data(), count, ns < 0 ? nullptr : &ts, nullptr);
    if (rc <= 0) return Woke::Timeout;
    if ((fds_[0].revents & POLLIN) != 0) return Woke::Stop;
    return Woke::Device;
  }

  Woke wait_edge(std::int64_t ns) {
    epoll_event events[8];
    const int timeout_ms = ns < 0 ? -1 : static_cast<int>((ns + 999'999) / 1'000'000);
    const int n = ::epoll_wait(edges_.get(), events, 8, timeout_ms);
    if (n <= 0) return Woke::Timeout;
    for (int i = 0; i < n; ++i)
      if (events[i].data.u32 == 0) return Woke::Stop;
    return Woke::Device;
  }

  // Waits until the token bucket holds a period: never more than one device buffer ahead of
  // real time, never faster than the nominal rate (plus margin) on average.
  bool pace() {
    const double rate = config_.sample_rate * kPaceMargin;
    const double capacity = static_cast<double>(buffer_frames_);
    for (;;) {
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - last_refill_).count();
      tokens_ = std::min(capacity, tokens_ + elapsed * rate);
      last_refill_ = now;
      double missing = static_cast<double>(period_) - tokens_;
      if (missing <= 0) return false;
      auto ns = static_cast<std::int64_t>(missing / rate * 1e9) + 1;
      if (sleep(ns, false) == Woke::Stop) return true;
    }
  }

  // Waits until the device can move a whole period.
  //
  // A device's signal is cleared (poll_descriptors_revents; some plugins clear their wake-up
  // only there) at the first look that finds less than a period, not at the wake: asked while a
  // period is ready, the pipewire plugin signals its descriptor again, which after each transfer
  // would wake the worker once more for nothing.
  //
  // A wake that finds less than a period costs nothing more when the device brought at least
  // what a pause would have let arrive since the last look (a plugin that signals each of its
  // own cycles), nor when it is the first in a row that did not (a plugin may re-arm its own
  // descriptor when it reports it ready). From the second such wake in a row the worker pauses
  // before it waits again, so that a descriptor that keeps signalling without bringing samples,
  // or one that is always readable, cannot make it spin.
  Wait wait_device() {
    const auto pause_frames = static_cast<snd_pcm_sframes_t>(
        config_.sample_rate * std::chrono::duration<double>(kPause).count());
    snd_pcm_sframes_t seen = -1;  // avail at the last look; -1 after a recovery
    unsigned short_wakes = 0;     // device wakes in a row that brought less than pause_frames
    bool woken = false;           // the last sleep ended on the device's signal
    for (;;) {
      snd_pcm_sframes_t avail = calls_->avail_update(pcm_.get());
      if (avail < 0) {
        if (!recover("snd_pcm_avail_update", static_cast<int>(avail))) return Wait::Failed;
        seen = -1;
        continue;
      }
      if (static_cast<snd_pcm_uframes_t>(avail) >= period_) return Wait::Ready;
      if (dir_ == Direction::Output && calls_->state(pcm_.get()) == SND_PCM_STATE_PREPARED) {
        // Prepared again after an xrun and the buffer is full: start it rather than wait forever.
        if (int rc = calls_->start(pcm_.get()); rc < 0 && !recover("snd_pcm_start", rc))
          return Wait::Failed;
      }
      if (signalled_) clear_signal();
      if (woken) {
        const bool progress = seen < 0 || avail - seen >= pause_frames;
        short_wakes = progress ? 0 : short_wakes + 1;
        if (short_wakes >= 2 && sleep(kPause.count(), false) == Woke::Stop) return Wait::Stop;
      }
      seen = avail;
      switch (sleep(100'000'000, true)) {
        case Woke::Stop:
          return Wait::Stop;
        case Woke::Timeout:
          woken = false;
          short_wakes = 0;
          break;
        case Woke::Device:
          woken = true;
          signalled_ = true;
          break;
      }
    }
  }

  void clear_signal() {
    signalled_ = false;
    // The plugin reads the descriptors' present state, not the edge.
    ::poll(fds_.data() + 1, fds_.size() - 1, 0);
    unsigned short revents = 0;
    calls_->poll_descriptors_revents(pcm_.get(), fds_.data() + 1,
                                     static_cast<unsigned>(fds_.size() - 1), &revents);
  }

  // Recovers from an overrun, underrun or suspend; reports anything else once.
  bool recover(std::string_view call, int err) {
    if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
      if (int rc = calls_->recover(pcm_.get(), err, 1); rc == 0) {
        if (dir_ == Direction::Input) calls_->start(pcm_.get());
        return true;
      }
    }
    error_(alsa_error(call, err));
    return false;
  }

  // Moves one period (or what is left of it). Returns false after an unrecoverable error.
  bool transfer() {
    const auto channels = config_.channels;
    if (dir_ == Direction::Input) {
      // Some plugins report success without writing the buffer.
      std::fill(samples_.begin(), samples_.end(), 0.0f);
      snd_pcm_sframes_t n = calls_->readi(pcm_.get(), samples_.data(), period_);
      if (n == -EAGAIN) return true;
      if (n < 0) return recover("snd_pcm_readi", static_cast<int>(n));
      input_(std::span<const float>(samples_.data(), static_cast<std::size_t>(n) * channels));
      tokens_ -= static_cast<double>(n);
      return true;
    }
    if (pending_ == 0) {
      std::fill(samples_.begin(), samples_.end(), 0.0f);
      output_(std::span<float>(samples_));
      pending_ = period_;
    }
    const float* from = samples_.data() + (period_ - pending_) * channels;
    snd_pcm_sframes_t n = calls_->writei(pcm_.get(), from, pending_);
    if (n == -EAGAIN) return true;
    if (n < 0) return recover("snd_pcm_writei", static_cast<int>(n));
    pending_ -= static_cast<snd_pcm_uframes_t>(n);
    tokens_ -= static_cast<double>(n);
    return true;
  }

  void run() {
    // Named so that /proc and profiles tell the audio workers from the plugins' own threads.
    pthread_setname_np(pthread_self(),
                       dir_ == Direction::Input ? "audio-capture" : "audio-playback");
    last_refill_ = Clock::now();
    for (;;) {
      if (pace()) return;
      Wait w = wait_device();
      if (w == Wait::Stop) return;
      if (w == Wait::Failed || !transfer()) break;
    }
    // After an error the stream stays open but idle until it is released.
    while (sleep(-1, false) != Woke::Stop) {
    }
  }

  const std::shared_ptr<PcmCalls> calls_;
  Pcm pcm_;
  const Direction dir_;
  const StreamConfig config_;
  const snd_pcm_uframes_t period_;
  const snd_pcm_uframes_t buffer_frames_;
  Fd stop_;  // eventfd: written by the destructor, read by the worker's polls
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
  // Worker-only state (touched by no other thread once the worker runs).
  std::vector<float> samples_;
  std::vector<pollfd> fds_;        // set by play() before the worker starts
  Fd edges_;                       // epoll over fds_ when the kernel can watch them; by play()
  bool signalled_ = false;         // the device signalled and its signal is not cleared yet
  snd_pcm_uframes_t pending_ = 0;  // frames of samples_ not yet written
  double tokens_ = 0;
  Clock::time_point last_refill_{};
  std::thread worker_;
};

struct Params {
  snd_pcm_uframes_t period;
  snd_pcm_uframes_t buffer;
};

std::expected<Params, LayerError> configure(snd_pcm_t* pcm, Direction dir,
                                            const StreamConfig& config) {
  auto hw = new_hw_params();
  if (!hw) return std::unexpected(hw.error());
  snd_pcm_hw_params_t* p = hw->get();
  int rc = snd_pcm_hw_params_any(pcm, p);
  if (rc < 0) return std::unexpected(alsa_error("snd_pcm_hw_params_any", rc));
  if ((rc = snd_pcm_hw_params_set_access(pcm, p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params_set_access", rc));
  if ((rc = snd_pcm_hw_params_set_format(pcm, p, SND_PCM_FORMAT_FLOAT)) < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params_set_format", rc));
  if ((rc = snd_pcm_hw_params_set_channels(pcm, p, config.channels)) < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params_set_channels", rc));
  if ((rc = snd_pcm_hw_params_set_rate(pcm, p, config.sample_rate, 0)) < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params_set_rate", rc));
  snd_pcm_uframes_t period = kPeriodFrames;
  snd_pcm_uframes_t buffer = kBufferFrames;
  int sub = 0;
  if ((rc = snd_pcm_hw_params_set_period_size_near(pcm, p, &period, &sub)) < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params_set_period_size_near", rc));
  if ((rc = snd_pcm_hw_params_set_buffer_size_near(pcm, p, &buffer)) < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params_set_buffer_size_near", rc));
  if ((rc = snd_pcm_hw_params(pcm, p)) < 0)
    return std::unexpected(alsa_error("snd_pcm_hw_params", rc));
  snd_pcm_hw_params_get_period_size(p, &period, &sub);
  snd_pcm_hw_params_get_buffer_size(p, &buffer);
  if (period == 0 || buffer < period)
    return std::unexpected(LayerError{"device gave an unusable period or buffer size"});

  snd_pcm_sw_params_t* raw_sw = nullptr;
  if ((rc = snd_pcm_sw_params_malloc(&raw_sw)) < 0)
    return std::unexpected(alsa_error("snd_pcm_sw_params_malloc", rc));
  SwParams sw(raw_sw);
  if ((rc = snd_pcm_sw_params_current(pcm, raw_sw)) < 0)
    return std::unexpected(alsa_error("snd_pcm_sw_params_current", rc));
  // Both are started in play(); after an xrun, playback starts again once its buffer is full.
  snd_pcm_sw_params_set_start_threshold(pcm, raw_sw, dir == Direction::Output ? buffer : 1);
  snd_pcm_sw_params_set_avail_min(pcm, raw_sw, period);
  if ((rc = snd_pcm_sw_params(pcm, raw_sw)) < 0)
    return std::unexpected(alsa_error("snd_pcm_sw_params", rc));
  return Params{period, buffer};
}

class AlsaHost final : public Host {
 public:
  explicit AlsaHost(std::shared_ptr<PcmCalls> calls) : calls_(std::move(calls)) {}

  std::optional<Device> default_device(Direction dir) override {
    if (!open_pcm("default", dir)) return std::nullopt;
    return Device{"default"};
  }

  std::expected<std::vector<Device>, LayerError> devices(Direction dir) override {
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0)
      return std::unexpected(alsa_error("snd_device_name_hint", rc));
    struct HintsFree {
      void operator()(void** h) const { snd_device_name_free_hint(h); }
    };
    std::unique_ptr<void*, HintsFree> guard(hints);
    const std::string_view wanted = dir == Direction::Input ? "Input" : "Output";
    std::vector<Device> out;
    for (void** h = hints; *h != nullptr; ++h) {
      CString name(snd_device_name_get_hint(*h, "NAME"));
      CString ioid(snd_device_name_get_hint(*h, "IOID"));
      if (!name) continue;
      if (ioid && wanted != ioid.get()) continue;
      out.push_back(Device{name.get()});
    }
    return out;
  }

  std::expected<std::vector<ConfigRange>, LayerError> supported_configs(const Device& device,
                                                                        Direction dir) override {
    auto pcm = open_pcm(device.name, dir);
    if (!pcm) return std::unexpected(pcm.error());
    auto any = new_hw_params();
    auto work = new_hw_params();
    if (!any) return std::unexpected(any.error());
    if (!work) return std::unexpected(work.error());
    if (int rc = snd_pcm_hw_params_any(pcm->get(), any->get()); rc < 0)
      return std::unexpected(alsa_error("snd_pcm_hw_params_any", rc));
    std::vector<ConfigRange> out;
    for (const auto& format : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm->get(), any->get(), format.alsa) < 0) continue;
      probe_format(pcm->get(), any->get(), format, work->get(), out);
    }
    return out;
  }

  std::expected<std::unique_ptr<Stream>, LayerError> build_input_stream(
      const Device& device, const StreamConfig& config, InputCallback data,
      ErrorCallback error) override {
    return build(device, Direction::Input, config, std::move(data), {}, std::move(error));
  }

  std::expected<std::unique_ptr<Stream>, LayerError> build_output_stream(
      const Device& device, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) override {
    return build(device, Direction::Output, config, {}, std::move(data), std::move(error));
  }

 private:
  std::expected<std::unique_ptr<Stream>, LayerError> build(const Device& device, Direction dir,
                                                           const StreamConfig& config,
                                                           InputCallback input,
                                                           OutputCallback output,
                                                           ErrorCallback error) {
    if (config.channels == 0 || config.sample_rate == 0)
      return std::unexpected(LayerError{"invalid stream configuration"});
    if (!(input || output) || !error) return std::unexpected(LayerError{"missing callback"});
    auto pcm = open_pcm(device.name, dir);
    if (!pcm) return std::unexpected(pcm.error());
    auto params = configure(pcm->get(), dir, config);
    if (!params) return std::unexpected(params.error());
    Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0)
      return std::unexpected(LayerError{fmt::format("eventfd: {}", std::strerror(errno))});
    return std::make_unique<AlsaStream>(calls_, std::move(*pcm), dir, config, params->period,
                                        params->buffer, std::move(stop), std::move(input),
                                        std::move(output), std::move(error));
  }

  std::shared_ptr<PcmCalls> calls_;
};

void route_alsa_messages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsa_message); });
}

}  // namespace

Host& alsa_host() {
  route_alsa_messages();
  static AlsaHost host(std::make_shared<PcmCalls>());
  return host;
}

std::unique_ptr<Host> make_alsa_host(std::shared_ptr<PcmCalls> calls) {
  route_alsa_messages();
  return std::make_unique<AlsaHost>(std::move(calls));
}

}  // namespace vl::audio
