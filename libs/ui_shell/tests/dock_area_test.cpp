// A dock area driven headless: a font atlas, no window, scripted pointer
// input; the widgets list aims the pointer like the end-to-end tests do.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/dock_draw.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "test_util.hpp"
#include "headless_context.hpp"
#include "raster_coverage.hpp"

namespace ostrel::ui_shell {
namespace dock_area_test {
namespace {

using ui::Action;
using ui::DockRect;
using ui::Layout;
using ui::Node;
using ui::Panel;
using ui::Placement;
using ui::SplitAxis;
using ui::SplitSize;
using ui::Zone;

// A viewer whose answers a test sets: it may rename titles and menu
// entries, add context-menu entries (described, so the pointer can find
// them) and keep room in headers; it remembers the header regions it drew.
struct TestViewer final : TabViewer {
  void ui(const DockRect& region, Panel panel) override {
    if (body) body(panel, region);
  }
  // Looks the panel up in `titles` and falls back to the given title, so a test lists only the
  // panels it renames and the others keep their names.
  std::string title(const DockRect&, Panel panel, std::string_view given, const DockStyle&,
                    std::uint32_t) override {
    auto it = titles.find(panel);
    return it == titles.end() ? std::string(given) : it->second;
  }
  std::string label(const DockRect&, std::string_view given, const DockStyle&, std::uint32_t) override {
    auto it = labels.find(std::string(given));
    return it == labels.end() ? std::string(given) : it->second;
  }
  // Runs inside the menu that the dock opens for a tab. The id and rectangle are those of the last
  // submitted ImGui item, so they are read directly after MenuItem, before another item can
  // replace them. A choice is recorded with its panel and not acted on.
  void context_menu(const DockRect&, Panel panel) override {
    for (const auto& entry : entries) {
      const bool chosen = ImGui::MenuItem(entry.c_str());
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                      [&] { return WidgetDescription{WidgetKind::Button, true, entry, std::nullopt}; });
      if (chosen) chosen_entries.emplace_back(entry, panel);
    }
  }
  // Only the group that holds `reserve_for` gets room, and every other group gets 0. As `reserve`
  // starts at 0, tests that leave it alone have plain headers.
  float header_width(std::span<const Panel> panels, std::size_t, bool) override {
    return std::find(panels.begin(), panels.end(), reserve_for) != panels.end() ? reserve : 0.0f;
  }
  void header_ui(const DockRect& region, std::span<const Panel>, std::size_t, bool floating) override {
    header_regions.emplace_back(region, floating);
  }

  // May stay empty, and then panels have no content.
  std::function<void(Panel, const DockRect&)> body;
  std::map<Panel, std::string> titles;
  std::map<std::string, std::string> labels;
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, Panel>> chosen_entries;
  Panel reserve_for = Panel::canvas;
  float reserve = 0;
  // Grows with each call and is not emptied between frames, so a test that counts regions must
  // count after a single frame or clear the list first.
  std::vector<std::pair<DockRect, bool>> header_regions;
};

// Tests set `layout`, draw one frame to fill `widgets`, aim at a widget by its label and then
// script the pointer. Returned actions are collected but not applied, so unless a test applies
// them itself each frame starts from the layout the test set.
struct DockHarness : ::testing::Test {
  DockHarness() {
    test::create_headless_context(800, 600);
    // Drag state is filed in `memory` under this id, and the names of the floating windows are
    // built from it, so the tests use it to look up both.
    settings.dock_id = 0x1234;
  }
  ~DockHarness() override { ImGui::DestroyContext(); }

  // One frame with the pointer at (x, y), the primary button as given.
  DockOutput frame(float x, float y, bool down, DockInput input = {}) {
    ImGuiIO& io = ImGui::GetIO();
    // The input must be in place before NewFrame, which compares it with the previous frame to
    // detect clicks, releases and motion. This is why a press and its release need two calls.
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    WidgetDescriptionList list;
    DockOutput out;
    {
      WidgetDescriptionScope scope(list);
      ImGui::SetNextWindowPos(ImVec2(area.min_x, area.min_y));
      ImGui::SetNextWindowSize(ImVec2(area.width(), area.height()));
      // ImGui reads the padding in Begin, so it is popped right after. Without the zero padding
      // the content would not start at the window's edge.
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      // Clicking in the host must not raise it, or it would cover the floating panel windows.
      ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
      ImGui::PopStyleVar();
      out = dock_area_show(settings, area, layout, style, {}, {}, {}, viewer, input, memory);
      ImGui::End();
    }
    ImGui::Render();
    // Replaces the list of the frame before. Positions read from it describe the layout as it was
    // drawn in this frame, not one that an action has changed since.
    widgets = list.take();
    return out;
  }
  // The pointer is far outside the screen, so the frame hovers nothing.
  DockOutput idle() { return frame(-1000, -1000, false); }

  // The centre of the described widget with this label (the last one drawn).
  // Right-clicks the tab `label` and lets its menu open; the tab's rectangle.
  WidgetRect open_tab_menu(const std::string& label) {
    // Taken before the menu is open, and returned because the frames below replace the widget
    // list.
    const WidgetRect tab = rect_of(label);
    const ImVec2 at((tab.left + tab.right) / 2, (tab.top + tab.bottom) / 2);
    // The secondary button goes down in one frame and up in the next while the primary one stays
    // up, which makes a complete right click at the tab's centre.
    for (bool down : {true, false}) {
      ImGui::GetIO().MouseDown[1] = down;
      frame(at.x, at.y, false);
    }
    // One more frame with the menu open and no entry hovered, so that `widgets` lists the entries
    // for the caller.
    idle();
    return tab;
  }
  // Searches from the end, so when a label occurs twice, such as a tab title that is also a
  // submenu entry, the one drawn last wins. A missing label fails the test without stopping it and
  // returns a point off the screen.
  ImVec2 centre(const std::string& label) const {
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it)
      if (it->description.label == label)
        return ImVec2((it->rect.left + it->rect.right) / 2, (it->rect.top + it->rect.bottom) / 2);
    ADD_FAILURE() << "no widget " << label;
    return ImVec2(-1, -1);
  }
  WidgetRect rect_of(const std::string& label) const {
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it)
      if (it->description.label == label) return it->rect;
    ADD_FAILURE() << "no widget " << label;
    return {};
  }

