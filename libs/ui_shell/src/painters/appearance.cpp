// The Appearance window, the per-frame look and the interface scale.
#include "painters/appearance.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "imgui_guards.hpp"
#include "ostrel/ui_shell/bounce_dither.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

const char* theme_label(ThemeMode m) {
  switch (m) {
    case ThemeMode::System: return "System";
    case ThemeMode::Light: return "Light";
    case ThemeMode::Dark: break;
  }
  return "Dark";
}

const char* theme_mode_text(ThemeMode m) {
  switch (m) {
    case ThemeMode::System: return "system";
    case ThemeMode::Light: return "light";
    case ThemeMode::Dark: break;
  }
  return "dark";
}

// The grid's labels, in row order.
constexpr const char* kScaleLabel = "Interface scale";
constexpr const char* kMotionLabel = "Reduce motion";
constexpr const char* kThemeLabel = "Theme";
constexpr const char* kAutoUpdateLabel = "Auto-update configuration";
// The controls keep at least this width; a label that would leave them less
// wraps.
constexpr float kMinControlWidth = 120.0f;

// A row's label cell, wrapped at the column's edge.
void label_cell(const char* label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(label);
  ImGui::PopTextWrapPos();
  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(-FLT_MIN);  // the control fills its cell
}

// The label column: as wide as the widest label while the controls keep
// their width, never narrower than the widest word.
float label_column_width(float available, float cell_padding) {
  float widest = 0.0f, widest_word = 0.0f;
  for (const char* label : {kScaleLabel, kMotionLabel, kThemeLabel, kAutoUpdateLabel}) {
    widest = std::max(widest, ImGui::CalcTextSize(label).x);
    for (const char* p = label; *p != '\0';) {
      const char* end = p;
      while (*end != '\0' && *end != ' ') ++end;
      widest_word = std::max(widest_word, ImGui::CalcTextSize(p, end).x);
      p = *end == ' ' ? end + 1 : end;
    }
  }
  return std::max(widest_word, std::min(widest, available - 4.0f * cell_padding - kMinControlWidth));
}

void describe_last(WidgetKind kind, const char* label, std::optional<bool> selected = std::nullopt) {
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(GImGui->LastItemData.ID, WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
    WidgetDescription d;
    d.kind = kind;
    d.label = label;
    d.selected = selected;
    return d;
  });
}

}  // namespace

void install_wanted_theme(UiApp& app) {
  const ThemeMode mode = app.ui_state.theme;
  const bool want = wanted_light(mode, mode == ThemeMode::System ? system_prefers_light() : std::nullopt);
  if (!theme_needs_apply(app.applied_theme, want, light_theme())) return;
  apply_theme(want);
  app.applied_theme = want ? AppliedLook::Light : AppliedLook::Dark;
}

void theme_choices_ui(ThemeMode current, std::optional<ThemeMode>& picked) {
  for (ThemeMode m : {ThemeMode::Dark, ThemeMode::Light, ThemeMode::System}) {
    if (ImGui::Selectable(theme_label(m), m == current)) picked = m;
    describe_last(WidgetKind::SelectableLabel, theme_label(m), m == current);
  }
}

void appearance_settings_rows(UiApp& app) {
  // Interface scale: 75 % to 150 % in steps of 5 %.
  label_cell(kScaleLabel);
  {
    float v = clamp_interface_scale(app.interface_scale);
    std::string text = scale_percent_text(v);
    std::string format;
    for (char c : text) {
      format += c;
      if (c == '%') format += '%';  // shown as it is, not as a number format
    }
    if (ImGui::SliderFloat("##interface_scale", &v, kMinInterfaceScale, kMaxInterfaceScale, format.c_str())) {
      v = std::round(v / kInterfaceScaleStep) * kInterfaceScaleStep;
      app.interface_scale = clamp_interface_scale(v);
    }
    describe_last(WidgetKind::Slider, kScaleLabel);
  }
  label_cell(kMotionLabel);
  drag_toggle_checkbox("##reduce_motion", app.reduce_motion);
  describe_last(WidgetKind::CheckBox, kMotionLabel, app.reduce_motion);

  label_cell(kThemeLabel);
  std::optional<ThemeMode> picked;
  const ThemeMode current = app.ui_state.theme;
  const bool open = ImGui::BeginCombo("##theme_mode", theme_label(current));
  describe_last(WidgetKind::ComboBox, kThemeLabel);
  if (open) {
    theme_choices_ui(current, picked);
    ImGui::EndCombo();
  }
  // The value already current still runs the command.
  if (picked) (void)app.run_command("ui.theme", nlohmann::json{{"mode", theme_mode_text(*picked)}});

  label_cell(kAutoUpdateLabel);
  drag_toggle_checkbox("##config_auto_update", app.auto_update_configuration);
  describe_last(WidgetKind::CheckBox, kAutoUpdateLabel, app.auto_update_configuration);
}

void appearance_window_body(UiApp& app) {
  {
    // 12 x 8 points between the cells: half of it on each side of each.
    const ImVec2 kCellPadding(6.0f, 4.0f);
    gui::StyleVarScope spacing(ImGuiStyleVar_CellPadding, kCellPadding);
    const float labels = label_column_width(ImGui::GetContentRegionAvail().x, kCellPadding.x);
    if (ImGui::BeginTable("appearance_grid", 2)) {
      ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, labels);
      ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
      appearance_settings_rows(app);
      ImGui::EndTable();
    }
  }
  const bool reset = ImGui::Button("Reset");
  describe_last(WidgetKind::Button, "Reset");
  if (reset) {
    app.interface_scale = 1.0f;
    app.reduce_motion = false;
    (void)app.run_command("ui.theme", nlohmann::json{{"mode", "dark"}});
  }
}

void appearance_window_ui(UiApp& app, InputWindow in) {
  if (!app.show_ui_customization || app.floating_window_host(UiApp::kAppearanceWindowKey) != in) return;
  ImGui::SetNextWindowSize(ImVec2(320, 180), ImGuiCond_FirstUseEver);
  gui::TitleFontScope title_font(sized_font(FontFamily::Bold, 13.0f, "Appearance").font);
  gui::WindowScope w("Appearance", &app.show_ui_customization);
  title_font.end();
  if (w) appearance_window_body(app);
}

void UiApp::settings_windows_ui(GuiContext& ctx) {
  // The timed update of the active configuration goes straight to the UI
  // command handler; its outcome is dropped.
  if (configuration_update_due(auto_update_configuration, !ui_state.configurations.empty(), ctx.time_seconds(),
                               last_config_update))
    (void)handle_ui_command(*this, "window.config_update", nlohmann::json::object());

  // The zoom changes only with no pointer button held (in either native
  // window: the Appearance window may be the Mix window's), so a dragged
  // scale slider stays under the pointer until it is released.
  const bool held = ImGui::IsAnyMouseDown() || ctx.pointer_down();
  const ScaleMotionStep step = scale_motion_step(interface_scale, reduce_motion, held, applied_scale_motion);
  if (step.zoom) set_zoom_factor(ctx, *step.zoom);
  if (step.animation_time) set_animation_time(*step.animation_time);
}

}  // namespace ostrel::ui_shell
