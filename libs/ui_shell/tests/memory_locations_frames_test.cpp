// The Memory Locations panel over 20,000 locations, frame by frame: only the
// rows in view are drawn and described, wherever the list is scrolled, and a
// rename in progress lives on while its row is scrolled out of view and is
// committed when the field is left.
#include <algorithm>
#include <cmath>
#include <span>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "drawn_glyphs.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace memory_locations_frames_test {
namespace {

constexpr std::uint32_t kLocations = 20000;

model::Session many_locations() {
  model::Session s = model::default_session();
  for (std::uint32_t k = 1; k <= kLocations; ++k) {
    model::MemoryLocation m;
    m.id = *s.new_id();
    m.number = k;
    m.name = fmt::format("Spot {}", k);
    m.kind = k % 2 ? model::MarkerKind::Marker : model::MarkerKind::Selection;
    m.start = static_cast<std::int64_t>(k) * 48000;
    m.end = m.start + (m.kind == model::MarkerKind::Selection ? 24000 : 0);
    m.ruler = 1;
    s.markers.push_back(std::move(m));
  }
  return s;
}

struct MemoryPanelFrames : ::testing::Test {
  test::WindowFrames frames{many_locations()};
  float scroll_to = -1;  // where the list scrolls in the next frame
  ImRect view;           // the list's visible region, as last drawn
  float scroll_max = 0;
  float scroll_x_to = -1;  // where the list scrolls sideways in the next frame
  float scroll_max_x = 0;

  float width = 900;  // the panel's
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, 400));
    ImGui::Begin("memory");
    memory_locations_panel_ui(frames.app);
    if (ImGuiWindow* list = test::window_named("/mem_scroll_")) {
      view = list->InnerRect;
      scroll_max = list->ScrollMax.y;
      scroll_max_x = list->ScrollMax.x;
      if (scroll_to >= 0) ImGui::SetScrollY(list, scroll_to);
      if (scroll_x_to >= 0) ImGui::SetScrollX(list, scroll_x_to);
    }
    scroll_to = -1;
    scroll_x_to = -1;
    ImGui::End();
  }
  std::vector<DescribedWidget> frame(ImVec2 pointer = ImVec2(-1, -1), bool down = false) {
    return frames.frame([&] { draw(); }, pointer, down);
  }
  // Scrolls the list to `y` and draws two frames there.
  std::vector<DescribedWidget> scroll(float y) {
    scroll_to = y;
    frame();
    return frame();
  }
  // The numbers of the rows whose recall button was described.
  static std::vector<std::uint32_t> recalled(const std::vector<DescribedWidget>& widgets) {
    std::vector<std::uint32_t> out;
    for (const auto& w : widgets)
      if (w.description.label.rfind("Recall ", 0) == 0)
        out.push_back(static_cast<std::uint32_t>(std::stoul(w.description.label.substr(7))));
    return out;
  }
  const model::MemoryLocation& location(std::uint32_t number) {
    for (const auto& m : frames.app.engine().session().markers)
      if (m.number == number) return m;
    throw std::runtime_error("no location");
  }
};

TEST_F(MemoryPanelFrames, OnlyTheRowsInViewAreDrawnWhereverTheListIsScrolled) {
  frame();
  frame();
  ASSERT_GT(scroll_max, 0.0f);
  const float full = scroll_max;
  for (float y : {0.0f, full / 2, full}) {
    const auto widgets = scroll(y);
    const auto rows = recalled(widgets);
    ASSERT_FALSE(rows.empty()) << y;
    EXPECT_LT(rows.size(), 40u) << y;
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], rows[i - 1] + 1) << "in order, none missing";
    // The rows at the scroll position, and the list's height for every row.
    if (y == 0) {
      EXPECT_EQ(rows.front(), 1u);
    }
    if (y == full) {
      EXPECT_EQ(rows.back(), kLocations);
    }
    if (y == full / 2) {
      EXPECT_GT(rows.front(), kLocations / 2 - 100);
      EXPECT_LT(rows.back(), kLocations / 2 + 100);
    }
    EXPECT_FLOAT_EQ(scroll_max, full) << "the list keeps its whole height";
    // Every described row control lies in or at the edge of the view.
    const float pitch = ImGui::GetFrameHeightWithSpacing();
    for (const auto& w : widgets) {
      EXPECT_GT(w.rect.bottom, view.Min.y - pitch) << w.description.label;
      EXPECT_LT(w.rect.top, view.Max.y + pitch) << w.description.label;
    }
  }
}

