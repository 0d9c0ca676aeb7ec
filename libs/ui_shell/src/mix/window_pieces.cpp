#include "ostrel/ui_shell/mix/window_pieces.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "../imgui_guards.hpp"
#include "../menus/menu_widgets.hpp"
#include "ostrel/engine/bounce.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/mix/pickers.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_state.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "paint_util.hpp"

namespace ostrel::ui_shell::mix {

std::string top_bar_title(std::string_view session_name, bool dirty, bool mix_separate, MainWindow window) {
  const bool edit = mix_separate || window == MainWindow::Edit;
  return fmt::format("{}{}  \u2014  {}", session_name, dirty ? " *" : "", edit ? "Edit" : "Mix");
}

void top_bar_ui(UiApp& app, Color title_colour) {
  const ImVec4 dim = ImGui::ColorConvertU32ToFloat4(to_im(title_colour));
  if (gui::MenuScope m{"Varnel"}) app_menu_ui(app);
  const auto bindings = menu_command_bindings();
  const auto tree = build_menu_tree();
  for (const auto& top : tree) {
    gui::IdScope id(top.path.c_str());
    if (gui::MenuScope m{top.label.c_str()}) top_menu_ui(top, app, bindings, dim);
  }
  const std::string title = top_bar_title(app.engine().session().name, app.engine().is_dirty(),
                                          app.ui_state.mix_separate, app.ui_state.window);
  ImGui::TextColored(dim, "%s", title.c_str());
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [&] { return WidgetDescription{WidgetKind::Label, true, title, std::nullopt}; });
}

void route_label_ui(UiApp& app, const model::Route& route) {
  const std::string text = route_label(app.engine().session(), route);
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_im(palette::value_green.get())), "%s", text.c_str());
}

void shortcut_label_ui(std::string_view shortcut, Color colour) {
  const std::string text = command_shortcut_text(shortcut, ImGui::GetIO().ConfigMacOSXBehaviors);
  const ImVec2 size = text_size(FontFamily::Proportional, 10.0f, text);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  draw_text(ImGui::GetWindowDrawList(), FontFamily::Proportional, 10.0f, at, colour, text);
}

std::string progress_percent_text(double fraction) {
  const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  return fmt::format("{:.0f}%", std::round(f * 100.0));
}

void bounce_progress_row_ui(bool& cancel, const engine::BounceJob& job) {
  if (ImGui::Button("Cancel")) cancel = true;
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                  [] { return WidgetDescription{WidgetKind::Button, true, "Cancel", std::nullopt}; });
  ImGui::SameLine();
  const std::string text = progress_percent_text(bounce_progress_fraction(job));
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(to_im(palette::text.get())), "%s", text.c_str());
}

}  // namespace ostrel::ui_shell::mix
