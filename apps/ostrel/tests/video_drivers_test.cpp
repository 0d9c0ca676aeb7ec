// Which video drivers the program lets SDL start on: those that show a
// window, unless the user names drivers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_drivers.hpp"

namespace ostrel::app {
namespace video_drivers_test {
namespace {

using Drivers = std::vector<std::string>;

TEST(VideoDrivers, OnlyDriversThatShowAWindowUnlessTheUserNamesOne) {
  const Drivers sdl = {"x11", "wayland", "KMSDRM", "offscreen", "dummy", "evdev"};
  struct Case {
    Drivers built_in;
    const char* user;
    std::optional<Drivers> want;
  };
  const std::vector<Case> cases = {
      {sdl, nullptr, Drivers{"x11", "wayland", "KMSDRM"}},
      {sdl, "", Drivers{"x11", "wayland", "KMSDRM"}},
      {sdl, "offscreen", std::nullopt},
      {sdl, "wayland,x11", std::nullopt},
      {{"offscreen", "dummy"}, nullptr, Drivers{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_video_drivers(c.built_in, c.user), c.want) << (c.user ? c.user : "(unset)");
}

}  // namespace
}  // namespace video_drivers_test
}  // namespace ostrel::app
