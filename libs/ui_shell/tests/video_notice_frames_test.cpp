// The Video window's notices (a failure, an offline movie) in windows of
// several widths: wrapped to the picture, every character inside it, each
// line centred; a notice taller than the picture starts at its top.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "drawn_glyphs.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/video_bodies.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace video_notice_frames_test {
namespace {

using test::all_glyphs;
using test::Glyph;
using test::glyphs_inside;
using test::text_of;
using test::without_blanks;

// A session whose one video clip (from sample 48000) shows an offline movie
// with `why` as its reason.
model::Session offline_movie(const std::string& why) {
  model::Session s = model::default_session();
  s.sample_rate = 48000;
  model::VideoSource v;
  v.id = *s.new_id();
  v.path = "/movies/a.mov";
  v.width = 1920;
  v.height = 1080;
  v.frame_rate = 25.0;
  v.offline = why;
  s.videos.push_back(v);
  const std::uint64_t track = *s.add_track(model::TrackKind::Video, model::ChannelFormat{});
  model::Clip c;
  c.id = *s.new_id();
  c.start = 48000;
  c.length = 96000;
  c.content = model::VideoContent{v.id, 0};
  s.track_by_id(track)->playlists[0].clips.push_back(c);
  return s;
}

struct Drawn {
  WidgetRect picture;
  std::vector<Glyph> inside;  // the glyphs inside the picture, in drawing order
};

Drawn draw_video_window(test::WindowFrames& frames, float width, float height) {
  bool burn_in = false;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::Begin("Video", nullptr, ImGuiWindowFlags_NoDecoration);
    video_window_body(frames.app, frames.app.engine().session(), 50000, 16.0f / 9.0f, burn_in);
    ImGui::End();
  };
  frames.frame(draw);
  frames.frame(draw);  // the atlas holds the notice's characters by now
  Drawn out;
  for (const auto& w : frames.last)
    if (w.description.label == "video_picture") out.picture = w.rect;
  out.inside = glyphs_inside(all_glyphs(), out.picture);
  return out;
}

// The glyphs in lines: each line is drawn left to right, so a glyph left of
// the one before starts the next line.
std::vector<std::vector<Glyph>> rows_of(const std::vector<Glyph>& glyphs) {
  std::vector<std::vector<Glyph>> rows;
  for (const Glyph& g : glyphs) {
    if (rows.empty() || g.lo.x < rows.back().back().lo.x) rows.emplace_back();
    rows.back().push_back(g);
  }
  return rows;
}

const std::string kFailure =
    "could not decode the picture: invalid ProRes data: quantisation matrices exceed frame header";
const std::string kLongName =
    "not found: /home/editor/Projects/Feature Film 2026/Reel 3/VFX/shot_0420_comp_v12_final_graded_FINAL.mov";

TEST(VideoNotice, EveryCharacterInsideThePictureEachLineCentred) {
  for (const std::string& text : {kFailure, kLongName}) {
    for (const float width : {480.0f, 300.0f, 160.0f}) {
      test::WindowFrames frames(offline_movie(text));
      const Drawn d = draw_video_window(frames, width, width * 9 / 16 + 60);
      const std::string where = text.substr(0, 20) + " at " + std::to_string(width);
      EXPECT_EQ(text_of(d.inside), without_blanks(text)) << where;
      const auto rows = rows_of(d.inside);
      EXPECT_GT(rows.size(), 1u) << where << ": too long for one line at any of these widths";
      for (const auto& row : rows) {
        const float left = row.front().lo.x - d.picture.left, right = d.picture.right - row.back().hi.x;
        // The ink of a first or last character ("/", "l") lies a few
        // points inside its advance.
        EXPECT_NEAR(left, right, 5.0f) << where;
      }
      // The lines together sit in the middle of the picture.
      const float above = rows.front().front().lo.y - d.picture.top;
      float lowest = 0;
      for (const Glyph& g : rows.back()) lowest = std::max(lowest, g.hi.y);
      EXPECT_NEAR(above, d.picture.bottom - lowest, 8.0f) << where;
    }
  }
}

TEST(VideoNotice, ShortNoticeStaysOneCentredLine) {
  test::WindowFrames frames(offline_movie("not found"));
  const Drawn d = draw_video_window(frames, 480, 330);
  EXPECT_EQ(text_of(d.inside), "notfound");
  EXPECT_EQ(rows_of(d.inside).size(), 1u);
}

TEST(VideoNotice, TallerThanThePictureStartsAtItsTop) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "a reason that goes on and on ";
  test::WindowFrames frames(offline_movie(text));
  const Drawn d = draw_video_window(frames, 100, 90);
  ASSERT_FALSE(d.inside.empty());
  std::string shown = text_of(d.inside);
  shown = shown.substr(0, shown.find('?'));  // a line cut by the bottom edge
  EXPECT_EQ(without_blanks(text).rfind(shown, 0), 0u) << "the first lines show, the rest is cut at the bottom";
  EXPECT_LT(shown.size(), without_blanks(text).size());
  EXPECT_GE(rows_of(d.inside).front().front().lo.y, d.picture.top);
}

}  // namespace
}  // namespace video_notice_frames_test
}  // namespace ostrel::ui_shell
