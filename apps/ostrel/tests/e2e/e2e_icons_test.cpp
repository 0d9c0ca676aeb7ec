// The vector icons of the Edit toolbar's and the Transport window's buttons
// and the top bar's title, checked on screenshots of the real program.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"

namespace e2e_icons_test {

using nlohmann::json;
using namespace ostrel::e2e;

namespace {

class IconsOverCtl : public CtlFixture {
 protected:
  IconsOverCtl() : CtlFixture("ostrel-e2e-icons", {}) {}

  std::optional<json> widget(const std::string& label) {
    json r = call("ui.inspect", {{"widgets", true}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    for (const auto& w : r["result"]["widgets"])
      if (w["label"] == label) return w;
    return std::nullopt;
  }
  static std::pair<double, double> centre(const json& w) {
    return {(w["rect"][0].get<double>() + w["rect"][2].get<double>()) / 2,
            (w["rect"][1].get<double>() + w["rect"][3].get<double>()) / 2};
  }
};

TEST_F(IconsOverCtl, ToolbarAndTransportButtonsShowTheirIcons) {
  ok("track.new", {{"count", 1}});
  const auto stop = widget("Stop"), play = widget("Play"), record = widget("Record");
  ASSERT_TRUE(stop && play && record);
  Picture p = screenshot("toolbar.png");
  // The middle of each button is inside its icon: the stop square in the
  // accent colour, the play triangle in green, the record dot in red.
  const auto [sx, sy] = centre(*stop);
  const auto [px, py] = centre(*play);
  const auto [rx, ry] = centre(*record);
  EXPECT_EQ(p.hex(sx, sy), 0x4084C4u);
  EXPECT_EQ(p.hex(px, py), 0x68DC78u);
  EXPECT_EQ(p.hex(rx, ry), 0xD6342Eu);

  // The Transport window's play button: the icon in the button text colour.
  ok("window.transport", {{"value", true}});
  auto tx_play = widget("transport.play");
  ASSERT_TRUE(tx_play);
  const auto [tx, ty] = centre(*tx_play);
  p = screenshot("transport.png");
  EXPECT_EQ(p.hex(tx, ty), 0xD6D6D6u);
}

TEST_F(IconsOverCtl, TopBarTitleNamesTheViewShown) {
  EXPECT_TRUE(widget("Untitled  \u2014  Edit").has_value());
  ok("window.mix");
  EXPECT_TRUE(widget("Untitled  \u2014  Mix").has_value());
  ok("track.new", {{"count", 1}});
  EXPECT_TRUE(widget("Untitled *  \u2014  Mix").has_value());
}

}  // namespace
}  // namespace e2e_icons_test