  // Press at `from`, move to `to` in steps, release there; the actions of
  // every frame in order.
  std::vector<Action> drag(ImVec2 from, ImVec2 to, int steps = 4, std::function<DockInput(int)> input = {}) {
    // A drag takes `steps` + 3 frames: hover, press, the moves and the release. With 4 steps the
    // pointer stands at 1/4, 1/2, 3/4 and the whole of the way, and `input`, if given, is asked
    // only for the moves, numbered from 1.
    std::vector<Action> all;
    auto take = [&](DockOutput o) {
      for (auto& a : o.actions) all.push_back(std::move(a));
    };
    // The pointer rests on the start with the button up first, so that the press is not also a
    // jump from wherever the last frame left it.
    take(frame(from.x, from.y, false));
    take(frame(from.x, from.y, true));
    for (int i = 1; i <= steps; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(steps);
      take(frame(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t, true, input ? input(i) : DockInput{}));
    }
    take(frame(to.x, to.y, false));
    return all;
  }

  DockAreaSettings settings;
  // Given as left, top, right and bottom. It leaves 20 points free above and below on the 600
  // point high screen, which matters where a window is kept on the screen instead of in the area.
  DockRect area{0, 20, 800, 580};
  Layout layout;
  DockStyle style;
  TestViewer viewer;
  WidgetMemory memory;
  std::vector<DescribedWidget> widgets;
};

// tracks | canvas | [clips, memory]
Layout three_columns() {
  Layout l;
  // In the harness's 800 point wide area, tracks take x 0 to 200, the last column takes x 560 to
  // 800, and the canvas gets what lies between the two splitters. The pointer positions in the
  // tests rest on these numbers.
  l.root = Node::split(SplitAxis::Horizontal, SplitSize::fixed_first(200), Node::tabs({Panel::tracks}),
                       Node::split(SplitAxis::Horizontal, SplitSize::fixed_second(240), Node::tabs({Panel::canvas}),
                                   Node::tabs({Panel::clips, Panel::memory})));
  return l;
}

// The results are compared with their order, from top to bottom. Gaps of the same width are
// joined: in the first case the left panel is cut at y 10, yet the strip from x 40 to 44 comes
// back as one rectangle.
TEST(DockGaps, UncoveredRectsAreTheGapsBetweenPanels) {
  using Rects = std::vector<DockRect>;
  const DockRect area{0, 0, 100, 50};
  // Two panels beside a 4-point splitter, the left one with a header: one
  // gap, the splitter's full height.
  EXPECT_EQ(uncovered_rects(area, {{0, 0, 40, 10}, {0, 10, 40, 50}, {44, 0, 100, 50}}), (Rects{{40, 0, 44, 50}}));
  // A collapsed stack leaves the room under its headers; rects reaching
  // out of the area count only inside it.
  EXPECT_EQ(uncovered_rects(area, {{-10, -5, 110, 10}, {0, 10, 100, 20}}), (Rects{{0, 20, 100, 50}}));
  // Nothing covered: the whole area; all covered, overlapping: nothing.
  EXPECT_EQ(uncovered_rects(area, {}), (Rects{area}));
  // The two rectangles share x 50 to 60, and covering a place twice must not upset the result.
  EXPECT_EQ(uncovered_rects(area, {{0, 0, 60, 50}, {50, 0, 100, 50}}), Rects{});
  // A hole in the middle and a notch at the right edge.
  EXPECT_EQ(uncovered_rects(area, {{0, 0, 100, 20}, {0, 20, 30, 50}, {70, 20, 100, 40}, {30, 30, 70, 50}}),
            (Rects{{30, 20, 70, 30}, {70, 40, 100, 50}}));
}

TEST_F(DockHarness, ClickUnderTwoPointsOnlyActivates) {
  layout = three_columns();
  idle();
  const ImVec2 tab = centre("Memory Locations");
  // Two moves of 0.75 points each, 1.5 in all, stay under the distance that turns a press into a
  // drag. The five frames together must give one action.
  auto actions = drag(tab, ImVec2(tab.x + 1.5f, tab.y), 2);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], (Action{Action::Activate{Panel::memory}}));
  // Drag state left behind would make a later frame carry on a drag that never began.
  EXPECT_FALSE(memory.get<DockTabDrag>(settings.dock_id));
}

TEST_F(DockHarness, DropsOnEdgesHeadersAndOwnGroup) {
  layout = three_columns();
  idle();
  // Read once for all cases. The moves are not applied to the layout, so the tab is in the same
  // place each time.
  const ImVec2 clips = centre("Clips");
  const WidgetRect tracks_tab = rect_of("Tracks and Groups");
  struct Case {
    const char* what;
    ImVec2 to;
    // Empty when the drop must change nothing.
    std::optional<Action> want;
  };
  // Tracks span x 0 to 200, so x 20 is a tenth of the way in and counts as the left edge, while x
  // 100 is the middle. The canvas begins just after x 200, so 230 is near its left edge, and 680
  // is the middle of the last column, where clips already is.
  const Case cases[] = {
      {"left quarter of tracks", ImVec2(20, 300), Action{Action::Move{Panel::clips, Panel::tracks, Placement::split(Zone::Left)}}},
      {"middle of tracks", ImVec2(100, 300), Action{Action::Move{Panel::clips, Panel::tracks, Placement::split(Zone::Center)}}},
      {"tracks header before its tab", ImVec2(tracks_tab.left + 2, (tracks_tab.top + tracks_tab.bottom) / 2),
       Action{Action::Move{Panel::clips, Panel::tracks, Placement::tab(Panel::tracks)}}},
      {"beside the document view", ImVec2(230, 300), Action{Action::Move{Panel::clips, Panel::canvas, Placement::split(Zone::Left)}}},
      {"middle of its own group", ImVec2(680, 300), std::nullopt},
  };
  for (const auto& c : cases) {
    auto actions = drag(clips, c.to);
    std::vector<Action> moves;
    // The press on the tab may activate it as well, which is not what these cases are about.
    for (auto& a : actions)
      if (!std::holds_alternative<Action::Activate>(a.v)) moves.push_back(a);
    if (!c.want) {
      EXPECT_TRUE(moves.empty()) << c.what;
      continue;
    }
    // Exactly one move in the whole drag: the steps on the way must not emit any.
    ASSERT_EQ(moves.size(), 1u) << c.what;
    EXPECT_EQ(moves[0], *c.want) << c.what;
  }
}

