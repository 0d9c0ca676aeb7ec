// The toolkit's keyboard focus: its key table, its own keyboard handling
// kept on, and what that handling may do settled before the frame's widgets
// are drawn, so that Tab, the arrows, Alt and Ctrl+Tab never move the focus
// while Escape, Enter and Space keep their usual meaning.
#include "keyboard_focus.hpp"

#include <cfloat>

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"

namespace ostrel::ui_shell {

namespace {

bool key_pressed(ImGuiKey key) {
  const int index = ImGui::GetIO().KeyMap[key];
  return index >= 0 && ImGui::IsKeyPressed(index, false);
}

bool key_down(ImGuiKey key) {
  const int index = ImGui::GetIO().KeyMap[key];
  return index >= 0 && ImGui::IsKeyDown(index);
}

// The topmost open popup when it is not a modal dialog (those close by
// their own buttons and keys).
ImGuiWindow* top_menu_popup() {
  const ImGuiContext& g = *GImGui;
  if (g.OpenPopupStack.Size == 0) return nullptr;
  ImGuiWindow* w = g.OpenPopupStack.back().Window;
  return w != nullptr && (w->Flags & ImGuiWindowFlags_Modal) == 0 ? w : nullptr;
}

// The focus is on a child area as a whole (the toolkit's Escape steps out
// of one so).
bool focus_on_child_area() {
  const ImGuiContext& g = *GImGui;
  if (g.NavId == 0) return false;
  for (const ImGuiWindow* w : g.Windows)
    if ((w->Flags & ImGuiWindowFlags_ChildWindow) && w->ChildId == g.NavId) return true;
  return false;
}

}  // namespace

void setup_toolkit_keyboard(ImGuiIO& io) {
  auto k = [](Key key) { return static_cast<int>(key); };
  io.KeyMap[ImGuiKey_Tab] = k(Key::Tab);
  io.KeyMap[ImGuiKey_LeftArrow] = k(Key::ArrowLeft);
  io.KeyMap[ImGuiKey_RightArrow] = k(Key::ArrowRight);
  io.KeyMap[ImGuiKey_UpArrow] = k(Key::ArrowUp);
  io.KeyMap[ImGuiKey_DownArrow] = k(Key::ArrowDown);
  io.KeyMap[ImGuiKey_PageUp] = k(Key::PageUp);
  io.KeyMap[ImGuiKey_PageDown] = k(Key::PageDown);
  io.KeyMap[ImGuiKey_Home] = k(Key::Home);
  io.KeyMap[ImGuiKey_End] = k(Key::End);
  io.KeyMap[ImGuiKey_Insert] = k(Key::Insert);
  io.KeyMap[ImGuiKey_Delete] = k(Key::Delete);
  io.KeyMap[ImGuiKey_Backspace] = k(Key::Backspace);
  io.KeyMap[ImGuiKey_Space] = k(Key::Space);
  io.KeyMap[ImGuiKey_Enter] = k(Key::Enter);
  io.KeyMap[ImGuiKey_Escape] = k(Key::Escape);
  io.KeyMap[ImGuiKey_KeyPadEnter] = k(Key::Enter);
  io.KeyMap[ImGuiKey_A] = k(Key::A);
  io.KeyMap[ImGuiKey_C] = k(Key::C);
  io.KeyMap[ImGuiKey_V] = k(Key::V);
  io.KeyMap[ImGuiKey_X] = k(Key::X);
  io.KeyMap[ImGuiKey_Y] = k(Key::Y);
  io.KeyMap[ImGuiKey_Z] = k(Key::Z);
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
}

std::uint32_t focused_text_field() {
  const ImGuiContext* g = GImGui;
  if (g == nullptr || g->ActiveId == 0 || ImGui::GetInputTextState(g->ActiveId) == nullptr) return 0;
  // A field being edited claims Escape; a slider dragged after its value
  // was once typed keeps the text state but claims nothing.
  return (g->ActiveIdUsingNavInputMask & (1u << ImGuiNavInput_Cancel)) != 0 ? g->ActiveId : 0;
}

void settle_toolkit_keys() {
  ImGuiContext& g = *GImGui;
  // Alt pressed alone would move the focus to the menu bar on its release,
  // Ctrl+Tab to another window.
  g.NavWindowingToggleLayer = false;
  if (g.NavWindowingTarget != nullptr) {
    g.NavWindowingTarget = g.NavWindowingTargetAnim = nullptr;
    g.NavWindowingHighlightAlpha = 0.0f;
  }
  // A button of the mouse in use means the mouse points: closing a submenu
  // under a click gives the keyboard focus back to its parent, which would
  // stop hover from working until the pointer moves (a click on a menu that
  // hover had opened left it closed).
  for (int b = 0; b < 3; ++b)
    if (g.IO.MouseDown[b] || g.IO.MouseReleased[b]) g.NavDisableMouseHover = false;
  if (!key_pressed(ImGuiKey_Escape)) return;
  // The toolkit closes the topmost popup, unless a field of the popup holds
  // Escape for itself (it would only take back its typing) or the focus is
  // in a list of the popup (the toolkit steps out of the list): the popup
  // closes then too.
  if (ImGuiWindow* popup = top_menu_popup()) {
    const bool field = focused_text_field() != 0 && g.ActiveIdWindow != nullptr && g.ActiveIdWindow->RootWindow == popup;
    const bool list = g.NavWindow != nullptr && g.NavWindow->RootWindow == popup && focus_on_child_area();
    if (field || list) {
      if (field) ImGui::ClearActiveID();
      ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
    }
  }
  // Stepping out of a child area leaves the focus on the area as a whole,
  // which is no control here (strips, columns, panels): the focus ends.
  if (focus_on_child_area()) {
    g.NavId = g.NavFocusScopeId = 0;
    if (g.NavWindow != nullptr) g.NavWindow->NavLastIds[0] = 0;
  }
  // Escape shows no keyboard focus that a click had hidden (stepping out of
  // the menu bar shows it otherwise).
  if (!g.IO.NavVisible && !g.NavDisableHighlight) {
    g.NavDisableHighlight = true;
    g.NavDisableMouseHover = false;
  }
  // A submenu Escape closed under the pointer would open again on hover at
  // once: while popups stay open, hover waits for the pointer to move, so
  // the next Escape closes the next one.
  if (top_menu_popup() != nullptr) g.NavDisableMouseHover = true;
}

bool keyboard_focus_shown() {
  const ImGuiContext& g = *GImGui;
  return (g.IO.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) && g.NavId != 0 && !g.NavDisableHighlight &&
         g.NavWindow != nullptr && (g.NavWindow->Flags & ImGuiWindowFlags_NoNavInputs) == 0 &&
         g.NavWindowingTarget == nullptr;
}

void activate_focus_with_enter() {
  // The toolkit gives Enter to a focused value field (it starts typing); a
  // button takes it as a press.
  ImGuiContext& g = *GImGui;
  if (g.NavActivateInputId != 0 && g.NavActivateId == 0)
    g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavActivateInputId;
}

bool popup_holds_keys() {
  // One shown in the last frame: an entry left open but no longer drawn
  // holds nothing.
  const ImGuiWindow* popup = top_menu_popup();
  return popup != nullptr && popup->WasActive;
}

void cancel_focus_move(bool keep_tabbing) {
  ImGuiContext& g = *GImGui;
  const bool tabbing = (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0;
  // The arrows walk the items of an open menu or list, unless a field of
  // it holds the keys (a picker's filter: its list has arrows of its own).
  const bool in_popup = g.NavWindow != nullptr && top_menu_popup() != nullptr && focused_text_field() == 0 &&
                        (g.NavWindow->RootWindow->Flags & ImGuiWindowFlags_Popup) != 0 &&
                        (g.NavWindow->RootWindow->Flags & ImGuiWindowFlags_Modal) == 0;
  // A menu opened with the mouse has its first item focused but not shown:
  // the first arrow shows it, as menus do, instead of passing over it.
  if (in_popup && g.NavMoveSubmitted && !tabbing && g.NavDisableHighlight && g.NavId != 0 &&
      g.HoveredWindow != g.NavWindow) {
    ImGui::NavMoveRequestCancel();
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
  }
  if (g.NavMoveSubmitted && !(keep_tabbing && tabbing) && !in_popup) {
    ImGui::NavMoveRequestCancel();
    // A move with nothing focused would focus the window's first widget.
    if (g.NavInitRequestFromMove) {
      g.NavInitRequest = g.NavInitRequestFromMove = false;
      g.NavInitResultId = 0;
      g.NavDisableHighlight = true;
    }
  }
  // A window without focusable widgets is scrolled by these keys instead.
  ImGuiWindow* w = g.NavWindow;
  if (w != nullptr && w->DC.NavLayersActiveMask == 0 && w->DC.NavHasScroll &&
      (key_down(ImGuiKey_LeftArrow) || key_down(ImGuiKey_RightArrow) || key_down(ImGuiKey_UpArrow) ||
       key_down(ImGuiKey_DownArrow) || key_down(ImGuiKey_PageUp) || key_down(ImGuiKey_PageDown) ||
       key_pressed(ImGuiKey_Home) || key_pressed(ImGuiKey_End)))
    w->ScrollTarget = ImVec2(FLT_MAX, FLT_MAX);
}

}  // namespace ostrel::ui_shell
