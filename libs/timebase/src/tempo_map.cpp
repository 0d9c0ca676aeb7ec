/*
 * Converts between sample positions, ticks and bar/beat positions over a list of tempo events and
 * a list of meter events, and edits those lists. Conversions come in two forms: the free functions
 * and TempoMap methods walk the lists from the start on every call, while TempoIndex sums them
 * once and then answers by binary search. Both go through the same small helpers, so their results
 * agree. The editing methods need lists in ascending tick order, which normalize() establishes. An
 * index points at its map and holds sums taken from it, so it has to be rebuilt after an edit.
 */
#include "ostrel/timebase/tempo_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrel/timebase/tempo_index.hpp"
#include "saturating.hpp"

namespace ostrel::timebase {

using detail::kMax;
using detail::kMin;
using detail::sat_add;
using detail::sat_mul;
using detail::sat_sub;

namespace {

constexpr double kDefaultBpm = 120.0;

// Segment 0 starts at tick 0 as bar 1, segment i at the tick of meter
// event i.
using Segment = MeterSegment;

Segment segment_of(const MeterEvent& m, std::int64_t start_tick, std::int64_t start_bar) {
  return Segment{start_tick, start_bar, ticks_per_bar(m), ticks_per_beat(m)};
}

// Calls `visit(segment, next)` for every segment in order, `next` null for
// the last; stops when `visit` returns true. A map without meters is one
// 4/4 segment.
template <typename Visit>
void walk_segments(const TempoMap& map, Visit&& visit) {
  if (map.meters.empty()) {
    const Segment only = segment_of(MeterEvent{}, 0, 1);
    visit(only, static_cast<const Segment*>(nullptr));
    return;
  }
  // The first meter governs from tick 0 whatever its own tick says; that field is not read here.
  Segment cur = segment_of(map.meters[0], 0, 1);
  for (std::size_t i = 1; i < map.meters.size(); ++i) {
    const std::int64_t start = map.meters[i].tick;
    // Bars of the previous meter the previous segment covers; a partial bar
    // counts as whole.
    const __int128 covered =
        (static_cast<__int128>(start) - cur.start_tick - 1 + cur.bar_len) / cur.bar_len;
    // The quotient above rounds up. With 3840-tick bars from tick 0, a change at tick 5000 gives
    // (5000 - 1 + 3840) / 3840 = 2 bars covered, so the new segment starts at bar 3 and bar 2 is
    // cut short.
    const std::int64_t bar = detail::saturate(static_cast<__int128>(cur.start_bar) + covered);
    const Segment next = segment_of(map.meters[i], start, bar);
    if (visit(cur, &next)) return;
    cur = next;
  }
  visit(cur, static_cast<const Segment*>(nullptr));
}

// The samples from tick `from` to tick `to` at `bpm`: the one step of every
// walk over the tempo list, so the walks and the index sum alike.
double tempo_step(std::uint32_t sample_rate, double bpm, std::int64_t from, std::int64_t to) {
  // At 48000 Hz and 120 bpm a tick lasts 25 samples, so a step of 960 ticks adds 24000.
  return samples_per_tick(sample_rate, bpm) * static_cast<double>(sat_sub(to, from));
}

// The position within a segment of a tick at or after its start.
BarBeat bar_beat_in(const Segment& seg, std::int64_t tick) {
  BarBeat p;
  // Bars and beats count from 1, ticks from 0. In 4/4 from tick 0, tick 5000 is one whole bar plus
  // 1160 ticks: bar 2, beat 1160 / 960 + 1 = 2, tick 200.
  const std::int64_t off = sat_sub(tick, seg.start_tick);
  const std::int64_t r = off % seg.bar_len;
  p.bar = sat_add(seg.start_bar, off / seg.bar_len);
  p.beat = r / seg.beat_len + 1;
  p.tick = r % seg.beat_len;
  return p;
}

// The position of a tick before 0, counted back in the meter of tick 0.
BarBeat bar_beat_before_zero(const MeterEvent& m, std::int64_t tick) {
  BarBeat p;
  const __int128 len = ticks_per_bar(m);
  const __int128 beat_len = ticks_per_beat(m);
  // Widened to 128 bits because the smallest int64 has no positive counterpart. In 4/4, tick -1
  // gives q = 1 and off = 3839, hence bar 0, beat 4, tick 959; tick -3840 gives off = 0, the very
  // start of bar 0.
  const __int128 neg = -static_cast<__int128>(tick);
  const __int128 q = (neg + len - 1) / len;
  const __int128 off = (len - neg % len) % len;
  p.bar = detail::saturate(1 - q);
  p.beat = static_cast<std::int64_t>(off / beat_len + 1);
  p.tick = static_cast<std::int64_t>(off % beat_len);
  return p;
}

// The first tick of `bar`, counted on from the segment's start.
std::int64_t bar_start_in(const Segment& seg, std::int64_t bar) {
  // `bar` must not lie before the segment's first bar; callers choose the segment accordingly. For
  // 3840-tick bars starting at tick 5000 as bar 3, bar 5 starts at 5000 + 2 x 3840 = 12680.
  return sat_add(seg.start_tick, sat_mul(bar - seg.start_bar, seg.bar_len));
}

// Counts back from bar 1 at tick 0, so bar 0 in 4/4 starts at -3840. Callers pass bars of 0 or
// less, which keeps the product negative and makes a check against the lower limit sufficient.
std::int64_t bar_at_or_before_one(const MeterEvent& at_zero, std::int64_t bar) {
  const __int128 r = (static_cast<__int128>(bar) - 1) * ticks_per_bar(at_zero);
  return r < kMin ? kMin : static_cast<std::int64_t>(r);
}

// `pos` as a sample through any converter with the map's operations.
template <typename Conv>
std::int64_t bar_beat_to_sample_with(const Conv& conv, const BarBeat& pos) {
  std::int64_t t = conv.bar_to_tick(pos.bar);
  // The meter at the bar's first tick sets the beat length for the whole offset. In 4/4, bar 2,
  // beat 3, tick 100 is 3840 + 2 x 960 + 100 = 5860.
  const std::int64_t beat_len = ticks_per_beat(conv.meter_at_tick(t));
  // Beats below 1 count as beat 1. A beat past the end of the bar is not rejected and runs on into
  // the following bars.
  const std::int64_t beats = std::max<std::int64_t>(sat_sub(pos.beat, 1), 0);
  std::int64_t offset = 0;
  // Neither factor is negative, so an overflow can only be upward.
  if (__builtin_mul_overflow(beats, beat_len, &offset)) offset = kMax;
  t = sat_add(t, offset);
  t = sat_add(t, pos.tick);
  return conv.tick_to_sample(t);
}

// Keeps the list sorted with one event per tick: an event on the same tick is replaced, otherwise
// the new one goes in before the first later event. The binary search needs the list sorted on
// entry.
template <typename List, typename Event>
void put_event(List& list, const Event& ev) {
  auto it = std::lower_bound(list.begin(), list.end(), ev.tick,
                             [](const auto& e, std::int64_t t) { return e.tick < t; });
  if (it != list.end() && it->tick == ev.tick) {
    *it = ev;
  } else {
    list.insert(it, ev);
  }
}

// Leaves a non-empty list of valid events with strictly ascending ticks, the first at tick 0.
template <typename List, typename Valid>
void normalize_list(List& list, Valid&& valid, const typename List::value_type& fallback) {
  // As an unsigned number a negative tick is larger than the limit, so one comparison drops both
  // negative and too late events.
  std::erase_if(list, [&](const auto& e) {
    return static_cast<std::uint64_t>(e.tick) > static_cast<std::uint64_t>(kMaxEventTick) || !valid(e);
  });
  // The sort has to be stable: std::unique keeps the first of each run, so among events on one
  // tick the one listed first survives.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
  list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.tick == b.tick; }),
             list.end());
  if (list.empty()) {
    list.push_back(fallback);
  } else if (list.front().tick > 0) {
    // The earliest event is copied to tick 0 and also stays where it was, so its value now holds
    // from the start. This matches the conversions, which apply the first event from tick 0
    // anyway.
    auto first = list.front();
    first.tick = 0;
    list.insert(list.begin(), first);
  }
}

}  // namespace

