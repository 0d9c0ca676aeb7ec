// Drawing of the main window.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "described_items.hpp"
#include "imgui_guards.hpp"
#include "menus/menu_widgets.hpp"
#include "painters/appearance.hpp"
#include "ostrel/engine/command_hold.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/control.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/command_palette.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/clip_effects.hpp"
#include "ostrel/ui_shell/io_setup.hpp"
#include "ostrel/ui_shell/midi_editor.hpp"
#include "ostrel/ui_shell/ops_windows.hpp"
#include "ostrel/ui_shell/renderer_window.hpp"
#include "ostrel/ui_shell/score_editor.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/tool_windows.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/ui_shell/ui_texts.hpp"
#include "ostrel/ui_shell/video_windows.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

void status_bar(UiApp& app, float height) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + vp->Size.y - height));
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x, height));
  gui::WindowScope win("##status", nullptr,
                       ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  if (!win) return;
  const auto& e = app.engine();
  const std::string status = app.status_line();
  ImGui::TextUnformatted(status.empty() ? "Ready" : status.c_str());
  std::string right = fmt::format("rev {}  undo {}", e.revision(), e.undo_stack().size());
  ImGui::SameLine(ImGui::GetWindowWidth() - ImGui::CalcTextSize(right.c_str()).x - 12.0f);
  ImGui::TextDisabled("%s", right.c_str());
}

}  // namespace

// Each of the context's windows takes its default place and size again when
// next drawn, as on its first frame.
void forget_window_placements() {
  ImGui::ClearIniSettings();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  constexpr ImGuiCond kAgain = ImGuiCond_Once | ImGuiCond_FirstUseEver | ImGuiCond_Appearing;
  for (ImGuiWindow* w : GImGui->Windows) {
    if (w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_Popup)) continue;
    w->SetWindowPosAllowFlags |= kAgain;
    w->SetWindowSizeAllowFlags |= kAgain;
    w->SetWindowCollapsedAllowFlags |= kAgain;
    // Where the toolkit puts a new window that names no place of its own.
    w->Pos = ImVec2(vp->Pos.x + 60, vp->Pos.y + 60);
    w->Collapsed = false;
    if ((w->Flags & ImGuiWindowFlags_AlwaysAutoResize) == 0) {
      w->AutoFitFramesX = w->AutoFitFramesY = 2;
      w->AutoFitOnlyGrows = false;
    }
  }
}

MainWindow main_window_view(const UiApp& app) {
  return app.ui_state.mix_separate ? MainWindow::Edit : app.ui_state.window;
}

bool mix_window_shown(const UiApp& app) {
  return app.ui_state.mix_separate || app.ui_state.window == MainWindow::Mix;
}

// The documents the dock areas host: one call each hands them over.
void edit_canvas_body(UiApp& app, GuiContext& ctx, const ui::DockRect& rect) {
  edit_canvas_ui(app, ctx, EditRect{rect.min_x, rect.min_y, rect.max_x, rect.max_y});
}
void mix_canvas_body(UiApp& app, GuiContext& ctx, const ui::DockRect& rect) {
  mix::mix_window_ui(app, mix::Rect{rect.min_x, rect.min_y, rect.max_x, rect.max_y});
}
void midi_editor_body(UiApp& app, GuiContext& ctx, float width, float height) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  midi_editor_ui(app, ctx, at.x, at.y, at.x + width, at.y + height);
}

// While it lives the frame is drawn: the session it shows is held, so
// nothing read during the pass is freed, and commands wait for its end.
class UiApp::DrawPass {
 public:
  explicit DrawPass(UiApp& app) : app_(app) {
    app_.frame_session_ = app_.engine_->snapshot();
    app_.drawing_ = true;
  }
  ~DrawPass() {
    app_.drawing_ = false;
    app_.frame_session_.reset();
  }
  DrawPass(const DrawPass&) = delete;
  DrawPass& operator=(const DrawPass&) = delete;

 private:
  UiApp& app_;
  engine::CommandHold hold_;  // a command run straight at the engine meanwhile is a fault
};

