// The running take's span over its lane and its peaks, a clip's source time
// stamp, and the tracks panel's parts (scroll strip, "+" button, row menus).
#include <algorithm>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/dock_draw.hpp"
#include "ostrel/ui_shell/edit/lane_extras.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace lane_extras_test {
namespace {

// The last row's product lies far beyond 64 bits (2^64 - 1 entries times 128 times 48000), so the
// result has to clamp to INT64_MAX instead of wrapping. The row with input rate 0 holds the
// division by that rate away from zero.
TEST(LaneExtras, RecordedSamplesFollowTheRates) {
  struct Case {
    std::uint64_t entries;
    std::uint32_t session_rate, input_rate;
    std::int64_t want;
  };
  const Case cases[] = {
      {10, 48000, 48000, 1280},                  // 128 frames an entry
      {10, 48000, 44100, 1393},                  // 1280 * 48000 / 44100 = 1393.2
      {3, 48000, 0, 3 * 128 * 48000},            // no input rate counts as 1
      {0, 48000, 48000, 0},
      {~std::uint64_t{0}, 48000, 1, INT64_MAX},  // saturates
  };
  for (const auto& c : cases)
    EXPECT_EQ(recorded_samples(c.entries, c.session_rate, c.input_rate), c.want) << c.entries << " " << c.input_rate;
}

// A TakeSpan reads as the place of the take's sample 0, then the drawn start and the drawn end. In
// the loop pass case 2300 samples over a 1000 long selection are two whole passes and 300 more:
// sample 0 lies at 4000 - 2 * 1000 = 2000 and the drawn part is 4000 to 4300, so drawn end less
// sample 0 is still the 2300 recorded.
TEST(LaneExtras, TakeSpanFromTheStartTheLoopPassOrThePunch) {
  // An empty range stands for no selection, so the loop option has nothing to repeat and the take
  // runs on from its start.
  const model::Range none{0, 0};
  struct Case {
    const char* what;
    std::int64_t recorded, start;
    bool loop;
    model::Range selection;
    std::optional<model::Range> punch;
    std::optional<TakeSpan> want;
  };
  const Case cases[] = {
      {"plain", 500, 1000, false, none, std::nullopt, TakeSpan{1000, 1000, 1500}},
      {"nothing yet", 0, 1000, false, none, std::nullopt, std::nullopt},
      {"loop option without a range", 500, 1000, true, none, std::nullopt, TakeSpan{1000, 1000, 1500}},
      // Third pass of 1000: the drawn part starts at the selection again.
      {"loop pass", 2300, 0, true, model::Range{4000, 5000}, std::nullopt, TakeSpan{2000, 4000, 4300}},
      {"loop first pass", 300, 0, true, model::Range{4000, 5000}, std::nullopt, TakeSpan{4000, 4000, 4300}},
      {"loop pass boundary", 2000, 0, true, model::Range{4000, 5000}, std::nullopt, std::nullopt},
      {"range without the loop option", 500, 1000, false, model::Range{4000, 5000}, std::nullopt,
       TakeSpan{1000, 1000, 1500}},
      {"punch cuts both ends", 5000, 0, false, none, model::Range{1000, 2000}, TakeSpan{0, 1000, 2000}},
      {"before the punch-in", 500, 0, false, none, model::Range{1000, 2000}, std::nullopt},
  };
  // An empty drawn part gives no span at all: exactly 2000 samples in a 1000 long loop leave 0 for
  // the third pass, and 500 samples from 0 end before a punch-in at 1000.
  for (const auto& c : cases)
    EXPECT_EQ(recording_take_span(c.recorded, c.start, c.loop, c.selection, c.punch), c.want) << c.what;
}

TEST(LaneExtras, TakePeaksDrawTheirColumnsWithinTheRect) {
  test::create_headless_context(400, 200);
  ImGui::NewFrame();
  ImGui::Begin("w");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // 8 entries of 128 samples at 256 samples a point: 4 columns, from x = 110
  // (origin 2560 with the lane at 100 and scroll 0, 10 points in).
  const std::vector<std::pair<float, float>> peaks(8, {-0.5f, 0.5f});
  // The painted rect has nothing to do with where window "w" happens to sit, so the clip rect is
  // opened to the full display.
  dl->PushClipRectFullScreen();
  // Begin has already put the window's own shapes in this list; counting from here measures the
  // peaks alone.
  const int before = dl->VtxBuffer.Size;
  paint_take_peaks(peaks, 100.0, 0, 256.0, 2560, 128.0, EditRect{0, 20, 400, 120}, mix::rgb(255, 0, 0));
  const int after = dl->VtxBuffer.Size;
  float lo = 1e9f, hi = -1e9f, top = 1e9f, bottom = -1e9f;
  for (int i = before; i < after; ++i) {
    if (dl->VtxBuffer[i].col == 0) continue;  // the feathered edges
    lo = std::min(lo, dl->VtxBuffer[i].pos.x), hi = std::max(hi, dl->VtxBuffer[i].pos.x);
    top = std::min(top, dl->VtxBuffer[i].pos.y), bottom = std::max(bottom, dl->VtxBuffer[i].pos.y);
  }
  EXPECT_EQ((after - before) / 4, 8) << "four columns, each flat across its pixel (an edge at each side)";
  // 8 * 128 = 1024 samples at 256 a point are 4 points, hence 110 to 114.
  EXPECT_FLOAT_EQ(lo, 110.0f);
  EXPECT_FLOAT_EQ(hi, 114.0f);
  // The band's centre on a pixel's middle (70.5), 0.46 of its height a side;
  // the outer pixel fades out.
  EXPECT_NEAR(top, 70.5f - 0.5f * 46 + 1, 0.01);
  // The rect is 100 tall, so full scale is 46 to a side and a peak of 0.5 reaches 23: 70.5 + 23 -
  // 1 = 92.5 here, and 48.5 at the top.
  EXPECT_NEAR(bottom, 70.5f + 0.5f * 46 - 1, 0.01);
  dl->PopClipRect();
  ImGui::End();
  ImGui::EndFrame();
  // The checks above are all EXPECTs, which carry on after a failure, so the context is torn down
  // in either case and the next test can create its own.
  ImGui::DestroyContext();
}

TEST(LaneExtras, SourceTimeStampOfAClip) {
  model::Session s = model::default_session();
  s.sample_rate = 48000;
  s.frame_rate = timebase::FrameRate::Fps25;
  model::Source src;
  src.id = 7;
  src.time_reference = 48000ull * 3600;  // recorded at one hour
  s.sources.push_back(src);
  model::Clip clip;
  // The offset into the source is added to the source's stamp: one hour and two seconds in the
  // first case below.
  clip.content = model::AudioContent{7, 48000 * 2};  // two seconds in
  struct Case {
    std::int64_t timecode_start;
    std::uint64_t reference;
    const char* want;
  };
  const Case cases[] = {
      {0, 48000ull * 3600, "01:00:02:00"},
      {48000 * 60, 48000ull * 3600, "00:59:02:00"},  // less the session's start
      {0, ~std::uint64_t{0}, nullptr},                // clamped, not negative
  };
  for (const auto& c : cases) {
    // Each row rewrites both inputs of the sum while the clip stays the same. For the second row
    // 3600 + 2 - 60 = 3542 seconds, which is 59 minutes and 2 seconds.
    s.timecode_start = c.timecode_start;
    s.sources[0].time_reference = c.reference;
    const auto text = clip_source_time_text(s, clip);
    ASSERT_TRUE(text.has_value());
    // A null `want` marks the row where just the sign matters: all bits set would be -1 if the
    // stamp were cast to a signed number.
    if (c.want) EXPECT_EQ(*text, c.want);
    else EXPECT_NE(text->front(), '-') << "a huge stamp is not read as negative: " << *text;
  }
  EXPECT_FALSE(clip_source_time_text(s, model::Clip{})) << "a clip without audio";
  // The session holds source 7 alone, so id 8 finds nothing and there is no text, as for a clip
  // with no audio content.
  clip.content = model::AudioContent{8, 0};
  EXPECT_FALSE(clip_source_time_text(s, clip)) << "a source that is gone";
}

TEST(LaneExtras, TabFocusOutlineSitsTwoPointsInside) {
  const auto o = tab_focus_outline(ui::DockRect{10, 20, 110, 46});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->rect, (ui::DockRect{12, 22, 108, 44}));
  EXPECT_FLOAT_EQ(o->width, 1.0f);
  // Two points off each side leave 2 to 3 in height. The line is then half of that 1 point, where
  // the 22 point tall outline above gets the full width of 1.
  const auto thin = tab_focus_outline(ui::DockRect{0, 0, 100, 5});  // inner rect 1 point tall
  ASSERT_TRUE(thin);
  EXPECT_FLOAT_EQ(thin->width, 0.5f);
  // A side of 4 points is used up by the two insets, so no outline comes back; the next check does
  // the same for the height.
  EXPECT_FALSE(tab_focus_outline(ui::DockRect{0, 0, 4, 40}));
  EXPECT_FALSE(tab_focus_outline(ui::DockRect{0, 0, 40, 4}));
}