TEST_F(DockHarness, EscapeCancelsATabDrag) {
  layout = three_columns();
  idle();
  const ImVec2 clips = centre("Clips");
  auto actions = drag(clips, ImVec2(20, 300), 4, [](int step) {
    DockInput in;
    // Escape comes at the third of four moves. The button stays down for the fourth and is
    // released at a point that would otherwise dock the tab left of tracks, so the drag must
    // neither drop there nor start again.
    in.escape = step == 3;
    return in;
  });
  for (const auto& a : actions) EXPECT_TRUE(std::holds_alternative<Action::Activate>(a.v));
  EXPECT_FALSE(memory.get<DockTabDrag>(settings.dock_id));
}

TEST_F(DockHarness, GripMovesAWindowAndEscapePutsItBack) {
  layout = three_columns();
  // A floating rectangle holds left, top, width and height, unlike DockRect, which holds two
  // corners. This window spans x 300 to 560 and y 200 to 400.
  layout.floating.push_back(ui::Floating{{Panel::history}, 0, {300, 200, 260, 200}});
  idle();
  // The move grip carries the same label as an entry of the tab menu. With no menu open the label
  // finds the grip.
  const ImVec2 grip = centre("Move to group");
  std::vector<Action> moves;
  frame(grip.x, grip.y, false);
  frame(grip.x, grip.y, true);
  for (int i = 1; i <= 3; ++i) {
    auto out = frame(grip.x + 10.0f * i, grip.y + 5.0f * i, true);
    for (auto& a : out.actions) moves.push_back(a);
  }
  ASSERT_FALSE(moves.empty());
  auto* first = std::get_if<Action::MoveFloating>(&moves.front().v);
  ASSERT_NE(first, nullptr);
  // The window is named by a panel it holds.
  EXPECT_EQ(first->panel, Panel::history);
  EXPECT_FLOAT_EQ(first->rect[0], 310);  // moved by this frame's pointer motion
  ASSERT_TRUE(memory.get<DockGroupDrag>(settings.dock_id));
  DockInput esc;
  esc.escape = true;
  // The pointer has moved on by 40 and 20 in the frame that cancels, yet the last action must
  // carry the rectangle from before the drag. An application that applied the earlier moves needs
  // this action to get the window back.
  auto out = frame(grip.x + 40, grip.y + 20, true, esc);
  ASSERT_FALSE(out.actions.empty());
  EXPECT_EQ(out.actions.back(), (Action{Action::MoveFloating{Panel::history, {300, 200, 260, 200}}}));
  EXPECT_FALSE(memory.get<DockGroupDrag>(settings.dock_id));
}

TEST_F(DockHarness, TopmostWindowTakesTheDrop) {
  layout = three_columns();
  // Two overlapping windows; the second is newer, so it lies on top.
  layout.floating.push_back(ui::Floating{{Panel::history}, 0, {300, 150, 300, 300}});
  layout.floating.push_back(ui::Floating{{Panel::midi}, 0, {350, 200, 300, 300}});
  idle();
  idle();
  const ImVec2 tracks = centre("Tracks and Groups");
  // The point lies in both windows. In the upper one it is 100 of 300 points across and 200 of 300
  // down, which is its centre zone. In the lower one it is 250 of 300 down, near the bottom edge,
  // so picking the wrong window would change the zone as well as the panel.
  auto actions = drag(tracks, ImVec2(450, 400));
  std::vector<Action> moves;
  for (auto& a : actions)
    if (!std::holds_alternative<Action::Activate>(a.v)) moves.push_back(a);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], (Action{Action::Move{Panel::tracks, Panel::midi, Placement::split(Zone::Center)}}));
}

TEST_F(DockHarness, ResizeGripStopsAtTheSmallestWindow) {
  style.min_panel_size = 10;  // below the window minimum, so that one holds
  layout = three_columns();
  layout.floating.push_back(ui::Floating{{Panel::history}, 0, {300, 200, 200, 150}});
  idle();
  const ImVec2 grip = centre("Resize panel window");
  // The target is above and left of the window's own corner at (300, 200), so following the
  // pointer would give a negative size. The corner must stay put and the size must stop at 40 by
  // 46.
  auto actions = drag(grip, ImVec2(0, 0), 3);
  ASSERT_FALSE(actions.empty());
  auto* last = std::get_if<Action::MoveFloating>(&actions.back().v);
  ASSERT_NE(last, nullptr);
  EXPECT_FLOAT_EQ(last->rect[0], 300);
  EXPECT_FLOAT_EQ(last->rect[1], 200);
  EXPECT_FLOAT_EQ(last->rect[2], 40);
  EXPECT_FLOAT_EQ(last->rect[3], 46);
}

