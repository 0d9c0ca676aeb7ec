#pragma once
// Point lists of the shapes views draw as polylines: equaliser curves, the
// lock icon's shackle, the notation view's spiral stroke and ledger lines.
// Screen units, y growing downwards; each list is allocated once.
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ui_shell {

struct ScreenRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

struct PointF {
  float x = 0, y = 0;
  bool operator==(const PointF&) const = default;
};

// One point per gain (dB): columns first+i of `total` across the rectangle,
// 0 dB on the middle line, +-18 dB (the clamp) at `scale` of the height.
// The channel strip passes scale 0.45, the insert panel 0.5.
std::vector<PointF> eq_curve_points(std::span<const float> gains, std::size_t first, std::size_t total,
                                    const ScreenRect& rect, float scale);
// Steps first..last of 15 degrees: a half ellipse 1.4 times taller than wide
// from the left point over the top.
std::vector<PointF> arc_points(int first, int last, float centre_x, float centre_y, float radius);
std::vector<PointF> spiral_points(int first, int last, float origin_x, float origin_y);
// The even integers of from..to, ascending.
std::vector<int> even_steps(int from, int to);
// from, from + 2, ... while not above to.
std::vector<int> every_second_step(int from, int to);

struct ParamRow {
  std::string_view name;
  float value = 0;
  bool operator==(const ParamRow&) const = default;
};
// An insert's parameter map in key order.
std::vector<ParamRow> collect_param_rows(const std::map<std::string, float>& params);

}  // namespace ostrel::ui_shell
