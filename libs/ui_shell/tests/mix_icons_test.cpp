// The named vector icons and the themed buttons that draw them, measured
// from the vertices they leave in a headless toolkit frame.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/mix/icons.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell::mix {
namespace mix_icons_test {
namespace {

// Each test gets its own fixture object, so a toolkit context lives for exactly one test. A test
// passes a paint function to `frame`, which runs one full toolkit frame and returns the vertices
// that function added; the described widgets of the same frame land in `widgets`. State such as a
// held button carries over between frames, so a click is spelt out as several calls.
class IconFrames : public ::testing::Test {
 protected:
  IconFrames() {
    test::create_headless_context(400, 300);
    // Without anti-aliasing the vertices are the shapes' own points.
    ImGuiStyle& style = ImGui::GetStyle();
    style.AntiAliasedFill = false;
    style.AntiAliasedLines = false;
    style.AntiAliasedLinesUseTex = false;
  }
  ~IconFrames() override { ImGui::DestroyContext(); }

  // Runs `draw` in a window and returns the vertices it added.
  std::vector<ImDrawVert> frame(const std::function<void(ImDrawList*)>& draw, ImVec2 pointer = ImVec2(-100, -100),
                                bool down = false) {
    // The pointer and button go in before `NewFrame`, which works out hovering, presses and
    // releases from them. The default pointer lies outside the window, so a plain `frame(draw)`
    // shows a widget at rest.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer;
    io.MouseDown[0] = down;
    std::vector<ImDrawVert> out;
    WidgetDescriptionList list;
    {
      // The inner block ends the scope before `take` empties the list below.
      WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 300));
      ImGui::Begin("icons", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // Vertices already in the window's list are skipped, so the result holds only what `draw`
      // added. They are copied because the toolkit reuses the buffer in the next frame.
      const int before = dl->VtxBuffer.Size;
      draw(dl);
      out.assign(dl->VtxBuffer.Data + before, dl->VtxBuffer.Data + dl->VtxBuffer.Size);
      ImGui::End();
      ImGui::Render();
    }
    widgets = list.take();
    return out;
  }
  std::vector<ImDrawVert> icon(std::string_view name, const Rect& r = kRect) {
    return frame([&](ImDrawList* dl) { paint_icon(dl, r, name, rgb(255, 255, 255)); });
  }

  // Bounds of the vertices that are not fully transparent. With no such vertex the box stays
  // inside out, x0 = 1e9 and x1 = -1e9.
  static Rect solid_box(const std::vector<ImDrawVert>& v) {
    Rect b{1e9f, 1e9f, -1e9f, -1e9f};
    for (const ImDrawVert& p : v) {
      if (((p.col >> IM_COL32_A_SHIFT) & 0xFF) == 0) continue;
      b.x0 = std::min(b.x0, p.pos.x);
      b.y0 = std::min(b.y0, p.pos.y);
      b.x1 = std::max(b.x1, p.pos.x);
      b.y1 = std::max(b.y1, p.pos.y);
    }
    return b;
  }