TEST_F(DockHarness, FocusedResizeGripStepsWithTheArrows) {
  layout = three_columns();
  layout.floating.push_back(ui::Floating{{Panel::history}, 0, {300, 200, 300, 200}});
  idle();
  const ImVec2 grip = centre("Resize panel window");
  frame(grip.x, grip.y, true);
  frame(grip.x, grip.y, false);  // a press without motion: focused, no change
  // The pointer is parked at (700, 550), outside the window and with no button down, so a change
  // can come only from the arrows and the focused grip.
  auto step = [&](bool l, bool r, bool u, bool d) {
    DockInput in;
    in.left = l, in.right = r, in.up = u, in.down = d;
    return frame(700, 550, false, in).actions;
  };
  // Right and down in the same frame make one action that changes both sizes, 300 to 308 and 200
  // to 208.
  auto actions = step(false, true, false, true);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], (Action{Action::MoveFloating{Panel::history, ui::Rect{300, 200, 308, 208}}}));
  // Up takes 8 from the height, 200 to 192. It counts from 200 and not from 208, because the step
  // before was not applied to the layout.
  actions = step(true, true, true, false);  // left and right cancel out
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], (Action{Action::MoveFloating{Panel::history, ui::Rect{300, 200, 300, 192}}}));
  // A click elsewhere ends the focus.
  frame(700, 550, true);
  frame(700, 550, false);
  EXPECT_TRUE(step(false, true, false, false).empty());
}

TEST_F(DockHarness, BroughtForwardWindowGivesItsTabTheKeyboardFocus) {
  layout = three_columns();
  layout.floating.push_back(ui::Floating{{Panel::history}, 0, {300, 200, 200, 150}});
  layout.floating.push_back(ui::Floating{{Panel::midi}, 0, {320, 220, 440, 300}});
  idle();
  // Zero stands for not found, as the check after the loop requires.
  std::uint64_t tab = 0;
  for (const auto& w : widgets)
    if (w.description.label == "Undo History") tab = w.id;
  ASSERT_NE(tab, 0u);
  // Checked before the request too, or the focus seen afterwards would prove nothing.
  EXPECT_NE(GImGui->NavId, tab);
  // The request is set for a single frame and then withdrawn, so its effect must have happened
  // within that frame.
  settings.bring_forward = Panel::history;
  frame(-1000, -1000, false);
  settings.bring_forward.reset();
  EXPECT_EQ(GImGui->NavId, tab);
  // Raised above the other floating window.
  const ImGuiWindow* history = ImGui::FindWindowByName(floating_window_name(settings.dock_id, Panel::history).c_str());
  const ImGuiWindow* midi = ImGui::FindWindowByName(floating_window_name(settings.dock_id, Panel::midi).c_str());
  ASSERT_TRUE(history && midi);
  // ImGui keeps its windows in display order from back to front, so a higher index means nearer to
  // the front. History was added first and would otherwise lie under midi.
  auto order = [](const ImGuiWindow* w) {
    for (int i = 0; i < GImGui->Windows.Size; ++i)
      if (GImGui->Windows[i] == w) return i;
    return -1;
  };
  EXPECT_GT(order(history), order(midi));
}

TEST_F(DockHarness, TabMenuFloatsTheGroupOffsetAndKeptOnScreen) {
  layout = three_columns();
  idle();
  const WidgetRect tab = open_tab_menu("Clips");
  const ImVec2 item = centre("Float panel");
  // The press alone is not enough: the entry is chosen in the frame of the release, whose output
  // is the one checked.
  frame(item.x, item.y, true);
  const auto out = frame(item.x, item.y, false);
  ASSERT_EQ(out.actions.size(), 1u);
  // The group moved 24 right and down, then pushed back inside the 800 x 600
  // screen on both axes.
  const float w = area.max_x - tab.left, h = area.max_y - tab.top;
  // Sideways the group already ends at 800, so all of the 24 points are taken back and it stays at
  // the tab's left. Downwards it ends at 580, which becomes 604 and is pushed up by 4, so its top
  // is 600 - h, 20 points below where it was.
  EXPECT_EQ(out.actions[0], (Action{Action::Float{Panel::clips, ui::Rect{tab.left, 600 - h, w, h}}}));
  // The list from the click's frame may still contain the menu, so one more frame is drawn before
  // looking for it.
  idle();
  EXPECT_TRUE(std::none_of(widgets.begin(), widgets.end(),
                           [](const DescribedWidget& w) { return w.description.label == "Float panel"; }))
      << "the menu closed";
}

TEST_F(DockHarness, MoveToGroupShowsTheGroupNamesWholeAndMoves) {
  layout = three_columns();
  idle();
  (void)open_tab_menu("Clips");
  // Hovering the entry opens the submenu beside it.
  const ImVec2 entry = centre("Move to group");
  // The hover is held for several frames because ImGui needs a frame to measure a newly opened
  // popup before it can show it at its proper width, and the widths are checked below.
  frame(entry.x, entry.y, false);
  frame(entry.x, entry.y, false);
  frame(entry.x, entry.y, false);
  for (const char* name : {"Tracks and Groups", "Memory Locations"}) {
    const WidgetRect r = rect_of(name);
    EXPECT_GE(r.right - r.left, 64.0f) << name;
    EXPECT_GE(r.right - r.left, ImGui::CalcTextSize(name).x) << name << " shows whole";
  }
  EXPECT_TRUE(std::none_of(widgets.begin(), widgets.end(),
                           [](const DescribedWidget& w) { return w.description.label == "Session"; }))
      << "the session canvas takes no tabs";
  // The tracks tab has this title too. The search from the end finds the submenu entry, which is
  // what must be clicked here.
  const ImVec2 target = centre("Tracks and Groups");
  frame(target.x, target.y, false);
  frame(target.x, target.y, true);
  const auto out = frame(target.x, target.y, false);
  ASSERT_EQ(out.actions.size(), 1u);
  // No panel is given to `tab`, unlike in the drop on a header, where it names the tab to insert
  // before.
  EXPECT_EQ(out.actions[0], (Action{Action::Move{Panel::clips, Panel::tracks, Placement::tab()}}));
}

