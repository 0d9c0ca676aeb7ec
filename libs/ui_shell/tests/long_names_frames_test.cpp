// Long names as frames draw them, read back from the draw lists: in the
// Tracks list, the track header, the Clip list, a Mix send slot, the status
// line and the Markers ruler a name wider than its room shows its start and
// "…" inside the room (never running under what lies beyond it), and the
// pointer resting on it shows the whole name as hover text.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/status_line.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "drawn_glyphs.hpp"
#include "headless_context.hpp"
#include "session_parts.hpp"

namespace ostrel::ui_shell {
namespace long_names_frames_test {
namespace {

using nlohmann::json;
using test::Glyph;

// 64 characters, as long as a track name may be, far wider than any of the
// rooms below.
const std::string kTrackName = "Overhead microphones left and right, room, far room and spot 01";
const std::string kClipName = "Overhead microphones take seven, the one the drummer liked best";
const std::string kBusName = "Long hall reverb with the pre-delay the singer asked for";

// A session with one track holding one clip, named as above, and markers.
model::Session long_names_session(const std::vector<std::pair<std::int64_t, std::string>>& markers = {}) {
  model::Session s = model::default_session();
  const std::uint64_t source = test::add_mono_source(s, "tone", "tone.wav", std::vector<float>(48000, 0.0f));
  const std::uint64_t track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string_view(kTrackName));
  model::Clip c;
  c.id = *s.new_id();
  c.name = kClipName;
  c.start = 0;
  c.length = 48000;
  c.content = model::AudioContent{source, 0};
  s.track_by_id(track)->playlists[0].clips.push_back(c);
  s.edit.zoom.samples_per_px = 480.0;  // 100 points a second
  std::uint32_t n = 1;
  for (const auto& [start, name] : markers) {
    model::MemoryLocation m;
    m.id = *s.new_id();
    m.number = n++;
    m.name = name;
    m.kind = model::MarkerKind::Marker;
    m.start = m.end = start;
    m.ruler = 1;
    s.markers.push_back(std::move(m));
  }
  return s;
}

struct Frames {
  explicit Frames(model::Session session = long_names_session())
      : app(std::make_unique<engine::Engine>(std::move(session)), nullptr, FileDialogs{}) {
    test::create_headless_context(1600, 1000);
    app.fonts_applied = true;
  }
  ~Frames() { ImGui::DestroyContext(); }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  void run(std::string_view id, json params) {
    auto r = app.run_command(id, std::move(params));
    ASSERT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error());
  }
  void frame(const std::function<void()>& draw, ImVec2 pointer = ImVec2(-100, -100)) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer;
    io.MouseDown[0] = false;
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      app.draw_pass(draw);
      ImGui::Render();
    }
    widgets = list.take();
  }
  std::optional<WidgetRect> rect(std::string_view label, WidgetKind kind) const {
    for (const auto& w : widgets)
      if (w.description.label == label && w.description.kind == kind) return w.rect;
    return std::nullopt;
  }
  // Whether a tooltip is shown and describes itself with `text`.
  bool hover_text_shown(std::string_view text) const {
    const ImGuiWindow* tip = test::window_named("##Tooltip");
    if (tip == nullptr || !tip->Active) return false;
    return std::any_of(widgets.begin(), widgets.end(), [&](const DescribedWidget& w) {
      return w.description.kind == WidgetKind::Label && w.description.label == text;
    });
  }

  UiApp app;
  test::ScreenContext ctx;
  std::vector<DescribedWidget> widgets;
};

// Glyphs whose middle lies in the band from `top` to `bottom`, left to right.
std::vector<Glyph> glyphs_in_band(float top, float bottom) {
  std::vector<Glyph> out;
  for (const Glyph& g : test::all_glyphs())
    if (g.cy() >= top && g.cy() <= bottom) out.push_back(g);
  std::sort(out.begin(), out.end(), [](const Glyph& a, const Glyph& b) { return a.lo.x < b.lo.x; });
  return out;
}

