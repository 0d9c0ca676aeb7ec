// A window's frame in points: the units the toolkit is told (the picture
// covers the drawable to the last pixel at every scale and density), and
// one font atlas shared by two contexts, baked at the scale and drawn at
// the point size, staying valid for both as it is built again.
#include <array>
#include <cmath>
#include <set>
#include <vector>
#include <utility>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/test_support/fallback_glyphs.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/window_frame.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace window_frame_test {
namespace {

TEST(WindowFrame, UnitsMapPointsOntoEveryPixel) {
  struct Case {
    WindowPixels window;
    float scale;
    float points_w, pixels_per_point;
  } cases[] = {
      {{1600, 1000, 1600, 1000}, 1.0f, 1600.0f, 1.0f},
      {{1600, 1000, 1600, 1000}, 1.5f, 1600.0f / 1.5f, 1.5f},
      {{1600, 1000, 1600, 1000}, 0.75f, 1600.0f / 0.75f, 0.75f},
      {{1600, 1000, 3200, 2000}, 1.25f, 1280.0f, 2.5f},  // a display of two pixels a window unit
      {{1600, 1000, 1600, 1000}, 0.0f, 1600.0f, 1.0f},   // no scale: 1
  };
  for (const Case& c : cases) {
    const FrameUnits u = frame_units(c.window, c.scale);
    EXPECT_FLOAT_EQ(u.display_width, c.points_w) << c.scale;
    EXPECT_FLOAT_EQ(u.framebuffer_scale_x, c.pixels_per_point) << c.scale;
    EXPECT_FLOAT_EQ(u.pointer_scale, c.scale > 0.0f ? c.scale : 1.0f) << c.scale;
  }
  EXPECT_EQ(frame_units({1600, 1000, 1600, 1000}, 1.0f).framebuffer_scale_x, 1.0f) << "exactly one pixel a point";
  // The renderer's viewport, the truncated product, is the drawable at every
  // step of the scale and every width.
  for (int step = 0; step <= 15; ++step) {
    const float scale = 0.75f + 0.05f * static_cast<float>(step);
    for (int w = 960; w <= 3840; w += 7) {
      const int h = w * 5 / 8;
      for (int density : {1, 2}) {
        const FrameUnits u = frame_units({w, h, w * density, h * density}, scale);
        ASSERT_EQ(static_cast<int>(u.display_width * u.framebuffer_scale_x), w * density) << w << " at " << scale;
        ASSERT_EQ(static_cast<int>(u.display_height * u.framebuffer_scale_y), h * density) << h << " at " << scale;
      }
    }
  }
  const FrameUnits none = frame_units({0, 0, 0, 0}, 1.5f);  // a minimised window
  EXPECT_EQ(none.display_width, 0.0f);
  EXPECT_EQ(none.framebuffer_scale_x, 1.5f);
}

class SharedAtlas : public ::testing::Test {
 protected:
  void SetUp() override {
    defs_ = load_system_fonts();
    if (!defs_.font_data.contains("system-regular"))
      OSTREL_SKIP_WITHOUT_ORACLE("DejaVu (fonts-dejavu-core) is not installed");
    main_ = test::create_headless_context(1600, 1000);
    install_font_definitions(defs_);
  }
  void TearDown() override {
    if (second_ != nullptr) ImGui::DestroyContext(second_);
    ImGui::SetCurrentContext(main_);
    if (main_ != nullptr) ImGui::DestroyContext(main_);
    set_interface_font_scale(1.0f);  // the atlas's settings outlive the test
  }
  // Builds the atlas again with the main context current, as the window does.
  void rebuild() {
    ImGui::SetCurrentContext(main_);
    build_font_atlas(*ImGui::GetIO().Fonts);
  }
  // One frame of `ctx` drawing `text`; the vertices carrying a fallback glyph.
  static int frame_fallbacks(ImGuiContext* ctx, float scale, const char* text) {
    ImGui::SetCurrentContext(ctx);
    begin_window_frame(*ctx, {1200, 800, 1200, 800}, scale);
    ImGui::NewFrame();
    ImGui::Begin("w");
    ImGui::TextUnformatted(text);
    ImGui::End();
    ImGui::Render();
    return ostrel::test::fallback_vertices(*ImGui::GetDrawData());
  }

