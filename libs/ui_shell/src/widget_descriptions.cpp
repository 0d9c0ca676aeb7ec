#include "ostrel/ui_shell/widget_descriptions.hpp"

#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

namespace ostrel::ui_shell {

namespace {

thread_local WidgetDescriptionList* t_active = nullptr;

std::string slot_label(std::string_view prefix, std::size_t slot, std::string_view suffix = {}) {
  std::string s(prefix);
  s.push_back(' ');
  s.push_back(static_cast<char>('A' + slot));
  s.append(suffix);
  return s;
}

WidgetDescription make(WidgetKind kind, std::string label, std::optional<bool> selected = std::nullopt,
                       bool enabled = true) {
  WidgetDescription d;
  d.kind = kind;
  d.enabled = enabled;
  d.label = std::move(label);
  d.selected = selected;
  return d;
}

bool side_ok(float v) { return !std::isnan(v) && v <= 1'000'000.0f; }

}  // namespace

std::string_view widget_kind_name(WidgetKind kind) {
  static constexpr std::string_view names[] = {
      "label",      "link",         "text_edit",  "button",    "check_box",         "radio_button", "radio_group",
      "selectable_label", "combo_box", "slider",  "drag_value", "color_button",     "image",        "collapsing_header",
      "panel",      "progress_indicator", "window", "resize_handle", "scroll_bar",   "other"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "other";
}

void WidgetDescriptionList::add(std::uint64_t id, const WidgetRect& rect, WidgetDescription description) {
  // A popup measures itself in a hidden first frame, where its controls may
  // lie elsewhere than where the next frame draws them: nothing is listed
  // that is not on the screen.
  if (ImGui::GetCurrentContext() != nullptr)
    if (const ImGuiWindow* w = ImGui::GetCurrentContext()->CurrentWindow; w != nullptr && w->Hidden) return;
  widgets_.push_back({id, rect, std::move(description), window_});
}

WidgetDescriptionList* active_widget_descriptions() { return t_active; }

WidgetDescriptionScope::WidgetDescriptionScope(WidgetDescriptionList& list) : previous_(t_active) { t_active = &list; }
WidgetDescriptionScope::~WidgetDescriptionScope() { t_active = previous_; }

// Slot letters are formatted from the index alone; indices past J are a
// caller's fault and get no letter of their own.
WidgetDescription insert_slot_description(std::size_t slot) {
  return make(WidgetKind::Button, slot_label("Insert", slot < 10 ? slot : 9));
}
WidgetDescription send_slot_description(std::size_t slot) {
  return make(WidgetKind::Button, slot_label("Send", slot < 10 ? slot : 9));
}
WidgetDescription send_level_description(std::size_t slot) {
  return make(WidgetKind::Button, slot_label("Send", slot < 10 ? slot : 9, " level"));
}
WidgetDescription send_fader_description() { return make(WidgetKind::Slider, "Send level"); }
WidgetDescription instrument_slot_description() { return make(WidgetKind::Button, "Instrument"); }
WidgetDescription input_selector_description() { return make(WidgetKind::ComboBox, "Input"); }
WidgetDescription output_selector_description() { return make(WidgetKind::ComboBox, "Output"); }
WidgetDescription all_groups_row_description() { return make(WidgetKind::Button, "<ALL>"); }
WidgetDescription group_row_description(std::string_view name, bool ticked) {
  return make(WidgetKind::CheckBox, std::string(name), ticked);
}
WidgetDescription track_row_description(std::string_view name, bool selected) {
  return make(WidgetKind::SelectableLabel, std::string(name), selected);
}
WidgetDescription edit_mode_description(std::string_view mode_text, bool current) {
  return make(WidgetKind::RadioButton, std::string(mode_text), current);
}
WidgetDescription dock_tab_description(std::string_view title, bool active, bool area_enabled, const WidgetRect& rect) {
  const bool sane = side_ok(rect.left) && side_ok(rect.top) && side_ok(rect.right) && side_ok(rect.bottom);
  return make(WidgetKind::SelectableLabel, std::string(title), active, area_enabled && sane);
}
WidgetDescription dock_collapse_description(std::string_view title, bool collapsed, bool enabled) {
  return make(WidgetKind::CheckBox, std::string(title), collapsed, enabled);
}
WidgetDescription toolbar_button_description(std::string_view text, bool on, bool area_enabled, float width,
                                             float height) {
  const bool sized = width > 0.0f && width <= 4096.0f && height > 0.0f && height <= 4096.0f;
  return make(WidgetKind::Button, std::string(text), on, area_enabled && sized);
}
WidgetDescription track_header_toggle_description(std::string_view text, bool on, bool enabled) {
  return make(WidgetKind::Button, std::string(text), on, enabled);
}

}  // namespace ostrel::ui_shell
