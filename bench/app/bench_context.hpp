// What the headless frame benchmarks share: a GUI context that asks for
// nothing and feeds no input, and the toolkit set up as the program's OpenGL
// renderer sets it up.
#pragma once

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel_bench {

struct NoContext : ostrel::ui_shell::GuiContext {
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t) override {}
  const std::vector<ostrel::ui_shell::InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::array<float, 2>{1920, 1080}; }
  std::vector<ostrel::ui_shell::InputEvent> events;
};

// A toolkit context of a 1920x1080 display at 60 frames a second whose font
// atlas is built; large lists split at 65,536 vertices as with the OpenGL 3
// renderer.
inline ImGuiIO& create_toolkit_context() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.DisplaySize = ImVec2(1920, 1080);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  return io;
}

}  // namespace ostrel_bench