bool is_ellipsis(const Glyph& g) {
  const ImFontGlyph* e = ImGui::GetIO().Fonts->Fonts[0]->FindGlyph(0x2026);
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    if (const ImFontGlyph* own = f->FindGlyph(0x2026); own != nullptr && own->U0 == g.uv.x && own->V0 == g.uv.y)
      return true;
  return e != nullptr && e->U0 == g.uv.x && e->V0 == g.uv.y;
}

// The glyphs of a cut name: its start, then the ellipsis, all inside
// [left, right].
void expect_cut_inside(const std::vector<Glyph>& drawn, std::string_view name, float left, float right,
                       const char* where) {
  ASSERT_GT(drawn.size(), 3u) << where;
  EXPECT_LT(drawn.size(), test::drawn_characters(name)) << where << ": cut";
  EXPECT_TRUE(is_ellipsis(drawn.back())) << where << ": ends in the ellipsis";
  EXPECT_GE(drawn.front().lo.x, left - 0.5f) << where;
  EXPECT_LE(drawn.back().hi.x, right + 0.5f) << where << ": inside its room";
}

// The places where a name is drawn in a described row or box: drawn cut
// inside it, whole on hover.
TEST(LongNames, RowsAndBoxesCutTheirNameAndShowItWholeOnHover) {
  struct Place {
    const char* where;
    std::function<void(Frames&)> draw;
    std::string label;  // the description of the row or box the name is drawn in
    WidgetKind kind;
    std::string name;
  };
  auto panel = [](void (*ui)(UiApp&)) {
    return [ui](Frames& f) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 500));
      ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
      ui(f.app);
      ImGui::End();
    };
  };
  const Place places[] = {
      {"Tracks list", panel(&tracks_groups_panel_ui), kTrackName, WidgetKind::SelectableLabel, kTrackName},
      {"Clip list", panel(&clip_list_panel_ui), kClipName, WidgetKind::SelectableLabel, kClipName},
      {"track header", [](Frames& f) { f.app.edit_window_ui(f.ctx, 0.0f, 0.0f); }, kTrackName, WidgetKind::Button,
       kTrackName},
      {"send slot",
       [](Frames& f) {
         ImGui::SetNextWindowPos(ImVec2(0, 0));
         ImGui::SetNextWindowSize(ImVec2(1200, 900));
         ImGui::Begin("mix", nullptr, ImGuiWindowFlags_NoDecoration);
         mix::mix_window_ui(f.app, mix::Rect{0, 0, 1200, 900});
         ImGui::End();
       },
       send_slot_description(0).label, WidgetKind::Button, kBusName},
  };
  for (const Place& place : places) {
    Frames f;
    ASSERT_EQ(f.app.engine().session().tracks.at(0).name, kTrackName);
    f.run("mix.new_bus", json{{"name", kBusName}});
    f.run("mix.send", json{{"track", f.app.engine().session().tracks[0].id}, {"slot", 0}, {"bus", kBusName}});
    auto draw = [&] { place.draw(f); };
    f.frame(draw);
    f.frame(draw);
    const std::optional<WidgetRect> r = f.rect(place.label, place.kind);
    ASSERT_TRUE(r) << place.where;
    expect_cut_inside(test::glyphs_inside(test::all_glyphs(), *r), place.name, r->left, r->right, place.where);
    EXPECT_FALSE(f.hover_text_shown(place.name)) << place.where << ": not while the pointer is elsewhere";
    const ImVec2 at((r->left + r->right) / 2, (r->top + r->bottom) / 2);
    for (int i = 0; i < 3; ++i) f.frame(draw, at);
    EXPECT_TRUE(f.hover_text_shown(place.name)) << place.where << ": the whole name on hover";
  }
}

