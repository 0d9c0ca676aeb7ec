#include "ostrel/ui_shell/opened_window_authority.hpp"

#include <algorithm>
#include <iterator>

#include <imgui.h>

#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// Whether this frame's input acts in the window being drawn: a press or a
// scroll over it, or a key or text while it has the keyboard.
bool input_acts_in_current_window() {
  const ImGuiIO& io = ImGui::GetIO();
  const bool hovered =
      ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const bool pressed = std::any_of(std::begin(io.MouseClicked), std::end(io.MouseClicked), [](bool b) { return b; });
  if (hovered && (pressed || io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f)) return true;
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) return false;
  const bool key = std::any_of(std::begin(io.KeysDownDuration), std::end(io.KeysDownDuration),
                               [](float held) { return held == 0.0f; });
  return key || io.InputQueueCharacters.Size > 0;
}

}  // namespace

OpenedWindowAuthority::OpenedWindowAuthority(UiApp& app, std::string_view key) {
  const auto found = app.opened_by_request.find(key);
  if (found == app.opened_by_request.end()) return;
  if (app.person_input_frame && input_acts_in_current_window()) {
    app.opened_by_request.erase(found);
    return;
  }
  // Input a request queued already limits the frame; otherwise the window
  // brings the limit of whoever opened it.
  if (!engine::policy_in_force()) scope_.emplace(found->second.thread_policy());
}

}  // namespace ostrel::ui_shell
