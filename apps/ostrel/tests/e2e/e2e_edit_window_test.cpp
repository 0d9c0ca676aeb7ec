// The Edit window in the real program under a virtual X server, driven
// through tools/ostrel-ctl and aimed with the layout and widget lists of
// `ui.inspect`: lane drags (Grabber in Slip and Grid mode, Selector across
// rows, fade, trim), the clip menu's Delete, toolbar clicks, wheel and
// pinch, playback follow, and a screenshot checked for its structure.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb_image.h>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_edit_window_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

constexpr double kSpp = 480.0;  // 100 points per second

class EditWindowOverCtl : public CtlFixture {
 protected:
  EditWindowOverCtl() : CtlFixture("ostrel-e2e-edit-window", {"sox"}, "Audio Files") {}

  // Four audio tracks A..D, each with a clip of one second of tone and one
  // of silence from 1 s to 3 s; the view starts at 0 with 480 samples per
  // point and the grid lines behind the clips.
  void open_session() {
    model::Session s = model::default_session();
    s.name = "edit window";
    const model::Source src = add_tone_source(s, 96000);
    for (const char* name : {"A", "B", "C", "D"}) {
      const auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), name);
      add_tone_clip(s, id, src.id, 48000, 96000);
      tracks_.push_back(id);
      colours_.push_back(s.track_by_id(id)->color);
      clips_.push_back(s.track_by_id(id)->playlists[0].clips[0].id);
    }
    s.edit.zoom.samples_per_px = kSpp;
    s.edit.grid_lines = false;
    const fs::path file = exports_ / "edit.ostp";
    test::write_text(file, *model::session_to_json(s));
    ASSERT_TRUE(test::run("sox -n -r 48000 -c 1 -b 24 " + test::shell_quote((exports_ / src.path).string()) +
                          " synth 1 sine 440 vol 0.5 pad 0 1")
                    .ok());
    ok("session.open", {{"path", file.string()}});
    ASSERT_TRUE(eventually([&] { return layout()["rows"].size() == 4u; })) << layout().dump();
  }

  bool eventually(const std::function<bool()>& check, int tries = 100) {
    for (int i = 0; i < tries; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  json layout() { return call("ui.inspect")["result"]["edit_layout"]; }
  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  json clip(std::size_t i) { return ok("clip.inspect", {{"clip", clips_[i]}}); }
  json session() { return ok("session.inspect"); }

  // Geometry of the last drawn frame; the layout gives rects as [x, y,
  // width, height], `row` as left, top, right, bottom.
  double tl() { return layout()["timeline"][0].get<double>(); }
  std::array<double, 4> row(std::size_t i) {
    const json r = layout()["rows"][i][1];
    const double x = r[0].get<double>(), y = r[1].get<double>();
    return {x, y, x + r[2].get<double>(), y + r[3].get<double>()};
  }
  double x_of(std::int64_t samples) {
    const auto scroll = session()["zoom"]["scroll"].get<double>();
    return tl() + (static_cast<double>(samples) - scroll) / kSpp;
  }
  // Drags and waits until the queued input has been played out.
  void drag(double x, double y, double to_x, double to_y, const json& extra = json::object()) {
    json p = {{"x", x}, {"y", y}, {"to_x", to_x}, {"to_y", to_y}, {"steps", 12}};
    p.update(extra);
    input_and_wait("ui.drag", p);
  }
  void click(double x, double y, const json& extra = json::object()) {
    json p = {{"x", x}, {"y", y}};
    p.update(extra);
    input_and_wait("ui.click", p);
  }
  void click_widget(const std::string& label) {
    json found;
    ASSERT_TRUE(eventually([&] {
      for (const auto& w : widgets())
        if (w["label"] == label) found = w;
      return found.is_object();
    })) << label;
    const auto& r = found["rect"];
    click((r[0].get<double>() + r[2].get<double>()) / 2, (r[1].get<double>() + r[3].get<double>()) / 2);
  }


  std::vector<std::uint64_t> tracks_, clips_;
  std::vector<model::Rgb> colours_;
};

// Mend: the recovery prompt at start was an ordinary window, so a drag in
// the Edit window behind it moved a clip; as a modal prompt it holds the
// pointer until it is answered.
class RecoveryPromptOverEditWindow : public EditWindowOverCtl {
 protected:
  void SetUp() override {
    // An autosave that a dead process left: an unlocked `lock` and a session.
    const fs::path left = tmp_ / "config" / "Autosave" / "Left Behind 1700000000000-1";
    fs::create_directories(left);
    test::write_text(left / "lock", "");
    test::write_text(left / "origin", "");
    model::Session s = model::default_session();
    s.name = "Left Behind";
    test::write_text(left / "session.ostp", *model::session_to_json(s));
    EditWindowOverCtl::SetUp();
  }
  json dialog() { return call("ui.inspect")["result"]["dialog"]; }
};

TEST_F(RecoveryPromptOverEditWindow, HoldsThePointerUntilAnswered) {
  ASSERT_TRUE(eventually([&] { return dialog() == "recover_unsaved_work"; }));
  open_session();
  ok("edit.tool", {{"tool", "grabber"}});
  const auto r = row(0);
  drag(x_of(96000), r[1] + 60, x_of(96000) + 50, r[1] + 60);
  EXPECT_EQ(clip(0)["start"], 48000) << "a clip moved behind the prompt";
  EXPECT_EQ(dialog(), "recover_unsaved_work");
  // Closed, the prompt lets the same drag through.
  input_and_wait("ui.key", {{"key", "Escape"}});
  ASSERT_TRUE(dialog().is_null());
  drag(x_of(96000), r[1] + 60, x_of(96000) + 50, r[1] + 60);
  EXPECT_EQ(clip(0)["start"], 48000 + 50 * 480);
}

TEST_F(EditWindowOverCtl, LaneDragsLeaveOneUndoStepEach) {
  open_session();
  ok("edit.tool", {{"tool", "grabber"}});
  // Grabber in Slip mode: moved by round(dx × spp).
  auto r = row(0);
  std::size_t depth = undo_depth();
  drag(x_of(96000), r[1] + 60, x_of(96000) + 50, r[1] + 60);
  EXPECT_EQ(clip(0)["start"], 48000 + 50 * 480);
  EXPECT_EQ(undo_depth(), depth + 1);

  // Grid mode: the clip lands on the nearest 1/16 line (6000 samples).
  ok("edit.mode", {{"mode", "grid"}});
  r = row(1);
  depth = undo_depth();
  drag(x_of(96000), r[1] + 60, x_of(96000) + 37, r[1] + 60);
  EXPECT_EQ(clip(1)["start"], 66000);
  EXPECT_EQ(undo_depth(), depth + 1);

  // Selector from the second row down to the fourth.
  ok("edit.mode", {{"mode", "slip"}});
  ok("edit.tool", {{"tool", "selector"}});
  const auto r1 = row(1), r3 = row(3);
  drag(x_of(160000), r1[1] + 20, x_of(180000), r3[1] + 20);
  EXPECT_EQ(session()["selection"]["tracks"], json({tracks_[1], tracks_[2], tracks_[3]}));

  // Smart tool: a fade-in from the top corner of the clip.
  ok("edit.tool", {{"tool", "smart"}});
  r = row(2);
  depth = undo_depth();
  drag(x_of(48000) + 7, r[1] + 20, x_of(48000) + 47, r[1] + 20);
  const auto fade = clip(2)["fade_in"].get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(fade), 47 * 480.0, 480.0);
  EXPECT_EQ(undo_depth(), depth + 1);

  // Smart tool: a trim of the end edge (within 6 points of it); the edge
  // follows the pointer.
  r = row(3);
  depth = undo_depth();
  drag(x_of(144000) - 3, r[1] + 70, x_of(144000) - 33, r[1] + 70);
  EXPECT_EQ(clip(3)["end"], 144000 - 33 * 480);
  EXPECT_EQ(undo_depth(), depth + 1);

  // Right click on a clip, then the menu's Delete removes it.
  r = row(2);
  click(x_of(100000), r[1] + 60, {{"button", "right"}});
  click_widget("Delete");
  EXPECT_EQ(ctl("clip.inspect", {{"clip", clips_[2]}})["ok"], false);
}

