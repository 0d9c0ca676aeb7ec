// The cumulative positions of a tempo map's events, worked out in one pass,
// so that converting many positions (a frame's rulers, grid lines, counters)
// costs a binary search each instead of a walk over the whole list; and the
// grid and position texts read through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/timebase/grid.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/timebase/time_format.hpp"

namespace ostrel::timebase {

// One run of bars of the same meter: bar `start_bar` begins at `start_tick`.
struct MeterSegment {
  std::int64_t start_tick = 0;
  std::int64_t start_bar = 1;
  std::int64_t bar_len = 3840;
  std::int64_t beat_len = 960;
};

// Every conversion gives exactly what the function of the same name over the
// map gives, for any map (unsorted lists included). Holds a reference to
// `map`, which must outlive the index and stay unchanged.
class TempoIndex {
 public:
  TempoIndex(const TempoMap& map, std::uint32_t sample_rate);

  const TempoMap& map() const { return *map_; }
  std::uint32_t sample_rate() const { return rate_; }

  std::int64_t tick_to_sample(std::int64_t tick) const;
  double sample_to_tick_exact(std::int64_t sample) const;
  std::int64_t sample_to_tick(std::int64_t sample) const;
  std::int64_t sample_to_tick_floor(std::int64_t sample) const;
  BarBeat tick_to_bar_beat(std::int64_t tick) const;
  std::int64_t bar_to_tick(std::int64_t bar) const;
  MeterEvent meter_at_tick(std::int64_t tick) const;
  std::int64_t bar_beat_to_sample(const BarBeat& pos) const;

 private:
  const TempoMap* map_;
  std::uint32_t rate_;
  // Per tempo event k: the samples before it as the walk sums them; from
  // event 1 on, the largest tick and the largest sum up to it (NaN counts as
  // infinite), which grow with k and can be searched.
  std::vector<double> starts_;
  std::vector<std::int64_t> tick_reach_;
  std::vector<double> start_reach_;
  // The meter's bar runs; from run 1 on, the largest start tick and bar up to it.
  std::vector<MeterSegment> segments_;
  std::vector<std::int64_t> segment_tick_reach_;
  std::vector<std::int64_t> segment_bar_reach_;
  // Per meter event j: the smallest tick from j to the end.
  std::vector<std::int64_t> meter_tick_floor_;
};

// GridValue::step_samples, floor and next_line through an index.
std::int64_t grid_step_samples(const GridValue& grid, std::int64_t pos, const TempoIndex& tempo, FrameRate rate);
std::int64_t grid_floor(const GridValue& grid, std::int64_t pos, const TempoIndex& tempo, FrameRate rate);
std::int64_t grid_next_line(const GridValue& grid, std::int64_t pos, const TempoIndex& tempo, FrameRate rate);

// format_position through an index.
std::string format_position(std::int64_t pos, TimeFormat format, const TempoIndex& tempo, FrameRate rate,
                            std::int64_t timecode_start, std::int64_t feet_frames_start);

}  // namespace ostrel::timebase
