// The dock's tab menus: move a panel into another panel's tabs, and the
// overflow list of a tab strip.
#include <algorithm>

#include <imgui.h>

#include "imgui_guards.hpp"
#include "menus/menu_widgets.hpp"

namespace ostrel::ui_shell {

std::string_view panel_title(ui::Panel panel) {
  switch (panel) {
    case ui::Panel::canvas: return "Session";
    case ui::Panel::tracks: return "Tracks and Groups";
    case ui::Panel::clips: return "Clips";
    case ui::Panel::midi: return "MIDI Editor";
    case ui::Panel::memory: return "Memory Locations";
    case ui::Panel::history: return "Undo History";
  }
  return "";
}

bool shell_panel_accepts_tabs(ui::Panel panel) { return panel != ui::Panel::canvas; }

std::vector<ui::Panel> dock_move_targets(const DockMenuContext& dock, ui::Panel panel) {
  std::vector<ui::Panel> out;
  if (dock.layout == nullptr) return out;
  for (ui::Panel p : ui::layout_panels(*dock.layout)) {
    if (p == panel) continue;
    if (dock.accepts_tabs == nullptr || !dock.accepts_tabs(p)) continue;
    out.push_back(p);
  }
  return out;
}

void dock_move_to_menu_ui(DockMenuContext& dock, ui::Panel panel) {
  const auto targets = dock_move_targets(dock, panel);
  const float height = std::clamp(static_cast<float>(targets.size()) * ImGui::GetFrameHeightWithSpacing(), 64.0f, 360.0f);
  if (ImGui::BeginChild("move_to", ImVec2(0.0f, height), false)) {
    for (ui::Panel target : targets) {
      gui::IdScope id(static_cast<int>(target));
      if (!ImGui::MenuItem(std::string(panel_title(target)).c_str())) continue;
      if (dock.pending) dock.pending->push_back(ui::Action{ui::Action::Move{panel, target, ui::Placement::tab()}});
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::EndChild();
}

void dock_activate_menu_ui(DockMenuContext& dock, std::span<const ui::Panel> strip, std::span<const std::size_t> tabs) {
  for (std::size_t index : tabs) {
    if (index >= strip.size()) continue;
    const ui::Panel panel = strip[index];
    gui::IdScope id(static_cast<int>(index));
    if (!ImGui::MenuItem(std::string(panel_title(panel)).c_str())) continue;
    if (dock.pending) dock.pending->push_back(ui::Action{ui::Action::Activate{panel}});
    dock.overflow_choice = panel;
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace ostrel::ui_shell
