// Where the program's windows go on the desktop: the second window beside
// the main one or on a monitor of its own, and a window with its frame
// inside the usable area of its display.
#include "window_manager.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace window_manager_test {

using namespace ostrel::app;

TEST(WindowPlacement, SecondWindowBesideTheMainOne) {
  struct Case {
    const char* what;
    std::array<int, 2> size;
    ScreenRect main;
    int display;
    std::vector<ScreenRect> displays;
    ScreenRect want;
  };
  const ScreenRect hd{0, 0, 1920, 1160}, right_hd{1920, 0, 1920, 1160};
  const std::vector<Case> cases = {
      {"no room beside it: centred on the next monitor", {1100, 720}, {100, 50, 1600, 1000}, 0, {hd, right_hd},
       {2330, 220, 1100, 720}},
      {"room beside it: on the main window's monitor", {1100, 720}, {0, 100, 800, 700}, 0, {hd, right_hd},
       {800, 100, 1100, 720}},
      {"the next monitor after the last is the first", {1100, 720}, {1920, 50, 1920, 1160}, 1, {hd, right_hd},
       {410, 220, 1100, 720}},
      {"larger than the main window's monitor: on the next, cut to it", {1700, 900}, {0, 0, 400, 300}, 0,
       {ScreenRect{0, 0, 1600, 800}, right_hd}, {2030, 130, 1700, 900}},
      {"the main window on the second monitor", {1100, 720}, {2000, 50, 1600, 1000}, 1, {hd, right_hd},
       {410, 220, 1100, 720}},
      {"right of the main window", {1100, 720}, {0, 100, 800, 700}, 0, {hd}, {800, 100, 1100, 720}},
      {"left of it when the right is full", {1100, 720}, {1120, 100, 800, 700}, 0, {hd}, {20, 100, 1100, 720}},
      {"level with it, but on the screen", {1100, 720}, {0, 900, 800, 200}, 0, {hd}, {800, 440, 1100, 720}},
      {"no room beside: centred", {1100, 720}, {160, 80, 1600, 1000}, 0, {hd}, {410, 220, 1100, 720}},
      {"larger than the display: cut to it", {3000, 2000}, {0, 0, 800, 600}, 0, {hd}, {0, 0, 1920, 1160}},
      {"an unknown display index", {1100, 720}, {0, 100, 800, 700}, 5, {hd}, {800, 100, 1100, 720}},
      {"a display of no size is skipped", {1100, 720}, {0, 100, 800, 700}, 0, {hd, ScreenRect{}}, {800, 100, 1100, 720}},
      {"no display known", {1100, 720}, {30, 40, 800, 600}, 0, {}, {30, 40, 1100, 720}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_second_window(c.size, c.main, c.display, c.displays), c.want) << c.what;
}

TEST(WindowPlacement, AWindowAndItsFrameKeepInsideTheUsableArea) {
  struct Case {
    const char* what;
    ScreenRect inner;
    FrameExtents frame;
    ScreenRect usable;
    std::array<int, 2> min_inner;
    ScreenRect want;
  };
  const FrameExtents ob{1, 1, 22, 4};  // a title bar and thin borders
  const ScreenRect one{0, 0, 1600, 1000}, right{1600, 0, 1600, 1000};
  const std::vector<Case> cases = {
      {"inside already", {100, 100, 800, 600}, ob, one, {480, 320}, {100, 100, 800, 600}},
      {"the display's whole size: the frame takes its part", {0, 0, 1600, 1000}, ob, one, {480, 320},
       {1, 22, 1598, 974}},
      {"a stored size larger than the display", {-700, -500, 3000, 2000}, ob, one, {960, 600}, {1, 22, 1598, 974}},
      {"over the right edge: moved back", {1200, 100, 800, 600}, ob, one, {480, 320}, {799, 100, 800, 600}},
      {"on the second display, across its left edge", {1500, 50, 1100, 720}, ob, right, {480, 320},
       {1601, 50, 1100, 720}},
      {"never cut below its smallest size", {0, 0, 1200, 900}, ob, ScreenRect{0, 0, 800, 500}, {960, 600},
       {1, 22, 960, 600}},
      {"no frame known", {0, 0, 1600, 1000}, FrameExtents{}, one, {480, 320}, {0, 0, 1600, 1000}},
      {"no display known", {-50, -50, 5000, 5000}, ob, ScreenRect{}, {480, 320}, {-50, -50, 5000, 5000}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_frame_inside(c.inner, c.frame, c.usable, c.min_inner), c.want) << c.what;
}

}  // namespace window_manager_test
