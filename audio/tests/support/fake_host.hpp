// A scripted device layer for the logic tests: devices with chosen names and configuration
// ranges, failures on demand, and streams whose callbacks the test drives by hand.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vl/audio/error.hpp"
#include "vl/audio/host.hpp"

namespace vl::audio::test {

struct FakeDevice {
  std::string name;
  std::expected<std::vector<ConfigRange>, LayerError> configs;
  bool build_fails = false;
  bool play_fails = false;
};

// 32-bit float over `min..max` Hz with `channels`.
ConfigRange f32(std::uint16_t channels, std::uint32_t min = 48000, std::uint32_t max = 48000);
std::expected<std::vector<ConfigRange>, LayerError> config_failure(std::string text = "busy");

// One row of a configuration-choice table: what the device lists, and the channel count chosen
// or the error text.
struct ConfigCase {
  const char* label;
  std::expected<std::vector<ConfigRange>, LayerError> configs;
  std::expected<std::uint16_t, std::string> result;  // channels or error text
};
using ChooseConfig = std::expected<StreamConfig, AudioError> (*)(Host&, const Device&,
                                                                 std::string_view);
// Runs `choose` on a device listing each case's ranges, reported under the name "dev".
void expect_config_choices(ChooseConfig choose, std::span<const ConfigCase> cases);

// What the test sees of a stream the fake built.
struct FakeStreamState {
  std::string device;
  StreamConfig config{};
  InputCallback input;
  OutputCallback output;
  ErrorCallback error;
  bool played = false;
  bool released = false;
};

class FakeHost final : public Host {
 public:
  std::optional<FakeDevice> default_dev;  // the layer's default device, if any
  std::expected<std::vector<FakeDevice>, LayerError> listed = std::vector<FakeDevice>{};
  std::vector<std::shared_ptr<FakeStreamState>> streams;  // every stream built, in order
  std::vector<std::string> config_queries;                // device names asked, in order

  std::optional<Device> default_device(Direction dir) override;
  std::expected<std::vector<Device>, LayerError> devices(Direction dir) override;
  std::expected<std::vector<ConfigRange>, LayerError> supported_configs(const Device& device,
                                                                        Direction dir) override;
  std::expected<std::unique_ptr<Stream>, LayerError> build_input_stream(
      const Device& device, const StreamConfig& config, InputCallback data,
      ErrorCallback error) override;
  std::expected<std::unique_ptr<Stream>, LayerError> build_output_stream(
      const Device& device, const StreamConfig& config, OutputCallback data,
      ErrorCallback error) override;

 private:
  const FakeDevice* find(const std::string& name) const;
  std::expected<std::unique_ptr<Stream>, LayerError> build(const Device& device,
                                                           const StreamConfig& config,
                                                           InputCallback input,
                                                           OutputCallback output,
                                                           ErrorCallback error);
};

}  // namespace vl::audio::test
