// The clip list's rows (selection commands, source drags, cursors), the
// Video window's header line and the Spot dialog's time text size, drawn in
// headless frames.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/clip_list.hpp"
#include "ostrel/ui_shell/mix/window_pieces.hpp"
#include "ostrel/ui_shell/spot.hpp"
#include "ostrel/ui_shell/spot_fields.hpp"
#include "ostrel/ui_shell/video_track.hpp"
#include "ostrel/ui_shell/video_view.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace clip_rows_video_line_test {
namespace {

using Json = nlohmann::json;

// The two ids differ, so a command that named the clip's id for the source row, or the reverse,
// would fail the comparison. next_id is set to 100 below, clear of both.
constexpr std::uint64_t kSource = 7, kClip = 11;
constexpr mix::Color kSelectionFill{0x34, 0x46, 0x60, 255};

// The clip has no content that points at the source, and nothing is selected, so a selection seen
// in a test comes from its own clicks.
model::Session session_with_source_and_clip() {
  model::Session s = model::default_session();
  model::Source src;
  src.id = kSource;
  src.name = "kick";
  src.channels = 1;
  src.frames = 48000;
  src.sample_rate = 48000;
  s.sources.push_back(src);
  s.tracks.push_back(model::Track::make(1, "Drums", model::TrackKind::Audio, {}, model::Rgb{1, 2, 3}));
  model::Clip c;
  c.id = kClip;
  c.name = "Snare hit";
  c.start = 1000;
  c.length = 1000;
  s.tracks[0].playlists[0].clips.push_back(c);
  s.next_id = 100;
  return s;
}

class ClipListRowsUi : public ::testing::Test {
 protected:
  ClipListRowsUi() : frames(session_with_source_and_clip()) {}
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::Begin("clips", nullptr, ImGuiWindowFlags_NoDecoration);
    // The snapshot is taken anew in each frame, so a selection made by a click shows in the next
    // one.
    const engine::SessionRef snapshot = frames.app.engine().snapshot();
    const auto rows = clip_list_matches(*snapshot, "");
    mix::clip_list_rows_ui(frames.app, *snapshot, rows, 0, rows.size(), 17.0f, kSelectionFill, mix::rgb(214, 214, 214));
    ImGui::End();
  }
  const engine::JournalEntry& last_command() const {
    EXPECT_FALSE(frames.app.engine().journal().empty());
    return frames.app.engine().journal().back();
  }
  test::WindowFrames frames;
  std::function<void()> draw_fn = [this] { draw(); };
};

TEST_F(ClipListRowsUi, ClickSelectsTheClipOrTheSourceWithOneKey) {
  frames.frame(draw_fn);
  frames.click(draw_fn, "Snare hit");
  {
    const engine::JournalEntry& e = last_command();
    EXPECT_EQ(e.id, "edit.select");
    ASSERT_TRUE(e.params);
    EXPECT_EQ(*e.params, (Json{{"clips", Json::array({kClip})}}));
    // The shape is also read piece by piece, so the check does not rest on how the nested braces
    // of the expected value above are taken: one key, holding an array of one number.
    ASSERT_EQ(e.params->size(), 1u);
    ASSERT_TRUE(e.params->at("clips").is_array());
    ASSERT_EQ(e.params->at("clips").size(), 1u);
    EXPECT_TRUE(e.params->at("clips")[0].is_number());
  }
  const auto& edit = frames.app.engine().session().edit;
  EXPECT_EQ(edit.selected_clips, (std::vector<std::uint64_t>{kClip}));
  // Selecting the clip also selects its time: start 1000 plus length 1000 ends at 2000.
  EXPECT_EQ(edit.selection, (model::Range{1000, 2000}));

  // The selected row is filled first; nothing else is drawn in that colour.
  frames.frame(draw_fn);
  // ImGui keeps a packed colour in each vertex, so packing the fill the same way lets the two be
  // compared as integers.
  const ImU32 fill = IM_COL32(kSelectionFill.r, kSelectionFill.g, kSelectionFill.b, kSelectionFill.a);
  int filled = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) filled += v.col == fill ? 1 : 0;
  // A filled rectangle with square corners has four vertices. A second one in this colour would
  // give 8, and rounded corners would add more.
  EXPECT_EQ(filled, 4) << "one rectangle";

  frames.click(draw_fn, "kick (1ch)");
  {
    const engine::JournalEntry& e = last_command();
    EXPECT_EQ(e.id, "edit.select");
    ASSERT_TRUE(e.params);
    EXPECT_EQ(*e.params, (Json{{"sources", Json::array({kSource})}}));
  }
  EXPECT_EQ(frames.app.engine().session().edit.selected_sources, (std::vector<std::uint64_t>{kSource}));
  // Choosing a source replaces the clip selection, although the command names sources alone.
  EXPECT_TRUE(frames.app.engine().session().edit.selected_clips.empty());
}