TempoMap TempoMap::default_map() {
  TempoMap map;
  map.tempos.push_back(TempoEvent{0, kDefaultBpm});
  map.meters.push_back(MeterEvent{0, 4, 4});
  return map;
}

// Both ends of the range are allowed; NaN and the infinities fail.
bool is_valid_bpm(double bpm) { return std::isfinite(bpm) && bpm >= 5.0 && bpm <= 1000.0; }

// The accepted denominators all divide 3840, the ticks of a whole note, so beat lengths of valid
// meters are exact, down to 60 ticks for a 64th.
bool is_valid_meter(std::uint32_t numerator, std::uint32_t denominator) {
  const bool num_ok = numerator >= 1 && numerator <= 64;
  const bool den_ok = denominator == 1 || denominator == 2 || denominator == 4 || denominator == 8 ||
                      denominator == 16 || denominator == 32 || denominator == 64;
  return num_ok && den_ok;
}

// Never returns 0, because callers divide by the result: a zero denominator counts as 1, and one
// above 3840 gives 1 tick. A quarter is 960 ticks, an eighth 480.
std::int64_t ticks_per_beat(const MeterEvent& meter) {
  const std::uint32_t d = meter.denominator == 0 ? 1 : meter.denominator;
  const std::uint32_t r = 3840u / d;
  return r == 0 ? 1 : static_cast<std::int64_t>(r);
}

