/*
 * Turns numbers into plain lists for drawing and display: points for curves, arcs and spirals,
 * step numbers, and name and value rows. The functions keep no state and do not call each other.
 * Step ranges include both ends, and a reversed range gives an empty list.
 */
#include "ostrel/ui_shell/point_lists.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrel::ui_shell {

// The gains may be a slice of a longer curve: first is the column of gains[0] among total columns,
// so slices line up.
std::vector<PointF> eq_curve_points(std::span<const float> gains, std::size_t first, std::size_t total,
                                    const ScreenRect& r, float scale) {
  std::vector<PointF> out;
  out.reserve(gains.size());
  // A one-column curve sits on the left edge rather than dividing by zero.
  const float columns = total > 1 ? static_cast<float>(total - 1) : 1.0f;
  const float middle = (r.top + r.bottom) / 2.0f;
  const float height = r.bottom - r.top;
  for (std::size_t i = 0; i < gains.size(); ++i) {
    const float x = r.left + (r.right - r.left) * static_cast<float>(first + i) / columns;
    // NaN would pass through clamp, so it is drawn as zero gain on the middle line.
    const float g = std::isnan(gains[i]) ? 0.0f : std::clamp(gains[i], -18.0f, 18.0f);
    out.push_back({x, middle - (g / 18.0f) * height * scale});
  }
  return out;
}

std::vector<PointF> arc_points(int first, int last, float cx, float cy, float radius) {
  std::vector<PointF> out;
  if (last < first) return out;
  out.reserve(static_cast<std::size_t>(last - first) + 1);
  for (int k = first; k <= last; ++k) {
    // Twelve steps make a half turn: k = 0 is the left end, 6 the top and 12 the right end.
    const double angle = k * std::numbers::pi / 12.0;
    out.push_back({cx - static_cast<float>(std::cos(angle)) * radius,
                   cy - static_cast<float>(std::sin(angle)) * radius * 1.4f});
  }
  return out;
}

std::vector<PointF> spiral_points(int first, int last, float ox, float oy) {
  std::vector<PointF> out;
  if (last < first) return out;
  out.reserve(static_cast<std::size_t>(last - first) + 1);
  for (int k = first; k <= last; ++k) {
    const float angle = 0.19f * static_cast<float>(k) - 2.6f;
    const float radius = 0.35f * static_cast<float>(k) + 7.0f;
    out.push_back({ox + 2.0f + std::cos(angle) * radius * 0.9f, oy + 4.0f + std::sin(angle) * radius});
  }
  return out;
}

std::vector<int> even_steps(int from, int to) {
  std::vector<int> out;
  if (to < from) return out;
  // Widened so that stepping up from the largest odd int cannot overflow. From -3 this starts at
  // -2.
  long long k = from % 2 == 0 ? from : static_cast<long long>(from) + 1;
  if (k > to) return out;
  out.reserve(static_cast<std::size_t>((to - k) / 2 + 1));
  for (; k <= to; k += 2) out.push_back(static_cast<int>(k));
  return out;
}

std::vector<int> every_second_step(int from, int to) {
  std::vector<int> out;
  if (to < from) return out;
  // From 1 to 6 this reserves 5 / 2 + 1 = 3 places, for 1, 3 and 5.
  out.reserve(static_cast<std::size_t>((static_cast<long long>(to) - from) / 2 + 1));
  for (long long k = from; k <= to; k += 2) out.push_back(static_cast<int>(k));
  return out;
}

std::vector<ParamRow> collect_param_rows(const std::map<std::string, float>& params) {
  std::vector<ParamRow> out;
  out.reserve(params.size());
  // The map iterates in key order, so rows come out sorted by name.
  for (const auto& [name, value] : params) out.push_back({name, value});
  return out;
}

}  // namespace ostrel::ui_shell