TEST_F(ClipListRowsUi, SourceRowsDragTheirIdAndShowHands) {
  frames.frame(draw_fn);
  const auto source = frames.find("kick (1ch)");
  const auto clip = frames.find("Snare hit");
  ASSERT_TRUE(source && clip);
  // ImGui sets the cursor back to the arrow at the start of a frame, so each cursor check speaks
  // for the frame just drawn.
  frames.frame(draw_fn, test::WindowFrames::centre(*clip));
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow) << "clip rows do not drag";
  const ImVec2 at = test::WindowFrames::centre(*source);
  frames.frame(draw_fn, at);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
  // The press comes while the pointer rests on the row. ImGui starts a drag once the held pointer
  // has passed its threshold; the first step, 10 across and 40 down, is already about 41 points.
  frames.frame(draw_fn, at, true);
  for (int i = 1; i <= 4; ++i) frames.frame(draw_fn, ImVec2(at.x + 10.0f * static_cast<float>(i), at.y + 40), true);
  // The payload is read with the button still down, because ImGui drops it after the release.
  const ImGuiPayload* payload = ImGui::GetDragDropPayload();
  ASSERT_NE(payload, nullptr);
  EXPECT_TRUE(payload->IsDataType("ostrel-source"));
  // The size is checked before the copy, which reads eight bytes. The payload is untyped bytes, so
  // memcpy avoids assuming their alignment.
  ASSERT_EQ(payload->DataSize, static_cast<int>(sizeof(std::uint64_t)));
  std::uint64_t id = 0;
  std::memcpy(&id, payload->Data, sizeof id);
  EXPECT_EQ(id, kSource);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_ResizeAll) << "the drag shows the move cursor";
  frames.frame(draw_fn, ImVec2(at.x + 40, at.y + 40), false);
  EXPECT_TRUE(frames.app.engine().journal().empty()) << "a drag is not a click";
}

