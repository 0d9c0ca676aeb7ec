// Frames of the Edit window in a toolkit context without a window: where
// two clips of a track overlap, the earlier clip's waveform is drawn again
// over the later clip's start, exactly across the overlap, in its own ink.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "headless_context.hpp"
#include "session_parts.hpp"

namespace ostrel::ui_shell {
namespace crossfade_waveform_frames_test {
namespace {

constexpr std::int64_t kFirstStart = 48000, kFirstLength = 96000;  // ends at 144000

// One track whose first clip plays a tone from 1 s to 3 s; the second clip
// (same tone) is added per case. 480 samples per point: 100 points a second.
model::Session one_track() {
  model::Session s = model::default_session();
  std::vector<float> tone(192000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8f * static_cast<float>(std::sin(static_cast<double>(i) * 0.0576));
  const std::uint64_t source = test::add_mono_source(s, "tone", "tone.wav", std::move(tone));
  const auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  model::Clip c;
  c.id = *s.new_id();
  c.name = "first";
  c.start = kFirstStart;
  c.length = kFirstLength;
  c.content = model::AudioContent{source, 0};
  s.track_by_id(id)->playlists[0].clips.push_back(c);
  s.edit.zoom.samples_per_px = 480.0;
  return s;
}

// Screen extent of what a colour draws: each triangle's bounding box cut to
// its command's clip rectangle.
struct Extent {
  float left = std::numeric_limits<float>::max(), right = std::numeric_limits<float>::lowest();
  float top = std::numeric_limits<float>::max(), bottom = std::numeric_limits<float>::lowest();
  bool empty() const { return left > right; }
};

struct CrossfadeWaveformFrames : ::testing::Test {
  CrossfadeWaveformFrames() : app(std::make_unique<engine::Engine>(one_track()), nullptr, FileDialogs{}) {
    test::create_headless_context(1600, 1000);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(-100, -100);
    app.fonts_applied = true;
    frame();
  }
  ~CrossfadeWaveformFrames() override { ImGui::DestroyContext(); }

  void frame() {
    ImGui::NewFrame();
    app.edit_window_ui(ctx, 0.0f, 0.0f);
    ImGui::Render();
  }
  // The colours of one frame, and the drawn extent of each.
  std::map<ImU32, Extent> drawn() {
    frame();
    frame();
    std::map<ImU32, Extent> out;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.UserCallback) continue;
        for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
          const ImDrawVert* v[3];
          for (int k = 0; k < 3; ++k) v[k] = &list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i + k]];
          if (v[0]->col != v[1]->col || v[0]->col != v[2]->col) continue;
          const float l0 = std::max(std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), cmd.ClipRect.x);
          const float r0 = std::min(std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}), cmd.ClipRect.z);
          const float t0 = std::max(std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}), cmd.ClipRect.y);
          const float b0 = std::min(std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}), cmd.ClipRect.w);
          if (l0 >= r0 || t0 >= b0) continue;  // clipped away or without area
          Extent& e = out[v[0]->col];
          e.left = std::min(e.left, l0);
          e.right = std::max(e.right, r0);
          e.top = std::min(e.top, t0);
          e.bottom = std::max(e.bottom, b0);
        }
      }
    }
    return out;
  }
  // What the overlapped-crossfade option adds: the extent of the colours
  // drawn only with it on (empty when it adds nothing).
  Extent added_by_the_option() {
    auto& flags = app.engine().session_mut().edit.flags;
    flags.erase("waveform.overlapped_crossfades");
    const auto off = drawn();
    flags.insert("waveform.overlapped_crossfades");
    const auto on = drawn();
    Extent out;
    for (const auto& [colour, e] : on) {
      if (off.count(colour)) continue;
      added_colours.insert(colour);
      out.left = std::min(out.left, e.left);
      out.right = std::max(out.right, e.right);
      out.top = std::min(out.top, e.top);
      out.bottom = std::max(out.bottom, e.bottom);
    }
    return out;
  }
  void add_second(std::int64_t start, std::int64_t length) {
    auto& track = app.engine().session_mut().tracks.front();
    model::Clip c = track.playlists[0].clips.front();
    c.id = *app.engine().session_mut().new_id();
    c.name = "second";
    c.start = start;
    c.length = length;
    track.playlists[0].clips.push_back(c);
  }

  UiApp app;
  test::ScreenContext ctx;
  std::set<ImU32> added_colours;
};

TEST_F(CrossfadeWaveformFrames, OverlapDrawsTheEarlierWaveformAcrossItOnly) {
  // Second clip (start, length) and the points the overlap spans: 480
  // samples a point. The right edge of the full overlaps is the first clip's
  // end; a second clip inside the first stops at its own end.
  struct Case {
    std::int64_t start, length;
    float width, right_shift;
  };
  float first_end = 0;
  for (const Case& c : {Case{96000, 96000, 100, 0}, Case{120000, 72000, 50, 0}, Case{96000, 24000, 50, -50}}) {
    SCOPED_TRACE(c.start);
    auto& clips = app.engine().session_mut().tracks.front().playlists[0].clips;
    clips.resize(1);
    add_second(c.start, c.length);
    const Extent e = added_by_the_option();
    ASSERT_FALSE(e.empty());
    EXPECT_NEAR(e.right - e.left, c.width, 1.5f);
    if (first_end == 0) first_end = e.right;
    EXPECT_NEAR(e.right, first_end + c.right_shift, 1.0f);
    // A waveform across the lane's height, not a line.
    EXPECT_GT(e.bottom - e.top, 10.0f);
  }
  // One ink for the earlier clip's waveform, weaker than opaque.
  ASSERT_EQ(added_colours.size(), 1u);
  EXPECT_EQ((*added_colours.begin() >> IM_COL32_A_SHIFT) & 0xff, 153u);
}

TEST_F(CrossfadeWaveformFrames, TouchingOrApartClipsGetNoCrossfadeWaveform) {
  for (const std::int64_t start : {kFirstStart + kFirstLength, kFirstStart + kFirstLength + 4800}) {
    SCOPED_TRACE(start);
    auto& clips = app.engine().session_mut().tracks.front().playlists[0].clips;
    clips.resize(1);
    add_second(start, 48000);
    EXPECT_TRUE(added_by_the_option().empty());
  }
}

}  // namespace
}  // namespace crossfade_waveform_frames_test
}  // namespace ostrel::ui_shell