// The Scrubber locates from the press on: a press held without a move
// locates where it went down.
TEST_F(EditWindowOverCtl, ScrubberPressHeldWithoutAMoveLocates) {
  open_session();
  ok("edit.tool", {{"tool", "scrubber"}});
  const auto r = row(1);
  const double x = x_of(120000);
  drag(x, r[1] + 40, x, r[1] + 40);
  EXPECT_EQ(ok("setup.preferences")["edit"]["playhead"], 120000);
}

TEST_F(EditWindowOverCtl, ToolbarWheelPinchAndPlaybackFollow) {
  open_session();
  click_widget("GRID");
  EXPECT_EQ(session()["edit_mode"], "Grid");
  click_widget("Grab");
  EXPECT_EQ(session()["tool"], "Grabber");

  const auto r = row(0);
  const double x = tl() + 400, y = r[1] + 40;
  const auto scroll = session()["zoom"]["scroll"].get<std::int64_t>();
  input_and_wait("ui.scroll", {{"x", x}, {"y", y}, {"dx", -100}, {"dy", 0}});
  EXPECT_GT(session()["zoom"]["scroll"].get<std::int64_t>(), scroll);
  const double spp = session()["zoom"]["samples_per_px"].get<double>();
  input_and_wait("ui.zoom", {{"x", x}, {"y", y}, {"factor", 2.0}});
  EXPECT_LT(session()["zoom"]["samples_per_px"].get<double>(), spp);

  // With "page" scrolling the view jumps to the playhead once it passes the
  // right edge of the lanes.
  ok("view.scroll", {{"to", 0}});
  ok("view.zoom_set", {{"samples_per_px", 20.0}});
  ok("options.scrolling", {{"mode", "page"}});
  const double width = layout()["timeline"][2].get<double>();
  ok("transport.play");
  EXPECT_TRUE(eventually([&] { return session()["zoom"]["scroll"].get<double>() > 0; }, 150));
  const double jumped = session()["zoom"]["scroll"].get<double>();
  ok("transport.stop");
  // The playhead had passed the right edge: the view starts at it.
  EXPECT_GE(jumped, width * 20.0 * 0.95);
}