TEST(LaneExtras, TracksPanelPartsAroundTheStrip) {
  const TracksPanelGeometry g = tracks_panel_geometry(100, 50, 200, 400);
  // The strip is the last 10 points of the panel: 100 + 200 - 10.
  EXPECT_FLOAT_EQ(g.strip_left, 290);
  EXPECT_FLOAT_EQ(g.strip_right, 300);
  // The "+" button: 18 x 18 centred 13 left of the header's end (the strip's
  // left edge) and 11 below its top.
  EXPECT_FLOAT_EQ(g.plus_left + 9, 290 - 13);
  EXPECT_FLOAT_EQ(g.plus_top + 9, 50 + 11);
  EXPECT_FLOAT_EQ(g.tracks_height, 0.62f * 400);
  // 0 + 5 - 10 would be -5, left of the panel, so the strip's left edge stops at the panel's own.
  EXPECT_FLOAT_EQ(tracks_panel_geometry(0, 0, 5, 10).strip_left, 0) << "a panel narrower than the strip";
}

// The Tracks & Groups and clip list panels drawn headless, aimed through
// the widgets list.
struct PanelHarness {
  // `app` is built in the initialiser list, before the body creates the ImGui context, so
  // constructing a UiApp must not need one.
  explicit PanelHarness(model::Session session = model::default_session())
      : app(std::make_unique<engine::Engine>(std::move(session)), nullptr, FileDialogs{}) {
    test::create_headless_context(800, 600);
  }
  // The destructor body runs before the members go, so `app` is destroyed after the context.
  // Copies are deleted because each would destroy the current context again.
  ~PanelHarness() { ImGui::DestroyContext(); }
  PanelHarness(const PanelHarness&) = delete;
  PanelHarness& operator=(const PanelHarness&) = delete;

