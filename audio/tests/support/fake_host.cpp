/*
 * Implements a Host whose answers come from fields the test fills in: the default device, the
 * list, and each device's ranges and failure flags. Building a stream moves the callbacks into a
 * FakeStreamState shared by the host and the returned stream, so a test can call them and still
 * read the flags after the stream is gone. Nothing here invokes the callbacks itself.
 * expect_config_choices runs a table of cases, each against a fresh host.
 */
#include "support/fake_host.hpp"

#include <gtest/gtest.h>

namespace vl::audio::test {
namespace {

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeStreamState> state, bool play_fails)
      : state_(std::move(state)), play_fails_(play_fails) {}
  ~FakeStream() override { state_->released = true; }
  std::expected<void, LayerError> play() override {
    // Returns before `played` is set, so a failed start leaves it false.
    if (play_fails_) return std::unexpected(LayerError{"device gone"});
    state_->played = true;
    return {};
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
  bool play_fails_;
};

}  // namespace

ConfigRange f32(std::uint16_t channels, std::uint32_t min, std::uint32_t max) {
  return ConfigRange{SampleFormat::F32, channels, min, max};
}

std::expected<std::vector<ConfigRange>, LayerError> config_failure(std::string text) {
  return std::unexpected(LayerError{std::move(text)});
}

void expect_config_choices(ChooseConfig choose, std::span<const ConfigCase> cases) {
  for (const auto& c : cases) {
    FakeHost host;
    host.listed = std::vector<FakeDevice>{{"x", c.configs}};
    auto config = choose(host, Device{"x"}, "dev");
    if (c.result) {
      // ASSERT returns from this function, so a case with the wrong kind of outcome also skips the
      // rest of the table. The lines after it rely on that, as they read the value or the error
      // directly.
      ASSERT_TRUE(config) << c.label << ": " << config.error().message();
      EXPECT_EQ(config->channels, *c.result) << c.label;
      // The table has no column for the rate: a successful case must come out at 48000.
      EXPECT_EQ(config->sample_rate, 48000u) << c.label;
    } else {
      ASSERT_FALSE(config) << c.label;
      EXPECT_EQ(config.error().message(), c.result.error()) << c.label;
    }
  }
}

std::optional<Device> FakeHost::default_device(Direction) {
  if (!default_dev) return std::nullopt;
  return Device{default_dev->name};
}

std::expected<std::vector<Device>, LayerError> FakeHost::devices(Direction) {
  if (!listed) return std::unexpected(listed.error());
  std::vector<Device> out;
  for (const auto& d : *listed) out.push_back(Device{d.name});
  return out;
}

const FakeDevice* FakeHost::find(const std::string& name) const {
  // The default device is tried first, so it wins over a listed one of the same name and is found
  // even when `listed` holds an error. The pointer refers into the host's own fields and is only
  // good until they change.
  if (default_dev && default_dev->name == name) return &*default_dev;
  if (listed)
    for (const auto& d : *listed)
      if (d.name == name) return &d;
  return nullptr;
}

std::expected<std::vector<ConfigRange>, LayerError> FakeHost::supported_configs(
    const Device& device, Direction) {
  // Recorded before the lookup, so queries for unknown devices show up too.
  config_queries.push_back(device.name);
  const FakeDevice* d = find(device.name);
  if (d == nullptr) return std::unexpected(LayerError{"no such device"});
  return d->configs;
}

std::expected<std::unique_ptr<Stream>, LayerError> FakeHost::build(const Device& device,
                                                                   const StreamConfig& config,
                                                                   InputCallback input,
                                                                   OutputCallback output,
                                                                   ErrorCallback error) {
  const FakeDevice* d = find(device.name);
  // A failed build leaves no entry in `streams`.
  if (d == nullptr || d->build_fails) return std::unexpected(LayerError{"device busy"});
  auto state = std::make_shared<FakeStreamState>();
  state->device = device.name;
  state->config = config;
  state->input = std::move(input);
  state->output = std::move(output);
  state->error = std::move(error);
  streams.push_back(state);
  // play_fails is copied here; changing the device afterwards does not affect this stream.
  return std::make_unique<FakeStream>(state, d->play_fails);
}

std::expected<std::unique_ptr<Stream>, LayerError> FakeHost::build_input_stream(
    const Device& device, const StreamConfig& config, InputCallback data, ErrorCallback error) {
  return build(device, config, std::move(data), {}, std::move(error));
}

std::expected<std::unique_ptr<Stream>, LayerError> FakeHost::build_output_stream(
    const Device& device, const StreamConfig& config, OutputCallback data, ErrorCallback error) {
  return build(device, config, {}, std::move(data), std::move(error));
}

}  // namespace vl::audio::test
