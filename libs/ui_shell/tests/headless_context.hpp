#pragma once
// A toolkit context with no window or renderer behind it, for tests that
// build frames and read their draw lists.
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::ui_shell::test {

// Creates and makes current a context with a `width` x `height` display, no
// settings file, 60 frames a second and its font atlas built.
inline ImGuiContext* create_headless_context(float width, float height) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  return ctx;
}

// The window side of frames drawn by tests: a 1600 x 1000 screen, the
// input events a test hands the next frame, and nothing asked of it kept.
class ScreenContext : public GuiContext {
 public:
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t) override {}
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::array<float, 2>{1600, 1000}; }
  std::vector<InputEvent> events;
};

}  // namespace ostrel::ui_shell::test
