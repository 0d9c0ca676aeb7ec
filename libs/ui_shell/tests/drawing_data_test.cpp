// Data the views draw from: speaker markers of the panner, point lists of
// vector shapes, the scroll gutter's thumb and the described controls.
#include <cmath>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/dsp/pan_law.hpp"
#include "ostrel/ui_shell/point_lists.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/speaker_layout.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace drawing_data_test {
namespace {

using Layout = model::ChannelFormat::Layout;

// An expected marker in the panner's square: x runs from -1 at the left to 1 at the right, y from
// 1 at the front to -1 at the back.
struct Mark {
  std::string label;
  float x, y;
};

// Takes the whole path from a layout to its markers: the layout gives speaker codes, the codes
// give infos, and codes and infos together give the markers.
std::vector<SpeakerMarker> markers_of(Layout layout) {
  const auto codes = format_speaker_codes(model::ChannelFormat(layout));
  const auto infos = build_speaker_infos(codes);
  return collect_speaker_markers(codes, infos);
}

// Looks each expected mark up by its label, so order does not matter and markers that are not in
// `want` go unnoticed. A caller may therefore name just the speakers it cares about, and has to
// check the count by itself. A missing label ends this helper but not the test that called it.
void expect_marks(Layout layout, const std::vector<Mark>& want, float tol = 1e-3f) {
  auto got = markers_of(layout);
  for (const auto& w : want) {
    auto it = std::find_if(got.begin(), got.end(), [&](const SpeakerMarker& m) { return m.label == w.label; });
    ASSERT_NE(it, got.end()) << w.label;
    EXPECT_NEAR(it->x, w.x, tol) << w.label;
    EXPECT_NEAR(it->y, w.y, tol) << w.label;
  }
}

// The code is cast straight to the panner's label, so both enumerations must keep the same order.
// A speaker added to just one of them shifts those after it and fails here. The azimuths are
// compared exactly, not within a tolerance.
TEST(SpeakerLayout, CodesAgreeWithThePannerTable) {
  for (SpeakerCode c = 0; c < kSpeakerCodeCount; ++c) {
    const auto label = static_cast<dsp::SpeakerLabel>(c);
    EXPECT_EQ(speaker_code_label(c), dsp::speaker_label_text(label));
    EXPECT_EQ(speaker_code_azimuth(c), dsp::speaker_position(label).azimuth) << speaker_code_label(c);
    EXPECT_EQ(is_height_code(c), dsp::is_height_label(label));
  }
}

TEST(SpeakerLayout, MarkersOfStandardLayouts) {
  expect_marks(Layout::Mono, {{"C", 0, 1}});
  expect_marks(Layout::Stereo, {{"L", -1, 1}, {"R", 1, 1}});
  expect_marks(Layout::Surround51, {{"L", -1, 1}, {"R", 1, 1}, {"C", 0, 1}, {"Ls", -1, -1}, {"Rs", 1, -1}});
  expect_marks(Layout::Surround71, {{"Lrs", -1, -1}, {"Rrs", 1, -1}, {"Lss", -1, 0}, {"Rss", 1, 0}});
  expect_marks(Layout::Lcrs, {{"Cs", 0, -1}});
  // The expected values are rounded to three decimals, hence the wider tolerance here and on the
  // next line.
  expect_marks(Layout::Atmos714, {{"Ltf", -1, 0.668f}, {"Ltr", -1, -0.668f}}, 2e-3f);
  expect_marks(Layout::Atmos916, {{"Lw", -1, 0.414f}, {"Rw", 1, 0.414f}}, 2e-3f);
  const auto codes = format_speaker_codes(model::ChannelFormat(Layout::Surround51));
  // An info is built for each of the six channels, LFE included, so the infos stay in step with
  // the codes even where no marker is drawn.
  EXPECT_EQ(build_speaker_infos(codes).size(), 6u);
  EXPECT_EQ(markers_of(Layout::Surround51).size(), 5u);  // no marker for LFE
  for (const auto& m : markers_of(Layout::Atmos714)) EXPECT_EQ(m.is_height, m.label.starts_with("Lt") || m.label.starts_with("Rt"));
  const auto infos = build_speaker_infos(format_speaker_codes(model::ChannelFormat(Layout::Atmos714)));
  EXPECT_EQ(infos[3], (SpeakerInfo{0.0f, 0.0f, true}));
  EXPECT_EQ(infos.back().elevation, 45.0f);
}

// The range is half open and zero based. Index 8 lies past the six channels of 5.1, so it is named
// by its one-based number, "9". An empty or reversed range gives no labels.
TEST(SpeakerLayout, ChannelLabels) {
  const model::ChannelFormat f(Layout::Surround51);
  EXPECT_EQ(channel_labels(f, 0, 6), (std::vector<std::string>{"L", "R", "C", "LFE", "Ls", "Rs"}));
  EXPECT_EQ(channel_labels(f, 8, 9), (std::vector<std::string>{"9"}));
  EXPECT_TRUE(channel_labels(f, 4, 4).empty());
  EXPECT_TRUE(channel_labels(f, 5, 2).empty());
}

TEST(PointLists, EqualiserCurve) {
  const ScreenRect r{10, 100, 410, 200};  // middle 150, height 100
  std::vector<float> gains(40, 0.0f);
  gains[1] = 30.0f;    // flattened at +18
  gains[2] = -18.0f;
  gains[3] = INFINITY;  // a response without bound is a loud one, not a flat one
  // A gain of 18 moves a point by 0.45 of the height, here 45 points, and 0 lies on the middle
  // line. The 40 points span the full width, so the first is at x 10 and the last at 410.
  auto strip = eq_curve_points(gains, 0, 40, r, 0.45f);
  ASSERT_EQ(strip.size(), 40u);
  EXPECT_EQ(strip.front(), (PointF{10, 150}));
  EXPECT_FLOAT_EQ(strip.back().x, 410.0f);
  EXPECT_FLOAT_EQ(strip[1].y, 150.0f - 45.0f);
  EXPECT_FLOAT_EQ(strip[2].y, 150.0f + 45.0f);
  EXPECT_FLOAT_EQ(strip[3].y, 150.0f - 45.0f);
  // With the factor 0.5 a gain of 18 just reaches the top edge: 150 - 50 = 100. The list holds one
  // gain although the range asks for 160.
  EXPECT_FLOAT_EQ(eq_curve_points(std::vector<float>{18.0f}, 0, 160, r, 0.5f)[0].y, 100.0f);
}

TEST(PointLists, ArcSpiralAndSteps) {
  // Both ends of the range are included, so steps 0 to 12 give 13 points. The arc runs from the
  // left over the top to the right; it reaches 10 sideways but 14 upwards, and up is a smaller y
  // on the screen.
  auto arc = arc_points(0, 12, 50, 60, 10);
  ASSERT_EQ(arc.size(), 13u);
  EXPECT_NEAR(arc[0].x, 40, 1e-4);
  EXPECT_NEAR(arc[0].y, 60, 1e-4);
  EXPECT_NEAR(arc[6].x, 50, 1e-4);
  EXPECT_NEAR(arc[6].y, 60 - 14, 1e-4);
  EXPECT_NEAR(arc[12].x, 60, 1e-4);
  auto spiral = spiral_points(0, 20, 0, 0);
  ASSERT_EQ(spiral.size(), 21u);
  // The spiral starts at angle -2.6 with radius 7, squeezed to 0.9 across, around a point shifted
  // by (2, 4) from the given one. That puts the first point near (-3.40, 0.39).
  EXPECT_NEAR(spiral[0].x, 2 + std::cos(-2.6f) * 7 * 0.9f, 1e-4);
  EXPECT_NEAR(spiral[0].y, 4 + std::sin(-2.6f) * 7, 1e-4);
  // An odd start moves up to the next even number, below zero too. In C++ the remainder of -15 by
  // 2 is -1, so a test for a remainder of 1 would miss it. The end is included when a step lands
  // on it, and a reversed range is empty.
  EXPECT_EQ(even_steps(-15, -12), (std::vector<int>{-14, -12}));
  EXPECT_EQ(even_steps(-12, -12), (std::vector<int>{-12}));
  EXPECT_TRUE(even_steps(-11, -12).empty());
  EXPECT_EQ(every_second_step(12, 15), (std::vector<int>{12, 14}));
  EXPECT_EQ(every_second_step(12, 12), (std::vector<int>{12}));
  EXPECT_TRUE(every_second_step(13, 12).empty());
  EXPECT_TRUE(collect_param_rows({}).empty());
  // Rows come out ordered by name, not in the order they were written here.
  EXPECT_EQ(collect_param_rows({{"q", 1.0f}, {"freq", 2.0f}}), (std::vector<ParamRow>{{"freq", 2.0f}, {"q", 1.0f}}));
}

TEST(ScrollGutter, ThumbAndOffsets) {
  ScrollAreaOutput a;
  a.inner_top = 100;
  a.inner_bottom = 200;  // V = 100
  a.content_height = 100.4f;
  EXPECT_FALSE(gutter_thumb(a));  // fits within half a point
  a.content_height = 1000;
  auto t = gutter_thumb(a);
  ASSERT_TRUE(t);
  // The length is V * V / content: 100 * 100 / 1000 = 10, raised to the minimum. The largest
  // offset is content less V, 1000 - 100.
  EXPECT_FLOAT_EQ(t->length, 20.0f);  // V/10 = 10, but at least 20
  EXPECT_FLOAT_EQ(t->max_offset, 900.0f);
  a.content_height = 400;
  t = gutter_thumb(a);
  EXPECT_FLOAT_EQ(t->length, 25.0f);
  a.offset = 150;
  t = gutter_thumb(a);
  // The thumb moves over the free track, V less its own length, here 75. Offset 150 is half of the
  // largest offset 300, so the top lies at 137.5.
  EXPECT_FLOAT_EQ(t->top, 100 + 75 * 150.0f / 300.0f);
  GutterInput click;
  click.clicked = true;
  click.pointer_y = t->top + 1;  // on the thumb
  // A click on the thumb answers with the present offset instead of paging.
  EXPECT_EQ(gutter_offset(a, *t, click), 150.0f);
  click.pointer_y = t->top - 1;  // above: a page up, clamped at 0
  EXPECT_EQ(gutter_offset(a, *t, click), 50.0f);
  // The thumb has to be worked out again after each change of offset. At 40 its top is 110, so a
  // click at 100 lies above it, and 40 - 100 is held at 0.
  a.offset = 40;
  t = gutter_thumb(a);
  click.pointer_y = 100;
  EXPECT_EQ(gutter_offset(a, *t, click), 0.0f);
  a.offset = 0;
  t = gutter_thumb(a);
  GutterInput drag;
  drag.dragged = true;
  // A drag is scaled by largest offset over free track, 300 / 75, so each point of pointer
  // movement scrolls four points of content.
  drag.drag_dy = 100 - t->length;  // the whole free track
  EXPECT_FLOAT_EQ(*gutter_offset(a, *t, drag), 300.0f);
  // Without a click or a drag there is no new offset, which differs from an offset of 0.
  EXPECT_FALSE(gutter_offset(a, *t, GutterInput{}));
  EXPECT_EQ(gutter_thumb_color(false, true), (std::array<std::uint8_t, 3>{96, 96, 98}));
  EXPECT_EQ(gutter_thumb_color(true, true), (std::array<std::uint8_t, 3>{206, 208, 213}));
  EXPECT_EQ(gutter_thumb_color(true, false), (std::array<std::uint8_t, 3>{200, 203, 208}));
}

TEST(WidgetDescriptions, LabelsAndStates) {
  EXPECT_EQ(insert_slot_description(0).label, "Insert A");
  EXPECT_EQ(insert_slot_description(9).label, "Insert J");
  EXPECT_EQ(send_slot_description(2).label, "Send C");
  EXPECT_EQ(send_level_description(9).label, "Send J level");
  EXPECT_EQ(send_fader_description().kind, WidgetKind::Slider);
  EXPECT_EQ(input_selector_description(), (WidgetDescription{WidgetKind::ComboBox, true, "Input", std::nullopt}));
  // An empty optional does not equal false, so this also proves that the row carries a selected
  // state.
  EXPECT_EQ(track_row_description("Vox", false).selected, false);  // a state, not empty
  EXPECT_EQ(track_row_description("Vox", true).kind, WidgetKind::SelectableLabel);
  EXPECT_FALSE(dock_tab_description("Mix", true, true, {0, 0, 2'000'000, 10}).enabled);
  // Comparisons with NaN are false, so a check that only looks for sides that are too long would
  // let this one through.
  EXPECT_FALSE(dock_tab_description("Mix", true, true, {NAN, 0, 1, 10}).enabled);
  EXPECT_TRUE(dock_tab_description("Mix", true, true, {0, 0, 100, 10}).enabled);
  // The sides are lengths: where the tab lies does not matter, how long it is does.
  EXPECT_TRUE(dock_tab_description("Mix", true, true, {2'000'000, 0, 2'000'100, 10}).enabled);
  // Each edge is nearer to zero than in the tab above, yet the length is 1,200,000 and the tab is
  // disabled.
  EXPECT_FALSE(dock_tab_description("Mix", true, true, {-600'000, 0, 600'000, 10}).enabled);
  EXPECT_FALSE(dock_tab_description("Mix", true, true, {-INFINITY, 0, 1, 10}).enabled);
  EXPECT_FALSE(toolbar_button_description("Play", false, true, 0, 20).enabled);
  EXPECT_FALSE(toolbar_button_description("Play", false, true, 5000, 20).enabled);
  EXPECT_EQ(toolbar_button_description("Play", true, true, 40, 20).selected, true);
}

// The counter shows when the producer is called: not before a scope exists, once inside it, and
// not again after the scope has closed. Views can therefore describe controls in every frame
// without building labels nobody reads.
TEST(WidgetDescriptions, ProducersRunOnlyWhileAListIsBuilt) {
  int made = 0;
  auto make = [&] {
    ++made;
    return insert_slot_description(1);
  };
  describe_widget(7, {}, make);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(active_widget_descriptions(), nullptr);
  WidgetDescriptionList list;
  {
    WidgetDescriptionScope scope(list);
    describe_widget(7, WidgetRect{1, 2, 3, 4}, make);
  }
  describe_widget(8, {}, make);
  EXPECT_EQ(made, 1);
  ASSERT_EQ(list.widgets().size(), 1u);
  EXPECT_EQ(list.widgets()[0].id, 7u);
  EXPECT_EQ(list.widgets()[0].rect, (WidgetRect{1, 2, 3, 4}));
  EXPECT_EQ(list.widgets()[0].description.label, "Insert B");
}

// Only what is on the screen is listed: a control scrolled out of its area
// or below the window's edge is not, one cut by the edge is listed with the
// part inside, and one whose centre a window drawn above covers is dropped
// once the frame's windows are drawn.
TEST(WidgetDescriptions, OnlyControlsOnTheScreenAreListed) {
  ImGuiContext* ctx = test::create_headless_context(800, 600);
  WidgetDescriptionList list;
  // Hands over the button's full rectangle, so the cutting at edges is left to the list. The item
  // calls refer to the last item submitted, so they must follow the button directly.
  auto button = [](const char* label, ImVec2 size = ImVec2(100, 20)) {
    ImGui::Button(label, size);
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                    [&] { return WidgetDescription{WidgetKind::Button, true, label, std::nullopt}; });
  };
  for (int frame = 0; frame < 2; ++frame) {
    // Emptied for each frame, so the checks after the loop see the second frame only, when both
    // windows already exist.
    list = {};
    WidgetDescriptionScope scope(list);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 1000));  // taller than the window
    ImGui::Begin("Back", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::BeginChild("area", ImVec2(200, 100));
    // Each row is 20 high in an area of 100, so from row 6 on they start outside it whatever the
    // spacing. Rows 4, 5 and 7 are left unchecked.
    for (const char* row : {"row 1", "row 2", "row 3", "row 4", "row 5", "row 6", "row 7", "row 8"}) button(row);
    ImGui::EndChild();
    // This button's centre is (370, 310), inside the front window, which spans 300 to 500 across
    // and 250 to 400 down.
    ImGui::SetCursorScreenPos(ImVec2(320, 300));
    button("under the front window");
    // Spans 450 to 550, so its centre lies exactly on the front window's right edge at 500, which
    // does not count as covered.
    ImGui::SetCursorScreenPos(ImVec2(450, 300));
    button("beside it, partly under");
    ImGui::SetCursorScreenPos(ImVec2(10, 590));
    button("cut by the edge");
    // Inside the 1000 high back window but below the 600 high display, so the window's own
    // rectangle is not enough to decide what shows.
    ImGui::SetCursorScreenPos(ImVec2(10, 700));
    button("below the edge");
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(300, 250));
    ImGui::SetNextWindowSize(ImVec2(200, 150));
    ImGui::Begin("Front", nullptr, ImGuiWindowFlags_NoDecoration);
    button("in the front window");
    ImGui::End();
    // Must follow the last window of the frame, because a control can be covered by a window
    // submitted after it.
    list.drop_covered();
    ImGui::Render();
  }
  std::map<std::string, WidgetRect> listed;
  for (const DescribedWidget& w : list.widgets()) listed[w.description.label] = w.rect;
  for (const char* shown : {"row 1", "row 3", "beside it, partly under", "in the front window", "cut by the edge"})
    EXPECT_TRUE(listed.contains(shown)) << shown;
  for (const char* hidden : {"row 6", "row 8", "under the front window", "below the edge"})
    EXPECT_FALSE(listed.contains(hidden)) << hidden;
  EXPECT_EQ(listed["cut by the edge"].bottom, 600.0f) << "cut to the window";
  EXPECT_EQ(listed["beside it, partly under"].right, 550.0f) << "laid out whole where it shows";
  ImGui::DestroyContext(ctx);
}