TEST_F(DockHarness, TheViewerNamesTabsAndMenusAddsEntriesAndKeepsHeaderRoom) {
  layout = three_columns();
  viewer.titles[Panel::tracks] = "Spuren";
  viewer.labels["Close panel"] = "Hide";
  viewer.entries = {"Pin"};
  viewer.reserve_for = Panel::clips;
  viewer.reserve = 100;
  // Exactly one frame, as the count of header regions below relies on it.
  idle();
  // The tab shows the viewer's title; the group of clips keeps 100 points
  // at the right end of its header, and its tabs stay left of them.
  EXPECT_TRUE(std::any_of(widgets.begin(), widgets.end(),
                          [](const DescribedWidget& w) { return w.description.label == "Spuren"; }));
  EXPECT_TRUE(std::none_of(widgets.begin(), widgets.end(),
                           [](const DescribedWidget& w) { return w.description.label == "Tracks and Groups"; }));
  // One region although the layout has three groups: header_ui is called only for a group that was
  // given room.
  ASSERT_EQ(viewer.header_regions.size(), 1u);
  const DockRect header = viewer.header_regions[0].first;
  EXPECT_FALSE(viewer.header_regions[0].second);
  EXPECT_FLOAT_EQ(header.max_x, 800);
  EXPECT_FLOAT_EQ(header.width(), 100);
  EXPECT_FLOAT_EQ(header.min_y, 20);
  EXPECT_FLOAT_EQ(header.height(), style.header_height);
  // The header ends at 800 and keeps 100, so the last tab may reach 700 at most.
  EXPECT_LE(rect_of("Memory Locations").right, 700);

  // The tab menu: the viewer's entry first, then the dock's entries under
  // the viewer's labels; the move submenu lists panels by their titles.
  (void)open_tab_menu("Clips");
  EXPECT_LT(rect_of("Pin").top, rect_of("Float panel").top);
  EXPECT_TRUE(std::none_of(widgets.begin(), widgets.end(),
                           [](const DescribedWidget& w) { return w.description.label == "Close panel"; }));
  const ImVec2 entry = centre("Move to group");
  for (int i = 0; i < 3; ++i) frame(entry.x, entry.y, false);
  EXPECT_GT(rect_of("Spuren").right - rect_of("Spuren").left, 0);
  (void)open_tab_menu("Clips");
  const ImVec2 pin = centre("Pin");
  frame(pin.x, pin.y, true);
  frame(pin.x, pin.y, false);
  // Chosen once over all the frames drawn so far, which shows that neither the hovering nor the
  // press counts as a choice.
  EXPECT_EQ(viewer.chosen_entries, (std::vector<std::pair<std::string, Panel>>{{"Pin", Panel::clips}}));
  (void)open_tab_menu("Clips");
  const ImVec2 hide = centre("Hide");
  frame(hide.x, hide.y, true);
  const auto out = frame(hide.x, hide.y, false);
  ASSERT_EQ(out.actions.size(), 1u);
  // Renaming an entry changes only its text: the one now called Hide still closes the panel.
  EXPECT_EQ(out.actions[0], (Action{Action::Close{Panel::clips}}));

  // A width that is not finite keeps nothing; one wider than a floating
  // header is cut to the header right of the move grip.
  layout = three_columns();
  layout.floating.push_back(ui::Floating{{Panel::history}, 0, {300, 200, 260, 200}});
  viewer.reserve_for = Panel::history;
  struct Case {
    float wanted;
    std::optional<float> kept;
  };
  // The window spans x 300 to 560. Asking for 1e9 is cut to 248 points, which leaves 12 at the
  // left for the grip, and 60 is kept as it is. In both cases the region ends at 560.
  for (const Case& c : {Case{NAN, std::nullopt}, Case{-5, std::nullopt}, Case{1e9f, 248.0f}, Case{60, 60.0f}}) {
    viewer.reserve = c.wanted;
    // The frames drawn above and the case before have left their regions in the list.
    viewer.header_regions.clear();
    idle();
    if (!c.kept) {
      EXPECT_TRUE(viewer.header_regions.empty()) << c.wanted;
      continue;
    }
    ASSERT_EQ(viewer.header_regions.size(), 1u) << c.wanted;
    EXPECT_TRUE(viewer.header_regions[0].second);
    EXPECT_FLOAT_EQ(viewer.header_regions[0].first.width(), *c.kept);
    EXPECT_FLOAT_EQ(viewer.header_regions[0].first.max_x, 560);
  }
}

TEST_F(DockHarness, GroupBorderIsOnePixelOfItsColourInsideTheGroup) {
  layout = three_columns();  // the tracks group is [0, 20, 200, 580]
  // Lines as geometry (not sampled from the font texture), so that the
  // rasterizer sees their edges.
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  idle();
  const ImDrawList* dl = ImGui::FindWindowByName("host")->DrawList;
  // The picture is 210 pixels wide, enough to hold the whole tracks group and its right edge at
  // 200. The row length in the lookup below must match it.
  const test::Coverage c = test::raster(dl, 0, 210, 60);
  // Rounds the channels and packs them as 0xRRGGBB, the form in which the style colours are
  // compared here.
  auto rgb = [&](int x, int y) {
    const auto& p = c.colour[static_cast<std::size_t>(y * 210 + x)];
    return static_cast<std::uint32_t>(std::lround(p[0])) << 16 | static_cast<std::uint32_t>(std::lround(p[1])) << 8 |
           static_cast<std::uint32_t>(std::lround(p[2]));
  };
  // The outermost pixel row and column of the group are the border's, the
  // ones inside them the header's and the body's.
  EXPECT_EQ(rgb(190, 20), style.border);
  // The group ends at x 200, so 199 is its last pixel column and 198 the first one inside the
  // border.
  EXPECT_EQ(rgb(199, 50), style.border);
  EXPECT_EQ(rgb(0, 50), style.border);
  EXPECT_EQ(rgb(190, 21), style.header_fill);  // right of the tab
  EXPECT_EQ(rgb(198, 50), style.body_fill);
  EXPECT_EQ(rgb(1, 50), style.body_fill);
}