  void frame(ImVec2 at, int button, bool down, void (*panel)(UiApp&)) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    // Both buttons are written every frame, so one held in the frame before is released unless
    // this call asks for it again.
    for (int b = 0; b < 2; ++b) io.MouseDown[b] = down && b == button;
    ImGui::NewFrame();
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 500));
      ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
      panel(app);
      ImGui::End();
    }
    ImGui::Render();
    // Taken after the scope has closed, so this is the whole frame's list; it replaces the last
    // one, and `click` and `has` see just the newest frame.
    widgets = list.take();
  }
  // Press and release `button` over the widget labelled `label`.
  void click(const std::string& label, int button, void (*panel)(UiApp&)) {
    // A frame with the pointer outside the window refreshes the widget rects, including those of a
    // menu an earlier click left open.
    frame(ImVec2(-100, -100), 0, false, panel);
    ImVec2 at(-1, -1);
    // There is no break, so when a label occurs twice the widget described last is the one
    // clicked.
    for (const auto& w : widgets)
      if (w.description.label == label) at = ImVec2((w.rect.left + w.rect.right) / 2, (w.rect.top + w.rect.bottom) / 2);
    // A failed ASSERT returns from this method alone; the test that called it goes on.
    ASSERT_GE(at.x, 0) << "no widget " << label;
    // The pointer rests one frame before the press because ImGui works out the hovered window from
    // what earlier frames laid out. The frame after the release draws what the click opened, so
    // that `has` can find it.
    frame(at, button, false, panel);
    frame(at, button, true, panel);
    frame(at, button, false, panel);
    frame(at, button, false, panel);
  }
  bool has(const std::string& label) const {
    return std::any_of(widgets.begin(), widgets.end(),
                       [&](const DescribedWidget& w) { return w.description.label == label; });
  }
  UiApp app;
  std::vector<DescribedWidget> widgets;
};

