/*
 * Places and steps the lines of an editing grid, whose spacing is either fixed (seconds, frames,
 * samples) or follows the notes of a tempo map. A fixed grid numbers its lines, and index_at and
 * fixed_line turn a position into a line number and back. A note grid goes from samples to ticks,
 * finds its line inside the current bar and converts back to samples. The templates floor_with,
 * step_with and next_with hold this arithmetic once; the GridValue methods run them over a MapWalk
 * and the grid_ functions over a TempoIndex. Sums on positions and ticks go through the sat_
 * helpers, so extreme positions need no checks of their own.
 */
#include "ostrel/timebase/grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/timebase/tempo_index.hpp"
#include "saturating.hpp"

namespace ostrel::timebase {

using detail::kMax;
using detail::kMin;
using detail::sat_add;
using detail::sat_mul;
using detail::sat_sub;

namespace {

// Indexed by the numeric value of NoteValue, as are the two tables below, so all three must keep
// the order of the enum.
constexpr std::array<std::string_view, kNoteValueCount> kNoteNames = {
    "Bar", "Half", "Quarter", "Eighth", "Sixteenth", "ThirtySecond", "SixtyFourth"};
constexpr std::array<std::string_view, kNoteValueCount> kNoteLabels = {
    "1 bar", "1/2 note", "1/4 note", "1/8 note", "1/16 note", "1/32 note", "1/64 note"};
// The 0 for Bar is a placeholder: a bar's length depends on the meter, so note_ticks asks the map
// for it.
constexpr std::array<std::int64_t, kNoteValueCount> kNoteTicks = {0, 1920, 960, 480, 240, 120, 60};

// Values the arithmetic uses; the stored payload is never changed.
double effective_seconds(double s) {
  // NaN is passed on; seconds_line_spacing and round_step turn it into a spacing of 1 sample.
  if (std::isnan(s)) return s;
  return std::min(std::max(s, 0.00001), 3600.0);
}
// A stored 0 or negative count acts as 1 here and in effective_samples, so index_at has a divisor
// of at least 1.
std::int64_t effective_frames(std::int64_t n) { return std::clamp<std::int64_t>(n, 1, 1000000); }
std::int64_t effective_samples(std::int64_t n) { return std::max<std::int64_t>(n, 1); }

// Samples between lines of a Seconds grid, at least 1.
double seconds_line_spacing(double seconds, std::uint32_t sr) {
  // The spacing stays fractional: 0.001 s at 44100 Hz is 44.1 samples. The shortest length,
  // 0.00001 s, would be 0.48 samples at 48000 Hz and is raised to 1 below.
  const double e = static_cast<double>(sr) * effective_seconds(seconds);
  if (std::isnan(e)) return 1.0;
  return std::max(e, 1.0);
}

// A float step length rounded to samples: NaN gives 1, at least 1.
std::int64_t round_step(double x) {
  if (std::isnan(x)) return 1;
  // The constant is 2^63, the first double beyond the int64 range.
  if (x >= 9223372036854775808.0) return kMax;
  return std::max<std::int64_t>(round_to_i64(x), 1);
}

// Position of line k of a fixed grid.
std::int64_t fixed_line(const GridValue& g, std::int64_t k, std::uint32_t sr, FrameRate rate) {
  switch (g.tag) {
    case GridValue::Tag::Seconds:
      return round_to_i64(seconds_line_spacing(g.seconds, sr) * static_cast<double>(k));
    case GridValue::Tag::Frames:
      return frames_to_samples(rate, sat_mul(k, effective_frames(g.count)), sr);
    case GridValue::Tag::Samples:
      return sat_mul(k, effective_samples(g.count));
    case GridValue::Tag::Note:
      // A note grid has no evenly spaced lines; floor_with, next_with and index_at handle that tag
      // before they get here.
      break;
  }
  return 0;
}

std::int64_t floor_div64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(detail::floor_div(a, b));
}

// The map's conversions at one rate, each walking the lists; a TempoIndex
// answers the same questions from its cumulative positions.
struct MapWalk {
  // Held by reference, so the map must outlive the walk; the callers below build one as a
  // temporary for a single call. The templates use the members by name, so a conversion they newly
  // need has to exist both here and in TempoIndex.
  const TempoMap& map;
  std::uint32_t rate;
  std::uint32_t sample_rate() const { return rate; }
  std::int64_t tick_to_sample(std::int64_t tick) const { return timebase::tick_to_sample(map, tick, rate); }
  std::int64_t sample_to_tick(std::int64_t s) const { return timebase::sample_to_tick(map, s, rate); }
  std::int64_t sample_to_tick_floor(std::int64_t s) const { return timebase::sample_to_tick_floor(map, s, rate); }
  BarBeat tick_to_bar_beat(std::int64_t tick) const { return map.tick_to_bar_beat(tick); }
  std::int64_t bar_to_tick(std::int64_t bar) const { return timebase::bar_to_tick(map, bar); }
  MeterEvent meter_at_tick(std::int64_t tick) const { return timebase::meter_at_tick(map, tick); }
};

// The reference tick matters only for Bar, which takes the meter in force there. The dot is
// applied before the triplet: a quarter of 960 ticks becomes 1440 dotted, 640 as a triplet and 960
// again with both.
template <typename Conv>
std::int64_t note_ticks(NoteValue value, bool dotted, bool triplet, const Conv& conv, std::int64_t reference_tick) {
  std::int64_t len = value == NoteValue::Bar ? ticks_per_bar(conv.meter_at_tick(reference_tick))
                                             : kNoteTicks[static_cast<std::size_t>(value) % kNoteValueCount];
  if (dotted) len += len / 2;
  if (triplet) len = std::max<std::int64_t>(2 * len / 3, 1);
  return len;
}

// Finds the line at or before pos. Fixed grids go through the line number; the rest of the body
// serves note grids.
template <typename Conv>
std::int64_t floor_with(const GridValue& g, std::int64_t pos, const Conv& conv, FrameRate rate) {
  const std::uint32_t sample_rate = conv.sample_rate();
  if (g.tag != GridValue::Tag::Note) return fixed_line(g, g.index_at(pos, sample_rate, rate), sample_rate, rate);
  std::int64_t t = conv.sample_to_tick_floor(pos);
  // The tick estimate is not corrected for rounding, so it is checked against the sample positions
  // of the ticks and moved by one at most. A tick too late could select a line after pos.
  if (conv.tick_to_sample(t) > pos) {
    t = sat_sub(t, 1);
  } else if (conv.tick_to_sample(sat_add(t, 1)) <= pos) {
    t = sat_add(t, 1);
  }
  // The note grid restarts at every bar line.
  const std::int64_t bar_start = conv.bar_to_tick(conv.tick_to_bar_beat(t).bar);
  const std::int64_t len = note_ticks(g.note, g.dotted, g.triplet, conv, bar_start);
  const std::int64_t line = sat_add(bar_start, sat_mul(len, floor_div64(sat_sub(t, bar_start), len)));
  return conv.tick_to_sample(line);
}

// Gives the length of one grid step in samples, at least 1. It is measured from pos itself, which
// need not be on a line, so adding it to pos does not by itself reach a line.
template <typename Conv>
std::int64_t step_with(const GridValue& g, std::int64_t pos, const Conv& conv, FrameRate rate) {
  const std::uint32_t sample_rate = conv.sample_rate();
  switch (g.tag) {
    case GridValue::Tag::Seconds:
      return round_step(static_cast<double>(sample_rate) * effective_seconds(g.seconds));
    case GridValue::Tag::Frames: {
      const double n = static_cast<double>(frame_rate_numerator(rate));
      const double d = static_cast<double>(frame_rate_denominator(rate));
      // Rounding comes after the multiplication by the count. At 48000 Hz and 30000/1001 fps a
      // frame lasts 1601.6 samples, so one frame gives 1602 but ten give 16016.
      return round_step(static_cast<double>(effective_frames(g.count)) * ((static_cast<double>(sample_rate) * d) / n));
    }
    case GridValue::Tag::Samples:
      return effective_samples(g.count);
    case GridValue::Tag::Note: {
      const std::int64_t t = conv.sample_to_tick(pos);
      const std::int64_t len = note_ticks(g.note, g.dotted, g.triplet, conv, t);
      // Subtracting two converted positions takes in tempo changes within the note. At a steady
      // 120 bpm and 48000 Hz a tick is 25 samples, so a quarter gives 24000.
      const std::int64_t step = sat_sub(conv.tick_to_sample(sat_add(t, len)), conv.tick_to_sample(t));
      return std::max<std::int64_t>(step, 1);
    }
  }
  return 1;
}

// Gives a position after pos, unless pos is already at the int64 limit, so a loop from line to
// line keeps moving.
template <typename Conv>
std::int64_t next_with(const GridValue& g, std::int64_t pos, const Conv& conv, FrameRate rate) {
  const std::uint32_t sample_rate = conv.sample_rate();
  if (g.tag != GridValue::Tag::Note) {
    const std::int64_t f = fixed_line(g, sat_add(g.index_at(pos, sample_rate, rate), 1), sample_rate, rate);
    // The next line may fail to lie after pos, for example when a sample rate of 0 puts the frame
    // lines at 0; then the result moves on by one sample.
    return f > pos ? f : sat_add(pos, 1);
  }
  // One step ahead is floored back to a line: with quarters of 24000 samples, 30000 goes to 54000
  // and back to 48000. A step across a bar line is floored within the new bar. If flooring does
  // not get past pos, the unfloored position is returned, which may lie off the grid.
  const std::int64_t s = sat_add(pos, step_with(g, pos, conv, rate));
  const std::int64_t f = floor_with(g, s, conv, rate);
  return f > pos ? f : s;
}

}  // namespace