// A status message too long for the line ends in "…" before the Undo text
// on the right, and shows whole on hover.
TEST(LongNames, TheStatusLineCutsItsLeftTextBeforeTheRightOne) {
  Frames f;
  f.run("track.new", json{{"kind", "audio"}});  // something to undo
  std::string message = "Could not read";
  while (message.size() < 400) message += " a very long file name";
  f.app.ui_state.status = message;
  const EditRect panel{0, 500, 640, 522};
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("status", nullptr, ImGuiWindowFlags_NoDecoration);
    edit_status_ui(f.app, panel);
    ImGui::End();
  };
  f.frame(draw);
  f.frame(draw);
  const std::string left = status_left_text(f.app.engine().session(), f.app.status_line());
  const std::string right = status_right_text(f.app.engine(), f.app.frame_ms);
  ASSERT_NE(right.find("Undo"), std::string::npos);
  const std::vector<Glyph> line = glyphs_in_band(panel.top, panel.bottom);
  // The right text's glyphs are the last ones; the left text's come before
  // them and end in the ellipsis, with a gap between.
  const std::size_t right_glyphs = test::drawn_characters(right);
  ASSERT_GT(line.size(), right_glyphs);
  const std::vector<Glyph> left_glyphs(line.begin(), line.end() - static_cast<std::ptrdiff_t>(right_glyphs));
  const float right_starts = line[line.size() - right_glyphs].lo.x;
  expect_cut_inside(left_glyphs, left, panel.left + 10, right_starts - 8.0f, "status line");
  const ImVec2 at(panel.left + 60, (panel.top + panel.bottom) / 2);
  for (int i = 0; i < 3; ++i) f.frame(draw, at);
  EXPECT_TRUE(f.hover_text_shown(left));
}

// Markers closer together than their names are wide: each name ends in "…"
// before the next flag instead of being drawn under it, one with no room
// left is left out, and the last name, with room, is drawn whole.
TEST(LongNames, MarkerNamesEndBeforeTheNextFlag) {
  const std::vector<std::pair<std::int64_t, std::string>> marks = {
      {48000, "Verse one with the long intro"},  // 100 points before the next
      {96000, "Chorus"},                          // 8 points before the next: no room
      {96000 + 3840, "Bridge into the last chorus"},
  };
  Frames f(long_names_session(marks));
  auto draw = [&] { f.app.edit_window_ui(f.ctx, 0.0f, 0.0f); };
  f.frame(draw);
  f.frame(draw);
  ASSERT_EQ(f.app.engine().session().edit.rulers.back(), "markers");
  const EditRect& tl = f.app.edit_view.timeline;
  // The Markers row: the band's last, 17 points tall, ending 3 above the
  // timeline.
  const float row_bottom = tl.top - 3, row_top = row_bottom - 17;
  auto x_of = [&](std::int64_t at) { return tl.left + static_cast<float>(at) / 480.0f; };
  const std::vector<Glyph> row = glyphs_in_band(row_top, row_bottom);
  auto between = [&](float a, float b) {
    std::vector<Glyph> out;
    for (const Glyph& g : row)
      if (g.lo.x >= a - 0.5f && g.lo.x < b) out.push_back(g);
    return out;
  };
  const float x0 = x_of(marks[0].first), x1 = x_of(marks[1].first), x2 = x_of(marks[2].first);
  expect_cut_inside(between(x0 + 7, x1), marks[0].second, x0 + 8, x1 - 5, "first marker");
  EXPECT_TRUE(between(x1 + 7, x2).empty()) << "no room for the second name before the third flag";
  EXPECT_EQ(between(x2 + 7, tl.right).size(), test::drawn_characters(marks[2].second)) << "the last one whole";
  // Nothing is drawn over a flag.
  for (const float flag : {x1, x2})
    for (const Glyph& g : row) EXPECT_FALSE(g.hi.x > flag - 5 && g.lo.x < flag + 5) << "a glyph on the flag at " << flag;

  const ImVec2 at(x0 + 30, (row_top + row_bottom) / 2);
  for (int i = 0; i < 3; ++i) f.frame(draw, at);
  EXPECT_TRUE(f.hover_text_shown(marks[0].second));
}

}  // namespace
}  // namespace long_names_frames_test
}  // namespace ostrel::ui_shell