bool UiApp::draw_pass(const std::function<void()>& draw) {
  if (drawing_) {
    draw();
    return false;
  }
  {
    DrawPass pass(*this);
    draw();
  }
  if (posted_.empty()) return false;
  run_posted();
  return true;
}

void UiApp::ui(GuiContext& ctx) {
  install_wanted_theme(*this);
  if (!fonts_applied) {
    ctx.request_repaint();
    return;
  }
  // A window closed since the last frame forgets who opened it; one that
  // input a request queued opens in this frame (or the commands it posts
  // open) keeps that request's limit.
  forget_closed_windows();
  const FileAuthority frame_authority = FileAuthority::in_force();
  const std::vector<std::string> open_before = frame_authority.full ? std::vector<std::string>{} : open_window_keys();
  if (draw_pass([&] { draw_frame(ctx); })) ctx.request_repaint();
  note_opened_windows(open_before, frame_authority);
  modal_shown = modal_holds_input();
  // A floating window that closed, or all of them once the Mix window has
  // closed, is held by nothing any more: it opens again where it is asked.
  if (!floating_window_hosts.empty()) {
    const std::vector<std::string> open = floating_window_keys();
    std::erase_if(floating_window_hosts, [&](const auto& held) {
      return !ui_state.mix_separate || std::find(open.begin(), open.end(), held.first) == open.end();
    });
  }

  const auto& t = engine().transport();
  // Faster while audio runs, slower while meters finish their fall.
  const bool falling = std::any_of(meters.begin(), meters.end(), [](const auto& m) { return m.second.peak_l > 0.0001f; });
  if (t.playing || input_monitoring_active())
    ctx.request_repaint_after(std::chrono::milliseconds(mix_window_shown(*this) ? 16 : 33));
  else if (falling) ctx.request_repaint_after(std::chrono::milliseconds(80));
  else if (!pending_screenshots.empty() || !synthetic_input.empty()) ctx.request_repaint();
}

// The recovery prompt holds the input as a modal dialog does.
bool UiApp::modal_holds_input() const {
  return dialog.has_value() || !recoverable_autosaves.empty() || ImGui::GetTopMostPopupModal() != nullptr;
}

void UiApp::draw_frame(GuiContext& ctx) {
  if (reset_area_memory) {
    reset_area_memory = false;
    forget_window_placements();
    reset_mix_area_memory = true;  // the separate window's too, when it next draws
  }
  // A frame that a `ui.inspect` with widgets waits for lists the controls
  // it describes; other frames build no list.
  std::optional<WidgetDescriptionList> described;
  std::optional<WidgetDescriptionScope> describing;
  if (!widget_inspections.empty()) describing.emplace(described.emplace());
  handle_shortcuts(*this, ctx);
  drop_targets.clear();  // the sampler drop zones drawn below register again
  mix_window_drawn = false;
  const float menu_h = show_menu_bar(*this);
  const float status_h = ImGui::GetFrameHeightWithSpacing() + 4.0f;
  // The Edit window brings its own toolbar and status line around the dock
  // area; the Mix window keeps the plain status bar.
  if (main_window_view(*this) == MainWindow::Mix) {
    main_dock_areas(*this, ctx, menu_h, status_h);
    status_bar(*this, status_h);
  } else {
    edit_window_ui(ctx, menu_h, 0.0f);
  }
  if (ui_state.mix_separate) mix_viewport_ui(*this, ctx);
  // Later windows come above earlier ones.
  held_windows_ui(*this, ctx, InputWindow::Main);
  settings_windows_ui(ctx);
  recovery_prompt_ui(*this, ctx);
  modal_dialogs_ui(*this, ctx);
  // The next frame when a held tooltip is due (whole milliseconds, not one
  // more for a float's last bit).
  if (const auto wait = hold_early_tooltips())
    ctx.request_repaint_after(std::chrono::milliseconds(std::lround(std::ceil(*wait * 1000.0 - 1e-3))));
  if (described) {
    gui::describe_window_close_buttons();
    described->drop_covered();
    describing.reset();
    answer_widget_inspections(*this, ctx, described->take());
  }
}

}  // namespace ostrel::ui_shell
