// Pointer searches of the Edit window.
#include "ostrel/ui_shell/edit_hit_tests.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

namespace ostrel::ui_shell {

namespace {

// Finds the row edge, tempo change or automation point nearest the pointer. Row edges and tempo
// changes are compared along one axis in whole tenths of a point, with no limit on distance, so
// the caller has to judge whether a hit is close enough. Automation points are compared by
// straight-line distance and must lie within a radius. On a tie the earlier candidate wins. The
// conversion to int64 here saturates and turns NaN into 0.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

double TimelineMapping::x_of(std::int64_t position) const {
  // With left 100, scroll 1000 and 50 samples a point, position 3000 lands at 140. The lower bound
  // on the scale prevents division by zero.
  return left + static_cast<double>(position - scroll) / std::max(samples_per_point, 0.01);
}

// The fraction is dropped, so 2.37 points give 23, and candidates less than a tenth apart can tie.
std::int64_t tenths_distance(double candidate, double pointer) { return saturate(std::fabs(candidate - pointer) * 10.0); }

std::optional<float> nearest_row_edge(std::span<const std::pair<float, float>> rows, float pointer_y) {
  if (rows.empty()) return std::nullopt;
  std::optional<float> best;
  std::int64_t best_d = 0;
  auto consider = [&](float y) {
    const std::int64_t d = tenths_distance(y, pointer_y);
    if (!best || d < best_d) {
      best = y;
      best_d = d;
    }
  };
  for (const auto& r : rows) consider(r.first);
  // The loop offers only the first edge of each row, so the last row's second edge is added here.
  consider(rows.back().second);
  return best;
}

std::optional<TempoHit> nearest_tempo_change(const timebase::TempoIndex& tempo, const TimelineMapping& view,
                                             float pointer_x) {
  const auto& tempos = tempo.map().tempos;
  std::optional<TempoHit> best;
  std::int64_t best_d = 0;
  for (std::size_t i = 0; i < tempos.size(); ++i) {
    // Changes at or before tick zero can't be hit; the index returned still counts them.
    if (tempos[i].tick <= 0) continue;
    const std::int64_t s = tempo.tick_to_sample(tempos[i].tick);
    const std::int64_t d = tenths_distance(view.x_of(s), pointer_x);
    if (!best || d < best_d) {
      best = TempoHit{i, tempos[i].tick, s};
      best_d = d;
    }
  }
  return best;
}

float automation_point_y(float value, float minimum, float maximum, float top, float bottom) {
  const float v = std::clamp(value, minimum, maximum);
  // The floor on the divisor keeps an empty value range from dividing zero by zero; such points
  // sit at the bottom.
  float n = (v - minimum) / std::max(maximum - minimum, 0.000001f);
  n = std::clamp(n, 0.0f, 1.0f);
  // Keeps 4 points free at both ends: with top 0, bottom 108 and n 0.5, y is 54.
  return bottom - 4.0f - (bottom - top - 8.0f) * n;
}

std::optional<AutomationHit> automation_point_at(std::span<const model::AutomationPoint> points, float minimum,
                                                 float maximum, float top, float bottom,
                                                 const TimelineMapping& view, float pointer_x, float pointer_y) {
  std::optional<AutomationHit> best;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const float x = static_cast<float>(view.x_of(points[i].at));
    const float y = automation_point_y(points[i].value, minimum, maximum, top, bottom);
    const float d = std::hypot(x - pointer_x, y - pointer_y);
    if (!best) {
      // Only the first hit needs the radius test, as later ones must be closer still.
      if (d <= kAutomationHitRadius) best = AutomationHit{i, points[i].at, d};
    } else if (std::strong_order(d, best->distance) < 0) {
      best = AutomationHit{i, points[i].at, d};
    }
  }
  return best;
}

}  // namespace ostrel::ui_shell
