// The bounce dialog's dither checkbox and the drag-toggle checkbox.
#include "ostrel/ui_shell/bounce_dither.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

// The value a drag that began on a drag-toggle checkbox carries: 0 none,
// 1 off, 2 on. Kept in the toolkit's own storage, so it never outlives the
// pressed button.
constexpr ImGuiID kDragKey = 0x6f737472u;

}  // namespace

bool drag_toggle_checkbox(const char* label, bool& value) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The toolkit's own toggle (on release) is ignored: this one toggles on
  // press so that a drag can carry the new value on.
  bool shown = value;
  ImGui::Checkbox(label, &shown);
  bool changed = false;
  if (ImGui::IsItemActivated()) {
    value = !value;
    changed = true;
    storage->SetInt(kDragKey, value ? 2 : 1);
  } else if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    const int drag = storage->GetInt(kDragKey, 0);
    if (drag != 0 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) && value != (drag == 2)) {
      value = drag == 2;
      changed = true;
    }
  }
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) storage->SetInt(kDragKey, 0);
  return changed;
}

bool dither_option_ui(bool enabled, bool& dither) {
  if (!enabled) ImGui::BeginDisabled();
  const bool changed = drag_toggle_checkbox("Dither (TPDF)", dither);
  if (!enabled) ImGui::EndDisabled();
  describe_widget(ImGui::GetItemID(),
                  WidgetRect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                             ImGui::GetItemRectMax().y},
                  [&] { return WidgetDescription{WidgetKind::CheckBox, enabled, "Dither (TPDF)", dither}; });
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip(
        "Adds \u00b11 LSB triangular dither when writing 16- or 24-bit files. Leave it off when the master chain "
        "already dithers.");
  return changed;
}

}  // namespace ostrel::ui_shell
