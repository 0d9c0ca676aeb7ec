// Fade, knob, icon and waveform-column geometry.
#include "ostrel/ui_shell/glyph_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "mix/paint_util.hpp"

namespace ostrel::ui_shell {

namespace {

// Computes points and triangles for fades, knobs, icons and waveform columns, and leaves drawing
// to the caller. The fade and knob functions sample steps first to last of n, so a curve can be
// built in parts whose points agree. Waveform columns are appended to one mesh, with the caller
// carrying the previous column's index from call to call. Coordinates have y growing downward.
constexpr double kPi = std::numbers::pi;

// An inverted range counts as empty, which keeps a negative size out of reserve().
int span_count(int first, int last) { return last >= first ? last - first + 1 : 0; }

}  // namespace

double fade_gain(double t, model::FadeShape shape, float curvature) {
  // std::clamp would let NaN through, so it is replaced by 0 first.
  t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
  double g = t;
  switch (shape) {
    case model::FadeShape::Linear: g = t; break;
    // A fade-in and a fade-out at the same place have squared gains that add up to 1; halfway each
    // is about 0.707.
    case model::FadeShape::EqualPower: g = std::sin(t * kPi / 2.0); break;
    case model::FadeShape::SCurve: g = 0.5 - 0.5 * std::cos(t * kPi); break;
    case model::FadeShape::Exponential: g = t * t * t; break;
    case model::FadeShape::Logarithmic: g = 1.0 - (1.0 - t) * (1.0 - t) * (1.0 - t); break;
  }
  if (std::isfinite(curvature)) {
    const double b = std::clamp(static_cast<double>(curvature), -1.0, 1.0);
    // Silence and full gain are left as they are, so bending never moves the ends of a fade.
    if (b != 0.0 && g > 0.0 && g < 1.0) {
      const double m = std::pow(2.0, 4.0 * b);
      // Positive curvature lifts the curve, negative lowers it: at gain 0.5, a curvature of 0.5
      // gives m = 4 and 0.8, and -0.5 gives m = 0.25 and 0.2.
      g = m * g / (m * g + 1.0 - g);
    }
  }
  return g;
}

std::vector<PointF> fade_curve_points(int n, int first, int last, float left, float right, float top, float bottom,
                                      bool fade_in, model::FadeShape shape, float curvature) {
  std::vector<PointF> out;
  out.reserve(static_cast<std::size_t>(span_count(first, last)));
  for (int i = first; i <= last; ++i) {
    const double f = static_cast<double>(i) / n;
    // A fade-out is the same shape read backwards. n must not be zero.
    const double g = fade_gain(fade_in ? f : 1.0 - f, shape, curvature);
    out.push_back(PointF{static_cast<float>(left + f * (right - left)),
                         static_cast<float>(bottom - (bottom - top) * g)});
  }
  return out;
}

std::vector<PointF> knob_arc_points(float cx, float cy, float r, float a0, float a1, int n, int first, int last) {
  std::vector<PointF> out;
  out.reserve(static_cast<std::size_t>(span_count(first, last)));
  for (int i = first; i <= last; ++i) {
    const float a = a0 + static_cast<float>(i) * (a1 - a0) / static_cast<float>(n);
    // The arc runs 2.5 outside the radius passed in.
    out.push_back(PointF{cx + std::cos(a) * (r + 2.5f), cy + std::sin(a) * (r + 2.5f)});
  }
  return out;
}

// The track covers 270 degrees, from lower left over the top to lower right.
float knob_track_start() { return static_cast<float>(3.0 * kPi / 4.0); }
float knob_track_end() { return static_cast<float>(9.0 * kPi / 4.0); }
float knob_value_angle(float value) {
  // Maps -1 to the track's start, 0 to straight up and 1 to its end; values beyond that are not
  // clamped.
  return static_cast<float>(3.0 * kPi / 4.0 + (value * 0.5 + 0.5) * 3.0 * kPi / 2.0);
}

std::vector<PointF> icon_arc_points(const ScreenRect& icon, float k, int n) {
  const float w = icon.right - icon.left, h = icon.bottom - icon.top;
  std::vector<PointF> out;
  out.reserve(static_cast<std::size_t>(std::max(n + 1, 0)));
  for (int i = 0; i <= n; ++i) {
    // Sweeps from -0.8 to 0.8 radians, centred on the rightward direction.
    const float a = static_cast<float>(i) * 1.6f / static_cast<float>(n) - 0.8f;
    out.push_back(PointF{icon.left + 0.46f * w + k * w * std::cos(a), icon.top + 0.5f * h + k * h * std::sin(a)});
  }
  return out;
}

std::vector<PointF> icon_wave_points(const ScreenRect& icon, int n) {
  const float w = icon.right - icon.left, h = icon.bottom - icon.top;
  std::vector<PointF> out;
  out.reserve(static_cast<std::size_t>(std::max(n + 1, 0)));
  for (int i = 0; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    // The wave is tallest in the middle and shrinks to a fifth at both ends.
    const float env = std::max(1.0f - 1.6f * std::fabs(t - 0.5f), 0.1f);
    out.push_back(PointF{icon.left + (0.12f + 0.76f * t) * w,
                         (icon.top + icon.bottom) / 2.0f + env * 0.28f * h * std::sin(-18.0f * t)});
  }
  return out;
}

void push_wave_column(WaveMesh& mesh, float x, float y0, float y1, mix::Color colour, float feather,
                      std::optional<std::uint32_t>& previous) {
  const auto q = static_cast<std::uint32_t>(mesh.vertices.size());
  const mix::Color clear{0, 0, 0, 0};
  // Four vertices from top to bottom, fading from clear to colour and back to clear, give the
  // column soft ends.
  mesh.vertices.push_back({x, y0 - feather, clear});
  mesh.vertices.push_back({x, y0 + feather, colour});
  mesh.vertices.push_back({x, y1 - feather, colour});
  mesh.vertices.push_back({x, y1 + feather, clear});
  // Three quads join this column to the previous one. An empty previous starts a new strip, so
  // resetting it leaves a gap.
  if (previous) {
    const std::uint32_t p = *previous;
    const std::uint32_t tri[18] = {p,     p + 1, q,     p + 1, q + 1, q,     p + 1, p + 2, q + 1,
                                   p + 2, q + 2, q + 1, p + 2, p + 3, q + 2, p + 3, q + 3, q + 2};
    mesh.indices.insert(mesh.indices.end(), std::begin(tri), std::end(tri));
  }
  previous = q;
}

std::array<float, 2> bold_label_width(std::string_view text, std::array<float, 2> size) {
  const float w = mix::text_size(FontFamily::Bold, 10.5f, text).x;
  // Only ever widens, so calls can be chained over several labels; a NaN width is ignored.
  if (!std::isnan(w) && w > size[0]) size[0] = w;
  return size;
}

}  // namespace ostrel::ui_shell