// At least 1 for any input, since a zero numerator counts as 1. 6/8 gives 6 x 480 = 2880.
std::int64_t ticks_per_bar(const MeterEvent& meter) {
  const std::int64_t n = meter.numerator == 0 ? 1 : static_cast<std::int64_t>(meter.numerator);
  return n * ticks_per_beat(meter);
}

std::int64_t round_to_i64(double value) {
  if (std::isnan(value)) return 0;
  // The constant is 2^63, one more than kMax, which a double cannot hold exactly. Converting a
  // double outside the int64 range is undefined, so the limits are handled before the cast.
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  const double r = std::round(value);  // halves away from zero
  if (r >= 9223372036854775808.0) return kMax;
  return static_cast<std::int64_t>(r);
}

// The tempo counts quarter notes of 960 ticks, whatever the meter. 48000 Hz at 120 bpm gives
// 2880000 / 115200 = 25.
double samples_per_tick(std::uint32_t sample_rate, double bpm) {
  return (static_cast<double>(sample_rate) * 60.0) / (bpm * 960.0);
}

// Walks the tempo events, carrying the sample and tick at which the current tempo began, and
// divides the remainder by its tick length. At 48000 Hz with 120 bpm, then 60 bpm from tick 960,
// the change falls on sample 24000, and sample 48000 is tick 24000 / 50 + 960 = 1440.
double sample_to_tick_exact(const TempoMap& map, std::int64_t s, std::uint32_t sample_rate) {
  const double sf = static_cast<double>(s);
  if (map.tempos.empty()) return (sf - 0.0) / samples_per_tick(sample_rate, kDefaultBpm) + 0.0;
  double bpm = map.tempos[0].bpm;
  double sample_start = 0.0;
  std::int64_t tick_start = 0;
  for (std::size_t i = 1; i < map.tempos.size(); ++i) {
    const auto& ev = map.tempos[i];
    const double pos = sample_start + tempo_step(sample_rate, bpm, tick_start, ev.tick);
    // An event exactly on the sample already applies. Written as a negation so that a NaN position
    // also ends the walk.
    if (!(pos <= sf)) break;
    bpm = ev.bpm;
    sample_start = pos;
    tick_start = ev.tick;
  }
  // Samples before 0 extend the first tempo backward and give negative ticks. A zero sample rate
  // makes this an infinity or NaN, which round_to_i64 turns into a limit or 0.
  return (sf - sample_start) / samples_per_tick(sample_rate, bpm) + static_cast<double>(tick_start);
}

std::int64_t tick_to_sample(const TempoMap& map, std::int64_t tick, std::uint32_t sample_rate) {
  if (map.tempos.empty()) return round_to_i64(samples_per_tick(sample_rate, kDefaultBpm) * static_cast<double>(tick));
  // The first event governs from tick 0 whatever its own tick.
  double bpm = map.tempos[0].bpm;
  std::int64_t start = 0;
  double sum = 0.0;
  for (std::size_t i = 1; i < map.tempos.size(); ++i) {
    const auto& ev = map.tempos[i];
    // An event exactly at `tick` is not entered, because the stretch up to it still runs at the
    // old tempo.
    if (!(ev.tick < tick)) break;
    sum += tempo_step(sample_rate, bpm, start, ev.tick);
    bpm = ev.bpm;
    start = ev.tick;
  }
  return round_to_i64(tempo_step(sample_rate, bpm, start, tick) + sum);
}

