#include "described_items.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "imgui_guards.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell::gui {

namespace {

WidgetRect last_item_rect() {
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  return WidgetRect{lo.x, lo.y, hi.x, hi.y};
}

// The part of a toolkit label that is drawn ("Save##x" shows "Save").
std::string shown_part(const char* label) { return std::string(label, ImGui::FindRenderedTextEnd(label)); }

}  // namespace

bool menu_item(const char* label, const char* shortcut, bool enabled) {
  const bool picked = ImGui::MenuItem(label, shortcut, false, enabled);
  describe_widget(ImGui::GetItemID(), last_item_rect(),
                  [&] { return WidgetDescription{WidgetKind::Button, enabled, shown_part(label), std::nullopt}; });
  return picked;
}

bool check_menu_item(const char* label, bool checked, bool enabled) {
  const bool picked = ImGui::MenuItem(label, nullptr, checked, enabled);
  describe_widget(ImGui::GetItemID(), last_item_rect(),
                  [&] { return WidgetDescription{WidgetKind::CheckBox, enabled, shown_part(label), checked}; });
  return picked;
}

bool selectable_item(const char* label, bool selected) {
  const bool picked = ImGui::Selectable(label, selected);
  describe_widget(ImGui::GetItemID(), last_item_rect(),
                  [&] { return WidgetDescription{WidgetKind::SelectableLabel, true, shown_part(label), selected}; });
  return picked;
}

bool menu_checkbox(const char* label, bool& value) {
  const bool toggled = ImGui::Checkbox(label, &value);
  describe_widget(ImGui::GetItemID(), last_item_rect(),
                  [&] { return WidgetDescription{WidgetKind::CheckBox, true, shown_part(label), value}; });
  return toggled;
}

void describe_text_field(std::string_view text, std::string_view hint) {
  describe_widget(ImGui::GetItemID(), last_item_rect(), [&] {
    return WidgetDescription{WidgetKind::TextEdit, true, std::string(text.empty() ? hint : text), std::nullopt};
  });
}

void hover_text(std::string_view text) {
  // Wrapped to the work area less a margin, so that a long text (a whole
  // name shown cut elsewhere) never runs off the screen.
  constexpr float kScreenMargin = 16.0f;
  const float room = ImGui::GetMainViewport()->WorkSize.x - 2.0f * (kScreenMargin + ImGui::GetStyle().WindowPadding.x);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(std::max(room, ImGui::GetFontSize()));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  describe_widget(ImGui::GetID("##hover_text"), last_item_rect(),
                  [&] { return WidgetDescription{WidgetKind::Label, true, std::string(text), std::nullopt}; });
  ImGui::EndTooltip();
}

void item_hover_text(std::string_view text) {
  if (!text.empty() && ImGui::IsItemHovered()) hover_text(text);
}

bool begin_menu(const char* label, bool enabled) {
  // The entry's row, taken before the submenu's window becomes the current one.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = std::max(ImGui::GetContentRegionAvail().x, ImGui::CalcTextSize(label, nullptr, true).x);
  const WidgetRect row{at.x, at.y, at.x + w, at.y + ImGui::GetTextLineHeight()};
  const ImGuiID id = ImGui::GetID(label);
  // A submenu opens when the pointer moves onto its entry, not when the
  // entry comes under a pointer that stays still (a menu scrolled by the
  // wheel): its entry is not hovered until the pointer moves.
  ImGuiContext& g = *GImGui;
  const bool still = g.IO.MouseDelta.x == 0.0f && g.IO.MouseDelta.y == 0.0f && !ImGui::IsAnyMouseDown();
  const bool hold = still && g.HoveredIdPreviousFrame != id && !ImGui::IsPopupOpen(id, ImGuiPopupFlags_None);
  const bool hover_was = g.NavDisableMouseHover;
  if (hold) g.NavDisableMouseHover = true;
  gui::fit_next_menu_in_window();
  // The entry belongs to the menu it is drawn in, not to the submenu that
  // is the current window once it opens.
  const ImGuiWindow* host = ImGui::GetCurrentWindow();
  const WidgetRect clip{host->ClipRect.Min.x, host->ClipRect.Min.y, host->ClipRect.Max.x, host->ClipRect.Max.y};
  const bool open = ImGui::BeginMenu(label, enabled);
  if (hold) g.NavDisableMouseHover = hover_was;
  if (WidgetDescriptionList* list = active_widget_descriptions())
    list->add_in_window(host, clip, id, row,
                        WidgetDescription{WidgetKind::Button, enabled, shown_part(label), open});
  return open;
}

SubmenuScope::~SubmenuScope() {
  if (open_) ImGui::EndMenu();
}

void keep_window_title(const char* title) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w == nullptr || std::strcmp(w->Name, title) == 0) return;
  IM_FREE(w->Name);
  w->Name = ImStrdup(title);
}

void describe_window_close_buttons() {
  WidgetDescriptionList* list = active_widget_descriptions();
  if (list == nullptr) return;
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImVec2 pad = g.Style.FramePadding;
  for (const ImGuiWindow* w : g.Windows) {
    if (!w->Active || w->Hidden || !w->HasCloseButton || (w->Flags & ImGuiWindowFlags_NoTitleBar) ||
        (w->Flags & ImGuiWindowFlags_ChildWindow))
      continue;
    // Where the toolkit puts it: the title bar's right end, a square of the
    // title's font size inside the frame padding.
    const ImRect bar = w->TitleBarRect();
    const float side = bar.GetHeight() - pad.y * 2.0f;
    const WidgetRect rect{bar.Max.x - pad.x * 2.0f - side, bar.Min.y, bar.Max.x, bar.Max.y};
    const WidgetRect clip{w->OuterRectClipped.Min.x, w->OuterRectClipped.Min.y, w->OuterRectClipped.Max.x,
                          w->OuterRectClipped.Max.y};
    list->add_in_window(w, clip, ImHashStr("#CLOSE", 0, w->ID), rect,
                        WidgetDescription{WidgetKind::Button, true, "Close " + shown_part(w->Name), std::nullopt});
  }
}

}  // namespace ostrel::ui_shell::gui
