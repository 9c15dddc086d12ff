/*
 * Stores and reads the transmit settings in CaptureControl: a writer locks alone, readers share
 * the lock and get a copy.
 */
#include "vl/engine/engine_state.hpp"

#include <mutex>

namespace vl::engine {

void set_transmit_settings(CaptureControl& capture, const TransmitSettings& settings) {
  std::unique_lock lock(capture.lock);
  capture.settings = settings;
}

TransmitSettings transmit_settings(const CaptureControl& capture) {
  std::shared_lock lock(capture.lock);
  return capture.settings;
}

}  // namespace vl::engine