// Rounds to the nearest tick. With 25 samples per tick, sample 49 is 1.96 ticks and gives 2.
std::int64_t sample_to_tick(const TempoMap& map, std::int64_t sample, std::uint32_t sample_rate) {
  return round_to_i64(sample_to_tick_exact(map, sample, sample_rate));
}

// Gives the tick already begun at the sample: 1.96 ticks give 1, and -0.5 gives -1.
std::int64_t sample_to_tick_floor(const TempoMap& map, std::int64_t sample, std::uint32_t sample_rate) {
  const double t = sample_to_tick_exact(map, sample, sample_rate);
  if (std::isnan(t)) return 0;
  return round_to_i64(std::floor(t));
}

// Searches from the back for the last event at or before the tick. A tick ahead of them all gets
// the first meter, an empty list 4/4.
MeterEvent meter_at_tick(const TempoMap& map, std::int64_t tick) {
  if (map.meters.empty()) return MeterEvent{0, 4, 4};
  for (auto it = map.meters.rbegin(); it != map.meters.rend(); ++it) {
    if (it->tick <= tick) return *it;
  }
  return map.meters.front();
}

std::int64_t bar_to_tick(const TempoMap& map, std::int64_t bar) {
  if (bar <= 0) return bar_at_or_before_one(meter_at_tick(map, 0), bar);
  std::int64_t result = 0;
  walk_segments(map, [&](const Segment& seg, const Segment* next) {
    // Stops at the first segment whose successor starts after the wanted bar. The last segment has
    // no successor, so `result` is always set.
    if (next != nullptr && !(next->start_bar > bar)) return false;
    result = bar_start_in(seg, bar);
    return true;
  });
  return result;
}

BarBeat TempoMap::tick_to_bar_beat(std::int64_t tick) const {
  if (tick < 0) return bar_beat_before_zero(meter_at_tick(*this, 0), tick);
  BarBeat p;
  walk_segments(*this, [&](const Segment& seg, const Segment* next) {
    if (next != nullptr && !(tick < next->start_tick)) return false;
    p = bar_beat_in(seg, tick);
    return true;
  });
  return p;
}

std::int64_t TempoMap::bar_beat_to_sample(const BarBeat& pos, std::uint32_t sample_rate) const {
  // Gives the free functions the method names that TempoIndex has, so that one template serves
  // both.
  struct Conv {
    const TempoMap& map;
    std::uint32_t rate;
    std::int64_t bar_to_tick(std::int64_t bar) const { return timebase::bar_to_tick(map, bar); }
    MeterEvent meter_at_tick(std::int64_t tick) const { return timebase::meter_at_tick(map, tick); }
    std::int64_t tick_to_sample(std::int64_t tick) const { return timebase::tick_to_sample(map, tick, rate); }
  };
  return bar_beat_to_sample_with(Conv{*this, sample_rate}, pos);
}

// The map is held by pointer and must outlive the index unchanged. The reach tables hold running
// maxima, which never decrease even where event ticks do, so a binary search stops at the same
// event as the linear walk. For ticks 0, 1920, 960 the entries after the first are 1920, 1920, and
// tick 1000 stops before event 1 as the walk does.
TempoIndex::TempoIndex(const TempoMap& map, std::uint32_t sample_rate) : map_(&map), rate_(sample_rate) {
  const auto& tempos = map.tempos;
  const std::size_t n = tempos.size();
  starts_.assign(n, 0.0);
  tick_reach_.assign(n, kMin);
  start_reach_.assign(n, -std::numeric_limits<double>::infinity());
  for (std::size_t i = 1; i < n; ++i) {
    // The first tempo runs from tick 0 whatever its own tick, so the first step starts there too.
    const std::int64_t from = i == 1 ? 0 : tempos[i - 1].tick;
    starts_[i] = starts_[i - 1] + tempo_step(sample_rate, tempos[i - 1].bpm, from, tempos[i].tick);
    tick_reach_[i] = std::max(tick_reach_[i - 1], tempos[i].tick);
    // A NaN start ends the linear walk; infinity in the table ends the search at the same place.
    const double reach = std::isnan(starts_[i]) ? std::numeric_limits<double>::infinity() : starts_[i];
    start_reach_[i] = std::max(start_reach_[i - 1], reach);
  }
  walk_segments(map, [&](const Segment& seg, const Segment*) {
    // Returning false keeps the walk going to the last segment. An empty meter list still yields
    // one, so segments_ is never empty.
    segments_.push_back(seg);
    return false;
  });
  segment_tick_reach_.assign(segments_.size(), kMin);
  segment_bar_reach_.assign(segments_.size(), kMin);
  for (std::size_t j = 1; j < segments_.size(); ++j) {
    segment_tick_reach_[j] = std::max(segment_tick_reach_[j - 1], segments_[j].start_tick);
    segment_bar_reach_[j] = std::max(segment_bar_reach_[j - 1], segments_[j].start_bar);
  }
  const auto& meters = map.meters;
  meter_tick_floor_.assign(meters.size(), kMax);
  // Runs backward to form minima over the events from j on. For ticks 0, 1920, 960 the floors are
  // 0, 960, 960, so tick 1000 finds the last event, as the search from the back does.
  for (std::size_t j = meters.size(); j-- > 0;) {
    meter_tick_floor_[j] = j + 1 < meters.size() ? std::min(meters[j].tick, meter_tick_floor_[j + 1]) : meters[j].tick;
  }
}

