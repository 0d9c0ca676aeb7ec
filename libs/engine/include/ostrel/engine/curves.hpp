#pragma once
// Curve sampling and time conversions that editing, automation, track and
// export commands share: lane and clip-gain values at positions, lane
// copies, tick/sample conversion and windows of audio buffers. All of them
// only read and keep the order of their input.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/model/automation.hpp"
#include "ostrel/model/clip.hpp"
#include "ostrel/model/memory_location.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::engine {

// A lane's value at `at`; `fallback` when there is no lane or it has no
// points. Mute lanes hold each value until the next point.
float lane_value_at(const model::AutomationLane* lane, std::int64_t at, float fallback);

// (position, clip gain + envelope there) for each given point.
std::vector<model::GainPoint> clip_gain_at_points(std::span<const model::GainPoint> points, const model::Clip& clip);

// Each point's position times `ratio`, rounded half away from zero.
template <class Point>
std::vector<Point> scale_point_positions(std::span<const Point> points, double ratio) {
  std::vector<Point> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    Point q = p;
    q.at = timebase::round_to_i64(static_cast<double>(p.at) * ratio);
    out.push_back(q);
  }
  return out;
}

// (t, a(t) + b(t)) with each lane's own fallback.
std::vector<model::AutomationPoint> sum_lane_curves_at(std::span<const std::int64_t> positions,
                                                       const model::AutomationLane* a, float fallback_a,
                                                       const model::AutomationLane* b, float fallback_b);
// (t, volume(t) + gain of the first clip covering t).
std::vector<model::AutomationPoint> volume_with_clip_gain_at(std::span<const std::int64_t> positions,
                                                             const model::AutomationLane* volume, float fallback,
                                                             std::span<const model::Clip> clips);
// (t, clip gain at t + volume at clip start + t) for clip-relative t.
std::vector<model::GainPoint> clip_gain_with_volume_at(std::span<const std::int64_t> positions, const model::Clip& clip,
                                                       const model::AutomationLane* volume, float fallback);

// Copies of the lanes holding only their points in [start, end), moved to
// count from start.
std::vector<model::AutomationLane> lanes_in_range_rebased(std::span<const model::AutomationLane> lanes,
                                                          std::int64_t start, std::int64_t end);
std::vector<model::AutoParam> lanes_to_params_in_place(std::span<const model::AutomationLane> lanes);

// Walks the note edges of `spans` (start tick, length in ticks), shifted by
// `offset` ticks, in samples; each call answers the next edge that lies
// inside the clip, or none when no edge is left.
class NoteEdgeCursor {
 public:
  NoteEdgeCursor(std::span<const std::pair<std::int64_t, std::int64_t>> spans, std::int64_t offset,
                 const model::Session& session, const model::Clip& clip);
  std::optional<std::int64_t> next();

 private:
  std::span<const std::pair<std::int64_t, std::int64_t>> spans_;
  std::int64_t offset_;
  const model::Session& session_;
  std::int64_t clip_start_;
  std::int64_t clip_end_;
  std::size_t edge_ = 0;  // 2 per span: its start, then its end
};
// The first such edge.
std::optional<std::int64_t> ticks_to_samples_fold(std::span<const std::pair<std::int64_t, std::int64_t>> spans,
                                                  std::int64_t offset, const model::Session& session,
                                                  const model::Clip& clip);

// (tick, name) of each memory location's start.
std::vector<std::pair<std::int64_t, std::string>> markers_to_ticks(std::span<const model::MemoryLocation> markers,
                                                                   const model::Session& session);

// Exactly `n` samples of each channel from `start` on, zero-padded.
std::vector<std::vector<float>> channel_windows(std::span<const std::vector<float>> channels, std::size_t start,
                                                std::size_t n);

}  // namespace ostrel::engine