  FontDefinitions defs_;
  ImGuiContext* main_ = nullptr;
  ImGuiContext* second_ = nullptr;
};

TEST_F(SharedAtlas, BakedAtTheScaleDrawnInPointsValidForBothContexts) {
  set_interface_font_scale(1.5f);
  rebuild();
  (void)sized_font(FontFamily::Bold, 9.0f);  // a size the atlas lacks goes into the next
  rebuild();
  // 9 points are baked at 13.5 pixels and drawn at 9 points; the widgets'
  // face at 22.5 pixels and 15 points.
  const SizedFont nine = sized_font(FontFamily::Bold, 9.0f);
  EXPECT_EQ(nine.font->FontSize, 13.5f);
  EXPECT_FLOAT_EQ(nine.size, 9.0f);
  ImFont* widgets = font_of(FontFamily::Proportional);
  ASSERT_NE(widgets, nullptr);
  EXPECT_EQ(widgets->FontSize, 22.5f);
  EXPECT_FLOAT_EQ(widgets->FontSize * widgets->Scale, 15.0f);

  second_ = ImGui::CreateContext(ImGui::GetIO().Fonts);
  second_->IO.IniFilename = nullptr;  // no imgui.ini in the folder the test runs in
  (void)frame_fallbacks(second_, 1.5f, "Mix · 믹스");
  EXPECT_EQ(second_->IO.FontDefault, widgets);
  EXPECT_FLOAT_EQ(second_->FontBaseSize, 15.0f) << "the second context draws in points";
  EXPECT_EQ(font_of(FontFamily::Proportional), widgets) << "the second context finds the shared faces";
  EXPECT_TRUE(font_atlas_stale()) << "믹스, drawn by the second context, is new to the widgets' face";

  // The atlas is built again (the characters, then a new scale); each
  // context's next frame draws with the new fonts.
  rebuild();
  EXPECT_EQ(frame_fallbacks(second_, 1.5f, "Mix · 믹스"), 0);
  EXPECT_EQ(frame_fallbacks(main_, 1.5f, "Edit · 믹스"), 0);
  set_interface_font_scale(1.0f);
  rebuild();
  EXPECT_EQ(frame_fallbacks(second_, 1.0f, "Mix · 믹스"), 0);
  EXPECT_EQ(second_->IO.FontDefault, font_of(FontFamily::Proportional));
  EXPECT_EQ(second_->IO.FontDefault->FontSize, 15.0f);

  // The second window closes: the atlas stays with the main context.
  ImGui::DestroyContext(second_);
  second_ = nullptr;
  ImGui::SetCurrentContext(main_);
  EXPECT_NE(font_of(FontFamily::Proportional), nullptr);
  EXPECT_EQ(frame_fallbacks(main_, 1.0f, "Edit · 믹스"), 0);
}

// A floating window keeps its title bar inside the native window, moved as
// little as that takes.
TEST(WindowFrame, ReachablePlaceKeepsTheTitleBarInside) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    WindowPlace in;
    std::array<float, 2> display;
    bool resizable;
    WindowPlace out;
  } cases[] = {
      {"inside stays", {100, 100, 300, 200}, {1600, 1000}, true, {100, 100, 300, 200}},
      {"past the right edge at a larger scale", {1220, 120, 340, 300}, {1600 / 1.5f, 1000 / 1.5f}, true,
       {1600 / 1.5f - 340, 120, 340, 300}},
      {"only its title bar must be above the bottom", {400, 990, 300, 200}, {1600, 1000}, true, {400, 981, 300, 200}},
      {"above and left of the window", {-50, -30, 300, 200}, {1600, 1000}, true, {0, 0, 300, 200}},
      {"wider than the window: narrowed", {200, 10, 2000, 200}, {1600, 1000}, true, {0, 10, 1600, 200}},
      {"wider and of a fixed size: at the left edge", {200, 10, 2000, 200}, {1600, 1000}, false, {0, 10, 2000, 200}},
      {"not a number", {nan, nan, 300, 200}, {1600, 1000}, true, {0, 0, 300, 200}},
  };
  for (const Case& c : cases) {
    const WindowPlace got = reachable_place(c.in, 19.0f, c.display, c.resizable);
    EXPECT_FLOAT_EQ(got.x, c.out.x) << c.name;
    EXPECT_FLOAT_EQ(got.y, c.out.y) << c.name;
    EXPECT_FLOAT_EQ(got.width, c.out.width) << c.name;
    EXPECT_FLOAT_EQ(got.height, c.out.height) << c.name;
  }
}

