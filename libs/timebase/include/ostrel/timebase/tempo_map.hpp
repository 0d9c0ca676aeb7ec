// The tempo and meter map of a session: musical time in ticks (960 per
// quarter note) and its conversion to sample positions and bar/beat/tick.
#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/timebase/time_value_error.hpp"

namespace ostrel::timebase {

inline constexpr std::int64_t kTicksPerQuarter = 960;
inline constexpr std::int64_t kTicksPerWhole = 3840;
// Events of a normalised map lie within 0 .. 2^40 ticks.
inline constexpr std::int64_t kMaxEventTick = 1099511627776;

struct TempoEvent {
  std::int64_t tick = 0;
  double bpm = 120.0;

  friend bool operator==(const TempoEvent&, const TempoEvent&) = default;
};

struct MeterEvent {
  std::int64_t tick = 0;
  std::uint32_t numerator = 4;
  std::uint32_t denominator = 4;

  friend bool operator==(const MeterEvent&, const MeterEvent&) = default;
};

// A musical position: bar 1 starts at tick 0; beats count from 1, ticks from 0.
struct BarBeat {
  std::int64_t bar = 1;
  std::int64_t beat = 1;
  std::int64_t tick = 0;

  friend bool operator==(const BarBeat&, const BarBeat&) = default;
};

struct TempoMap {
  std::vector<TempoEvent> tempos;
  std::vector<MeterEvent> meters;

  // 120 bpm and 4/4, both at tick 0.
  static TempoMap default_map();

  BarBeat tick_to_bar_beat(std::int64_t tick) const;
  std::int64_t bar_beat_to_sample(const BarBeat& pos, std::uint32_t sample_rate) const;

  // Editing operations validate first; a failure leaves the map unchanged.
  tl::expected<void, TimeValueError> set_tempo(std::int64_t tick, double bpm);
  tl::expected<void, TimeValueError> set_meter(std::int64_t tick, std::uint32_t numerator,
                                               std::uint32_t denominator);
  tl::expected<void, TimeValueError> scale_tempos(double factor);
  // Repairs a loaded map: drops invalid and out-of-range events, sorts,
  // removes duplicate ticks and makes both lists start at tick 0.
  void normalize();

  friend bool operator==(const TempoMap&, const TempoMap&) = default;
};

// Validity of stored values.
bool is_valid_bpm(double bpm);
bool is_valid_meter(std::uint32_t numerator, std::uint32_t denominator);

// Derived lengths of a meter (a 0 numerator or denominator counts as 1).
std::int64_t ticks_per_beat(const MeterEvent& meter);
std::int64_t ticks_per_bar(const MeterEvent& meter);

// The one rounding of a float to a tick or sample count: halves away from
// zero, NaN to 0, saturating at the int64 limits.
std::int64_t round_to_i64(double value);

// Samples per tick at a tempo: (rate x 60) / (bpm x 960).
double samples_per_tick(std::uint32_t sample_rate, double bpm);

std::int64_t tick_to_sample(const TempoMap& map, std::int64_t tick, std::uint32_t sample_rate);
// The tick position of a sample before rounding (the mixer needs fractions).
double sample_to_tick_exact(const TempoMap& map, std::int64_t sample, std::uint32_t sample_rate);
std::int64_t sample_to_tick(const TempoMap& map, std::int64_t sample, std::uint32_t sample_rate);
// Like sample_to_tick but rounded down (the note grid's floor); not corrected.
std::int64_t sample_to_tick_floor(const TempoMap& map, std::int64_t sample, std::uint32_t sample_rate);
// Tick of the start of a bar.
std::int64_t bar_to_tick(const TempoMap& map, std::int64_t bar);
// The meter in force at a tick (4/4 when the map has no meters).
MeterEvent meter_at_tick(const TempoMap& map, std::int64_t tick);

// A fresh map of one tempo and one meter, both at tick 0.
tl::expected<TempoMap, TimeValueError> tempo_map_from_changes(double bpm, std::uint32_t numerator,
                                                              std::uint32_t denominator);

}  // namespace ostrel::timebase
