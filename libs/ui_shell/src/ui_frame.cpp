// Drawing of the main window.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "imgui_guards.hpp"
#include "menus/menu_widgets.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/control.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/ui_shell/ui_texts.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

void apply_theme(ThemeMode mode) {
  static int applied = -1;
  int want = mode == ThemeMode::Light ? 1 : 0;
  if (applied == want) return;
  if (want == 1) ImGui::StyleColorsLight();
  else ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0.0f;
  style.FrameRounding = 3.0f;
  applied = want;
  set_light_theme_applied(want == 1);
}

void run_and_forget(UiApp& app, std::string_view id, nlohmann::json params) {
  (void)app.run_command(id, std::move(params));
}

void edit_window(UiApp& app, float top, float bottom) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + top));
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x, vp->Size.y - top - bottom));
  gui::WindowScope win("##edit", nullptr,
                       ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus);
  if (!win) return;
  // The tool strip sits at a fixed place so that scripted clicks can find it.
  const ImVec2 origin = ImGui::GetWindowPos();
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 8, origin.y + 8));
  {
    gui::IdScope id("toolstrip");
    auto toggle = [&](const char* label, std::string_view command, bool on) {
      if (on) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
      bool clicked = ImGui::Button(label, ImVec2(120, 28));
      if (on) ImGui::PopStyleColor();
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      describe_widget(ImGui::GetID(label), WidgetRect{lo.x, lo.y, hi.x, hi.y},
                      [&] { return toolbar_button_description(label, on, true, hi.x - lo.x, hi.y - lo.y); });
      if (clicked) run_and_forget(app, command, nlohmann::json::object());
    };
    toggle("Transport", "window.transport", app.ui_state.show_transport);
    ImGui::SameLine();
    toggle("Undo History", "window.undo_history", app.ui_state.show_undo_history);
    ImGui::SameLine();
    toggle(app.ui_state.window == MainWindow::Mix ? "Edit" : "Mix", "window.toggle_mix_edit", false);
  }
  ImGui::Separator();
  const auto& session = app.engine().session();
  ImGui::Text("%s", session.name.c_str());
  ImGui::SameLine();
  ImGui::TextDisabled("%s", app.ui_state.window == MainWindow::Mix ? "Mix" : "Edit");
  ImGui::Spacing();
  if (session.tracks.empty()) {
    ImGui::TextDisabled("No tracks");
  } else if (ImGui::BeginTable("tracks", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV)) {
    ImGui::TableSetupColumn("#", ImGuiTableColumnFlags_WidthFixed, 40.0f);
    ImGui::TableSetupColumn("Track");
    ImGui::TableHeadersRow();
    int n = 0;
    for (const auto& t : session.tracks) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::Text("%d", ++n);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(t.name.c_str());
    }
    ImGui::EndTable();
  }
}

void status_bar(UiApp& app, float height) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + vp->Size.y - height));
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x, height));
  gui::WindowScope win("##status", nullptr,
                       ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  if (!win) return;
  const auto& e = app.engine();
  ImGui::TextUnformatted(app.ui_state.status.empty() ? "Ready" : app.ui_state.status.c_str());
  std::string right = fmt::format("rev {}  undo {}", e.revision(), e.undo_stack().size());
  ImGui::SameLine(ImGui::GetWindowWidth() - ImGui::CalcTextSize(right.c_str()).x - 12.0f);
  ImGui::TextDisabled("%s", right.c_str());
}

void floating_windows(UiApp& app) {
  auto& s = app.ui_state;
  if (s.show_transport) {
    ImGui::SetNextWindowSize(ImVec2(320, 90), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowPos(ImVec2(420, 140), ImGuiCond_FirstUseEver);
    gui::WindowScope w("Transport", &s.show_transport);
    if (w) {
      const auto& t = app.engine().transport();
      ImGui::Text("%s  position %lld", t.playing ? "Playing" : "Stopped", static_cast<long long>(t.position));
    }
  }
  if (s.show_undo_history) {
    ImGui::SetNextWindowSize(ImVec2(280, 240), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowPos(ImVec2(760, 140), ImGuiCond_FirstUseEver);
    gui::WindowScope w("Undo History", &s.show_undo_history);
    if (w) {
      for (const auto& u : app.engine().undo_stack()) ImGui::BulletText("%s", u.label.c_str());
    }
  }
  if (s.show_about) {
    gui::WindowScope w("关于 Varnel", &s.show_about, ImGuiWindowFlags_AlwaysAutoResize);
    if (w) ImGui::TextUnformatted("Varnel 0.12.1");
  }
}

}  // namespace

void UiApp::ui(GuiContext& ctx) {
  apply_theme(ui_state.theme);
  if (!fonts_applied) {
    ctx.request_repaint();
    return;
  }
  if (reset_area_memory) {
    reset_area_memory = false;
    ImGui::LoadIniSettingsFromMemory("");
  }
  // A frame that a `ui.inspect` with widgets waits for lists the controls
  // it describes; other frames build no list.
  std::optional<WidgetDescriptionList> described;
  std::optional<WidgetDescriptionScope> describing;
  if (!widget_inspections.empty()) describing.emplace(described.emplace());
  handle_shortcuts(*this, ctx);
  drop_targets.clear();  // the sampler drop zones drawn below register again
  const float menu_h = show_menu_bar(*this);
  const float status_h = ImGui::GetFrameHeightWithSpacing() + 4.0f;
  edit_window(*this, menu_h, status_h);
  status_bar(*this, status_h);
  if (ui_state.mix_separate) separate_mix_window(*this);
  floating_windows(*this);
  if (described) {
    describing.reset();
    answer_widget_inspections(*this, ctx, described->take());
  }

  const auto& t = engine().transport();
  // Faster while audio runs, slower while meters finish their fall.
  const bool falling = std::any_of(meters.begin(), meters.end(), [](const auto& m) { return m.second.peak_l > 0.0001f; });
  if (t.playing || input_monitoring_active())
    ctx.request_repaint_after(std::chrono::milliseconds(ui_state.window == MainWindow::Mix ? 16 : 33));
  else if (falling) ctx.request_repaint_after(std::chrono::milliseconds(80));
  else if (!pending_screenshots.empty() || !synthetic_input.empty()) ctx.request_repaint();
}

}  // namespace ostrel::ui_shell
