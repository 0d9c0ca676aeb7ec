// What the real program paints, read back from its screenshots under a
// virtual X server: bar lines of an empty lane in both themes, the light
// theme's selection tint, and the bounce progress window's backdrop.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"

namespace e2e_pictures_test {

using nlohmann::json;
using namespace ostrel::e2e;

namespace {

class Pictures : public CtlFixture {
 protected:
  Pictures() : CtlFixture("ostrel-e2e-pictures", {"sox"}) {}
};

int brightness(const std::array<int, 3>& c) { return (c[0] + c[1] + c[2]) / 3; }

TEST_F(Pictures, BarLinesOfAnEmptyLaneShowInBothThemes) {
  ok("track.new", {{"name", "A"}});
  ok("edit.select", {{"tracks", json::array()}});
  struct Case {
    const char* theme;
    int sign;  // +1: the lines are lighter than the lane, -1: darker
  };
  for (const Case c : {Case{"dark", 1}, Case{"light", -1}}) {
    SCOPED_TRACE(c.theme);
    ASSERT_EQ(call("ui.set", {{"theme", c.theme}})["ok"], true);
    frames(3);
    const json mute = find_widget("Mute", "button");  // the track header's mute
    ASSERT_FALSE(mute.is_null());
    const Picture p = screenshot(std::string("grid-") + c.theme + ".png");
    // A row of the lane right of the track header: the lane's colour is the
    // most common one; the bar lines are the columns that differ from it.
    const int y = static_cast<int>(mute["rect"][3].get<double>()) + 12;
    const int x0 = static_cast<int>(mute["rect"][2].get<double>()) + 40;
    std::map<int, int> counts;
    for (int x = x0; x < x0 + 700; ++x) ++counts[brightness(p.at(x, y))];
    int lane = 0, most = 0;
    for (const auto& [b, n] : counts)
      if (n > most) lane = b, most = n;
    // A line between two pixel columns shows in both.
    int lines = 0, strongest = 0;
    for (int x = x0; x < x0 + 700; ++x) {
      const int d = brightness(p.at(x, y)) - lane;
      if (std::abs(d) <= 2) continue;
      ++lines;
      strongest = std::max(strongest, d * c.sign);
      EXPECT_GT(d * c.sign, 0) << "column " << x << " against the lane's " << lane;
    }
    EXPECT_GE(strongest, 15);
    EXPECT_GE(lines, 3) << "bar lines across 700 points at the default zoom";
  }
}

// The light theme's selection tint (100, 145, 205) at alpha 90 is
// premultiplied: it is added over the lane, which keeps 1 - 90/255 of
// itself, so the selected range turns a light blue, not a grey veil.
TEST_F(Pictures, LightSelectionTintIsAddedOverTheLane) {
  ok("track.new", {{"name", "A"}});
  const json session = ok("session.inspect");
  const std::uint64_t track = session["tracks"][0]["id"].get<std::uint64_t>();
  ok("edit.select", {{"tracks", json::array({track})}, {"start", 96000}, {"end", 288000}});
  ASSERT_EQ(call("ui.set", {{"theme", "light"}})["ok"], true);
  frames(3);
  const json layout = call("ui.inspect")["result"]["edit_layout"];
  const Picture p = screenshot("light-selection.png");
  const double left = layout["timeline"][0].get<double>();
  const double spp = session["zoom"]["samples_per_px"].get<double>();
  const double scroll = session["zoom"]["scroll"].get<double>();
  const auto x_of = [&](double sample) { return static_cast<int>(left + (sample - scroll) / spp); };
  const int y = static_cast<int>(layout["rows"][0][1][1].get<double>() + layout["rows"][0][1][3].get<double>() / 2);
  // The lane's colour is the most common one in a span (bar lines aside).
  const auto common = [&](int from, int to) {
    std::map<std::array<int, 3>, int> counts;
    for (int x = from; x < to; ++x) ++counts[p.at(x, y)];
    return std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  };
  ASSERT_GT(x_of(96000) - 4, static_cast<int>(left) + 8);
  const std::array<int, 3> lane = common(static_cast<int>(left) + 2, x_of(96000) - 2);
  const std::array<int, 3> tinted = common(x_of(96000) + 2, x_of(288000) - 2);
  const std::array<int, 3> tint{100, 145, 205};
  for (std::size_t k = 0; k < 3; ++k) {
    const double want = std::min(255.0, tint[k] + lane[k] * (1.0 - 90.0 / 255.0));
    EXPECT_NEAR(tinted[k], want, 3.0) << "channel " << k << " over a lane of " << lane[k];
  }
}

TEST_F(Pictures, BounceProgressDimsWhatLiesBehindItWithBlackAtAlpha100) {
  ASSERT_TRUE(write_tone(exports_ / "tone.wav", "sine 440 vol 0.5"));
  ok("file.import_audio", {{"path", (exports_ / "tone.wav").string()}});
  // A normalised bounce of three hours runs long enough to be looked at.
  ok("edit.select", {{"start", 0}, {"end", std::int64_t{48000} * 3600 * 3}});
  frames(3);
  // The active Clips tab, away from the window in the middle.
  const json tab = find_widget("Clips");
  ASSERT_FALSE(tab.is_null());
  const double tx = tab["rect"][0].get<double>() + 3, ty = tab["rect"][1].get<double>() + 3;
  const std::array<int, 3> undimmed = screenshot("before.png").at(static_cast<int>(tx), static_cast<int>(ty));

  ASSERT_EQ(call("ui.menu.invoke", {{"id", "file.bounce_mix"}})["ok"], true);
  // The dialog's path field: the last text field drawn.
  json path_field;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : widgets())
      if (w["kind"] == "text_edit") path_field = w;
    return !path_field.is_null() && !find_widget("Bounce", "button").is_null();
  }));
  input_and_wait("ui.click", {{"x", cx(path_field)}, {"y", cy(path_field)}});
  input_and_wait("ui.key", {{"key", "A"}, {"ctrl", true}});
  input_and_wait("ui.text", {{"text", (exports_ / "long.wav").string()}});
  const json normalise = find_widget("Normalize to -0.1 dBFS", "check_box");
  ASSERT_FALSE(normalise.is_null());
  input_and_wait("ui.click", {{"x", cx(normalise)}, {"y", cy(normalise)}});
  const json bounce = find_widget("Bounce", "button");
  ASSERT_FALSE(bounce.is_null());
  input_and_wait("ui.click", {{"x", cx(bounce)}, {"y", cy(bounce)}});
  ASSERT_TRUE(eventually([&] { return !find_widget("Cancel", "button").is_null(); }));

  // Black at alpha 100 over the tab: each channel times (1 - 100/255), once
  // the backdrop has faded in.
  std::array<int, 3> expected{};
  for (int i = 0; i < 3; ++i) expected[i] = static_cast<int>(std::lround(undimmed[i] * (1.0 - 100.0 / 255.0)));
  std::array<int, 3> dimmed{};
  const bool reached = eventually([&] {
    dimmed = screenshot("during.png").at(static_cast<int>(tx), static_cast<int>(ty));
    for (int i = 0; i < 3; ++i)
      if (std::abs(dimmed[i] - expected[i]) > 2) return false;
    return true;
  }, std::chrono::seconds(10));
  EXPECT_TRUE(reached) << "undimmed " << ::testing::PrintToString(undimmed) << ", dimmed "
                       << ::testing::PrintToString(dimmed) << ", expected " << ::testing::PrintToString(expected);
  ASSERT_FALSE(find_widget("Cancel", "button").is_null()) << "the bounce was still running";
  ASSERT_EQ(call("ui.key", {{"key", "Escape"}})["ok"], true);
}

}  // namespace
}  // namespace e2e_pictures_test
