// Real ALSA devices without a sound card: a self-contained configuration of user-space plugins.
//   pipewire  file plugin over null: any channel count, reads `mono_in`, writes `mono_out`
//   pulse     file plugin over a 2-channel multi: stereo only, reads `stereo_in`, writes
//   `stereo_out` jack      mulaw over null: no float format six       multi over null: 6 channels
//   only other     null: never offered in the device list default   plug over pipewire
// alsa-lib reads its configuration once per process, so the first call decides for the whole
// test binary; every process gets its own directory.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vl::audio::test {

enum class AlsaConfig {
  Devices,  // the devices above
  Empty,    // no devices and no default
};

struct AlsaFixture {
  std::filesystem::path dir;
  std::filesystem::path mono_in, mono_out, stereo_in, stereo_out;
};

// Writes the configuration and points ALSA_CONFIG_PATH at it (first call only).
const AlsaFixture& use_alsa_fixture(AlsaConfig config = AlsaConfig::Devices);

void write_floats(const std::filesystem::path& path, std::span<const float> samples);
std::vector<float> read_floats(const std::filesystem::path& path);

// Sends standard error to a file while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // What was written so far (flushes first).
  std::string text() const;

 private:
  int saved_ = -1;
  std::filesystem::path path_;
};

}  // namespace vl::audio::test
