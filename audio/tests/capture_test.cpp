/*
 * Checks how capture picks a configuration, picks a device and turns callback buffers into mono
 * frames, with a fake host in place of the sound system. The host is filled with a default device
 * and a list, then records each configuration query and each stream built, which the tests read
 * afterwards. A failed configuration query moves the search to the next candidate, while a failed
 * build or start ends it. The last test calls the recorded data callback by hand and follows the
 * samples to the receiving end.
 */
#include "vl/audio/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_host.hpp"
#include "vl/runtime/log.hpp"

namespace vl::audio {
namespace {

using test::config_failure;
using test::ConfigCase;
using test::expect_config_choices;
using test::f32;
using test::FakeDevice;
using test::FakeHost;
constexpr std::string_view kTarget = "voice_lumna_audio::capture";
constexpr const char* kNoMono =
    "device dev does not support 48000 Hz f32 mono (stereo fallback also missing)";

// The number in each case is the channel count expected, and a usable mono range wins wherever it
// stands in the list. Range ends are inclusive: 48000 to 96000 is accepted for mono, and stereo
// from 8000 to 48000 is accepted when mono stops at 44100.
TEST(ChooseCaptureConfig, FirstMonoRangeWinsElseStereo) {
  const ConfigCase cases[] = {
      {"stereo listed before mono", {{f32(2), f32(1)}}, 1},
      {"stereo only", {{f32(2)}}, 2},
      {"44100 to 96000", {{f32(1, 44100, 96000)}}, 1},
      {"mono misses 48000", {{f32(1, 8000, 44100), f32(2, 8000, 48000)}}, 2},
      {"mono below, at the edge", {{f32(1, 48000, 96000)}}, 1},
      {"mono not float", {{ConfigRange{SampleFormat::I16, 1, 48000, 48000}, f32(2)}}, 2},
      {"six channels only", {{f32(6)}}, std::unexpected(kNoMono)},
      {"nothing at all", {{}}, std::unexpected(kNoMono)},
      {"configs fail", config_failure("snd_pcm_open: busy"),
       std::unexpected("listing the supported stream configurations failed: snd_pcm_open: busy")},
  };
  expect_config_choices(choose_capture_config, cases);
}

TEST(OpenCapture, AutoTriesCandidatesInTheFixedOrder) {
  FakeHost host;
  host.default_dev = FakeDevice{"default", config_failure()};
  // The list repeats pulse and also holds the default device, so the test shows that a name met
  // twice is tried once.
  host.listed = std::vector<FakeDevice>{
      {"hw:0,0", config_failure()},
      {"sysdefault:CARD=B", config_failure()},
      {"pulse", config_failure()},
      {"default", config_failure()},
      {"other", config_failure()},
      {"pipewire", config_failure()},
      {"sysdefault:CARD=A", config_failure()},
      {"pulse", config_failure()},
      {"sysdefault", config_failure("last")},
  };
  auto stream = open_capture_auto(host);
  // The default comes first, then pipewire and pulse although they are listed later, then the
  // sysdefault:CARD= names in list order (B before A), then the rest in list order. Ten devices
  // give eight queries, since default and pulse each occur twice.
  EXPECT_EQ(host.config_queries,
            (std::vector<std::string>{"default", "pipewire", "pulse", "sysdefault:CARD=B",
                                      "sysdefault:CARD=A", "hw:0,0", "other", "sysdefault"}));
  ASSERT_FALSE(stream);
  // The last candidate's error is the answer ("sysdefault" without a colon comes with the rest).
  EXPECT_EQ(stream.error().message(), "listing the supported stream configurations failed: last");
}

TEST(OpenCapture, AutoSkipsAFailingPipewireForPulse) {
  FakeHost host;
  // The list order is the reverse of what is wanted: other offers mono and stands first, yet pulse
  // with stereo must win because known names go before the rest.
  host.listed = std::vector<FakeDevice>{
      {"other", {{f32(1)}}}, {"pulse", {{f32(2)}}}, {"pipewire", config_failure()}};
  // Must exist before the open, as the records of interest are written during it.
  log::Capture logs;
  auto stream = open_capture_auto(host);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->device_name, "pulse");
  EXPECT_EQ(stream->channels, 2u);
  EXPECT_EQ(stream->sample_rate, 48000u);
  ASSERT_EQ(host.streams.size(), 1u);
  EXPECT_TRUE(host.streams[0]->played);
  EXPECT_EQ(host.streams[0]->config.channels, 2u);

