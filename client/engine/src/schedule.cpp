/*
 * Times ticks against the sound device: aligned_due moves a due time to `lead` before a device
 * period starts, and PlaybackMargin returns a margin of 1 from an underrun until a quiet stretch
 * has passed.
 */
#include "vl/engine/schedule.hpp"

#include <algorithm>

namespace vl::engine {

std::optional<SteadyClock::time_point> aligned_due(SteadyClock::time_point due,
                                                   SteadyClock::time_point device_on_time,
                                                   SteadyClock::duration device_period,
                                                   SteadyClock::duration tick_period,
                                                   SteadyClock::duration lead) {
  if (device_period <= SteadyClock::duration::zero()) return std::nullopt;
  const bool commensurate = device_period % tick_period == SteadyClock::duration::zero() ||
                            tick_period % device_period == SteadyClock::duration::zero();
  if (!commensurate) return std::nullopt;
  // A device period longer than the tick's takes several frames: each goes by the tick's grid.
  const auto spacing = std::min(device_period, tick_period);
  if (lead >= spacing) return std::nullopt;
  auto to_start = (device_on_time - due) % spacing;  // from `due` on to the first start
  // The remainder is negative for a start before `due`. With due at 100 ms, a start at 93, spacing
  // 10 and lead 2, -7 becomes 3 and the result is 101 ms.
  if (to_start < SteadyClock::duration::zero()) to_start += spacing;
  return due + to_start - lead;
}

unsigned PlaybackMargin::on_tick(SteadyClock::time_point now, SteadyClock::duration late,
                                 SteadyClock::duration lead, std::uint64_t underruns) {
  if (underruns != underruns_) {
    underruns_ = underruns;
    keeping_ = true;
    quiet_since_ = now;
  } else if (keeping_ && late > lead) {
    // A tick later than the lead restarts the quiet stretch, but only a changed underrun count
    // begins a margin.
    quiet_since_ = now;
  } else if (keeping_ && now - quiet_since_ >= kQuietStretch) {
    keeping_ = false;
  }
  return keeping_ ? 1 : 0;
}

}  // namespace vl::engine
