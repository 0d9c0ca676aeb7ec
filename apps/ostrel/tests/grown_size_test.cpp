// A window grown to the minimum of a larger interface scale takes its own
// size again at a smaller scale, unless the person sized it in between.
#include "grown_size.hpp"

#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace grown_size_test {

using ostrel::app::GrownSize;
using ostrel::app::size_for_new_minimum;
using Size = std::array<int, 2>;

TEST(GrownSize, ScaleRoundTripsGiveThePersonsSizeBack) {
  struct Step {
    Size size;                 // the window's size when the minimum changes
    Size minimum;              // the new minimum
    std::optional<Size> gets;  // the size it is given
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"1.0 -> 1.5 -> 1.0", {{{1234, 777}, {1440, 900}, Size{1440, 900}}, {{1440, 900}, {960, 600}, Size{1234, 777}}}},
      {"1.0 -> 1.5 -> 2.0 -> 1.0",
       {{{1234, 777}, {1440, 900}, Size{1440, 900}},
        {{1440, 900}, {1920, 1200}, Size{1920, 1200}},
        {{1920, 1200}, {960, 600}, Size{1234, 777}}}},
      {"grown in one direction only",
       {{{1500, 700}, {1440, 900}, Size{1500, 900}}, {{1500, 900}, {960, 600}, Size{1500, 700}}}},
      {"down part of the way: as far as the minimum allows",
       {{{1234, 777}, {1920, 1200}, Size{1920, 1200}},
        {{1920, 1200}, {1440, 900}, Size{1440, 900}},
        {{1440, 900}, {960, 600}, Size{1234, 777}}}},
      {"sized by the person in between: kept",
       {{{1234, 777}, {1440, 900}, Size{1440, 900}}, {{1500, 950}, {960, 600}, std::nullopt}}},
      {"large enough: left alone", {{{1600, 1000}, {1440, 900}, std::nullopt}, {{1600, 1000}, {960, 600}, std::nullopt}}},
      {"grown by the window manager to another size: the person's",
       {{{1234, 777}, {1440, 900}, Size{1440, 900}}, {{1450, 900}, {960, 600}, std::nullopt}}},
  };
  for (const Case& c : cases) {
    GrownSize memory;
    int i = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(size_for_new_minimum(memory, s.size, s.minimum), s.gets) << c.name << ", step " << i++;
    }
  }
}

}  // namespace grown_size_test
