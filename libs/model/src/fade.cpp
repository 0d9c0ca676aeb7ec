/*
 * Evaluates fade curves in two stages: a shape maps progress 0..1 to a level, then curvature bends
 * that level without moving its ends. The inverse calculation finds the curvature that takes a
 * shape's midpoint to a wanted level. Shape names and labels are tables indexed by the enum, so
 * their order must match it.
 */
#include "ostrel/model/fade.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace ostrel::model {

namespace {

constexpr std::array<std::string_view, kFadeShapeCount> kNames{"Linear", "EqualPower", "SCurve", "Exponential",
                                                               "Logarithmic"};
constexpr std::array<std::string_view, kFadeShapeCount> kLabels{"Linear", "Equal Power", "S-Curve", "Exponential",
                                                                "Logarithmic"};
constexpr float kPi = 3.14159265358979323846f;

// Lowered in ASCII, with blanks, hyphens and underscores removed.
std::string reduce(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Multiplies the odds y/(1-y) by 2^(4c); the ends 0 and 1 never move.
float bend(float y, float curvature) {
  if (!std::isfinite(curvature)) return y;
  float c = std::clamp(curvature, -1.0f, 1.0f);
  if (c == 0.0f || !(y > 0.0f && y < 1.0f)) return y;
  // At curvature 0.25, k is 2, so a level of 0.5 (odds 1) becomes 1 / 1.5, about 0.667 (odds 2).
  float k = std::exp2(4.0f * c);
  return k * y / (1.0f + k * y - y);
}

}  // namespace

std::string_view fade_shape_name(FadeShape shape) { return kNames[static_cast<std::size_t>(shape)]; }

std::optional<FadeShape> fade_shape_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<FadeShape>(i);
  return std::nullopt;
}

std::string_view fade_shape_label(FadeShape shape) { return kLabels[static_cast<std::size_t>(shape)]; }

std::optional<FadeShape> parse_fade_shape(std::string_view text) {
  // Both sides are reduced alike, so "s_curve" and "S Curve" both meet "S-Curve" as "scurve".
  std::string wanted = reduce(text);
  for (std::size_t i = 0; i < kLabels.size(); ++i)
    if (reduce(kLabels[i]) == wanted) return static_cast<FadeShape>(i);
  return std::nullopt;
}

float fade_shape_curve(FadeShape shape, float t) {
  switch (shape) {
    case FadeShape::Linear: return t;
    case FadeShape::EqualPower: return std::sin(t * kPi / 2.0f);
    case FadeShape::SCurve: return 0.5f - 0.5f * std::cos(t * kPi);
    case FadeShape::Exponential: return t * t * t;
    case FadeShape::Logarithmic: {
      // The cubic curve run backwards: t = 0.5 gives 0.875, where Exponential gives 0.125.
      float u = 1.0f - t;
      return 1.0f - u * u * u;
    }
  }
  return t;
}

float fade_shape_midpoint(FadeShape shape) { return fade_shape_curve(shape, 0.5f); }

float Fade::curve_at(std::int64_t x) const {
  float t = static_cast<float>(x) / static_cast<float>(len);
  // With zero length, 0 / 0 is NaN, which clamp would let through, so it is replaced first.
  if (std::isnan(t)) t = 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  return bend(fade_shape_curve(shape, t), curvature);
}

float Fade::curvature_for_midpoint(float midpoint) const {
  float m0 = fade_shape_midpoint(shape);
  // A non-finite request keeps the present midpoint. The clamp avoids 0 and 1, whose odds have no
  // finite logarithm.
  float m = std::isfinite(midpoint) ? std::clamp(midpoint, 0.001f, 0.999f) : bend(m0, curvature);
  // Inverts bend: for Linear and a midpoint of 0.8 the odds go from 1 to 4, so c = (2 - 0) / 4 =
  // 0.5.
  float c = (std::log2(m / (1.0f - m)) - std::log2(m0 / (1.0f - m0))) / 4.0f;
  // A bent midpoint of exactly 1 gives an infinite log; the limit holds it.
  if (std::isnan(c)) return 0.0f;
  return std::clamp(c, -1.0f, 1.0f);
}

}  // namespace ostrel::model
