#pragma once
// Small drawing helpers of the tool windows: toolkit widgets that also
// report themselves to `ui.inspect` {"widgets": true}, and text at a size.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell::tools {

// The label without its "##id" part.
inline std::string visible_label(std::string_view label) {
  const auto at = label.find("##");
  return std::string(at == std::string_view::npos ? label : label.substr(0, at));
}

// Describes the item just drawn under the id `id`.
inline void describe_last(ImGuiID id, WidgetKind kind, std::string_view label, std::optional<bool> selected = {},
                          bool enabled = true) {
  const ImVec2 lo = ImGui::GetItemRectMin();
  const ImVec2 hi = ImGui::GetItemRectMax();
  describe_widget(id, WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return WidgetDescription{kind, enabled, visible_label(label), selected}; });
}

inline bool button(const char* label, ImVec2 size = ImVec2(0, 0)) {
  const ImGuiID id = ImGui::GetID(label);
  const bool clicked = ImGui::Button(label, size);
  describe_last(id, WidgetKind::Button, label);
  return clicked;
}

inline bool disabled_button(const char* label, bool enabled, ImVec2 size = ImVec2(0, 0)) {
  const ImGuiID id = ImGui::GetID(label);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(label, size);
  if (!enabled) ImGui::EndDisabled();
  describe_last(id, WidgetKind::Button, label, std::nullopt, enabled);
  return clicked && enabled;
}

inline bool selectable(const char* label, bool selected, ImGuiSelectableFlags flags = 0,
                       ImVec2 size = ImVec2(0, 0)) {
  const ImGuiID id = ImGui::GetID(label);
  const bool clicked = ImGui::Selectable(label, selected, flags, size);
  describe_last(id, WidgetKind::SelectableLabel, label, selected);
  return clicked;
}

inline bool checkbox(const char* label, bool* value) {
  const ImGuiID id = ImGui::GetID(label);
  const bool changed = ImGui::Checkbox(label, value);
  describe_last(id, WidgetKind::CheckBox, label, *value);
  return changed;
}

// A label at `size` points in `colour` (0: the text colour), in `family`,
// centred on a row `row` points tall (its own height at the least); it
// takes the row's room.
inline void sized_text_in_row(std::string_view text, float size, ImU32 colour, FontFamily family, float row) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const SizedFont sized = sized_font(family, size, text);
  ImFont* font = sized.font ? sized.font : ImGui::GetFont();
  const ImVec2 extent = font->CalcTextSizeA(sized.size, 1e9f, 0.0f, text.data(), text.data() + text.size());
  const float height = std::max(row, extent.y);
  const float y = pos.y + std::round((height - extent.y) / 2.0f);
  ImGui::GetWindowDrawList()->AddText(font, sized.size, ImVec2(pos.x, y),
                                      colour != 0 ? colour : ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                      text.data() + text.size());
  ImGui::Dummy(ImVec2(extent.x, height));
}

// A label at `size` points in `colour` (0: the text colour), in `family`.
inline void sized_text(std::string_view text, float size, ImU32 colour = 0,
                       FontFamily family = FontFamily::Proportional) {
  sized_text_in_row(text, size, colour, family, 0.0f);
}

// A label at `size` points centred on a row one frame height tall, where
// the labels beside framed widgets sit, rather than at the row's top.
inline void sized_text_on_row(std::string_view text, float size, ImU32 colour = 0,
                              FontFamily family = FontFamily::Proportional) {
  sized_text_in_row(text, size, colour, family, ImGui::GetFrameHeight());
}

// Inside a tool window opened at its default size: the first time it is
// shown, once its content has been measured, the window grows in height to
// show the content whole at its default width (at most to the bottom of the
// screen). Later the window keeps the size the user gives it.
inline void grow_to_content_once() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("##grown_to_content");
  if (memory->GetBool(key, false) || !(window->ContentSize.y > 0.0f)) return;  // measured from its second frame
  memory->SetBool(key, true);
  const float needed = window->ContentSize.y + 2.0f * window->WindowPadding.y + window->TitleBarHeight();
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  const float room = std::max(screen->WorkPos.y + screen->WorkSize.y - window->Pos.y, window->Size.y);
  if (needed > window->Size.y) ImGui::SetWindowSize(ImVec2(window->Size.x, std::min(needed, room)));
}

// A hint or a line of information: wrapped at the window's right edge, so a
// window of any width shows it whole.
inline void hint_text(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
}

// The width of a button showing `label`.
inline float button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

// Keeps the next item on the line of the last one when `width` more points
// fit before the window's right edge; otherwise it starts the next line.
inline void same_line_if_fits(float width) {
  const float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width;
  if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
}

// Gives the next slider or field with a label beside it the room the label
// leaves on the line, at least `least` points.
inline void width_beside_label(const char* label, float least) {
  const float label_w = ImGui::CalcTextSize(label, nullptr, true).x;
  const float room = ImGui::GetContentRegionAvail().x - (label_w > 0.0f ? label_w + ImGui::GetStyle().ItemInnerSpacing.x : 0.0f);
  ImGui::SetNextItemWidth(std::max(room, least));
}

// The green of counters and curves, and the weak text colour.
inline ImU32 counter_green(bool light) { return light ? IM_COL32(18, 108, 40, 255) : IM_COL32(104, 220, 120, 255); }
inline ImU32 weak_text(bool light) { return light ? IM_COL32(68, 70, 76, 255) : IM_COL32(150, 150, 152, 255); }

}  // namespace ostrel::ui_shell::tools
