// Clip fades: a length, a curve family and a bend of the curve.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::model {

// Written as the variant name; the label is what users see and type.
enum class FadeShape : std::uint8_t { Linear = 0, EqualPower = 1, SCurve = 2, Exponential = 3, Logarithmic = 4 };

inline constexpr std::size_t kFadeShapeCount = 5;

std::string_view fade_shape_name(FadeShape shape);
std::optional<FadeShape> fade_shape_from_name(std::string_view name);
// "Linear", "Equal Power", "S-Curve", "Exponential", "Logarithmic".
std::string_view fade_shape_label(FadeShape shape);
// A shape from its label, ignoring ASCII case, blanks, hyphens and underscores.
std::optional<FadeShape> parse_fade_shape(std::string_view text);

// The plain curve of a shape at t in 0..1 (no bend).
float fade_shape_curve(FadeShape shape, float t);
// The plain curve's value at half the fade.
float fade_shape_midpoint(FadeShape shape);

struct Fade {
  // Length in samples; 0 means no fade.
  std::int64_t len = 0;
  FadeShape shape = FadeShape::EqualPower;
  // Bend in -1..1; 0 is the shape's own curve, positive raises it.
  float curvature = 0.0f;

  // The curve value at x samples into a fade of `len` samples (x/len limited
  // to 0..1), bent by the curvature. Allocation-free: the mixer calls it.
  float curve_at(std::int64_t x) const;
  // The curvature that puts the curve through `midpoint` at half its length;
  // a non-finite midpoint stands for the fade's present bent midpoint.
  float curvature_for_midpoint(float midpoint) const;

  friend bool operator==(const Fade&, const Fade&) = default;
};

}  // namespace ostrel::model