TEST_F(DockHarness, SplitterArrowSteps) {
  layout = three_columns();
  idle();
  // The first splitter (path empty) sits right of the tracks column.
  ImVec2 bar(-1, -1);
  std::optional<WidgetDescription> described;
  // The other splitter has the same label but stands near x 560, so the limit of 300 picks the one
  // beside tracks.
  for (const auto& w : widgets)
    if (w.description.label == "Resize panels" && w.rect.left < 300) {
      bar = ImVec2((w.rect.left + w.rect.right) / 2, 300);
      // Copied, because the frames below replace the widget list.
      described = w.description;
    }
  ASSERT_GT(bar.x, 0);
  // It describes itself as a number: where it stands, where it may go, one step.
  EXPECT_EQ(described->kind, WidgetKind::ResizeHandle);
  EXPECT_EQ(described->value, 200.0);
  ASSERT_TRUE(described->range);
  EXPECT_LT(described->range->first, 200.0);
  EXPECT_GT(described->range->second, 200.0);
  EXPECT_EQ(described->step, 8.0);
  EXPECT_EQ(described->orientation, "horizontal");
  frame(bar.x, bar.y, true);
  frame(bar.x, bar.y, false);  // a press without motion: focused, no change
  DockInput right;
  // Splitters take their steps from `arrow_x`, with the sign as the direction, while the resize
  // grip of a window reads the separate left, right, up and down flags.
  right.arrow_x = 1;
  auto out = frame(600, 300, false, right);
  ASSERT_EQ(out.actions.size(), 1u);
  // The empty path names the root split. One step of 8 takes the first side from 200 to 208.
  EXPECT_EQ(out.actions[0], (Action{Action::ResizeSplit{{}, SplitSize::fixed_first(208)}}));
  DockInput left;
  left.arrow_x = -1;
  // Gives 192 and not 200, as the layout still holds the first side at 200.
  out = frame(600, 300, false, left);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0], (Action{Action::ResizeSplit{{}, SplitSize::fixed_first(192)}}));
  // A click elsewhere ends the focus.
  frame(600, 300, true);
  frame(600, 300, false);
  EXPECT_TRUE(frame(600, 300, false, right).actions.empty());
}

TEST_F(DockHarness, StackHandleTradesHeightBetweenTwoSections) {
  // Each section has its panel, whether it is open, and its height. Clips is closed and has no
  // height, so the handle has to trade between memory and history on either side of it.
  layout.root = Node::split(SplitAxis::Horizontal, SplitSize::fixed_first(200), Node::tabs({Panel::canvas}),
                            Node::stack({{Panel::memory, true, 100.0f}, {Panel::clips, false, {}},
                                         {Panel::history, true, 300.0f}}));
  idle();
  ImVec2 handle(-1, -1);
  // The stack handle spans the stack's width; the splitter is a narrow bar.
  for (const auto& w : widgets)
    if (w.description.label == "Resize panels" && w.rect.right - w.rect.left > 100)
      handle = ImVec2((w.rect.left + w.rect.right) / 2, w.rect.top - 1);  // above the next header
  ASSERT_GT(handle.x, 0);
  frame(handle.x, handle.y, false);
  frame(handle.x, handle.y, true);
  auto out = frame(handle.x, handle.y + 30, true);
  // One action for each of the two sections. They have to come together, since applying one alone
  // would change the sum of the heights, here 100 + 300 = 400.
  ASSERT_EQ(out.actions.size(), 2u);
  auto* a = std::get_if<Action::ResizeStack>(&out.actions[0].v);
  auto* b = std::get_if<Action::ResizeStack>(&out.actions[1].v);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->panel, Panel::memory);
  EXPECT_EQ(b->panel, Panel::history) << "past the closed section";
  EXPECT_FLOAT_EQ(*a->height + *b->height, 400.0f);
  EXPECT_GT(*a->height, 100.0f);
  // Ends the drag by letting go of the button.
  frame(handle.x, handle.y + 30, false);
}

