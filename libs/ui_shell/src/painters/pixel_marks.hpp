#pragma once
// Marks too small on screen for rounded corners or soft edges to show (a
// note a few pixels wide among thousands, a velocity bar in a crowd), drawn
// as quads on whole framebuffer pixels without the anti-aliased fringe: four
// vertices a quad where a rounded, outlined box costs the rasteriser two
// dozen and thirty thin triangles. A mark covers the pixels whose centres
// it covers, as the culling of long lists counts its columns.
#include <cstdint>
#include <vector>

#include "ostrel/ui_shell/view_culling.hpp"

struct ImDrawList;

namespace ostrel::ui_shell {

// [first, last) framebuffer pixels along one axis.
struct PixelSpan {
  int first = 0, last = 0;
  bool empty() const { return last <= first; }
  friend bool operator==(const PixelSpan&, const PixelSpan&) = default;
};

// The pixels whose centres lie in [a, b) (points).
PixelSpan pixel_span(double a, double b, float pixels_per_point);
// `length` points from `a` as a whole number of pixels (at least one) from
// the pixel edge nearest `a`: marks of one size stay one size wherever they
// fall, where their centres would take one pixel more or less.
PixelSpan pixel_run(double a, double length, float pixels_per_point);

// The toolkit clamps a corner's radius to half the box's side less a point,
// and a box's one-point outline covers what is left of a fill's corner: a
// box under this many points across or high shows at most a sliver of its
// rounding.
inline constexpr float kRoundedFrom = 4.0f;
inline bool shows_rounding(float width, float height) { return width >= kRoundedFrom && height >= kRoundedFrom; }

// A one-point outline in whole pixels: at least one, halves rounded down
// (at 1.5 pixels a point the toolkit's soft one-point line is about a
// pixel and a third dark).
int outline_pixels(float pixels_per_point);

// A solid quad over whole pixels, without a fringe.
void fill_pixels(ImDrawList* dl, PixelSpan x, PixelSpan y, float pixels_per_point, std::uint32_t colour);

// Outlined boxes of one row that share their top and bottom, added in
// drawing order: each pixel column keeps the last box over it, and `draw`
// sends the row as one outline quad per run of covered columns and one fill
// quad per run of columns of one fill colour. Within the row's columns the
// pixels are those of drawing every box as an outline quad and an inset
// fill quad in order; fills are opaque.
class BoxRow {
 public:
  // The row's columns (the view's), its pixel rows, and the outline width
  // in pixels.
  void start(const PixelColumns& columns, PixelSpan rows, int outline_px, float pixels_per_point);
  void add(double x0, double x1, std::uint32_t fill);
  // Draws the boxes added since `start` or the last `draw`, and forgets them.
  void draw(ImDrawList* dl, std::uint32_t outline);

 private:
  static constexpr std::uint32_t kEmpty = 0, kEdge = 1;  // an opaque colour is neither
  PixelColumns columns_;
  int first_pixel_ = 0;  // the pixel of column 0
  PixelSpan rows_;
  int outline_ = 1;
  float ppp_ = 1;
  std::vector<std::uint32_t> column_;
  std::size_t lo_ = 0, hi_ = 0;  // the columns touched since the last draw
};

}  // namespace ostrel::ui_shell
