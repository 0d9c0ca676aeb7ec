#pragma once
// Scope guards that keep the GUI toolkit's Begin/End and Push/Pop pairs
// balanced when a frame's drawing ends early with an internal error.
#include <cfloat>

#include <imgui.h>
#include <imgui_internal.h>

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

// The menu the next `ImGui::BeginMenu` opens is no taller than the room the
// native window has for it, so it opens where it belongs and scrolls when
// it is longer: below its title for a menu of a menu bar, beside its entry
// for a submenu. (A taller one would be moved up over the menu bar, its
// entries under the pointer.)
inline void fit_next_menu_in_window() {
  const ImGuiContext& g = *GImGui;
  const ImGuiWindow* host = g.CurrentWindow;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float pad = g.Style.DisplaySafeAreaPadding.y;
  const float bottom = vp->Pos.y + vp->Size.y - pad;
  const float top = host != nullptr && host->DC.MenuBarAppending ? host->ClipRect.Max.y : vp->Pos.y + pad;
  const float room = ImFloor(bottom - top);
  ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(FLT_MAX, ImMax(room, 4.0f)));
}

class MenuScope {
 public:
  explicit MenuScope(const char* label, bool enabled = true) : open_(begin(label, enabled)) {}
  ~MenuScope() {
    if (open_) ImGui::EndMenu();
  }
  MenuScope(const MenuScope&) = delete;
  MenuScope& operator=(const MenuScope&) = delete;
  explicit operator bool() const { return open_; }

 private:
  static bool begin(const char* label, bool enabled) {
    fit_next_menu_in_window();
    return ImGui::BeginMenu(label, enabled);
  }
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

// The title of the window begun while it lives is drawn in `font`; `end`
// (after Begin, or when it goes) gives the window's body the face it had.
// The face is set, not pushed: a font pushed before Begin and popped inside
// the window would empty the new window's texture stack (every face shares
// the atlas's one texture, so none needs pushing).
class TitleFontScope {
 public:
  explicit TitleFontScope(ImFont* font) : before_(font != nullptr ? ImGui::GetFont() : nullptr) {
    if (font != nullptr) ImGui::SetCurrentFont(font);
  }
  void end() {
    if (before_ != nullptr) ImGui::SetCurrentFont(before_);
    before_ = nullptr;
  }
  ~TitleFontScope() { end(); }
  TitleFontScope(const TitleFontScope&) = delete;
  TitleFontScope& operator=(const TitleFontScope&) = delete;

 private:
  ImFont* before_;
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
