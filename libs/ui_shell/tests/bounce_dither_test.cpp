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

  // The same with two windows side by side, each 200 wide.
  void frame2(float x, float y, bool down, const std::function<void()>& left, const std::function<void()>& right) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    int i = 0;
    for (const auto* body : {&left, &right}) {
      ImGui::SetNextWindowPos(ImVec2(200.0f * static_cast<float>(i), 0));
      ImGui::SetNextWindowSize(ImVec2(200, 300));
      ImGui::Begin(i++ == 0 ? "left" : "right", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
      (*body)();
      ImGui::End();
    }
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

TEST(BounceDither, StrokeCarriesOnIntoAnotherWindow) {
  Headless gui;
  // Pressing a checked box and sweeping over boxes of both windows, checked
  // or not, leaves them all unchecked.
  bool boxes[5] = {true, false, false, true, false};
  ImVec2 at[5];
  auto column = [&](int from, int to) {
    return [&, from, to] {
      for (int i = from; i < to; ++i) {
        ImGui::PushID(i);
        drag_toggle_checkbox("box", boxes[i]);
        ImGui::PopID();
        at[i] = ImGui::GetItemRectMin();
      }
    };
  };
  const auto left = column(0, 2), right = column(2, 5);
  gui.frame2(0, 0, false, left, right);
  gui.frame2(at[0].x + 8, at[0].y + 8, false, left, right);
  gui.frame2(at[0].x + 8, at[0].y + 8, true, left, right);
  for (int i = 1; i < 5; ++i) gui.frame2(at[i].x + 8, at[i].y + 8, true, left, right);
  gui.frame2(at[4].x + 8, at[4].y + 8, false, left, right);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(boxes[i]) << "box " << i;
  // The stroke ended with the release: a later pass over a box changes nothing.
  boxes[3] = true;
  gui.frame2(at[3].x + 8, at[3].y + 8, false, left, right);
  EXPECT_TRUE(boxes[3]);
}

}  // namespace
}  // namespace bounce_dither_test
}  // namespace ostrel::ui_shell
