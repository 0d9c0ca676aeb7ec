// The bounce dialog's dither checkbox and the drag-toggle checkbox.
#include "ostrel/ui_shell/bounce_dither.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

bool drag_toggle_checkbox(const char* label, bool& value) {
  // The toolkit toggles its copy on the release; the stroke rules decide.
  bool shown = value;
  const bool pressed = ImGui::Checkbox(label, &shown);
  return mix::checkbox_drag_paint(pressed, value);
}

bool dither_option_ui(bool enabled, bool& dither) {
  // Begin and end must stay paired, so both test the same unchanged `enabled`.
  if (!enabled) ImGui::BeginDisabled();
  const bool changed = drag_toggle_checkbox("Dither (TPDF)", dither);
  if (!enabled) ImGui::EndDisabled();
  // The item queries here and below refer to the last item submitted, so a widget added in between
  // would be described in place of the checkbox. `dither` is read after the toggle has been
  // handled, so the description carries the new state.
  describe_widget(ImGui::GetItemID(),
                  WidgetRect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                             ImGui::GetItemRectMax().y},
                  [&] { return WidgetDescription{WidgetKind::CheckBox, enabled, "Dither (TPDF)", dither}; });
  // ImGui reports no hover on disabled items by default; the flag keeps the explanation available
  // while the option is greyed out.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip(
        "Adds \u00b11 LSB triangular dither when writing 16- or 24-bit files. Leave it off when the master chain "
        "already dithers.");
  return changed;
}

}  // namespace ostrel::ui_shell