std::int64_t TempoIndex::tick_to_sample(std::int64_t tick) const {
  const auto& tempos = map_->tempos;
  if (tempos.empty()) return timebase::tick_to_sample(*map_, tick, rate_);
  // The walk takes every event up to the first at or past `tick`.
  const auto first = std::lower_bound(tick_reach_.begin() + 1, tick_reach_.end(), tick);
  // Slot 0 is left out of the search, so k is at least 0 and names the last event the walk would
  // have passed.
  const std::size_t k = static_cast<std::size_t>(first - tick_reach_.begin()) - 1;
  const std::int64_t start = k == 0 ? 0 : tempos[k].tick;
  return round_to_i64(tempo_step(rate_, tempos[k].bpm, start, tick) + starts_[k]);
}

// Uses upper_bound where tick_to_sample uses lower_bound, since an event starting exactly on the
// sample already counts.
double TempoIndex::sample_to_tick_exact(std::int64_t sample) const {
  const auto& tempos = map_->tempos;
  if (tempos.empty()) return timebase::sample_to_tick_exact(*map_, sample, rate_);
  const double sf = static_cast<double>(sample);
  // The walk takes every event up to the first that starts past `sample`.
  const auto first = std::upper_bound(start_reach_.begin() + 1, start_reach_.end(), sf);
  const std::size_t k = static_cast<std::size_t>(first - start_reach_.begin()) - 1;
  const std::int64_t tick_start = k == 0 ? 0 : tempos[k].tick;
  return (sf - starts_[k]) / samples_per_tick(rate_, tempos[k].bpm) + static_cast<double>(tick_start);
}

std::int64_t TempoIndex::sample_to_tick(std::int64_t sample) const {
  return round_to_i64(sample_to_tick_exact(sample));
}

std::int64_t TempoIndex::sample_to_tick_floor(std::int64_t sample) const {
  const double t = sample_to_tick_exact(sample);
  if (std::isnan(t)) return 0;
  return round_to_i64(std::floor(t));
}

MeterEvent TempoIndex::meter_at_tick(std::int64_t tick) const {
  const auto& meters = map_->meters;
  if (meters.empty()) return MeterEvent{0, 4, 4};
  // The last event at or before `tick`: the last whose floor is.
  const auto past = std::upper_bound(meter_tick_floor_.begin(), meter_tick_floor_.end(), tick);
  if (past == meter_tick_floor_.begin()) return meters.front();
  return meters[static_cast<std::size_t>(past - meter_tick_floor_.begin()) - 1];
}

BarBeat TempoIndex::tick_to_bar_beat(std::int64_t tick) const {
  if (tick < 0) return bar_beat_before_zero(meter_at_tick(0), tick);
  // The first segment whose successor starts past `tick`, else the last.
  const auto next = std::upper_bound(segment_tick_reach_.begin() + 1, segment_tick_reach_.end(), tick);
  // Slot 0 is not searched, so stepping back by one always lands on a segment.
  return bar_beat_in(segments_[static_cast<std::size_t>(next - segment_tick_reach_.begin()) - 1], tick);
}

