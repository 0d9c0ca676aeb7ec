#pragma once
// More helpers of the operations and setup windows beside those of
// tool_widgets.hpp: widgets that describe themselves to `ui.inspect`, so
// scripted clicks can aim at them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "tool_widgets.hpp"

namespace ostrel::ui_shell::tools {

// Describes the item the toolkit drew last.
inline void describe_last_item(WidgetKind kind, std::string_view label, std::optional<bool> selected = std::nullopt) {
  if (!active_widget_descriptions()) return;
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
    WidgetDescription d;
    d.kind = kind;
    d.label = std::string(label);
    d.selected = selected;
    return d;
  });
}

// Strong text: the bold family at the text size, in the full text colour
// (weak text is the toolkit's disabled colour).
inline void strong_text(std::string_view text) {
  ImFont* bold = font_of(FontFamily::Bold);
  if (bold) ImGui::PushFont(bold);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (bold) ImGui::PopFont();
}

// A button whose caption is strong text.
inline bool strong_button(const char* label) {
  ImFont* bold = font_of(FontFamily::Bold);
  if (bold) ImGui::PushFont(bold);
  const bool clicked = button(label);
  if (bold) ImGui::PopFont();
  return clicked;
}

// A combo box over a text setting: picking an entry stores its text.
template <class Choices>
bool text_combo(const char* label, std::string& value, const Choices& choices) {
  bool changed = false;
  const bool open = ImGui::BeginCombo(label, value.c_str());
  describe_last_item(WidgetKind::ComboBox, visible_label(label));
  if (open) {
    for (std::string_view c : choices) {
      const std::string entry(c);
      if (selectable(entry.c_str(), value == entry) && value != entry) {
        value = entry;
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}

}  // namespace ostrel::ui_shell::tools
