#pragma once
// The Edit window's pointer searches: the gap between track rows where a
// dragged track lands, the tempo change nearest the pointer on the Tempo
// ruler, and the automation point under the pointer. Each returns a place
// or an object; the caller draws or runs the command.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ostrel/model/automation.hpp"
#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/timebase/tempo_map.hpp"

namespace ostrel::ui_shell {

// The timeline's mapping: x = left + (position − scroll) ÷ max(samples per
// point, 0.01).
struct TimelineMapping {
  double left = 0.0;
  std::int64_t scroll = 0;
  double samples_per_point = 1.0;
  double x_of(std::int64_t position) const;
};

// |candidate − pointer| in tenths of a point, truncated toward zero and
// saturated (NaN gives 0): candidates closer than 0.1 point tie.
std::int64_t tenths_distance(double candidate, double pointer);

// Rows as (top, bottom) in display order. Candidates are every row's top,
// then the last row's bottom; the nearest to `pointer_y` wins, the earlier
// on a tie. None without rows.
std::optional<float> nearest_row_edge(std::span<const std::pair<float, float>> rows, float pointer_y);

struct TempoHit {
  std::size_t index = 0;  // in the tempo list
  std::int64_t tick = 0;
  std::int64_t sample = 0;
};
// The tempo change after tick 0 of the indexed map nearest the pointer's x;
// the earlier on a tie. No distance limit.
std::optional<TempoHit> nearest_tempo_change(const timebase::TempoIndex& tempo, const TimelineMapping& view,
                                             float pointer_x);

struct AutomationHit {
  std::size_t index = 0;
  std::int64_t at = 0;
  float distance = 0;
};
inline constexpr float kAutomationHitRadius = 6.0f;
// The lane keeps 4 points free at top and bottom; values outside the range
// sit on its edges.
float automation_point_y(float value, float minimum, float maximum, float top, float bottom);
// The point within 6 points of the pointer: the first in lane order, then a
// later one only when strictly nearer.
std::optional<AutomationHit> automation_point_at(std::span<const model::AutomationPoint> points, float minimum,
                                                 float maximum, float top, float bottom,
                                                 const TimelineMapping& view, float pointer_x, float pointer_y);

}  // namespace ostrel::ui_shell
