#pragma once
// A toolkit context with no window or renderer behind it, for tests that
// build frames and read their draw lists.
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui_shell/input_events.hpp"
#include "test_screen.hpp"

namespace ostrel::ui_shell::test {

// Creates and makes current a context with a `width` x `height` display, no
// settings file, 60 frames a second and its font atlas built (`shared`, the
// atlas of another context, when given: as a second native window has it).
inline ImGuiContext* create_headless_context(float width, float height, ImFontAtlas* shared = nullptr) {
  ImGuiContext* ctx = ImGui::CreateContext(shared);
  ImGui::SetCurrentContext(ctx);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  return ctx;
}

// The window side of frames drawn by tests: a 1600 x 1000 screen unless
// given another size, the input events a test hands the next frame, and
// nothing asked of it kept.
class ScreenContext : public TestScreen<GuiContext> {
 public:
  using TestScreen::TestScreen;
};

// A screen that also opens windows of their own, as the program does: each
// shown window runs its body in a second headless context that shares the
// first context's font atlas, inside the caller's frame.
class ViewportScreen : public ScreenContext {
 public:
  // `events` is this window's input of the next frame.
  class Window : public TestScreen<ViewportContext> {
   public:
    Window() : TestScreen({1100, 720}) {}
    bool close_requested() const override { return close; }
    void focus_window() override { ++focused; }

    ImGuiContext* context = nullptr;
    ViewportBuilder builder;
    ImVec2 pointer{-1, -1};
    bool down = false;
    bool close = false;  // the window manager's close, for the next frame
    int focused = 0;
    int frames = 0;
  };

  ~ViewportScreen() override { close_window(); }

  // Closes the window of its own with its toolkit context (before the main
  // context goes, whose font atlas it shares).
  void close_window() {
    if (window) ImGui::DestroyContext(window->context);
    window.reset();
  }

  bool show_viewport(const ViewportBuilder& builder, const std::function<void(ViewportContext&)>& body) override {
    ++shows;
    if (!supported) return false;
    if (refuse_opening && !window) {
      supported = false;  // as the program: once one failed, no more are tried
      return false;
    }
    ImGuiContext* parent = ImGui::GetCurrentContext();
    if (!window) {
      window = std::make_unique<Window>();
      window->context = ImGui::CreateContext(ImGui::GetIO().Fonts);
    }
    window->builder = builder;
    ImGui::SetCurrentContext(window->context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60.0f;
    io.DisplaySize = ImVec2(window->size[0], window->size[1]);
    io.MousePos = window->pointer;
    io.MouseDown[0] = window->down;
    ImGui::NewFrame();
    body(*window);
    ImGui::Render();
    ImGui::SetCurrentContext(parent);
    ++window->frames;
    window->close = false;
    window->events.clear();
    return true;
  }
  void request_repaint_after(std::chrono::milliseconds delay) override { repaints.push_back(delay); }
  bool viewports_supported() const override { return supported; }
  std::optional<std::array<float, 2>> viewport_size(std::string_view id) const override {
    if (!window || id != window->builder.id) return std::nullopt;
    return window->size;
  }

  bool supported = true;
  bool refuse_opening = false;  // the window system refuses to open the window
  int shows = 0;
  std::vector<std::chrono::milliseconds> repaints;  // of the main window
  std::unique_ptr<Window> window;
};

}  // namespace ostrel::ui_shell::test
