// The track header's controls sit on its background; the X server's own
// pointer resting on one shows its tooltip in the real program, as the
// toolbar's buttons show theirs.
#include <array>
#include <chrono>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_track_header_tooltips_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

class TrackHeaderTooltips : public CtlFixture {
 protected:
  TrackHeaderTooltips() : CtlFixture("ostrel-e2e-header-tooltips", {"xdotool", "xwininfo"}) {}

  bool tooltip_shows(const std::string& text) {
    return eventually([&] { return find_widget(text, "label").is_object(); }, std::chrono::seconds(5));
  }
};

TEST_F(TrackHeaderTooltips, RestingOnTheMuteButtonShowsMute) {
  ok("track.new", {{"kind", "audio"}, {"name", "Vox"}});
  frames(3);
  const json mute = find_widget("Mute", "button");
  ASSERT_TRUE(mute.is_object());
  EXPECT_TRUE(find_widget("Mute", "label").is_null()) << "no tooltip before the pointer comes";
  point_at(mute);
  EXPECT_TRUE(tooltip_shows("Mute"));
  (void)screenshot("mute-tooltip.png");
  const json solo = find_widget("Solo", "button");
  ASSERT_TRUE(solo.is_object());
  point_at(solo);
  EXPECT_TRUE(tooltip_shows("Solo"));
  EXPECT_TRUE(find_widget("Mute", "label").is_null());
}

}  // namespace
}  // namespace e2e_track_header_tooltips_test