std::int64_t TempoIndex::bar_to_tick(std::int64_t bar) const {
  if (bar <= 0) return bar_at_or_before_one(meter_at_tick(0), bar);
  const auto next = std::upper_bound(segment_bar_reach_.begin() + 1, segment_bar_reach_.end(), bar);
  return bar_start_in(segments_[static_cast<std::size_t>(next - segment_bar_reach_.begin()) - 1], bar);
}

// The index itself has the three operations the template calls.
std::int64_t TempoIndex::bar_beat_to_sample(const BarBeat& pos) const { return bar_beat_to_sample_with(*this, pos); }

// Ticks below 1 go to tick 0. An invalid tempo returns the error before the list is touched.
tl::expected<void, TimeValueError> TempoMap::set_tempo(std::int64_t tick, double bpm) {
  if (!is_valid_bpm(bpm)) return tl::make_unexpected(TimeValueError::invalid_tempo(bpm));
  put_event(tempos, TempoEvent{tick < 1 ? 0 : tick, bpm});
  return {};
}

tl::expected<void, TimeValueError> TempoMap::set_meter(std::int64_t tick, std::uint32_t numerator,
                                                       std::uint32_t denominator) {
  if (!is_valid_meter(numerator, denominator)) {
    return tl::make_unexpected(TimeValueError::invalid_meter(numerator, denominator));
  }
  // A meter can only change at a bar line, so the tick moves back to the start of its bar: tick
  // 5000 in 4/4 lies in bar 2 and becomes 3840.
  const std::int64_t anchor = tick >= 1 ? bar_to_tick(*this, tick_to_bar_beat(tick).bar) : 0;

  // Later meter changes keep their bar numbers, not their ticks.
  struct Moved {
    MeterEvent event;
    std::int64_t bar;
  };
  std::vector<Moved> moved;
  // Bar numbers have to be read before the erase below, while the old meters still define them.
  for (const auto& m : meters) {
    if (m.tick > anchor) moved.push_back(Moved{m, tick_to_bar_beat(m.tick).bar});
  }
  std::erase_if(meters, [&](const MeterEvent& m) { return m.tick > anchor; });
  put_event(meters, MeterEvent{anchor, numerator, denominator});
  // Re-added in list order, because each bar_to_tick counts through the changes already put back.
  // If 4/4 at tick 0 becomes 3/4, a change at bar 3 moves from tick 7680 to 2 x 2880 = 5760.
  for (const auto& mv : moved) {
    MeterEvent ev = mv.event;
    ev.tick = bar_to_tick(*this, mv.bar);
    put_event(meters, ev);
  }
  return {};
}

// Works on a copy, so one tempo leaving the valid range, such as 120 x 10, fails the call and
// leaves every tempo as it was.
tl::expected<void, TimeValueError> TempoMap::scale_tempos(double factor) {
  std::vector<TempoEvent> scaled = tempos;
  for (auto& ev : scaled) {
    ev.bpm *= factor;
    if (!is_valid_bpm(ev.bpm)) return tl::make_unexpected(TimeValueError::invalid_tempo(ev.bpm));
  }
  tempos = std::move(scaled);
  return {};
}

// Brings both lists into the order the edits and searches rely on. A list with no valid event left
// becomes 120 bpm or 4/4 at tick 0.
void TempoMap::normalize() {
  normalize_list(tempos, [](const TempoEvent& e) { return is_valid_bpm(e.bpm); }, TempoEvent{0, kDefaultBpm});
  normalize_list(
      meters, [](const MeterEvent& e) { return is_valid_meter(e.numerator, e.denominator); }, MeterEvent{0, 4, 4});
}

tl::expected<TempoMap, TimeValueError> tempo_map_from_changes(double bpm, std::uint32_t numerator,
                                                              std::uint32_t denominator) {
  if (!is_valid_bpm(bpm)) return tl::make_unexpected(TimeValueError::invalid_tempo(bpm));
  TempoMap map = TempoMap::default_map();
  map.tempos[0].bpm = bpm;
  // Replaces the default 4/4 at tick 0 and also checks the meter, so no separate check is needed
  // here.
  auto r = map.set_meter(0, numerator, denominator);
  if (!r) return tl::make_unexpected(std::move(r.error()));
  return map;
}

}  // namespace ostrel::timebase
