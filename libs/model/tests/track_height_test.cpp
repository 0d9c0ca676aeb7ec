/*
 * Checks how TrackHeight is parsed from text, converted to pixels and compared.
 */
#include "ostrel/model/track_height.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace ostrel::model {
namespace track_height_test {
namespace {

using H = TrackHeight::Kind;

TEST(TrackHeight, ParseAndPixels) {
  // Case is ignored but spaces are not trimmed, so "medium " fails. Fit and Custom are kinds that
  // cannot be parsed from their bare names.
  const std::pair<const char*, std::optional<TrackHeight>> parses[] = {
      {"JUMBO", TrackHeight(H::Jumbo)}, {"micro", TrackHeight(H::Micro)}, {"Extreme", TrackHeight(H::Extreme)},
      {"Fit", std::nullopt},            {"Custom", std::nullopt},         {"medium ", std::nullopt},
  };
  for (const auto& [text, height] : parses) EXPECT_EQ(TrackHeight::parse(text), height) << '"' << text << '"';

  // A custom height is held between 16 and 440, so 0 gives 16 and 1000 gives 440. A fit height has
  // the same floor but may pass 440, as 600 does.
  const std::pair<TrackHeight, float> pixels[] = {
      {TrackHeight(H::Micro), 16.0f},     {TrackHeight(H::Mini), 24.0f},      {TrackHeight(H::Small), 46.0f},
      {TrackHeight(H::Medium), 88.0f},    {TrackHeight(H::Large), 132.0f},    {TrackHeight(H::Jumbo), 220.0f},
      {TrackHeight(H::Extreme), 440.0f},  {TrackHeight::custom(0), 16.0f},    {TrackHeight::custom(1000), 440.0f},
      {TrackHeight::custom(100), 100.0f}, {TrackHeight::fit(10), 16.0f},      {TrackHeight::fit(600), 600.0f},
  };
  for (const auto& [height, px] : pixels) EXPECT_EQ(height.pixels(), px) << track_height_name(height.kind);

  EXPECT_EQ(TrackHeight::fit(300), TrackHeight::fit(300));
  // Equal numbers are not enough: the kind takes part in equality.
  EXPECT_NE(TrackHeight::fit(300), TrackHeight::custom(300));
  EXPECT_NE(TrackHeight::custom(30), TrackHeight::custom(31));
}

}  // namespace
}  // namespace track_height_test
}  // namespace ostrel::model
