#pragma once
// A headless toolkit context around an application object, for driving
// tool windows frame by frame: each frame lists the controls it described,
// so a click can be aimed at a control by its label.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell::test {

class WindowFrames {
 public:
  explicit WindowFrames(model::Session session, FileDialogs dialogs = {})
      : app(std::make_unique<engine::Engine>(std::move(session)), nullptr, std::move(dialogs)) {
    test::create_headless_context(1200, 900);
  }
  ~WindowFrames() { ImGui::DestroyContext(); }
  WindowFrames(const WindowFrames&) = delete;
  WindowFrames& operator=(const WindowFrames&) = delete;

  // One frame of `draw` with the pointer at `pointer` (button held or not);
  // returns the controls described.
  std::vector<DescribedWidget> frame(const std::function<void()>& draw, ImVec2 pointer = ImVec2(-1, -1),
                                     bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer;
    io.MouseDown[0] = down;
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      ImGui::NewFrame();
      app.draw_pass(draw);
      ImGui::Render();
    }
    last = list.take();
    return last;
  }

  std::optional<WidgetRect> find(const std::string& label) const {
    for (const auto& w : last)
      if (w.description.label == label) return w.rect;
    return std::nullopt;
  }
  static ImVec2 centre(const WidgetRect& r) { return ImVec2((r.left + r.right) / 2, (r.top + r.bottom) / 2); }

  // Presses and releases over the control called `label` (drawn by the
  // previous frame).
  void click(const std::function<void()>& draw, const std::string& label) {
    auto r = find(label);
    ASSERT_TRUE(r) << "no control " << label;
    const ImVec2 at = centre(*r);
    frame(draw, at, false);
    frame(draw, at, true);
    frame(draw, at, false);
  }

  // Presses at the control's left part, moves right by `dx` over `steps`
  // frames, releases.
  void drag(const std::function<void()>& draw, const std::string& label, float dx, int steps = 6) {
    auto r = find(label);
    ASSERT_TRUE(r) << "no control " << label;
    const ImVec2 start(r->left + 0.25f * (r->right - r->left), (r->top + r->bottom) / 2);
    frame(draw, start, false);
    frame(draw, start, true);
    for (int i = 1; i <= steps; ++i)
      frame(draw, ImVec2(start.x + dx * static_cast<float>(i) / static_cast<float>(steps), start.y), true);
    frame(draw, ImVec2(start.x + dx, start.y), false);
  }

  // The Mix window over the whole display in a borderless host window
  // named `host`: a frame's drawing.
  void mix_window(const char* host = "mix") {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 900));
    ImGui::Begin(host, nullptr, ImGuiWindowFlags_NoDecoration);
    mix::mix_window_ui(app, mix::Rect{0, 0, 1200, 900});
    ImGui::End();
  }

  UiApp app;
  std::vector<DescribedWidget> last;
};

}  // namespace ostrel::ui_shell::test
