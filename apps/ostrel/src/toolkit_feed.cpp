#include "toolkit_feed.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <optional>

namespace ostrel::app {

using ui_shell::InputEvent;
using ui_shell::Key;

namespace {

bool is_modifier(Key k) {
  return k == Key::ShiftLeft || k == Key::ShiftRight || k == Key::ControlLeft || k == Key::ControlRight ||
         k == Key::AltLeft || k == Key::AltRight || k == Key::MetaLeft || k == Key::MetaRight;
}

// A press that a text field acts on as an edit rather than a character.
bool edits_text(const InputEvent& e) {
  if (e.modifiers.ctrl || e.modifiers.alt) return true;
  switch (e.key) {
    case Key::Backspace: case Key::Delete: case Key::Enter: case Key::Tab: case Key::Escape:
    case Key::ArrowLeft: case Key::ArrowRight: case Key::ArrowUp: case Key::ArrowDown:
    case Key::Home: case Key::End: case Key::PageUp: case Key::PageDown:
      return true;
    default: return false;
  }
}

// A button changed this frame: what it opens (a dialog and its field) takes
// the keys typed after it from the next frame on.
bool clicked(const std::array<bool, 3>& button_changed) {
  return std::find(button_changed.begin(), button_changed.end(), true) != button_changed.end();
}

bool same_modifiers(const ui_shell::Modifiers& a, const ui_shell::Modifiers& b) {
  return a.ctrl == b.ctrl && a.shift == b.shift && a.alt == b.alt;
}

// Whether (x, y) is, in whole points as the toolkit keeps the pointer's
// position (cut towards zero), where the pointer `at` is. A pointer that is
// nowhere is nowhere near.
bool at_whole_point(ImVec2 at, float x, float y) {
  constexpr float kFar = 1e9f;  // beyond every window; cutting it would overflow
  const auto whole = [](float v) { return std::fabs(v) < kFar ? ImFloor(v) : v; };
  if (!ImGui::IsMousePosValid(&at)) return false;
  return whole(at.x) == whole(x) && whole(at.y) == whole(y);
}

// Typing between two presses of a button makes the later press a first
// click again: a double click is two clicks with nothing else done between
// them. (A double click on a track's name opens Rename, the name is typed
// and Return closes it; the next double click there, however soon, must
// count from one again, not go on as a third and fourth click.)
void end_click_sequences(ImGuiIO& io) {
  for (double& t : io.MouseClickedTime) t = -FLT_MAX;
}

void set_modifiers(ImGuiIO& io, const ui_shell::Modifiers& m) {
  io.KeyCtrl = m.ctrl;
  io.KeyShift = m.shift;
  io.KeyAlt = m.alt;
}

}  // namespace

std::vector<InputEvent> feed_toolkit(ImGuiIO& io, std::vector<InputEvent> events, std::vector<InputEvent>& waiting) {
  std::vector<InputEvent> fed;
  fed.reserve(events.size());
  std::array<bool, 3> button_changed{};
  std::array<bool, static_cast<std::size_t>(Key::Count)> key_changed{};
  std::optional<ui_shell::Modifiers> read_with;  // the modifiers of this frame's presses
  bool key_pressed = false;
  bool edit_pressed = false;
  const ImVec2 held_at = io.MousePos;  // where the widgets last saw the pointer
  std::size_t i = 0;
  for (; i < events.size(); ++i) {
    InputEvent& e = events[i];
    bool wait = false;
    switch (e.kind) {
      // A button's press or release is read where it happened.
      case InputEvent::Kind::PointerMoved:
      case InputEvent::Kind::PointerGone:
        wait = clicked(button_changed);
        if (!wait)
          io.MousePos = e.kind == InputEvent::Kind::PointerMoved ? ImVec2(e.x, e.y) : ImVec2(-FLT_MAX, -FLT_MAX);
        break;
      case InputEvent::Kind::PointerButton: {
        const std::size_t b = e.button == ui_shell::PointerButton::Primary     ? 0
                              : e.button == ui_shell::PointerButton::Secondary ? 1
                                                                               : 2;
        if (button_changed[b] || (read_with && !same_modifiers(*read_with, e.modifiers))) {
          wait = true;
          break;
        }
        // A release made elsewhere than the pointer was at the last frame
        // (as the toolkit keeps it, in whole points): the held button is
        // moved there first, so that a drag ends at the release's value.
        // Once moved there it is where the pointer is, also left of or
        // above the window at a scale that makes fractional points, so it
        // waits one frame at most.
        if (!e.pressed && io.MouseDown[b] && !at_whole_point(held_at, e.x, e.y)) {
          io.MousePos = ImVec2(e.x, e.y);
          fed.push_back(InputEvent::pointer_moved(e.x, e.y));
          wait = true;
          break;
        }
        button_changed[b] = true;
        io.MousePos = ImVec2(e.x, e.y);
        io.MouseDown[b] = e.pressed;
        set_modifiers(io, e.modifiers);
        read_with = e.modifiers;
        break;
      }
      case InputEvent::Kind::Key: {
        const auto k = static_cast<std::size_t>(e.key);
        if (k >= key_changed.size()) break;
        const bool second_press = e.pressed && key_pressed && !is_modifier(e.key);
        if (key_changed[k] || second_press || (e.pressed && clicked(button_changed)) ||
            (read_with && !same_modifiers(*read_with, e.modifiers))) {
          wait = true;
          break;
        }
        key_changed[k] = true;
        io.KeysDown[k] = e.pressed;
        set_modifiers(io, e.modifiers);
        if (e.pressed) {
          read_with = e.modifiers;
          if (!is_modifier(e.key)) {
            key_pressed = true;
            end_click_sequences(io);
          }
          edit_pressed = edit_pressed || edits_text(e);
        }
        break;
      }
      case InputEvent::Kind::Text:
        if (edit_pressed || clicked(button_changed)) {
          wait = true;
          break;
        }
        io.AddInputCharactersUTF8(e.text.c_str());
        end_click_sequences(io);
        break;
      case InputEvent::Kind::Wheel: {
        // Points become wheel lines of about one text line each.
        const float scale = e.unit == ui_shell::WheelUnit::Line ? 1.0f : 1.0f / 40.0f;
        io.MouseWheelH += e.x * scale;
        io.MouseWheel += e.y * scale;
        break;
      }
      default: break;
    }
    if (wait) break;
    fed.push_back(std::move(e));
  }
  for (; i < events.size(); ++i) waiting.push_back(std::move(events[i]));
  return fed;
}

}  // namespace ostrel::app