// The remainder keeps a value outside the enum within the table; 7 would read as "Bar".
std::string_view note_value_name(NoteValue value) {
  return kNoteNames[static_cast<std::size_t>(value) % kNoteValueCount];
}

// The match is exact, including case; an unknown name gives nullopt.
std::optional<NoteValue> note_value_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNoteValueCount; ++i) {
    if (kNoteNames[i] == name) return static_cast<NoteValue>(i);
  }
  return std::nullopt;
}

std::string_view note_value_label(NoteValue value) {
  return kNoteLabels[static_cast<std::size_t>(value) % kNoteValueCount];
}

std::int64_t note_length_ticks(NoteValue value, bool dotted, bool triplet, const TempoMap& map,
                               std::int64_t reference_tick) {
  // The rate of 0 has no effect, because note_ticks only asks for the meter and converts nothing
  // to samples.
  return note_ticks(value, dotted, triplet, MapWalk{map, 0}, reference_tick);
}

GridValue GridValue::note_value(NoteValue value, bool dotted, bool triplet) {
  GridValue g;
  g.tag = Tag::Note;
  g.note = value;
  g.dotted = dotted;
  g.triplet = triplet;
  return g;
}

// The length is stored as given, even when it is NaN or out of range; limits apply only when lines
// are computed, so label, resize and equality see the original.
GridValue GridValue::seconds_value(double seconds) {
  GridValue g;
  g.tag = Tag::Seconds;
  g.seconds = seconds;
  return g;
}

