// Background items under buttons: see overlapped_item.hpp.
#include "overlapped_item.hpp"

namespace ostrel::ui_shell {

bool background_button_behavior(const ImRect& bb, ImGuiID id, bool* hovered, bool* held, ImGuiButtonFlags flags) {
  ImGuiContext& g = *GImGui;
  // The toolkit makes the background the hovered item (restarting the hover
  // timer, since another item had it last frame) before it finds that the
  // item above keeps the pointer; that item then takes it back with its
  // timer at zero. Undo the background's claim in that case.
  const ImGuiID hovered_before = g.HoveredId;
  const float timer = g.HoveredIdTimer, not_active_timer = g.HoveredIdNotActiveTimer;
  const bool other_had_it = g.HoveredIdPreviousFrame != 0 && g.HoveredIdPreviousFrame != id;
  const bool pressed = ImGui::ButtonBehavior(bb, id, hovered, held, flags | ImGuiButtonFlags_AllowItemOverlap);
  if (other_had_it && !*hovered && g.HoveredId == id) {
    g.HoveredId = hovered_before;
    g.HoveredIdTimer = timer;
    g.HoveredIdNotActiveTimer = not_active_timer;
  }
  ImGui::SetItemAllowOverlap();
  return pressed;
}

}  // namespace ostrel::ui_shell