TEST_F(EditWindowOverCtl, ScreenshotShowsTintedClipsWaveformRulerAndMeters) {
  open_session();
  // Time for the sources' peaks, then frames that show them.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  frames(3);
  const auto r = row(0);
  const Picture pic = screenshot("edit.png");
  ASSERT_GT(pic.width, 400);
  // The clip body in the track's tint (dark theme, not selected: 0.34 × c),
  // inked over the tone and not over the silence (sox made both halves).
  const model::Rgb c = colours_[0];
  const std::array<int, 3> body{int(0.34 * c.r), int(0.34 * c.g), int(0.34 * c.b)};
  const std::array<int, 3> ink{int(c.r + (255 - c.r) * 0.35), int(c.g + (255 - c.g) * 0.35),
                               int(c.b + (255 - c.b) * 0.35)};
  const double ct = r[1] + 14, cb = r[3] - 1, centre = (ct + cb) / 2;
  auto column = [&](double x, std::array<int, 3> want) {
    int n = 0;
    for (int y = static_cast<int>(ct + 3); y < static_cast<int>(cb - 3); ++y) {
      if (std::abs(y - static_cast<int>(centre)) <= 1) continue;  // the centre line
      if (pic.at(static_cast<int>(x), y) == want) ++n;
    }
    return n;
  };
  const double tone_x = x_of(48000 + 24000), silence_x = x_of(48000 + 72000);
  EXPECT_GT(column(tone_x, ink), 10);
  EXPECT_EQ(column(silence_x, ink), 0);
  EXPECT_EQ(pic.at(static_cast<int>(silence_x), static_cast<int>(centre - 10)), body);
  // The tempo ruler's fill in its row (the third of the default rulers).
  const double tt = layout()["timeline"][1].get<double>();
  EXPECT_EQ(pic.at(static_cast<int>(tl() + 600), static_cast<int>(tt - 45)), (std::array<int, 3>{52, 128, 88}));
  // The black meter column at the right edge of every header, and in its
  // bar the unlit green zone: green (60, 200, 80) at 18 % over the black.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto h = row(i);
    EXPECT_EQ(pic.at(static_cast<int>(h[0] + 136 - 7.5), static_cast<int>((h[1] + h[3]) / 2)),
              (std::array<int, 3>{0, 0, 0}))
        << "row " << i;
    const double bar_top = h[1] + 7, bar_bottom = h[3] - 2.5;
    const auto dim = pic.at(static_cast<int>(h[0] + 136 - 4), static_cast<int>(bar_bottom - 0.3 * (bar_bottom - bar_top)));
    const std::array<int, 3> want{11, 36, 14};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(dim[k], want[k], 1) << "row " << i << " channel " << k;
  }
}

// With Bars|Beats as the main counter its ruler, the first row, carries the
// main-counter mark in the label column; the Views button beside it leaves
// the mark in sight.
TEST_F(EditWindowOverCtl, MainCounterMarkOnTheFirstRulerIsInSight) {
  open_session();
  ok("view.main_counter", {{"format", "bars_beats"}});
  frames(3);
  const Picture pic = screenshot("counter.png");
  ASSERT_GT(pic.width, 400);
  // The first ruler row starts 3 points below the top of the ruler band,
  // which is 6 + 5 × 17 points high over the default five rulers.
  const double band_top = layout()["timeline"][1].get<double>() - (6 + 5 * 17);
  const double left = row(0)[0];
  const std::array<int, 3> mark{64, 132, 196};
  EXPECT_EQ(pic.at(static_cast<int>(left + 9), static_cast<int>(band_top + 3 + 8.5)), mark);
  // The second row (Min:Secs) is not the main counter any more: no mark.
  EXPECT_NE(pic.at(static_cast<int>(left + 9), static_cast<int>(band_top + 3 + 17 + 8.5)), mark);
}

}  // namespace
}  // namespace e2e_edit_window_test
