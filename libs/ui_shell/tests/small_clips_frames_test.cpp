// Lanes of clips too narrow for their rounding to show (thousands of short
// clips zoomed out): drawn on whole pixels, a few quads per pixel column
// however many clips lie there, with the pixels the rounded, outlined
// drawing of each clip gives where the clips lie on whole pixels. And the
// notes of a MIDI clip, drawn where they sound across tempo changes.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>
#include <imgui.h>

#include "edit/edit_internal.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "headless_context.hpp"
#include "raster_coverage.hpp"
#include "session_parts.hpp"

namespace ostrel::ui_shell {
namespace small_clips_frames_test {
namespace {

// One audio track of a decaying tone; `count` clips of it back to back
// from `first`, cycling through `lengths` (samples).
model::Session lane_of_clips(std::size_t count, std::vector<std::int64_t> lengths, std::int64_t first,
                             double samples_per_point) {
  model::Session s = model::default_session();
  std::vector<float> tone(96000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.9f * std::exp(-static_cast<float>(i % 4800) / 900.0f) *
              static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  const std::uint64_t source = test::add_mono_source(s, "tone", "tone.wav", std::move(tone));
  const auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  auto& clips = s.track_by_id(id)->playlists[0].clips;
  std::int64_t at = first;
  for (std::size_t i = 0; i < count; ++i) {
    model::Clip c;
    c.id = *s.new_id();
    c.name = "c";
    c.start = at;
    c.length = lengths[i % lengths.size()];
    c.content = model::AudioContent{source, static_cast<std::int64_t>((i * 4800) % 90000)};
    at += c.length;
    clips.push_back(c);
  }
  s.edit.zoom.samples_per_px = samples_per_point;
  s.edit.zoom.scroll = 0;
  return s;
}

std::size_t frame_vertices() {
  std::size_t n = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) n += static_cast<std::size_t>(data->CmdLists[i]->VtxBuffer.Size);
  return n;
}

struct SmallClipFrames : ::testing::Test {
  ~SmallClipFrames() override {
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
  }
  // The vertices of an Edit window frame of `session`.
  std::size_t edit_frame_vertices(model::Session session) {
    UiApp app(std::make_unique<engine::Engine>(std::move(session)), nullptr, FileDialogs{});
    test::create_headless_context(1600, 1000);
    ImGui::GetIO().MousePos = ImVec2(-100, -100);
    app.fonts_applied = true;
    test::ScreenContext ctx;
    for (int i = 0; i < 3; ++i) {
      ImGui::NewFrame();
      app.edit_window_ui(ctx, 0.0f, 0.0f);
      ImGui::Render();
    }
    const std::size_t n = frame_vertices();
    ImGui::DestroyContext();
    return n;
  }
};

// Thousands of clips a quarter of a point to three points wide across the
// lane: what they add to the frame is a few quads per pixel column (the
// rounded, outlined body alone takes some fifty vertices a clip).
TEST_F(SmallClipFrames, ThousandsOfSmallClipsTakeAFewVerticesPerColumn) {
  struct Case {
    std::size_t clips;
    std::vector<std::int64_t> lengths;  // samples; 480 a point
  };
  const std::size_t empty = edit_frame_vertices(lane_of_clips(0, {480}, 0, 480.0));
  for (const Case& c : {Case{4000, {120}}, Case{1000, {480}}, Case{600, {480, 960, 1440}}, Case{2400, {120, 480, 90}}}) {
    SCOPED_TRACE(c.clips);
    std::int64_t span = 0;
    for (std::size_t i = 0; i < c.clips; ++i) span += c.lengths[i % c.lengths.size()];
    const double columns = static_cast<double>(span) / 480.0;  // points at one pixel a point
    ASSERT_LT(columns, 1300.0);                                // all in view
    const std::size_t added = edit_frame_vertices(lane_of_clips(c.clips, c.lengths, 0, 480.0)) - empty;
    EXPECT_GT(added, 8u);  // they are drawn
    EXPECT_LT(static_cast<double>(added), 24.0 * std::min(columns, static_cast<double>(c.clips)));
  }
}

// Small clips on whole pixels, two and three points wide, between wide ones:
// the lane's pixels are those of drawing every clip rounded and outlined.
TEST_F(SmallClipFrames, WholePixelClipsGiveThePixelsOfTheRoundedDrawing) {
  constexpr int kW = 420, kH = 90;
  // 48 samples a point; the lane starts 10 points in, the clips 5 points
  // into it: every edge on a whole pixel. (A clip one point wide gets a
  // degenerate outline from the toolkit, whose soft edge spills a pixel
  // either side; on whole pixels it is one dark column.)
  const model::Session session =
      lane_of_clips(90, {96, 144, 96, 96, 960, 144, 144, 96}, 5 * 48, 48.0);
  UiApp app(std::make_unique<engine::Engine>(model::Session(session)), nullptr, FileDialogs{});
  test::create_headless_context(1600, 1000);
  const model::Session& s = app.engine().session();
  const model::Track& track = s.tracks.front();
  const timebase::TempoIndex tempo(s.tempo, s.sample_rate);
  const EditRect lane{10, 0, kW - 10, kH - 4};
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(kW, kH));
  ImGui::Begin("lane", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Soft lines from vertex colours, which the rasterizer reads, in place of
  // the font texture's.
  dl->Flags &= ~ImDrawListFlags_AntiAliasedLinesUseTex;
  auto draw = [&](SmallClips how) {
    const int from = dl->IdxBuffer.Size;
    dl->PushClipRect(ImVec2(lane.left, lane.top), ImVec2(lane.right, lane.bottom), false);
    paint_lane_clips(app, dl, s, tempo, track, true, track.playlists[0].clips, lane.left, lane, false, how);
    dl->PopClipRect();
    return test::raster(dl, from, kW, kH, 1.0f, {40, 40, 40});
  };
  const test::Coverage rounded = draw(SmallClips::AsDrawn);
  const test::Coverage whole = draw(SmallClips::WholePixels);
  ImGui::End();
  ImGui::Render();
  int differ = 0, painted = 0;
  for (std::size_t i = 0; i < rounded.colour.size(); ++i) {
    if (rounded.alpha[i] > 0) ++painted;
    // The top row of the body, where the name bar's rounding leaves a
    // sliver of the outline at three points across.
    if (i / kW == 1) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      if (std::abs(rounded.colour[i][k] - whole.colour[i][k]) > 2.0f) {
        if (differ < 8)
          ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << " channel " << k << ": " << rounded.colour[i][k]
                        << " vs " << whole.colour[i][k];
        ++differ;
        break;
      }
    }
  }
  EXPECT_GT(painted, kW * kH / 2);
  EXPECT_EQ(differ, 0);
  // Far fewer triangles: a handful per column against dozens per clip.
  int rounded_triangles = 0, whole_triangles = 0;
  for (std::size_t i = 0; i < rounded.count.size(); ++i) {
    rounded_triangles += rounded.count[i];
    whole_triangles += whole.count[i];
  }
  EXPECT_LT(whole_triangles, rounded_triangles);
  ImGui::DestroyContext();
}

// A note's bar spans the samples where the note sounds, through every tempo
// change of the map: 120 bpm up to tick 3840 (sample 96000), 60 bpm after
// it (48000 samples a quarter note).
TEST_F(SmallClipFrames, MidiNotesLieWhereTheySoundAcrossTempoChanges) {
  struct Case {
    const char* what;
    std::int64_t clip_start, note_tick, note_length;
    std::int64_t note_from, note_to;  // samples, worked out by hand
  };
  const Case cases[] = {
      // Clip at tick 7680, note one quarter in, an eighth long.
      {"clip after the change", 288000, 960, 480, 336000, 360000},
      // Clip at tick 1920; its note at tick 4800 lies past the change.
      {"change inside the clip", 48000, 2880, 480, 144000, 168000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::Session s = model::default_session();
    s.tempo.tempos = {{0, 120.0}, {3840, 60.0}};
    s.edit.flags.clear();  // no name bar, labels or marks over the notes
    const auto id = *s.add_track(model::TrackKind::Midi, model::ChannelFormat{});
    model::Clip clip;
    clip.id = *s.new_id();
    clip.start = c.clip_start;
    clip.length = 400000;
    model::MidiContent midi;
    midi.sequence.notes.push_back(model::Note{60, 100, 0, 0, c.note_tick, c.note_length});
    clip.content = std::move(midi);
    s.track_by_id(id)->playlists[0].clips.push_back(clip);
    s.edit.selected_clips = {clip.id};  // selected notes are drawn in (16, 16, 16)
    s.edit.zoom.samples_per_px = 1000.0;
    s.edit.zoom.scroll = c.clip_start - 8000;
    UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, FileDialogs{});
    test::create_headless_context(1600, 1000);
    const model::Session& session = app.engine().session();
    const timebase::TempoIndex tempo(session.tempo, session.sample_rate);
    const EditRect lane{10, 0, 600, 90};
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(620, 100));
    ImGui::Begin("lane", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int from = dl->VtxBuffer.Size;
    const model::Track& track = *session.track_by_id(id);
    paint_lane_clips(app, dl, session, tempo, track, true, track.playlists[0].clips, lane.left, lane, false,
                     SmallClips::AsDrawn);
    float lo = 1e9f, hi = -1e9f;
    for (int i = from; i < dl->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = dl->VtxBuffer[i];
      if (v.col != IM_COL32(16, 16, 16, 255)) continue;
      lo = std::min(lo, v.pos.x);
      hi = std::max(hi, v.pos.x);
    }
    ImGui::End();
    ImGui::Render();
    ImGui::DestroyContext();
    const auto x_of = [&](std::int64_t sample) { return 10.0f + static_cast<float>(sample - (c.clip_start - 8000)) / 1000.0f; };
    EXPECT_NEAR(lo, x_of(c.note_from), 1.0f);
    EXPECT_NEAR(hi, x_of(c.note_to), 1.0f);
  }
}

}  // namespace
}  // namespace small_clips_frames_test
}  // namespace ostrel::ui_shell
