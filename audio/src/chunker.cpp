/*
 * Mixes interleaved audio down to mono by averaging and appends it to the chunker's queue.
 */
#include "vl/audio/chunker.hpp"

namespace vl::audio {

void Chunker::append_mono(std::span<const float> buffer, unsigned channels) {
  if (channels <= 1) {
    queue_.insert(queue_.end(), buffer.begin(), buffer.end());
    return;
  }
  // Integer division drops an incomplete last group: 7 stereo samples give 3.
  const std::size_t groups = buffer.size() / channels;
  for (std::size_t g = 0; g < groups; ++g) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += buffer[g * channels + c];
    queue_.push_back(sum / static_cast<float>(channels));
  }
}

}  // namespace vl::audio