  std::vector<std::vector<std::string>> events;
  // Keeps records of the capture target alone, so logging from elsewhere cannot upset the exact
  // comparison below. A field that a record lacks reads as an empty string.
  for (const auto& r : logs.records())
    if (r.target == kTarget)
      events.push_back({r.message, r.field("device"), r.field("err"), r.field("sample_rate"),
                        r.field("channels")});
  EXPECT_EQ(events, (std::vector<std::vector<std::string>>{
                        {"capture: candidate skipped", "pipewire",
                         "listing the supported stream configurations failed: busy", "", ""},
                        {"capture: opening", "pulse", "", "48000", "2"}}));
}

TEST(OpenCapture, TheFirstStreamBuiltEndsTheSearch) {
  struct Case {
    const char* label;
    bool build_fails;
    bool play_fails;
    const char* text;
  };
  const Case cases[] = {
      {"build fails", true, false, "building the stream failed: device busy"},
      {"start fails", false, true, "starting the stream failed: device gone"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // The device offers a good mono configuration, so the search gets past the query and fails at
    // the build or at the start, as the two flags say.
    host.default_dev = FakeDevice{"default", {{f32(1)}}, c.build_fails, c.play_fails};
    host.listed = std::vector<FakeDevice>{{"pipewire", {{f32(1)}}}};
    auto stream = open_capture_auto(host);
    ASSERT_FALSE(stream) << c.label;
    EXPECT_EQ(stream.error().message(), c.text) << c.label;
    // The list holds a working pipewire, but it must not even be queried once a configuration was
    // chosen on the default device.
    EXPECT_EQ(host.config_queries, std::vector<std::string>{"default"}) << c.label;
    // A stream that was built but did not start must be released by the time the error comes back.
    for (const auto& s : host.streams) EXPECT_TRUE(s->released) << c.label;
  }
}

TEST(OpenCapture, ExplicitAndEmptyFailures) {
  FakeHost host;
  // Has to run while the host is still empty; the lines after it fill the list.
  EXPECT_EQ(open_capture_auto(host).error().message(), "no default input audio device");
  host.listed = std::vector<FakeDevice>{{"six", {{f32(6)}}}, {"default", {{f32(1)}}}};
  EXPECT_EQ(open_capture_explicit(host, "nosuch").error().message(),
            "no input device named nosuch");
  EXPECT_EQ(open_capture_explicit(host, "six").error().message(),
            "device six does not support 48000 Hz f32 mono (stereo fallback also missing)");
  // A listing that fails must be reported as such and not as a missing device.
  host.listed = std::unexpected(LayerError{"hints failed"});
  EXPECT_EQ(open_capture_explicit(host, "six").error().message(),
            "listing the devices failed: hints failed");
  EXPECT_TRUE(host.streams.empty());
}

TEST(OpenCapture, CallbackSendsMonoFramesUntilTheStreamIsReleased) {
  FakeHost host;
  host.listed = std::vector<FakeDevice>{{"pulse", {{f32(2)}}}};
  log::Capture logs;
  auto stream = open_capture_explicit(host, "pulse");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "capture: opening (explicit)"));
  // The callback stays with the fake host, so the test can call it as the device would, even after
  // the stream is gone.
  auto& input = host.streams[0]->input;

  // 1000 stereo groups (L = i, R = i + 1) -> 2 frames of means i + 0.5, 40 samples kept.
  std::vector<float> buffer;
  for (int i = 0; i < 1000; ++i) {
    buffer.push_back(static_cast<float>(i));
    buffer.push_back(static_cast<float>(i + 1));
  }
  input(buffer);
  EXPECT_EQ(stream->frames.size(), 2u);
  auto first = stream->frames.try_recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 480u);
  // Group 0 is (0 + 1) / 2 = 0.5 and group 479 is (479 + 480) / 2 = 479.5. The second frame covers
  // groups 480 to 959 and is thrown away below.
  EXPECT_EQ((*first)[0], 0.5f);
  EXPECT_EQ((*first)[479], 479.5f);
  (void)stream->frames.try_recv();
  input(std::vector<float>(880, 0.0f));  // 440 more: the kept 40 complete a frame
  auto third = stream->frames.try_recv();
  ASSERT_TRUE(third);
  // The kept groups 960 to 999 fill places 0 to 39, starting with (960 + 961) / 2 = 960.5, so
  // place 40 holds the first of the new zeros.
  EXPECT_EQ((*third)[0], 960.5f);
  EXPECT_EQ((*third)[40], 0.0f);

  host.streams[0]->error(LayerError{"snd_pcm_readi: Input/output error"});
  EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "capture: input stream error"));

  // Assigning an error destroys the open stream held in the variable, and its frame receiver with
  // it.
  stream = std::unexpected(AudioError{AudioError::NoDefaultDevice{"input"}});
  EXPECT_TRUE(host.streams[0]->released);
  input(buffer);  // the receiving end is gone: the callback returns at its first send
}

}  // namespace
}  // namespace vl::audio