TEST(PanelRowMenus, GroupRowMenuActsOnItsGroup) {
  PanelHarness h;
  auto& app = h.app;
  ASSERT_TRUE(app.engine().execute("track.new", nlohmann::json{{"count", 2}}));
  const auto& tracks = app.engine().session().tracks;
  ASSERT_TRUE(app.engine().execute("track.group", nlohmann::json{{"name", "Drums"}, {"tracks", {tracks[0].id, tracks[1].id}}}));
  ASSERT_EQ(app.engine().session().groups.size(), 1u);
  h.click("Drums", 1, &tracks_groups_panel_ui);
  // The state is read instead of assumed, since the menu's wording depends on it: an active group
  // offers "Disable", an inactive one "Enable".
  const bool active = app.engine().session().groups[0].active;
  h.click(active ? "Disable" : "Enable", 0, &tracks_groups_panel_ui);
  EXPECT_NE(app.engine().session().groups[0].active, active);
  h.click("Drums", 1, &tracks_groups_panel_ui);
  h.click("Delete Group", 0, &tracks_groups_panel_ui);
  EXPECT_TRUE(app.engine().session().groups.empty());
  // No group is left by now; the "<ALL>" row is still there and its menu can still make one.
  h.click("<ALL>", 1, &tracks_groups_panel_ui);
  h.click("New Group\u2026", 0, &tracks_groups_panel_ui);
  EXPECT_TRUE(app.dialog.has_value()) << "the parameter dialog of track.group";
}

TEST(PanelRowMenus, AudioFileRowOffersPlacingAndClearing) {
  model::Session s = model::default_session();
  model::Source src;
  // Taking the id from the session's counter keeps it apart from ids handed out later.
  src.id = s.next_id++;
  src.name = "kick";
  src.channels = 1;
  src.frames = 48000;
  src.sample_rate = 48000;
  s.sources.push_back(src);
  PanelHarness h(std::move(s));
  std::string row;
  h.frame(ImVec2(-100, -100), 0, false, &clip_list_panel_ui);
  // The row is found by a part of its label, as the panel may add to the file's name; the full
  // label is then what `click` needs.
  for (const auto& w : h.widgets)
    if (w.description.label.find("kick") != std::string::npos) row = w.description.label;
  ASSERT_FALSE(row.empty());
  h.click(row, 1, &clip_list_panel_ui);
  EXPECT_TRUE(h.has("Place on New Track"));
  EXPECT_FALSE(h.has("Place on Selected Track")) << "no track is selected";
  h.click("Clear\u2026", 0, &clip_list_panel_ui);
  EXPECT_TRUE(h.app.dialog.has_value()) << "the remove prompt";
}

TEST(PanelRowMenus, PlusButtonOpensNewTracks) {
  PanelHarness h;
  // The button is described under this label, not as "+", and one left click opens the dialog with
  // no menu between.
  h.click("New Tracks\u2026", 0, &tracks_groups_panel_ui);
  EXPECT_TRUE(h.app.dialog.has_value());
}

}  // namespace
}  // namespace lane_extras_test
}  // namespace ostrel::ui_shell