// A tooltip is drawn above every window, whatever its place in the
// toolkit's list: a menu opened after the tooltip window was first made
// (and so later in that list) does not hide the hover text from the list.
TEST(WidgetDescriptions, TooltipsAreNeverCoveredByWindowsOpenedLater) {
  ImGuiContext* ctx = test::create_headless_context(800, 600);
  WidgetDescriptionList list;
  // Frames 0 and 1 make the tooltip window first; frames 2 and 3 add the other window over the
  // same place. The checks read the last frame, after the new order has settled.
  for (int frame = 0; frame < 4; ++frame) {
    list = {};
    WidgetDescriptionScope scope(list);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("Back", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::End();
    // The tooltip window exists from the first frame; the window over it
    // comes later and is brought to the front.
    if (frame >= 2) {
      // Spans 100 to 500 across and 100 to 400 down, so it lies over the tooltip placed at (200,
      // 200).
      ImGui::SetNextWindowPos(ImVec2(100, 100));
      ImGui::SetNextWindowSize(ImVec2(400, 300));
      if (frame == 2) ImGui::SetNextWindowFocus();
      ImGui::Begin("Menu-like", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::End();
    }
    ImGui::SetNextWindowPos(ImVec2(200, 200));
    ImGui::BeginTooltip();
    ImGui::TextUnformatted("why it is greyed");
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    // Plain text has no ID of its own in ImGui, so one is made from a string. It depends on the
    // current window, so it is taken before the tooltip ends.
    describe_widget(ImGui::GetID("##tip"), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                    [] { return WidgetDescription{WidgetKind::Label, true, "why it is greyed", std::nullopt}; });
    ImGui::EndTooltip();
    list.drop_covered();
    ImGui::Render();
  }
  bool listed = false;
  for (const DescribedWidget& w : list.widgets()) listed = listed || w.description.label == "why it is greyed";
  EXPECT_TRUE(listed);
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace drawing_data_test
}  // namespace ostrel::ui_shell