// Windows of a stack are moved until no close button is hidden by a window
// in front: new windows at the default place cascade, moved-in ones make
// room beside the window over them, fixed ones stay where they are put.
// Mend: new windows cascade off the default place instead of covering
// one another's title bars.
TEST(WindowFrame, CloseButtonsAreClearedOfTheWindowsInFront) {
  using F = StackedWindow::Freedom;
  auto win = [](WindowPlace p, F f) {
    StackedWindow w;
    w.place = p;
    w.title = 19.0f;
    w.close_inset = 12.5f;
    w.freedom = f;
    return w;
  };
  const WindowPlace task{60, 60, 320, 120}, disk{60, 60, 360, 160}, video{60, 60, 640, 110};
  struct Case {
    const char* name;
    std::vector<StackedWindow> stack;
    std::array<float, 2> display;
    std::vector<std::array<float, 2>> corners;  // where each ends; empty: only that no button is covered
  } cases[] = {
      {"a new window over another steps down and right",
       {win(task, F::DefaultPlace), win(disk, F::DefaultPlace)}, {1600, 1000}, {{60, 60}, {79, 79}}},
      {"three new windows cascade",
       {win(task, F::DefaultPlace), win(disk, F::DefaultPlace), win(video, F::DefaultPlace)},
       {1600, 1000}, {{60, 60}, {79, 79}, {98, 98}}},
      {"a new window over a fixed one steps off it",
       {win({60, 60, 300, 200}, F::Fixed), win(disk, F::DefaultPlace)}, {1600, 1000}, {{60, 60}, {79, 79}}},
      {"moved in behind: just above the window in front",
       {win({766, 647, 300, 200}, F::MovedIn), win({646, 647, 420, 260}, F::MovedIn)}, {1066, 666},
       {{766, 628}, {646, 647}}},
      {"fixed windows are left as they are",
       {win({100, 100, 300, 200}, F::Fixed), win({90, 90, 400, 300}, F::Fixed)}, {1600, 1000},
       {{100, 100}, {90, 90}}},
      {"a new window in the bottom right corner cannot cascade: the one behind makes room",
       {win({700, 600, 300, 100}, F::MovedIn), win({600, 581, 466, 200}, F::DefaultPlace)}, {1066, 700},
       {{700, 562}, {600, 581}}},
      {"four windows moved into one corner",
       {win({766, 647, 300, 120}, F::MovedIn), win({706, 647, 360, 160}, F::MovedIn),
        win({426, 647, 640, 110}, F::MovedIn), win({646, 647, 420, 260}, F::MovedIn)},
       {1066, 666}, {}},
  };
  for (Case& c : cases) {
    clear_close_buttons(c.stack, c.display);
    for (std::size_t i = 0; i < c.stack.size(); ++i) {
      const StackedWindow& w = c.stack[i];
      EXPECT_EQ(reachable_place(w.place, w.title, c.display, false), w.place) << c.name << ": window " << i;
      if (i < c.corners.size()) {
        EXPECT_FLOAT_EQ(w.place.x, c.corners[i][0]) << c.name << ": window " << i;
        EXPECT_FLOAT_EQ(w.place.y, c.corners[i][1]) << c.name << ": window " << i;
      }
      if (c.stack[i].freedom == F::Fixed) continue;
      const float x = w.place.x + w.place.width - w.close_inset, y = w.place.y + w.title / 2;
      for (std::size_t j = i + 1; j < c.stack.size(); ++j) {
        const WindowPlace& a = c.stack[j].place;
        EXPECT_FALSE(x >= a.x && y >= a.y && x < a.x + a.width && y < a.y + a.height)
            << c.name << ": window " << i << "'s close button under window " << j;
      }
    }
  }
}

