/*
 * Turns positions in points into whole framebuffer pixels and draws flat quads on them, singly or
 * for a row of overlapping outlined boxes. The span functions do the rounding, and fill_pixels
 * divides pixel edges back into points for the draw list. BoxRow first paints boxes into one value
 * per column, so overlaps are settled before any quad is sent. A row is started, given its boxes
 * in drawing order, then drawn; the range lo_ to hi_ bounds what must be scanned and wiped.
 */
#include "painters/pixel_marks.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

namespace ostrel::ui_shell {

namespace {

float sane_scale(float pixels_per_point) {
  return std::isfinite(pixels_per_point) && pixels_per_point > 0 ? pixels_per_point : 1.0f;
}

// The first pixel whose centre is at or after `x` points.
int first_centre_from(double x, double ppp) {
  // Pixel k has its centre at k + 0.5, hence the half: at 2 pixels a point, x = 1.3 gives 2.6,
  // then ceil(2.1) = 3. The clamp comes before the cast, which is undefined for a double outside
  // int's range.
  const double v = std::ceil(x * ppp - 0.5);
  return static_cast<int>(std::clamp(v, -1e9, 1e9));
}

}  // namespace

PixelSpan pixel_span(double a, double b, float pixels_per_point) {
  const double ppp = sane_scale(pixels_per_point);
  // Negated so that a NaN end also gives the empty span.
  if (!(b > a)) return {};
  const PixelSpan s{first_centre_from(a, ppp), first_centre_from(b, ppp)};
  return s.empty() ? PixelSpan{} : s;
}

PixelSpan pixel_run(double a, double length, float pixels_per_point) {
  const double ppp = sane_scale(pixels_per_point);
  if (!(length > 0) || !std::isfinite(a)) return {};
  const int first = static_cast<int>(std::clamp(std::round(a * ppp), -1e9, 1e9));
  // Rounded apart from the start, so the size does not depend on `a`; 0.2 points at one pixel a
  // point still gives 1.
  const int size = static_cast<int>(std::clamp(std::round(length * ppp), 1.0, 1e9));
  return {first, first + size};
}

int outline_pixels(float pixels_per_point) {
  return std::max(1, static_cast<int>(std::ceil(sane_scale(pixels_per_point) - 0.5f)));
}

void fill_pixels(ImDrawList* dl, PixelSpan x, PixelSpan y, float pixels_per_point, std::uint32_t colour) {
  if (x.empty() || y.empty()) return;
  const float ppp = sane_scale(pixels_per_point);
  dl->PrimReserve(6, 4);
  dl->PrimRect(ImVec2(static_cast<float>(x.first) / ppp, static_cast<float>(y.first) / ppp),
               ImVec2(static_cast<float>(x.last) / ppp, static_cast<float>(y.last) / ppp), colour);
}

void BoxRow::start(const PixelColumns& columns, PixelSpan rows, int outline_px, float pixels_per_point) {
  columns_ = columns;
  ppp_ = sane_scale(pixels_per_point);
  first_pixel_ = static_cast<int>(std::lround(columns.left * static_cast<double>(ppp_)));
  rows_ = rows;
  outline_ = std::max(outline_px, 0);
  // The buffer only grows, so the old lo_ and hi_ stay valid for wiping boxes that were added but
  // not drawn.
  if (column_.size() < columns.count) column_.resize(columns.count, kEmpty);
  std::fill(column_.begin() + static_cast<std::ptrdiff_t>(lo_), column_.begin() + static_cast<std::ptrdiff_t>(hi_),
            kEmpty);
  lo_ = hi_ = 0;
}

void BoxRow::add(double x0, double x1, std::uint32_t fill) {
  const auto [a, b] = columns_.covered(x0, x1);
  if (a >= b) return;
  if (lo_ == hi_) {
    lo_ = a;
    hi_ = b;
  } else {
    lo_ = std::min(lo_, a);
    hi_ = std::max(hi_, b);
  }
  // A box cut by either end of the view keeps its outline where it is,
  // outside the view: the columns it has there are fill.
  auto beyond = [&](double x) {
    // The column an edge would have if the view went on past its ends; it may be negative or above
    // the count.
    return std::clamp(std::ceil((x - columns_.left) / columns_.width - 0.5), -1e9, 1e9 + static_cast<double>(columns_.count));
  };
  const double first = a > 0 ? static_cast<double>(a) : std::min(0.0, beyond(x0));
  const double last = b < columns_.count ? static_cast<double>(b) : std::max(static_cast<double>(b), beyond(x1));
  const auto edge = static_cast<double>(outline_);
  for (std::size_t c = a; c < b; ++c) {
    const auto at = static_cast<double>(c);
    // With a one-pixel outline, a box over columns 4 to 8 gets edges at 4 and 8 and fill between;
    // one starting at column -3 has plain fill at column 0. Earlier boxes are overwritten, edges
    // included.
    column_[c] = at < first + edge || at + edge >= last ? kEdge : fill;
  }
}

void BoxRow::draw(ImDrawList* dl, std::uint32_t outline) {
  if (lo_ == hi_) return;
  auto span = [&](std::size_t a, std::size_t b) {
    return PixelSpan{first_pixel_ + static_cast<int>(a), first_pixel_ + static_cast<int>(b)};
  };
  // The outline under every covered column, then the fills inside it.
  for (std::size_t c = lo_; c < hi_;) {
    if (column_[c] == kEmpty) {
      ++c;
      continue;
    }
    const std::size_t from = c;
    while (c < hi_ && column_[c] != kEmpty) ++c;
    fill_pixels(dl, span(from, c), rows_, ppp_, outline);
  }
  // Rows no taller than two outlines leave nothing inside and show as outline alone.
  const PixelSpan inside{rows_.first + outline_, rows_.last - outline_};
  if (!inside.empty()) {
    for (std::size_t c = lo_; c < hi_;) {
      const std::uint32_t v = column_[c];
      if (v == kEmpty || v == kEdge) {
        ++c;
        continue;
      }
      const std::size_t from = c;
      while (c < hi_ && column_[c] == v) ++c;
      fill_pixels(dl, span(from, c), inside, ppp_, v);
    }
  }
  std::fill(column_.begin() + static_cast<std::ptrdiff_t>(lo_), column_.begin() + static_cast<std::ptrdiff_t>(hi_),
            kEmpty);
  lo_ = hi_ = 0;
}

}  // namespace ostrel::ui_shell
