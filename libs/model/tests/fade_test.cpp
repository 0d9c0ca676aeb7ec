/*
 * Checks fade shapes as text, as plain midpoints and as bendable curves. A shape gives a base
 * value v from the position divided by the length, and curvature c then bends it to k*v / (1 +
 * (k-1)*v), where the tested rows fit k = 16^c; this leaves 0 and 1 in place. The inverse,
 * curvature_for_midpoint, is checked against fixed results and by feeding its answer back into
 * curve_at.
 */
#include "ostrel/model/fade.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace ostrel::model {
namespace fade_test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FadeShape, ParseIgnoresCaseBlanksHyphensAndUnderscores) {
  const std::pair<const char*, std::optional<FadeShape>> cases[] = {
      {"S-Curve", FadeShape::SCurve},
      {"S-CURVE", FadeShape::SCurve},
      {"s curve", FadeShape::SCurve},
      {"s_curve", FadeShape::SCurve},
      {"scurve", FadeShape::SCurve},
      {"EQUAL POWER", FadeShape::EqualPower},
      {"equalpower", FadeShape::EqualPower},
      {"Equal_Power", FadeShape::EqualPower},
      {"linear", FadeShape::Linear},
      {"Logarithmic", FadeShape::Logarithmic},
      {"S\u2013Curve", std::nullopt},  // an en dash is not a hyphen
      {"Exp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, shape] : cases) EXPECT_EQ(parse_fade_shape(text), shape) << '"' << text << '"';
}

TEST(FadeShape, PlainMidpoints) {
  EXPECT_FLOAT_EQ(fade_shape_midpoint(FadeShape::Linear), 0.5f);
  EXPECT_FLOAT_EQ(fade_shape_midpoint(FadeShape::EqualPower), 0.70710677f);
  EXPECT_FLOAT_EQ(fade_shape_midpoint(FadeShape::SCurve), 0.5f);
  EXPECT_FLOAT_EQ(fade_shape_midpoint(FadeShape::Exponential), 0.125f);
  EXPECT_FLOAT_EQ(fade_shape_midpoint(FadeShape::Logarithmic), 0.875f);
}

TEST(Fade, CurveBendsByCurvatureAndKeepsItsEnds) {
  struct Case {
    FadeShape shape;
    float curvature;
    std::int64_t x;
    float expected;
  };
  // With length 100, x = 50 is the middle. In the first row c = 0.5 gives k = 4, so 2.8284 /
  // 3.1213 = 0.9062. Linear at c = -1 has k = 0.0625 and gives 0.03125 / 0.53125, about 0.0588.
  const Case cases[] = {
      {FadeShape::EqualPower, 0.5f, 50, 4.0f * 0.70710677f / (1.0f + 3.0f * 0.70710677f)},  // about 0.9062
      {FadeShape::Linear, 5.0f, 50, 16.0f * 0.5f / (1.0f + 15.0f * 0.5f)},                   // 5 acts as 1
      {FadeShape::Linear, kNaN, 50, 0.5f},                                                    // NaN bends nothing
      {FadeShape::Linear, -1.0f, 50, 0.0625f / (1.0f - 0.9375f * 0.5f) * 0.5f},
      {FadeShape::SCurve, 1.0f, 0, 0.0f},
      {FadeShape::Exponential, -1.0f, 100, 1.0f},
      {FadeShape::Linear, 0.0f, 150, 1.0f},  // the ratio is limited to 0..1
      {FadeShape::Linear, 0.0f, -10, 0.0f},
  };
  for (const Case& c : cases) {
    Fade f{100, c.shape, c.curvature};
    EXPECT_NEAR(f.curve_at(c.x), c.expected, 1e-6f) << fade_shape_name(c.shape) << ' ' << c.curvature << ' ' << c.x;
  }
  EXPECT_NEAR(Fade({100, FadeShape::EqualPower, 0.5f}).curve_at(50), 0.9062f, 1e-4f);
}

TEST(Fade, CurvatureForMidpoint) {
  struct Case {
    FadeShape shape;
    float curvature;
    float midpoint;
    float expected;
  };
  // Solving the bend for k with a wanted midpoint m gives m*(1-v) / (v*(1-m)). EqualPower to 0.5
  // is 0.5*0.2929 / (0.7071*0.5) = 0.4142, and log16 of that is -0.3179. Linear to 0.999 needs k =
  // 999, a curvature of about 2.49, so it ends at the limit 1.
  const Case cases[] = {
      {FadeShape::Linear, 0.0f, 0.5f, 0.0f},
      {FadeShape::EqualPower, 0.0f, 0.5f, -0.3179f},
      {FadeShape::Linear, 0.0f, 1.0f, 1.0f},   // midpoint limited to 0.999, result to 1
      {FadeShape::Linear, 0.0f, -3.0f, -1.0f},
      {FadeShape::Linear, 2.0f, kNaN, 1.0f},   // NaN keeps the present bend
      {FadeShape::EqualPower, 0.25f, std::numeric_limits<float>::infinity(), 0.25f},
  };
  for (const Case& c : cases) {
    Fade f{100, c.shape, c.curvature};
    EXPECT_NEAR(f.curvature_for_midpoint(c.midpoint), c.expected, 1e-4f) << fade_shape_name(c.shape) << ' ' << c.midpoint;
  }
  // The curvature found puts the curve through the wanted midpoint.
  Fade f{1000, FadeShape::Exponential, 0.0f};
  // The base midpoint 0.125 needs k = 3 to reach 0.3, so the curvature is about 0.396, inside
  // -1..1. A target that needed more bend would be cut to the limit, and the curve would miss it.
  f.curvature = f.curvature_for_midpoint(0.3f);
  EXPECT_NEAR(f.curve_at(500), 0.3f, 1e-5f);
}

}  // namespace
}  // namespace fade_test
}  // namespace ostrel::model