GridValue GridValue::frames(std::int64_t frames) {
  GridValue g;
  g.tag = Tag::Frames;
  g.count = frames;
  return g;
}

GridValue GridValue::samples(std::int64_t samples) {
  GridValue g;
  g.tag = Tag::Samples;
  g.count = samples;
  return g;
}

std::string_view GridValue::tag_name() const {
  switch (tag) {
    case Tag::Note:
      return "Note";
    case Tag::Seconds:
      return "Seconds";
    case Tag::Frames:
      return "Frames";
    case Tag::Samples:
      return "Samples";
  }
  return "Note";
}

// Stored values are compared, not the limited ones: Frames 0 and Frames 1 place the same lines yet
// are unequal. A NaN length is unequal even to itself.
bool operator==(const GridValue& a, const GridValue& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case GridValue::Tag::Note:
      return a.note == b.note && a.dotted == b.dotted && a.triplet == b.triplet;
    case GridValue::Tag::Seconds:
      return a.seconds == b.seconds;
    case GridValue::Tag::Frames:
    case GridValue::Tag::Samples:
      return a.count == b.count;
  }
  return false;
}

std::int64_t GridValue::index_at(std::int64_t pos, std::uint32_t sample_rate, FrameRate rate) const {
  std::int64_t k = 0;
  switch (tag) {
    case Tag::Note:
      return 0;
    case Tag::Samples:
      // Integer division is exact here, so this case skips the correction below.
      return floor_div64(pos, effective_samples(count));
    case Tag::Frames:
      k = floor_div64(samples_to_frames(rate, pos, sample_rate), effective_frames(count));
      break;
    case Tag::Seconds: {
      const double q = std::floor(static_cast<double>(pos) / seconds_line_spacing(seconds, sample_rate));
      k = round_to_i64(q);  // already whole: saturates, NaN gives 0
      break;
    }
  }
  // The float or frame estimate can be one line off; correct it against the
  // line positions themselves.
  if (fixed_line(*this, k, sample_rate, rate) > pos) return sat_sub(k, 1);
  if (fixed_line(*this, sat_add(k, 1), sample_rate, rate) <= pos) return sat_add(k, 1);
  return k;
}

std::int64_t GridValue::floor(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map,
                              FrameRate rate) const {
  return floor_with(*this, pos, MapWalk{map, sample_rate}, rate);
}

std::int64_t GridValue::step_samples(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map,
                                     FrameRate rate) const {
  return step_with(*this, pos, MapWalk{map, sample_rate}, rate);
}

std::int64_t GridValue::next_line(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map,
                                  FrameRate rate) const {
  return next_with(*this, pos, MapWalk{map, sample_rate}, rate);
}

