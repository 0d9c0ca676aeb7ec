// The main window of the real program under a window manager (openbox on a
// virtual X server) grows to the minimum size of a larger interface scale
// and takes the person's own size again when the scale comes back, which
// is the size the settings keep.
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_scale_window_size_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

class ScaleAndWindowSize : public CtlFixture {
 protected:
  ScaleAndWindowSize() : CtlFixture("ostrel-e2e-scale-window-size", {"openbox", "xdotool", "xwininfo"}) {
    start_options_.window_manager = true;
    std::filesystem::create_directories(tmp_ / "config");
    std::ofstream(tmp_ / "config" / "ui.json", std::ios::binary | std::ios::trunc) << R"({"window_size": [1234, 777]})";
  }
  // The main window's size on the screen, in pixels.
  std::array<int, 2> window_size() {
    const std::string info = x("xwininfo -id " + std::to_string(main_window_id())).out;
    std::smatch w, h;
    if (!std::regex_search(info, w, std::regex(R"(Width:\s+(\d+))")) ||
        !std::regex_search(info, h, std::regex(R"(Height:\s+(\d+))")))
      return {0, 0};
    return {std::stoi(w[1]), std::stoi(h[1])};
  }
  bool size_becomes(std::array<int, 2> want) {
    return eventually([&] {
      frames(1);
      return window_size() == want;
    }, std::chrono::seconds(10));
  }
};

TEST_F(ScaleAndWindowSize, AScaleRoundTripGivesThePersonsSizeBack) {
  ASSERT_TRUE(size_becomes({1234, 777}));
  ASSERT_EQ(call("ui.set", {{"ui_scale", 1.5}})["ok"], true);
  EXPECT_TRUE(size_becomes({1440, 900})) << "grown to 960 x 600 points at 1.5";
  ASSERT_EQ(call("ui.set", {{"ui_scale", 1.0}})["ok"], true);
  EXPECT_TRUE(size_becomes({1234, 777})) << window_size()[0] << "x" << window_size()[1];
  // What the settings file is written with.
  EXPECT_EQ(call("ui.inspect")["result"]["ui"]["window_size"], json::array({1234.0, 777.0}));
}

}  // namespace
}  // namespace e2e_scale_window_size_test
