#pragma once
// A toolkit context with no window or renderer behind it, for tests that
// build frames and read their draw lists.
#include <imgui.h>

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

}  // namespace ostrel::ui_shell::test