  static constexpr Rect kRect{100, 100, 128, 128};  // W = 28: strokes 2 wide
  // What the latest `frame` call described; each call replaces it, so check it before drawing
  // again.
  std::vector<DescribedWidget> widgets;
};

TEST_F(IconFrames, ShapesSitWhereTheirTableSays) {
  // Fractions of the rect that the geometry spans; strokes (2 wide here)
  // add half their width on each side, and the toolkit draws lines half a
  // point down and right.
  struct Case {
    const char* name;
    float x0, y0, x1, y1;
    // 0 for filled shapes. Stroked ones get 1.5: half of the 2 wide stroke plus the half point
    // shift.
    float slack;
  };
  const float W = kRect.width();
  // The rect is square, so W scales both axes. For "play" the box must run from 100 + 0.28 × 28 =
  // 107.84 to 100 + 0.82 × 28 = 122.96 across.
  const Case cases[] = {
      {"play", 0.28f, 0.18f, 0.82f, 0.82f, 0.0f},
      {"stop", 0.26f, 0.26f, 0.74f, 0.74f, 0.0f},
      {"record", 0.23f, 0.23f, 0.77f, 0.77f, 0.0f},
      {"rtz", 0.24f, 0.26f, 0.76f, 0.74f, 0.0f},
      {"end", 0.24f, 0.26f, 0.76f, 0.74f, 0.0f},
      {"ffwd", 0.24f, 0.28f, 0.78f, 0.72f, 0.0f},
      {"rewind", 0.22f, 0.28f, 0.76f, 0.72f, 0.0f},
      {"triangle_down", 0.25f, 0.35f, 0.75f, 0.68f, 0.0f},
      {"loop", 0.2f, 0.2f, 0.8f, 0.7f, 1.5f},
      {"link", 0.22f, 0.34f, 0.78f, 0.66f, 1.5f},
      {"lock", 0.22f, 0.46f - 1.4f * 0.19f, 0.78f, 0.88f, 1.5f},
      {"zoom_toggle", 0.18f, 0.24f, 0.82f, 0.76f, 1.5f},
      {"selector", 0.12f, 0.2f, 0.88f, 0.8f, 1.5f},
      {"grabber", 0.18f, 0.16f, 0.72f, 0.82f, 1.5f},
      {"tab_transient", 0.08f, 0.16f, 0.92f, 0.84f, 1.5f},
      {"click", 0.22f, 0.15f, 0.78f, 0.85f, 1.5f},
      {"no such icon", 0.25f, 0.25f, 0.75f, 0.75f, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect b = solid_box(icon(c.name));
    const float tol = c.slack + 0.05f;
    EXPECT_NEAR(b.x0, kRect.x0 + c.x0 * W, tol);
    EXPECT_NEAR(b.y0, kRect.y0 + c.y0 * W, tol);
    EXPECT_NEAR(b.x1, kRect.x0 + c.x1 * W, tol);
    EXPECT_NEAR(b.y1, kRect.y0 + c.y1 * W, tol);
  }
}

TEST_F(IconFrames, EveryToolbarNameHasItsOwnDrawing) {
  // A misspelt name would fall back to the outlined square.
  const auto fallback = icon("no such icon");
  const char* names[] = {"lock",   "triangle_down", "note",     "click",   "minus",         "plus",   "wave",
                         "zoom",   "zoom_toggle",   "trim",     "selector", "grabber",      "scrubber", "pencil",
                         "tab_transient", "link",   "loop",     "stop",    "play",          "record", "rtz",
                         "rewind", "ffwd",          "end",      "gear",    "speaker"};
  std::vector<std::vector<ImDrawVert>> seen;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto v = icon(name);
    // This has to come before the bounds: the inside-out box of an empty drawing would pass all
    // four of them.
    ASSERT_FALSE(v.empty());
    const Rect b = solid_box(v);
    // The margin of 2 leaves room for the 1.5 by which a stroke on the rect's edge may stick out.
    EXPECT_GE(b.x0, kRect.x0 - 2);
    EXPECT_GE(b.y0, kRect.y0 - 2);
    EXPECT_LE(b.x1, kRect.x1 + 2);
    EXPECT_LE(b.y1, kRect.y1 + 2);
    // The sizes are compared first because this form of `std::equal` reads as many elements from
    // `fallback` as `v` has. Only positions count; both drawings use the same rect, so equal
    // shapes match exactly.
    const bool same_as_fallback =
        v.size() == fallback.size() && std::equal(v.begin(), v.end(), fallback.begin(), [](const auto& a, const auto& c) {
          return a.pos.x == c.pos.x && a.pos.y == c.pos.y;
        });
    EXPECT_FALSE(same_as_fallback);
  }
  // Strokes follow the width: thin at 10 points, capped at 2.4.
  EXPECT_FLOAT_EQ(icon_stroke_width(10), 1.2f);
  // Plain proportion from 2.0 at 28 would give about 0.71 at 10 and 7.14 at 100, so both ends are
  // held.
  EXPECT_FLOAT_EQ(icon_stroke_width(28), 2.0f);
  EXPECT_FLOAT_EQ(icon_stroke_width(100), 2.4f);
  // Nothing for an empty rect.
  EXPECT_TRUE(icon("play", Rect{10, 10, 10, 30}).empty());
}

// True when some opaque vertex has exactly colour `c` (alpha 255).
bool has_colour(const std::vector<ImDrawVert>& v, Color c, const Rect& within) {
  // The alpha of `c` is ignored. Only vertices are tested, edges of `within` included, so a shape
  // that crosses the area without a vertex in it is not found.
  const ImU32 want = IM_COL32(c.r, c.g, c.b, 255);
  return std::any_of(v.begin(), v.end(), [&](const ImDrawVert& p) {
    return p.col == want && p.pos.x >= within.x0 && p.pos.x <= within.x1 && p.pos.y >= within.y0 &&
           p.pos.y <= within.y1;
  });
}

TEST_F(IconFrames, ThemedButtonDrawsItsIconAndTakesClicks) {
  bool selected = false, clicked = false;
  auto draw = [&](ImDrawList*) {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    // The button call stands left of `||` so that it runs in every frame; the other way round, a
    // click already noted would skip it and nothing would be drawn. `selected` is captured by
    // reference, so setting it changes the next frame.
    clicked = themed_button(36, 26, "play", selected, "Play (Space)", "Play") || clicked;
  };
  // The glyph square: 0.78 × 26 centred in the button.
  const float side = 0.78f * 26;
  // The button spans 20..56 by 20..46, so its centre is (38, 33) and the side is 20.28.
  const Rect glyph{38 - side / 2, 33 - side / 2, 38 + side / 2, 33 + side / 2};
  auto idle = frame(draw);
  EXPECT_TRUE(has_colour(idle, palette::button_text.get(), glyph));
  EXPECT_TRUE(has_colour(idle, palette::button_fill.get(), Rect{20, 20, 56, 46}));
  selected = true;
  auto on = frame(draw);
  EXPECT_TRUE(has_colour(on, rgb(255, 255, 255), glyph));
  EXPECT_TRUE(has_colour(on, palette::accent.get(), Rect{20, 20, 56, 46}));
  ASSERT_EQ(widgets.size(), 1u);
  EXPECT_EQ(widgets[0].description.label, "Play");
  EXPECT_EQ(widgets[0].description.selected, std::optional<bool>(true));
  EXPECT_EQ(widgets[0].rect, (WidgetRect{20, 20, 56, 46}));
  // Hover, press, release, one frame each. The click must be reported on the release, not on the
  // press.
  frame(draw, ImVec2(30, 30), false);
  frame(draw, ImVec2(30, 30), true);
  EXPECT_FALSE(clicked);
  frame(draw, ImVec2(30, 30), false);
  EXPECT_TRUE(clicked);
}

TEST_F(IconFrames, RecordArmLampIsWhiteWhenArmedAndUnusableSizesAreInert) {
  bool armed = false, clicked = false;
  float w = 30;
  auto draw = [&](ImDrawList*) {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    clicked = record_arm_button(w, 18, armed, "Record enable") || clicked;
  };
  // The centre is (20 + 30 / 2, 20 + 18 / 2); 4.4 leaves a little room around the radius of 4.32.
  const Rect lamp{35 - 4.4f, 29 - 4.4f, 35 + 4.4f, 29 + 4.4f};  // radius 0.24 × 18
  auto off = frame(draw);
  EXPECT_FALSE(has_colour(off, rgb(255, 255, 255), lamp));
  armed = true;
  auto on = frame(draw);
  EXPECT_TRUE(has_colour(on, rgb(255, 255, 255), lamp));
  EXPECT_TRUE(has_colour(on, rgb(214, 52, 46), Rect{20, 20, 50, 38}));
  ASSERT_EQ(widgets.size(), 1u);
  EXPECT_EQ(widgets[0].description.label, "Record enable");
  frame(draw, ImVec2(25, 25), false);
  frame(draw, ImVec2(25, 25), true);
  frame(draw, ImVec2(25, 25), false);
  EXPECT_TRUE(clicked);

  // NaN is listed because it fails every ordered comparison, so a plain range test can let it
  // through.
  for (float bad : {0.0f, -5.0f, 5000.0f, std::nanf("")}) {
    w = bad;
    // `clicked` latches, so the earlier click has to be cleared. The pointer stays where the
    // usable button was, and each round ends with the mouse button up, so the next one starts with
    // a fresh press.
    clicked = false;
    EXPECT_TRUE(frame(draw, ImVec2(25, 25), true).empty());
    frame(draw, ImVec2(25, 25), false);
    EXPECT_FALSE(clicked);
    EXPECT_TRUE(widgets.empty());
  }
}

// The groove between a slot's marker and its label: an opaque darker line
// over the slot's full height and a lighter one beside it, from the slot's
// top colour.
TEST_F(IconFrames, SlotBoxDividerIsAnOpaqueGrooveOfTheTopColour) {
  const Rect slot{100, 100, 180, 115};
  const Color top = rgb(100, 60, 20);
  const auto v = frame([&](ImDrawList* dl) {
    paint_slot_box(dl, slot, top, top, SlotMarker{SlotMarkerKind::Letter, 'a'}, "EQ", rgb(200, 200, 200), false, 0);
  });
  // 100, 60 and 20 times 0.58 are 58, 34.8 and 11.6, rounded to the nearest whole number.
  const Color dark = rgb(58, 35, 12);     // × 0.58, alpha kept at 255
  // Each channel moves 12% of its distance to 255: 100 + 0.12 × 155 = 118.6, which rounds to 119.
  const Color light = rgb(119, 83, 48);   // 12% toward white
  const Rect band{slot.x0 + 9.5f, slot.y0 - 1, slot.x0 + 13, slot.y1 + 1};
  EXPECT_TRUE(has_colour(v, light, band));
  // If no dark vertex is found, these starting values fail both checks at the end, so the checks
  // also prove that the line exists.
  float y0 = 1e9f, y1 = -1e9f;
  for (const ImDrawVert& p : v) {
    if (p.col != IM_COL32(dark.r, dark.g, dark.b, 255) || p.pos.x < band.x0 || p.pos.x > band.x1) continue;
    y0 = std::min(y0, p.pos.y);
    y1 = std::max(y1, p.pos.y);
  }
  EXPECT_LE(y0, slot.y0 + 1);
  EXPECT_GE(y1, slot.y1 - 1);
}

}  // namespace
}  // namespace mix_icons_test
}  // namespace ostrel::ui_shell::mix