// Windows opened one after another at the toolkit's default place step
// off one another in their first frame; a click on the close button of
// the one at the back (which raises it) closes it, moving nothing.
// Mend: a tool window is not left where the toolkit's default place hides
// another's title bar.
TEST(WindowFrame, NewWindowsCascadeAndAClickMovesNothing) {
  ImGuiContext* ctx = test::create_headless_context(1600, 1000);
  MovedInWindows moved_in;
  struct Win {
    const char* name;
    ImVec2 size;
    bool open = false;
  } wins[] = {{"Task Manager", {320, 120}}, {"Disk Usage", {360, 160}}, {"Video Panorama", {640, 110}}};
  auto frame = [&](ImVec2 pointer, bool down) {
    ImGui::GetIO().MousePos = pointer;
    ImGui::GetIO().MouseDown[0] = down;
    ImGui::NewFrame();
    keep_windows_reachable(moved_in);
    for (Win& w : wins) {
      if (!w.open) continue;
      ImGui::SetNextWindowSize(w.size, ImGuiCond_FirstUseEver);
      ImGui::Begin(w.name, &w.open);
      ImGui::End();
    }
    keep_windows_reachable(moved_in);
    ImGui::Render();
  };
  auto corner = [](const char* name) { return ImGui::FindWindowByName(name)->Pos; };
  const ImVec2 away(1500, 900);
  for (Win& w : wins) {
    w.open = true;
    for (int i = 0; i < 3; ++i) frame(away, false);
  }
  const float step = ImGui::FindWindowByName("Task Manager")->TitleBarHeight();
  EXPECT_EQ(corner("Task Manager").x, 60.0f);
  EXPECT_EQ(corner("Disk Usage").x, 60.0f + step);
  EXPECT_EQ(corner("Video Panorama").y, 60.0f + 2 * step);
  const ImVec2 disk = corner("Disk Usage"), video = corner("Video Panorama");
  const ImGuiWindow* task = ImGui::FindWindowByName("Task Manager");
  const ImVec2 close(task->Pos.x + task->Size.x - 12.0f, task->Pos.y + step / 2);
  frame(close, false);
  frame(close, true);
  frame(close, false);
  frame(away, false);
  EXPECT_FALSE(wins[0].open) << "the click closed it";
  EXPECT_EQ(corner("Disk Usage").x, disk.x);
  EXPECT_EQ(corner("Video Panorama").y, video.y);
  ImGui::DestroyContext(ctx);
}

// A window shown near the right edge is drawn inside the window once it
// holds fewer points, and one closed there once it opens again; all come
// back to their own places and sizes when the points are back; windows
// their code places (no moving) are left where they are.
TEST(WindowFrame, FloatingWindowsAreDrawnInsideAndKeepTheirOwnPlaces) {
  ImGuiContext* ctx = test::create_headless_context(1600, 1000);
  MovedInWindows moved_in;
  bool closed_shown = true;
  auto frame = [&] {
    ImGui::NewFrame();
    bool moved = keep_windows_reachable(moved_in);
    ImGui::SetNextWindowPos(ImVec2(1220, 500), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(340, 200), ImGuiCond_FirstUseEver);
    ImGui::Begin("Shown");
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(100, 100), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(1500, 200), ImGuiCond_FirstUseEver);
    ImGui::Begin("Wide");
    ImGui::End();
    if (closed_shown) {
      ImGui::SetNextWindowPos(ImVec2(1300, 900), ImGuiCond_FirstUseEver);
      ImGui::SetNextWindowSize(ImVec2(200, 80), ImGuiCond_FirstUseEver);
      ImGui::Begin("Closed");
      ImGui::End();
    }
    ImGui::SetNextWindowPos(ImVec2(1500, 0));
    ImGui::SetNextWindowSize(ImVec2(100, 24));
    ImGui::Begin("Placed", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    moved = keep_windows_reachable(moved_in) || moved;
    ImGui::Render();
    return moved;
  };
  auto place = [](const char* name) {
    const ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w != nullptr ? WindowPlace{w->Pos.x, w->Pos.y, w->SizeFull.x, w->SizeFull.y} : WindowPlace{};
  };
  auto reachable = [&](const char* name) {
    const ImGuiWindow* w = ImGui::FindWindowByName(name);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    return w->Pos.x >= 0.0f && w->Pos.x + w->SizeFull.x <= display.x && w->Pos.y + w->TitleBarHeight() <= display.y;
  };
  EXPECT_FALSE(frame());
  EXPECT_FALSE(frame());
  closed_shown = false;
  EXPECT_FALSE(frame());
  const WindowPlace shown = place("Shown"), wide = place("Wide"), closed = place("Closed");

  ImGui::GetIO().DisplaySize = ImVec2(1600 / 1.5f, 1000 / 1.5f);
  EXPECT_TRUE(frame()) << "the windows were moved before they were drawn";
  EXPECT_TRUE(reachable("Shown"));
  EXPECT_TRUE(reachable("Wide"));
  EXPECT_EQ(ImGui::FindWindowByName("Placed")->Pos.x, 1500.0f);
  EXPECT_FALSE(frame()) << "nothing more to move";
  // Opened at the smaller display: drawn inside.
  closed_shown = true;
  frame();
  frame();
  EXPECT_TRUE(reachable("Closed"));

  ImGui::GetIO().DisplaySize = ImVec2(1600, 1000);
  EXPECT_TRUE(frame());
  EXPECT_EQ(place("Shown"), shown);
  EXPECT_EQ(place("Wide"), wide);
  EXPECT_EQ(place("Closed"), closed);
  EXPECT_FALSE(frame());

  // Moved by the person while it was drawn inside: that place is its own.
  ImGui::GetIO().DisplaySize = ImVec2(1600 / 1.5f, 1000 / 1.5f);
  frame();
  ImGui::FindWindowByName("Shown")->Pos = ImVec2(200, 200);
  frame();
  ImGui::GetIO().DisplaySize = ImVec2(1600, 1000);
  frame();
  EXPECT_EQ(place("Shown"), (WindowPlace{200, 200, shown.width, shown.height}));
  ImGui::DestroyContext(ctx);
}

