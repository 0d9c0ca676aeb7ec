#pragma once
// Scope guards that keep the GUI toolkit's Begin/End and Push/Pop pairs
// balanced when a frame's drawing ends early with an internal error.
#include <imgui.h>

namespace ostrel::ui_shell::gui {

class WindowScope {
 public:
  WindowScope(const char* name, bool* open = nullptr, ImGuiWindowFlags flags = 0)
      : visible_(ImGui::Begin(name, open, flags)) {}
  ~WindowScope() { ImGui::End(); }
  WindowScope(const WindowScope&) = delete;
  WindowScope& operator=(const WindowScope&) = delete;
  explicit operator bool() const { return visible_; }

 private:
  bool visible_;
};

class MainMenuBarScope {
 public:
  MainMenuBarScope() : open_(ImGui::BeginMainMenuBar()) {}
  ~MainMenuBarScope() {
    if (open_) ImGui::EndMainMenuBar();
  }
  MainMenuBarScope(const MainMenuBarScope&) = delete;
  MainMenuBarScope& operator=(const MainMenuBarScope&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

class MenuScope {
 public:
  explicit MenuScope(const char* label, bool enabled = true) : open_(ImGui::BeginMenu(label, enabled)) {}
  ~MenuScope() {
    if (open_) ImGui::EndMenu();
  }
  MenuScope(const MenuScope&) = delete;
  MenuScope& operator=(const MenuScope&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

class StyleVarScope {
 public:
  StyleVarScope(ImGuiStyleVar var, ImVec2 value) { ImGui::PushStyleVar(var, value); }
  StyleVarScope(ImGuiStyleVar var, float value) { ImGui::PushStyleVar(var, value); }
  ~StyleVarScope() { ImGui::PopStyleVar(); }
  StyleVarScope(const StyleVarScope&) = delete;
  StyleVarScope& operator=(const StyleVarScope&) = delete;
};

class IdScope {
 public:
  explicit IdScope(int id) { ImGui::PushID(id); }
  explicit IdScope(const char* id) { ImGui::PushID(id); }
  ~IdScope() { ImGui::PopID(); }
  IdScope(const IdScope&) = delete;
  IdScope& operator=(const IdScope&) = delete;
};

}  // namespace ostrel::ui_shell::gui