// Each frame's actions are applied before the next frame, as the
// application does: the handles and grips keep following the pointer after
// the layout they sit in has changed.
TEST_F(DockHarness, HandlesAndGripsFollowEveryStepOfADrag) {
  // Splitters and stack handles share one label, so these finders tell them apart by shape: a
  // splitter is under 20 points wide, a stack handle over 100. Each returns (-1, -1) when it finds
  // nothing.
  auto splitter = [](const std::vector<DescribedWidget>& ws) {
    for (const auto& w : ws)
      if (w.description.label == "Resize panels" && w.rect.right - w.rect.left < 20 && w.rect.left < 300)
        return ImVec2((w.rect.left + w.rect.right) / 2, 300);
    return ImVec2(-1, -1);
  };
  auto stack_handle = [](const std::vector<DescribedWidget>& ws) {
    for (const auto& w : ws)
      if (w.description.label == "Resize panels" && w.rect.right - w.rect.left > 100)
        return ImVec2((w.rect.left + w.rect.right) / 2, w.rect.top - 1);
    return ImVec2(-1, -1);
  };
  // Within the grab areas' reach into the neighbour below or right: over a
  // section's header and over a group's tab strip.
  auto stack_handle_over_header = [](const std::vector<DescribedWidget>& ws) {
    for (const auto& w : ws)
      if (w.description.label == "Resize panels" && w.rect.right - w.rect.left > 100)
        return ImVec2((w.rect.left + w.rect.right) / 2 - 40, w.rect.bottom + 2);
    return ImVec2(-1, -1);
  };
  auto splitter_over_tabs = [](const std::vector<DescribedWidget>& ws) {
    for (const auto& w : ws)
      if (w.description.label == "Resize panels" && w.rect.right - w.rect.left < 20 && w.rect.left < 300)
        return ImVec2(w.rect.right + 2, w.rect.top + 10);
    return ImVec2(-1, -1);
  };
  auto labelled = [](const char* label) {
    return [label](const std::vector<DescribedWidget>& ws) {
      for (auto it = ws.rbegin(); it != ws.rend(); ++it)
        if (it->description.label == label)
          return ImVec2((it->rect.left + it->rect.right) / 2, (it->rect.top + it->rect.bottom) / 2);
      return ImVec2(-1, -1);
    };
  };
  Layout stacked;
  stacked.root = Node::split(SplitAxis::Horizontal, SplitSize::fixed_first(200), Node::tabs({Panel::canvas}),
                             Node::stack({{Panel::memory, true, 200.0f}, {Panel::history, true, 200.0f}}));
  Layout floating = three_columns();
  floating.floating.push_back(ui::Floating{{Panel::history}, 0, {300, 200, 260, 200}});
  // `find` is called before and after the drag, so the same spot of the same widget is measured
  // both times, and `by` is how far it must have travelled.
  struct Case {
    const char* what;
    Layout layout;
    std::function<ImVec2(const std::vector<DescribedWidget>&)> find;
    ImVec2 by;
    bool tall_body = false;  // the panel's body scrolls: its scroll bar runs under the resize grip
  };
  const Case cases[] = {
      {"splitter", three_columns(), splitter, ImVec2(80, 0)},
      {"stack handle", stacked, stack_handle, ImVec2(0, 80)},
      {"stack handle over the next header", stacked, stack_handle_over_header, ImVec2(0, 80)},
      {"splitter over the tabs beside it", three_columns(), splitter_over_tabs, ImVec2(80, 0)},
      {"move grip", floating, labelled("Move to group"), ImVec2(80, 40)},
      {"resize grip", floating, labelled("Resize panel window"), ImVec2(80, 40)},
      {"resize grip over a scroll bar", floating, labelled("Resize panel window"), ImVec2(80, 40), true},
  };
  for (const auto& c : cases) {
    // One step carries the whole distance in a single frame, while 8 steps change the layout under
    // the pointer over and over. Both must end at the same place.
    for (int steps : {1, 4, 8}) {
      SCOPED_TRACE(testing::Message() << c.what << " in " << steps << " steps");
      // A fresh copy for each run, because applying the actions changes the layout.
      layout = c.layout;
      viewer.body = [&](Panel, const DockRect&) {
        // 2000 points of content are far more than the 200 point high window can show, so its
        // scroll bar appears.
        if (c.tall_body) ImGui::Dummy(ImVec2(10, 2000));
      };
      idle();
      idle();
      const ImVec2 from = c.find(widgets);
      ASSERT_GT(from.x, 0);
      auto step = [&](float x, float y, bool down) {
        // Each action must be accepted by the layout as it is after the ones before it. A failed
        // assertion here leaves only this step and not the whole test.
        for (const auto& a : frame(x, y, down).actions) ASSERT_TRUE(ui::apply_dock_action(layout, a));
      };
      step(from.x, from.y, false);
      step(from.x, from.y, true);
      for (int i = 1; i <= steps; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(steps);
        step(from.x + c.by.x * t, from.y + c.by.y * t, true);
      }
      step(from.x + c.by.x, from.y + c.by.y, false);
      // The release frame was drawn before its own actions were applied, so one more frame is
      // needed to see the final place.
      idle();
      const ImVec2 to = c.find(widgets);
      EXPECT_NEAR(to.x, from.x + c.by.x, 0.5f);
      EXPECT_NEAR(to.y, from.y + c.by.y, 0.5f);
    }
  }
}

TEST_F(DockHarness, InvalidLayoutDrawsNothingAndDropsDrags) {
  layout = three_columns();
  layout.floating.push_back(ui::Floating{{Panel::tracks}, 0, {0, 0, 100, 100}});  // tracks twice
  // A tab drag is planted as if one were under way, to show that the refused layout also ends it.
  memory.insert(settings.dock_id, DockTabDrag{});
  auto out = idle();
  EXPECT_EQ(out.error, "panel occurs in more than one docking location");
  EXPECT_FALSE(memory.get<DockTabDrag>(settings.dock_id));
  // The layout is made valid again first, so that the next error can come only from the style.
  layout = three_columns();
  style.header_height = 0;
  EXPECT_EQ(idle().error, "docking geometry is not finite and bounded");
}

// Whole dock-area frames of the application: checks, flags and gestures.
struct AppDockFrames : ::testing::Test {
  AppDockFrames() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {
    test::create_headless_context(1200, 800);
  }
  ~AppDockFrames() override { ImGui::DestroyContext(); }
  // Draws the dock area through the application's own entry point, which works on `app.ui_state`.
  // The default area leaves 24 points above and 30 below on the 800 point high screen.
  void frame(MainWindow window, const DockRect& area = DockRect{0, 24, 1200, 770}) {
    ImGui::NewFrame();
    dock_area_ui(app, ctx, area, window);
    ImGui::Render();
  }
  UiApp app;
  test::FakeGuiContext ctx;
};

TEST_F(AppDockFrames, FirstFrameFollowsTheFlags) {
  frame(MainWindow::Edit);
  const Workspace& w = app.ui_state.docking;
  EXPECT_FALSE(w.layout.contains(Panel::memory));
  EXPECT_FALSE(w.layout.contains(Panel::history));
  EXPECT_FALSE(w.layout.contains(Panel::midi));
  // These are the three panels whose flags are off at the start. They are kept with a location
  // instead of being forgotten, which lets a flag bring a panel back to its old place.
  ASSERT_EQ(w.hidden.size(), 3u);
  for (const auto& [p, loc] : w.hidden) {
    if (p == Panel::history) {
      EXPECT_EQ(loc.floating, (ui::Rect{680, 120, 260, 300}));
    }
  }
  EXPECT_TRUE(app.ui_state.status.empty());
  // Setting a flag reopens the panel where it was.
  app.ui_state.show_undo_history = true;
  frame(MainWindow::Edit);
  EXPECT_EQ(app.ui_state.docking.layout.floating.back().rect, (ui::Rect{680, 120, 260, 300}));
}

