/*
 * Works out when the device takes samples and how much audio should stay queued for it.
 * DeviceTiming turns callback stamps into a grid, aligned_due places a tick just ahead of such a
 * grid, PlaybackMargin holds a margin after underruns, and StandingDelay finds queued audio that
 * went unused. Nothing here locks; the queue calls DeviceTiming and StandingDelay under its own
 * mutex.
 */
#include "vl/audio/playback_timing.hpp"

#include <algorithm>

namespace vl::audio {

PlaybackClock::duration DevicePeriods::period() const {
  using namespace std::chrono;
  // Multiplies before dividing to keep precision: 480 groups at 48000 Hz give exactly 10 ms.
  return duration_cast<PlaybackClock::duration>(
      nanoseconds(seconds(1)) * static_cast<std::int64_t>(groups) / protocol::kSampleRate);
}

void DeviceTiming::on_callback(PlaybackClock::time_point at, std::size_t groups) {
  if (groups != groups_) {
    groups_ = groups;
    // Old stamps stay in the ring, but periods() reports nothing until new ones have replaced them
    // all.
    count_ = 0;
  }
  timed_[next_] = at;
  next_ = (next_ + 1) % timed_.size();
  count_ = std::min(count_ + 1, timed_.size());
}

std::optional<DevicePeriods> DeviceTiming::periods() const {
  if (count_ < timed_.size() || groups_ == 0) return std::nullopt;
  DevicePeriods periods{{}, groups_};
  const auto period = periods.period();
  if (period <= PlaybackClock::duration::zero()) return std::nullopt;
  // Each callback's offset against the latest one's grid, in (-period/2, period/2]: the most
  // negative shows the grid the device really keeps.
  const auto latest = timed_[(next_ + timed_.size() - 1) % timed_.size()];
  auto earliest = PlaybackClock::duration::zero();
  for (const auto& t : timed_) {
    // The remainder keeps the sign of its dividend. With a 10 ms period, a stamp 29 ms before the
    // latest gives -9 ms, folded to +1; one 32 ms before gives -2, which moves on_time back by 2
    // ms.
    auto offset = (t - latest) % period;
    if (offset <= -period / 2) offset += period;
    if (offset > period / 2) offset -= period;
    earliest = std::min(earliest, offset);
  }
  periods.on_time = latest + earliest;
  return periods;
}

bool waits_for_producer(std::size_t groups, std::size_t last_push, std::size_t taken_since_push) {
  // After a push of 480, callbacks of 480 may wait at counts 0, 480 and 960 but not at 1440, so a
  // stopped producer soon costs no more waiting.
  return taken_since_push < 3 * std::max(groups, last_push);
}

std::optional<PlaybackClock::time_point> aligned_due(PlaybackClock::time_point due,
                                                     PlaybackClock::time_point device_on_time,
                                                     PlaybackClock::duration device_period,
                                                     PlaybackClock::duration tick_period,
                                                     PlaybackClock::duration lead) {
  if (device_period <= PlaybackClock::duration::zero()) return std::nullopt;
  // The two grids keep a fixed offset only when one period divides the other, such as 10 and 20
  // ms.
  const bool commensurate = device_period % tick_period == PlaybackClock::duration::zero() ||
                            tick_period % device_period == PlaybackClock::duration::zero();
  if (!commensurate) return std::nullopt;
  // A device period longer than the tick's takes several frames: each goes by the tick's grid.
  const auto spacing = std::min(device_period, tick_period);
  if (lead >= spacing) return std::nullopt;
  // With 10 ms spacing and device_on_time 13 ms before `due`, the remainder is -3 ms, raised to 7;
  // a 2 ms lead then gives `due` + 5 ms. The result lies before `due` when to_start is shorter
  // than the lead.
  auto to_start = (device_on_time - due) % spacing;  // from `due` on to the first start
  if (to_start < PlaybackClock::duration::zero()) to_start += spacing;
  return due + to_start - lead;
}

unsigned PlaybackMargin::on_tick(PlaybackClock::time_point now, PlaybackClock::duration late,
                                 PlaybackClock::duration lead, std::uint64_t underruns) {
  if (underruns != underruns_) {
    underruns_ = underruns;
    keeping_ = true;
    quiet_since_ = now;
  } else if (keeping_ && late > lead) {
    // A late tick prolongs a margin already kept but never starts one; only a changed underrun
    // count does.
    quiet_since_ = now;
  } else if (keeping_ && now - quiet_since_ >= kQuietStretch) {
    keeping_ = false;
  }
  return frames();
}

bool makes_up_skipped_slot(PlaybackClock::duration late, PlaybackClock::duration lead,
                           std::size_t queued, unsigned margin_frames) {
  return late <= lead / 2 &&
         queued < (margin_frames + 1) * static_cast<std::size_t>(protocol::kFrameSamples);
}

std::size_t StandingDelay::cut_before(std::size_t queued, std::size_t groups) {
  // Takes at most what exceeds this callback's need: a surplus of 300 with 600 queued and 480
  // groups cuts 120, and the rest is forgotten.
  const std::size_t cut = surplus_ > 0 && queued > groups ? std::min(surplus_, queued - groups) : 0;
  surplus_ = 0;
  return cut;
}

void StandingDelay::after(std::size_t groups, std::size_t left) {
  min_left_ = std::min(min_left_, left);
  played_ += groups;
  if (played_ < kShedWindow) return;
  // The least left over in a window is delay that no callback in it needed. kShedAbove keeps small
  // excesses from causing cuts.
  if (min_left_ >= margin_ + kShedAbove) surplus_ = min_left_ - margin_;
  played_ = 0;
  min_left_ = std::numeric_limits<std::size_t>::max();
}

}  // namespace vl::audio