// The sample rate comes from the index, so this and the two functions below agree with the
// GridValue methods when the index was built from the same map and rate.
std::int64_t grid_step_samples(const GridValue& grid, std::int64_t pos, const TempoIndex& tempo, FrameRate rate) {
  return step_with(grid, pos, tempo, rate);
}

std::int64_t grid_floor(const GridValue& grid, std::int64_t pos, const TempoIndex& tempo, FrameRate rate) {
  return floor_with(grid, pos, tempo, rate);
}

std::int64_t grid_next_line(const GridValue& grid, std::int64_t pos, const TempoIndex& tempo, FrameRate rate) {
  return next_with(grid, pos, tempo, rate);
}

std::int64_t GridValue::nearest(std::int64_t pos, std::uint32_t sample_rate, const TempoMap& map,
                                FrameRate rate) const {
  const std::int64_t d = floor(pos, sample_rate, map, rate);
  // The search starts from the line d, not from pos, so the two candidates are neighbours around
  // pos. With a grid of 100 samples, 150 gives 100 and 151 gives 200.
  const std::int64_t e = next_line(d, sample_rate, map, rate);
  // A tie goes to the earlier line.
  return sat_sub(e, pos) < sat_sub(pos, d) ? e : d;
}

// Shows the stored value, not the limited one, so a count of 0 reads "0 frames" and a length of
// 0.00001 reads "0.000 sec".
std::string GridValue::label() const {
  switch (tag) {
    case Tag::Note:
      return fmt::format("{}{}{}", note_value_label(note), dotted ? " dotted" : "", triplet ? " triplet" : "");
    case Tag::Seconds:
      if (std::isnan(seconds)) return "NaN sec";
      return fmt::format("{:.3f} sec", seconds);
    case Tag::Frames:
      return fmt::format("{} frame{}", count, count == 1 ? "" : "s");
    case Tag::Samples:
      return fmt::format("{} samples", count);
  }
  return {};
}

GridValue GridValue::resize(bool coarser) const {
  GridValue g = *this;
  switch (tag) {
    case Tag::Note: {
      const int i = static_cast<int>(note);
      // The enum runs from coarse to fine, so coarser means a lower number. Bar and SixtyFourth
      // (6) are the ends and stay put; the dot and triplet flags are kept from the copy.
      g.note = static_cast<NoteValue>(coarser ? std::max(i - 1, 0) : std::min(i + 1, 6));
      break;
    }
    case Tag::Seconds: {
      const double s = seconds;  // comparisons with NaN all fail: NaN stays
      if (!coarser) {
        // Strict comparisons make a value already on a standard length move to the next one, while
        // a value in between goes to its neighbour: 0.5 becomes 0.1 or 1. Beyond the ends nothing
        // changes, so 20 made coarser stays 20.
        if (s > 10) g.seconds = 10;
        else if (s > 1) g.seconds = 1;
        else if (s > 0.1) g.seconds = 0.1;
        else if (s > 0.01) g.seconds = 0.01;
        else if (s > 0.001) g.seconds = 0.001;
      } else {
        if (s < 0.001) g.seconds = 0.001;
        else if (s < 0.01) g.seconds = 0.01;
        else if (s < 0.1) g.seconds = 0.1;
        else if (s < 1) g.seconds = 1;
        else if (s < 10) g.seconds = 10;
      }
      break;
    }
    case Tag::Frames: {
      const std::int64_t n = count;
      if (!coarser) {
        // The standard counts are 1, 10 and 100, so 24 becomes 10 or 100. Counts below 1 stay as
        // they are when made finer and become 1 when made coarser.
        if (n > 100) g.count = 100;
        else if (n > 10) g.count = 10;
        else if (n >= 2) g.count = 1;
      } else {
        if (n < 1) g.count = 1;
        else if (n < 10) g.count = 10;
        else if (n < 100) g.count = 100;
      }
      break;
    }
    case Tag::Samples: {
      const std::int64_t n = count;
      if (!coarser) {
        // The same scheme as for frames, carried on to 100000: 480 becomes 100 or 1000.
        if (n > 100000) g.count = 100000;
        else if (n > 10000) g.count = 10000;
        else if (n > 1000) g.count = 1000;
        else if (n > 100) g.count = 100;
        else if (n > 10) g.count = 10;
        else if (n >= 2) g.count = 1;
      } else {
        if (n < 1) g.count = 1;
        else if (n < 10) g.count = 10;
        else if (n < 100) g.count = 100;
        else if (n < 1000) g.count = 1000;
        else if (n < 10000) g.count = 10000;
        else if (n < 100000) g.count = 100000;
      }
      break;
    }
  }
  return g;
}

}  // namespace ostrel::timebase