TEST_F(AppDockFrames, ManyTracksGiveTheEditCanvasNoToolkitScrollbar) {
  // The canvas scrolls its rows itself and draws its own scrollbar; one of
  // the toolkit's beside it would hide that one and scroll nothing.
  ASSERT_TRUE(app.run_command("track.new", {{"count", 40}}));
  app.fonts_applied = true;
  // ImGui decides on scroll bars from the content size measured in an earlier frame, so a single
  // frame could miss one.
  for (int i = 0; i < 3; ++i) frame(MainWindow::Edit);
  int bodies = 0;
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    // The prefix is 12 characters long, so the search for another slash starts right behind it. A
    // name with a further slash belongs to a window nested inside a body and is skipped.
    const std::string name = w->Name;
    // The panels' bodies are the host's direct children.
    if (name.rfind("##dock-edit/", 0) != 0 || name.find('/', 12) != std::string::npos) continue;
    ++bodies;
    EXPECT_FALSE(w->ScrollbarY) << name;
    EXPECT_FALSE(w->ScrollbarX) << name;
  }
  // Guards the loop: if the names changed and nothing matched, its checks would pass without
  // looking at a window.
  EXPECT_GE(bodies, 3);
}

TEST_F(AppDockFrames, TheMidiPanelKeepsItsBodyRectAndScrollsASmallBody) {
  // The document view over the MIDI editor in an area too low for both
  // minimums: the MIDI body gets less than its 260 points.
  app.ui_state.show_tracks_list = false;
  app.ui_state.show_clip_list = false;
  app.ui_state.show_midi_editor = true;
  // Starts from an empty workspace, with the flags set above to agree with the two panels placed
  // in it.
  app.ui_state.docking = Workspace{};
  app.ui_state.docking.layout.root =
      Node::split(SplitAxis::Vertical, SplitSize::ratio(0.5f), Node::tabs({Panel::canvas}), Node::tabs({Panel::midi}));
  // 400 points high, so each half gets at most 200 before its header is taken off, which is less
  // than the 260 the MIDI body wants.
  const DockRect area{0, 24, 1200, 424};
  for (int i = 0; i < 2; ++i) frame(MainWindow::Edit, area);
  EXPECT_TRUE(app.ui_state.status.empty()) << app.ui_state.status;
  // The drawn body rectangle is left in the widget memory, where other code can read it after the
  // frame.
  const auto kept = app.widget_memory.get<MidiBodyRect>(midi_body_memory_id());
  ASSERT_TRUE(kept);
  EXPECT_FLOAT_EQ(kept->rect.min_x, 0);
  EXPECT_FLOAT_EQ(kept->rect.max_x, 1200);
  EXPECT_FLOAT_EQ(kept->rect.max_y, 424);
  EXPECT_GT(kept->rect.height(), 0);
  EXPECT_LT(kept->rect.height(), 260);
  bool scrolled = false;
  // ImGui keeps windows in this list after they stop being drawn, so `Active` is needed to show
  // that the scroll area belongs to the latest frame.
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string(w->Name).find("/minimum-body") != std::string::npos && w->Active) scrolled = true;
  EXPECT_TRUE(scrolled) << "the editor sits in its minimum-size scroll area";
}

TEST_F(AppDockFrames, StalePluginWindowsDropOut) {
  // One entry uses slot 0 and the other the instrument slot, so both kinds must be dropped.
  app.ui_state.plugin_windows = {{999, 0}, {999, kInstrumentSlot}};
  ImGui::NewFrame();
  // Called directly and not through `frame`, so the test has to begin and end the ImGui frame
  // itself.
  panel_windows_ui(app, ctx);
  ImGui::Render();
  EXPECT_TRUE(app.ui_state.plugin_windows.empty());
}

TEST_F(AppDockFrames, ClosingATabClearsItsFlagInTheSameFrame) {
  app.ui_state.show_memory_locations = true;
  frame(MainWindow::Edit);
  ASSERT_TRUE(app.ui_state.docking.layout.contains(Panel::memory));
  // A refused gesture keeps the layout and names the failure.
  Workspace before = app.ui_state.docking;
  auto r = apply_dock_command(app.ui_state, false, nlohmann::json{{"operation", "close"}, {"panel", "canvas"}},
                              MainWindow::Edit);
  ASSERT_FALSE(r);
  EXPECT_EQ(app.ui_state.docking, before);
  ASSERT_TRUE(apply_dock_command(app.ui_state, false, nlohmann::json{{"operation", "close"}, {"panel", "memory"}},
                                 MainWindow::Edit));
  // Checked before another frame is drawn: the command itself must clear the flag, or the next
  // frame would find it set and reopen the panel.
  EXPECT_FALSE(app.ui_state.show_memory_locations);
  app.ui_state.show_memory_locations = true;
  frame(MainWindow::Edit);
  EXPECT_TRUE(app.ui_state.docking.layout.contains(Panel::memory)) << "reopened where it was";
}

TEST_F(AppDockFrames, BrokenStoredLayoutsFallBackToTheDefault) {
  app.ui_state.window = MainWindow::Mix;
  app.ui_state.mix_docking = default_edit_workspace();  // holds clips
  frame(MainWindow::Mix);
  EXPECT_EQ(app.ui_state.status,
            "Panel layout could not be restored: Clips and MIDI panels belong to the Edit window");
  EXPECT_FALSE(app.ui_state.mix_docking.layout.contains(Panel::clips));
  EXPECT_TRUE(app.ui_state.show_clip_list) << "the Mix window leaves the clips flag alone";

  // Emptied so that the next message can come only from the second broken layout.
  app.ui_state.status.clear();
  Workspace no_canvas;
  no_canvas.layout.root = Node::tabs({Panel::tracks});
  app.ui_state.docking = no_canvas;
  frame(MainWindow::Edit);
  EXPECT_EQ(app.ui_state.status,
            "Panel layout could not be restored: The panel layout must contain its document view and bounded hidden "
            "panels");
  // The default layout has taken the place of the broken one, so the document view is there again.
  EXPECT_TRUE(app.ui_state.docking.layout.contains(Panel::canvas));
}

}  // namespace
}  // namespace dock_area_test
}  // namespace ostrel::ui_shell
