// The dock's tab menus: move a panel into another panel's tabs, and the
// overflow list of a tab strip.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "imgui_guards.hpp"
#include "menus/menu_widgets.hpp"
#include "described_items.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

// With no default case, compilers can warn when a new panel has no title here. The empty string
// after the switch covers values outside the list.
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

namespace {

// The dock's own title callback wins when it is set; otherwise the fixed title is used.
std::string listed_title(const DockMenuContext& dock, ui::Panel panel) {
  return dock.title ? dock.title(panel) : std::string(panel_title(panel));
}

}  // namespace

// Targets keep the order of the layout and leave out the panel itself. Without an accepts_tabs
// callback no panel qualifies, so the list is empty.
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

float menu_list_width(float widest_label, bool scrolls) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // A submenu opened from an entry overlaps the list's right edge by the
  // inner spacing: the entry's arrow stays clear of it.
  const float row = widest_label + std::floor(style.ItemSpacing.x) + std::floor(ImGui::GetFontSize() * 1.2f) +
                    style.ItemInnerSpacing.x;
  // With a 100 pixel label, spacing 8, font size 13 and inner spacing 4, the row is 100 + 8 + 15 +
  // 4 = 127 pixels. A 14 pixel scrollbar makes it 141, and short lists never go below 64.
  return std::ceil(std::max(64.0f, row + (scrolls ? style.ScrollbarSize : 0.0f)));
}

bool described_menu(const char* label) { return gui::begin_menu(label); }

void dock_move_to_menu_ui(DockMenuContext& dock, ui::Panel panel) {
  const auto targets = dock_move_targets(dock, panel);
  const float wanted = static_cast<float>(targets.size()) * ImGui::GetFrameHeightWithSpacing();
  // With 23 pixel rows, two targets want 46 and get the minimum of 64. A list that wants more than
  // 360 scrolls, and its width then includes the scrollbar.
  const float height = std::clamp(wanted, 64.0f, 360.0f);
  std::vector<std::string> titles;
  titles.reserve(targets.size());
  float widest = 0.0f;
  for (ui::Panel target : targets) {
    titles.push_back(listed_title(dock, target));
    widest = std::max(widest, ImGui::CalcTextSize(titles.back().c_str()).x);
  }
  // The area has no width of its own inside the menu, which takes its
  // width from its contents: it is given the names' width.
  if (ImGui::BeginChild("move_to", ImVec2(menu_list_width(widest, wanted > height), height), false)) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const ui::Panel target = targets[i];
      // Keyed by the panel rather than its title, so two entries with the same title do not share
      // an ImGui id.
      gui::IdScope id(static_cast<int>(target));
      const std::string& title = titles[i];
      const bool chosen = ImGui::MenuItem(title.c_str());
      // Reads the id and rectangle of the last item, so it must follow MenuItem directly, before
      // anything else is drawn.
      describe_widget(ImGui::GetItemID(), WidgetRect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                                     ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y},
                      [&] { return WidgetDescription{WidgetKind::Button, true, title, std::nullopt}; });
      if (!chosen) continue;
      // The move is queued, not carried out here, so the layout stays as it is while the list is
      // drawn. Without a queue a click only closes the menu.
      if (dock.pending) dock.pending->push_back(ui::Action{ui::Action::Move{panel, target, ui::Placement::tab()}});
      ImGui::CloseCurrentPopup();
    }
  }
  // ImGui requires this call whatever BeginChild returned, so it stands outside the condition.
  ImGui::EndChild();
}

void dock_activate_menu_ui(DockMenuContext& dock, std::span<const ui::Panel> strip, std::span<const std::size_t> tabs) {
  for (std::size_t index : tabs) {
    // The tabs are positions in strip, and those past its end are skipped rather than read.
    if (index >= strip.size()) continue;
    const ui::Panel panel = strip[index];
    gui::IdScope id(static_cast<int>(index));
    if (!gui::menu_item(listed_title(dock, panel).c_str())) continue;
    if (dock.pending) dock.pending->push_back(ui::Action{ui::Action::Activate{panel}});
    // Records the pick even when there is no queue to take the action.
    dock.overflow_choice = panel;
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace ostrel::ui_shell