// Two windows kept near the bottom right corner, the wider one in front:
// at a larger scale both are moved in against that corner, and the title
// bar of the one behind stays in reach (not wholly under the other); both
// come back to their own places with the scale.
TEST(WindowFrame, WindowsMovedInToOneCornerKeepEveryTitleBarReachable) {
  ImGuiContext* ctx = test::create_headless_context(1600, 1000);
  MovedInWindows moved_in;
  auto frame = [&] {
    ImGui::NewFrame();
    keep_windows_reachable(moved_in);
    ImGui::SetNextWindowPos(ImVec2(1250, 850), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(300, 200), ImGuiCond_FirstUseEver);
    ImGui::Begin("Task Manager");
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(1150, 800), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(420, 260), ImGuiCond_FirstUseEver);
    ImGui::Begin("Disk Usage");
    ImGui::End();
    keep_windows_reachable(moved_in);
    ImGui::Render();
  };
  auto place = [](const char* name) {
    const ImGuiWindow* w = ImGui::FindWindowByName(name);
    return WindowPlace{w->Pos.x, w->Pos.y, w->SizeFull.x, w->SizeFull.y};
  };
  for (int i = 0; i < 3; ++i) frame();
  const WindowPlace behind = place("Task Manager"), front = place("Disk Usage");
  for (const float scale : {1.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    ImGui::GetIO().DisplaySize = ImVec2(1600 / scale, 1000 / scale);
    for (int i = 0; i < 3; ++i) frame();
    const WindowPlace b = place("Task Manager"), f = place("Disk Usage");
    const float title = ImGui::FindWindowByName("Task Manager")->TitleBarHeight();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    for (const WindowPlace& w : {b, f}) {
      EXPECT_GE(w.x, 0.0f);
      EXPECT_GE(w.y, 0.0f);
      EXPECT_LE(w.x + w.width, display.x);
      EXPECT_LE(w.y + title, display.y);
    }
    // Some part of the title bar behind lies outside the window in front.
    const bool covered = f.x <= b.x && f.x + f.width >= b.x + b.width && f.y <= b.y && f.y + f.height >= b.y + title;
    EXPECT_FALSE(covered) << b.x << "," << b.y << " under " << f.x << "," << f.y;
    // Steady: the next frame draws them where they are.
    frame();
    EXPECT_EQ(place("Task Manager"), b);
    EXPECT_EQ(place("Disk Usage"), f);
  }
  ImGui::GetIO().DisplaySize = ImVec2(1600, 1000);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(place("Task Manager"), behind);
  EXPECT_EQ(place("Disk Usage"), front);
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace window_frame_test
}  // namespace ostrel::ui_shell
