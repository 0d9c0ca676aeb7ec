// The bounce dialog's dither checkbox under a headless GUI toolkit: it
// toggles on press, a drag carries the value to the next box, and with a
// 32-bit float file it is drawn disabled and keeps its value.
#include <functional>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/bounce_dither.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace bounce_dither_test {
namespace {

class Headless {
 public:
  Headless() {
    ctx_ = test::create_headless_context(400, 300);
  }
  ~Headless() { ImGui::DestroyContext(ctx_); }

  // One frame with the pointer at (x, y), the left button held or not;
  // `body` draws inside a window at the top left.
  void frame(float x, float y, bool down, const std::function<void()>& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("bounce", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    body();
    ImGui::End();
    ImGui::Render();
  }

 private:
  ImGuiContext* ctx_;
};

TEST(BounceDither, DisabledForFloatFilesAndKeepsItsValue) {
  EXPECT_FALSE(dither_available("32f"));
  EXPECT_TRUE(dither_available("16"));
  EXPECT_TRUE(dither_available("24"));

  Headless gui;
  bool dither = false;
  ImVec2 centre;
  bool changed = false;
  for (const char* depth : {"32f", "32f", "24", "24"}) {
    const bool enabled = dither_available(depth);
    // Move there, press, release.
    gui.frame(centre.x, centre.y, false, [&] {
      dither_option_ui(enabled, dither);
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      centre = ImVec2(a.x + 8, (a.y + b.y) / 2);
    });
    gui.frame(centre.x, centre.y, true, [&] { changed = dither_option_ui(enabled, dither); });
    gui.frame(centre.x, centre.y, false, [&] { changed = dither_option_ui(enabled, dither) || changed; });
    SCOPED_TRACE(depth);
    if (!enabled) {
      EXPECT_FALSE(changed);
      EXPECT_FALSE(dither);
    }
  }
  // Two clicks while enabled: on, then off again; no double toggle on release.
  EXPECT_FALSE(dither);
  gui.frame(centre.x, centre.y, true, [&] { changed = dither_option_ui(true, dither); });
  EXPECT_TRUE(changed);
  EXPECT_TRUE(dither);
  gui.frame(centre.x, centre.y, false, [&] { changed = dither_option_ui(true, dither); });
  EXPECT_FALSE(changed);
  EXPECT_TRUE(dither);
  // Switching to a float file keeps the value, untouchable.
  gui.frame(centre.x, centre.y, true, [&] { dither_option_ui(false, dither); });
  gui.frame(centre.x, centre.y, false, [&] { dither_option_ui(false, dither); });
  EXPECT_TRUE(dither);
}

TEST(BounceDither, DragCarriesTheNewValueAcrossBoxes) {
  Headless gui;
  bool a = false, b = false, c = true;
  ImVec2 pa, pb, pc;
  auto boxes = [&] {
    drag_toggle_checkbox("A", a);
    pa = ImGui::GetItemRectMin();
    drag_toggle_checkbox("B", b);
    pb = ImGui::GetItemRectMin();
    drag_toggle_checkbox("C", c);
    pc = ImGui::GetItemRectMin();
  };
  gui.frame(0, 0, false, boxes);
  gui.frame(pa.x + 8, pa.y + 8, false, boxes);
  gui.frame(pa.x + 8, pa.y + 8, true, boxes);
  EXPECT_TRUE(a);
  gui.frame(pb.x + 8, pb.y + 8, true, boxes);
  gui.frame(pc.x + 8, pc.y + 8, true, boxes);
  gui.frame(pc.x + 8, pc.y + 8, false, boxes);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_TRUE(c) << "already on: stays on";
  // A later hover without a press changes nothing.
  gui.frame(pb.x + 8, pb.y + 8, false, boxes);
  EXPECT_TRUE(b);

  // Activated without the pointer (keyboard or accessibility), a box flips
  // once and carries nothing on to the box under the pointer.
  ImGuiID id_b = 0;
  gui.frame(pc.x + 8, pc.y + 8, false, [&] {
    boxes();
    id_b = ImGui::GetID("B");
  });
  ImGui::ActivateItem(id_b);
  for (int i = 0; i < 3; ++i) gui.frame(pc.x + 8, pc.y + 8, false, boxes);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
}

}  // namespace
}  // namespace bounce_dither_test
}  // namespace ostrel::ui_shell