TEST(VideoInfoLineUi, ShowsTheMovieOnceDescribedAndTogglesBurnIn) {
  test::WindowFrames frames(model::default_session());
  VideoView view;
  bool burn_in = false;
  std::optional<VideoAt> shown;
  // The lambda holds references, so changing shown, view or burn_in between calls changes what the
  // next frame draws.
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(500, 100));
    ImGui::Begin("video", nullptr, ImGuiWindowFlags_NoDecoration);
    mix::video_info_line_ui(burn_in, shown, view);
    ImGui::End();
  };
  // Each call draws a new frame and keeps the plain labels, which leaves the burn-in switch out of
  // the lists compared below.
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& w : frames.frame(draw))
      if (w.description.kind == WidgetKind::Label) out.push_back(w.description.label);
    return out;
  };
  EXPECT_TRUE(labels().empty()) << "no video shown";
  VideoAt at;
  // The key links the shown video to its entry in movie_infos. Until there is one, the line reads
  // as opening.
  at.key = MovieKey{3, 42};
  at.text = "/m/a.mov";
  shown = at;
  EXPECT_EQ(labels(), (std::vector<std::string>{"opening\xe2\x80\xa6"}));
  // The line takes the size, the frame rate and the longer codec name from this; "avc1", 1.0, 4.0
  // and 96 do not appear in it.
  view.movie_infos[at.key] = MovieInfo{"avc1", "H.264 High", 1.0, 4.0, 23.976, 96, 1920, 1080};
  EXPECT_EQ(labels(), (std::vector<std::string>{"1920x1080  23.976 fps  H.264 High"}));
  // An entry holds either a description or a failure text, and the text is shown as it stands.
  view.movie_infos[at.key] = std::string("/m/a.mov: not a movie");
  EXPECT_EQ(labels(), (std::vector<std::string>{"/m/a.mov: not a movie"}));
  // A failure longer than the row is cut at the window's edge (its label
  // stays whole for scripts) and shown whole on hover.
  std::string long_failure = "/m/";
  // Twelve folders of 19 characters, with the 3 before and 18 after, make 249 characters, too many
  // for the 500-point window.
  for (int i = 0; i < 12; ++i) long_failure += "a long folder name/";
  long_failure += "a.mov: not a movie";
  view.movie_infos[at.key] = long_failure;
  EXPECT_EQ(labels(), (std::vector<std::string>{long_failure}));
  const auto row = frames.find(long_failure);
  ASSERT_TRUE(row);
  EXPECT_LE(row->right, 500.0f - ImGui::GetStyle().WindowPadding.x);
  for (int i = 0; i < 3; ++i) frames.frame(draw, test::WindowFrames::centre(*row));
  // This is ImGui's internal name for its first tooltip window. A window is still found by name
  // after it has closed, hence the check of Active.
  const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->Active) << "the whole failure on hover";
  // The long failure is still stored under the same key, so this also shows that the offline text
  // goes before it.
  shown->state = VideoAt::State::Offline;
  shown->text = "Media offline";
  EXPECT_EQ(labels(), (std::vector<std::string>{"Media offline"}));

  frames.click(draw, "Timecode burn-in");
  EXPECT_TRUE(burn_in);
  frames.click(draw, "Timecode burn-in");
  EXPECT_FALSE(burn_in);
}

// With a 15-point interface font the time texts are 13 points, the row
// labels keep the interface size.
TEST(SpotTimeTextSize, TimesAreThirteenPoints) {
  test::WindowFrames frames(model::default_session());
  // Set before the first frame, since ImGui works out its font size when a frame starts. A
  // 12-point font, for example, gets a scale of 1.25.
  ImGui::GetIO().FontGlobalScale = 15.0f / ImGui::GetIO().Fonts->Fonts[0]->FontSize;
  SpotDialog d;
  d.kind = SpotKind::TrimEdge;
  d.start = 48000;
  d.length = 48000;
  // In samples the end reads as a plain number: 48000 + 48000 = 96000, the label looked up below.
  d.time_format = timebase::TimeFormat::Samples;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(500, 300));
    ImGui::Begin("spot window");
    spot_grid(d, frames.app.engine().session());
    ImGui::End();
  };
  frames.frame(draw);
  frames.frame(draw);
  const float pad = ImGui::GetStyle().FramePadding.y;
  const auto start = frames.find("Start");  // the plain time of the fixed edge
  const auto end = frames.find("96000");    // the editor of the moving one
  ASSERT_TRUE(start && end);
  EXPECT_NEAR(start->bottom - start->top, 13.0f, 0.01f);
  // An edit field adds the frame padding above and below its text; with a padding of 3 it would be
  // 19 points high.
  EXPECT_NEAR(end->bottom - end->top, 13.0f + 2 * pad, 0.01f);
  // The scale is given back: a widget after the grid is at full size.
  frames.frame([&] {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::Begin("spot window");
    spot_grid(d, frames.app.engine().session());
    // Measured before End, while a scale left on this window would still be in force.
    EXPECT_NEAR(ImGui::GetFontSize(), 15.0f, 0.01f);
    ImGui::End();
  });
}

}  // namespace
}  // namespace clip_rows_video_line_test
}  // namespace ostrel::ui_shell
