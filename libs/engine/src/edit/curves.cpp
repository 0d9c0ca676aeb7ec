/*
 * Builds new point lists, lanes, tick lists and sample windows from session data without changing
 * the inputs. Clip envelopes are read relative to the clip's start and automation lanes at
 * timeline positions, so functions that combine the two convert between them. Gains in decibels
 * are added, and curves are evaluated only at the positions the caller supplies, so those must
 * include every breakpoint that matters.
 */
#include "ostrel/engine/curves.hpp"

#include <algorithm>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/helpers.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::engine {

// A missing lane acts as a flat line at the fallback.
float lane_value_at(const model::AutomationLane* lane, std::int64_t at, float fallback) {
  return lane ? lane->value_at(at, fallback) : fallback;
}

// Only the positions of the given points are used; their values are ignored. An envelope of -3
// with a clip gain of -2 gives -5.
std::vector<model::GainPoint> clip_gain_at_points(std::span<const model::GainPoint> points, const model::Clip& clip) {
  std::vector<model::GainPoint> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p.at, clip.envelope_at(p.at) + clip.gain_db});
  return out;
}

std::vector<model::AutomationPoint> sum_lane_curves_at(std::span<const std::int64_t> positions,
                                                       const model::AutomationLane* a, float fallback_a,
                                                       const model::AutomationLane* b, float fallback_b) {
  std::vector<model::AutomationPoint> out;
  out.reserve(positions.size());
  for (std::int64_t t : positions) {
    out.push_back({t, lane_value_at(a, t, fallback_a) + lane_value_at(b, t, fallback_b)});
  }
  return out;
}

// The first clip in the span that covers a position supplies its gain, so order matters where
// clips overlap. For a clip at 1000 to 2000, position 1200 reads the envelope at 200, while 2000
// is already outside and gets the volume alone.
std::vector<model::AutomationPoint> volume_with_clip_gain_at(std::span<const std::int64_t> positions,
                                                             const model::AutomationLane* volume, float fallback,
                                                             std::span<const model::Clip> clips) {
  std::vector<model::AutomationPoint> out;
  out.reserve(positions.size());
  for (std::int64_t t : positions) {
    float gain = 0.0f;
    for (const auto& c : clips) {
      if (c.start <= t && t < c.end()) {
        gain = c.envelope_at(t - c.start) + c.gain_db;
        break;
      }
    }
    out.push_back({t, lane_value_at(volume, t, fallback) + gain});
  }
  return out;
}

// Here positions are relative to the clip, the reverse of volume_with_clip_gain_at: position 200
// in a clip starting at 1000 reads the volume lane at 1200.
std::vector<model::GainPoint> clip_gain_with_volume_at(std::span<const std::int64_t> positions, const model::Clip& clip,
                                                       const model::AutomationLane* volume, float fallback) {
  std::vector<model::GainPoint> out;
  out.reserve(positions.size());
  for (std::int64_t t : positions) {
    out.push_back(
        {t, clip.gain_db + clip.envelope_at(t) + lane_value_at(volume, saturating_add(t, clip.start), fallback)});
  }
  return out;
}

// A lane without points in the range still yields an entry, so the result matches the input lanes
// index by index.
std::vector<model::AutomationLane> lanes_in_range_rebased(std::span<const model::AutomationLane> lanes,
                                                          std::int64_t start, std::int64_t end) {
  std::vector<model::AutomationLane> out;
  out.reserve(lanes.size());
  for (const auto& lane : lanes) {
    model::AutomationLane copy;
    copy.param = lane.param;
    copy.points = automation_points_in_range_rebased(lane.points, {start, end}, start);
    copy.enabled = lane.enabled;
    out.push_back(std::move(copy));
  }
  return out;
}

// Keeps lane order and duplicates, so each entry corresponds to the lane at the same index.
std::vector<model::AutoParam> lanes_to_params_in_place(std::span<const model::AutomationLane> lanes) {
  std::vector<model::AutoParam> out;
  out.reserve(lanes.size());
  for (const auto& lane : lanes) out.push_back(lane.param);
  return out;
}

NoteEdgeCursor::NoteEdgeCursor(std::span<const std::pair<std::int64_t, std::int64_t>> spans, std::int64_t offset,
                               const model::Session& session, const model::Clip& clip)
    : spans_(spans), offset_(offset), session_(session), clip_start_(clip.start), clip_end_(clip.end()) {}

// Each span has two edges, so edge_ / 2 selects the span and an even or odd count its start or
// end: 5 is the end of the third span. With offset 960, a span of 480 and 240 gives ticks 1440 and
// 1680. Edges come in span order, not sorted by time.
std::optional<std::int64_t> NoteEdgeCursor::next() {
  while (edge_ < spans_.size() * 2) {
    const auto& [start, length] = spans_[edge_ / 2];
    const std::int64_t a = saturating_add(offset_, start);
    const std::int64_t tick = edge_ % 2 == 0 ? a : saturating_add(a, length);
    // Advanced before the test, so the next call resumes after a returned edge instead of
    // repeating it.
    ++edge_;
    // A saturated conversion lies at the top of the range, never inside a
    // clip, so it is passed over like any edge outside.
    const std::int64_t at = timebase::tick_to_sample(session_.tempo, tick, session_.sample_rate);
    if (at >= clip_start_ && at < clip_end_) return at;
  }
  return std::nullopt;
}

// Gives the first edge inside the clip in span order, which is the earliest in time only if the
// spans are ordered that way.
std::optional<std::int64_t> ticks_to_samples_fold(std::span<const std::pair<std::int64_t, std::int64_t>> spans,
                                                  std::int64_t offset, const model::Session& session,
                                                  const model::Clip& clip) {
  return NoteEdgeCursor(spans, offset, session, clip).next();
}

std::vector<std::pair<std::int64_t, std::string>> markers_to_ticks(std::span<const model::MemoryLocation> markers,
                                                                   const model::Session& session) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  out.reserve(markers.size());
  for (const auto& m : markers) {
    out.emplace_back(timebase::sample_to_tick(session.tempo, m.start, session.sample_rate), m.name);
  }
  return out;
}

// Each window has exactly n samples. A channel of 1000 read from 900 with n at 256 gives 100
// samples followed by 156 zeros; a start past the end gives silence.
std::vector<std::vector<float>> channel_windows(std::span<const std::vector<float>> channels, std::size_t start,
                                                std::size_t n) {
  std::vector<std::vector<float>> out;
  out.reserve(channels.size());
  for (const auto& ch : channels) {
    std::vector<float> w(n, 0.0f);
    if (start < ch.size()) {
      // The test above keeps this unsigned subtraction from wrapping.
      const std::size_t take = std::min(n, ch.size() - start);
      std::copy_n(ch.begin() + static_cast<std::ptrdiff_t>(start), take, w.begin());
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace ostrel::engine