// However narrow the panel, every column shows its texts whole: the list
// scrolls sideways to them instead of cutting them.
TEST_F(MemoryPanelFrames, EveryColumnReadsWholeAtAnyPanelWidth) {
  const auto& session = frames.app.engine().session();
  const auto first = memory_location_rows(session, std::span(session.markers).subspan(0, 2));
  const std::vector<std::string> wanted{"#Name", "Location", "Length", "Type", "Spot1",
                                        test::without_blanks(first[0].location), test::without_blanks(first[1].length),
                                        "marker", "selection"};
  for (float w : {230.0f, 900.0f}) {
    SCOPED_TRACE(w);
    width = w;
    frame();
    frame();
    if (w < 400) {
      EXPECT_GT(scroll_max_x, 0.0f) << "a narrow panel scrolls sideways";
    }
    // The lines of text inside the list's view at every sideways position
    // (blanks draw nothing).
    std::vector<std::string> read;
    for (float x = 0;; x += 40) {
      scroll_x_to = std::min(x, scroll_max_x);
      frame();
      frame();
      // Lines: glyphs whose centres lie within 8 points of the first one.
      auto glyphs = test::glyphs_inside(test::all_glyphs(), WidgetRect{view.Min.x, view.Min.y, view.Max.x, view.Max.y});
      std::sort(glyphs.begin(), glyphs.end(), [](const auto& a, const auto& b) { return a.cy() < b.cy(); });
      for (std::size_t i = 0; i < glyphs.size();) {
        std::size_t j = i;
        while (j < glyphs.size() && glyphs[j].cy() - glyphs[i].cy() < 8.0f) ++j;
        std::vector<test::Glyph> line(glyphs.begin() + static_cast<std::ptrdiff_t>(i),
                                      glyphs.begin() + static_cast<std::ptrdiff_t>(j));
        std::sort(line.begin(), line.end(), [](const auto& a, const auto& b) { return a.lo.x < b.lo.x; });
        read.push_back(test::text_of(line));
        i = j;
      }
      if (x >= scroll_max_x) break;
    }
    for (const std::string& text : wanted)
      EXPECT_TRUE(std::any_of(read.begin(), read.end(), [&](const std::string& l) { return l.find(text) != l.npos; }))
          << text;
  }
}

// Both with the keyboard focus on the field and with the toolkit's keyboard
// focus taken off it (which alone would no longer keep the row drawn).
class RenameFrames : public MemoryPanelFrames, public ::testing::WithParamInterface<bool> {};

TEST_P(RenameFrames, ARenameInProgressLivesOnScrolledOutOfViewAndIsCommitted) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_End] = ImGuiKey_End;
  io.KeyMap[ImGuiKey_Enter] = ImGuiKey_Enter;
  frame();
  frame();
  frames.click([&] { draw(); }, "Name Spot 3");
  io.KeysDown[ImGuiKey_End] = true;
  frame();
  io.KeysDown[ImGuiKey_End] = false;
  io.AddInputCharactersUTF8(" Intro");
  frame();
  const ImGuiID field = ImGui::GetActiveID();
  ASSERT_NE(field, 0u) << "the name field is being edited";
  if (GetParam()) ImGui::GetCurrentContext()->NavId = 0;

  // Away down the list the field is still drawn, out of view, so its edit
  // lives on and typing still goes into it; nothing is renamed yet.
  auto widgets = scroll(scroll_max / 2);
  const auto rows = recalled(widgets);
  ASSERT_FALSE(rows.empty());
  EXPECT_GT(rows.front(), 1000u) << "only the rows in view are described";
  EXPECT_EQ(ImGui::GetActiveID(), field);
  io.AddInputCharactersUTF8(" A");
  frame();
  EXPECT_EQ(location(3).name, "Spot 3");

  // Enter ends the edit far from its row: the rename runs, once.
  io.KeysDown[ImGuiKey_Enter] = true;
  frame();
  io.KeysDown[ImGuiKey_Enter] = false;
  frame();
  EXPECT_EQ(location(3).name, "Spot 3 Intro A");
  EXPECT_EQ(location(2).name, "Spot 2");
  EXPECT_EQ(frames.app.engine().undo_stack().size(), 1u);

  // Back at the top the row shows the new name.
  widgets = scroll(0);
  bool shown = false;
  for (const auto& w : widgets) shown = shown || w.description.label == "Name Spot 3 Intro A";
  EXPECT_TRUE(shown);
}

INSTANTIATE_TEST_SUITE_P(KeyboardFocus, RenameFrames, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FocusElsewhere" : "FocusOnTheField"; });

}  // namespace
}  // namespace memory_locations_frames_test
}  // namespace ostrel::ui_shell
