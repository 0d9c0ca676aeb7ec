// The Edit and Mix windows' dock areas: one frame of checks, drawing and
// applying gestures, and the panels each area shows.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "menus/menu_widgets.hpp"
#include "ostrel/ui/docking/json.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// Whether a native window has keyboard focus, kept between frames (one
// record per window: the main one and the separate Mix window). Without a
// window manager (Xvfb) no focus event ever comes, so it starts focused and
// only a reported loss clears it.
struct DockWindowFocus {
  bool focused = true;
};
// When the settings were last looked at while a dock drag ran.
struct DockSaveClock {
  double last = -1e300;
};

constexpr WidgetMemory::Id kFocusKey = 0x6f7374726c666f63ull;  // fixed keys of app-wide records
constexpr WidgetMemory::Id kMixFocusKey = 0x6f7374726c6d6678ull;
constexpr WidgetMemory::Id kSaveKey = 0x6f7374726c736176ull;

Workspace& workspace_of(UiState& s, MainWindow w) { return w == MainWindow::Edit ? s.docking : s.mix_docking; }

// What each panel needs to be usable, and how wide a list may grow.
ui::SizeLimits panel_limits(Panel p) {
  switch (p) {
    case Panel::canvas: return ui::SizeLimits{300, 240, ui::kMaxExtent, ui::kMaxExtent};
    case Panel::tracks: return ui::SizeLimits{140, 120, 520, ui::kMaxExtent};
    case Panel::clips: return ui::SizeLimits{180, 120, 720, ui::kMaxExtent};
    case Panel::midi: return ui::SizeLimits{420, 260, ui::kMaxExtent, ui::kMaxExtent};
    case Panel::memory: return ui::SizeLimits{260, 160, ui::kMaxExtent, ui::kMaxExtent};
    case Panel::history: return ui::SizeLimits{200, 160, 720, ui::kMaxExtent};
  }
  return ui::SizeLimits{};
}

DockInput frame_input(UiApp& app, GuiContext& ctx, MainWindow window) {
  DockInput in;
  const bool own_window = window == MainWindow::Mix && app.ui_state.mix_separate;
  auto& focus = app.widget_memory.get_or_insert_with<DockWindowFocus>(own_window ? kMixFocusKey : kFocusKey,
                                                                      [] { return DockWindowFocus{}; });
  for (const auto& e : ctx.frame_events()) {
    if (e.kind == InputEvent::Kind::Focus) focus.focused = e.pressed;
    if (e.kind != InputEvent::Kind::Key || !e.pressed) continue;
    if (e.key == Key::Escape) in.escape = true;
    if (e.key == Key::ArrowLeft) in.arrow_x = -1;
    if (e.key == Key::ArrowRight) in.arrow_x = 1;
    if (e.key == Key::ArrowUp) in.arrow_y = -1;
    if (e.key == Key::ArrowDown) in.arrow_y = 1;
    if (!e.modifiers.ctrl && !e.modifiers.command) {
      in.left = in.left || e.key == Key::ArrowLeft;
      in.right = in.right || e.key == Key::ArrowRight;
      in.up = in.up || e.key == Key::ArrowUp;
      in.down = in.down || e.key == Key::ArrowDown;
    }
  }
  const auto id = dock_area_id(window);
  if (auto esc = app.widget_memory.get<DockEscape>(id); esc && esc->pressed) in.escape = true;
  app.widget_memory.remove<DockEscape>(id);
  in.window_focused = focus.focused;
  return in;
}

DockStyle app_dock_style(bool light) {
  const DockColours c = dock_colours(light);
  DockStyle s = DockStyle::from_gui_style(ImGui::GetStyle());
  s.font_size = 11.5f;
  s.border_width = 1.0f;
  s.border = c.border;
  s.header_height = 26.0f;
  s.min_panel_size = 96.0f;
  s.body_fill = c.body_fill;
  s.header_fill = c.header_fill;
  s.selected_tab_fill = c.selected_tab_fill;
  s.text = c.text;
  s.weak_text = c.weak_text;
  s.accent = c.accent;
  return s;
}

// The application's viewer: the panels' bodies; the dock's texts, menus and
// headers as they are.
class AppTabViewer final : public TabViewer {
 public:
  AppTabViewer(UiApp& app, GuiContext& ctx, MainWindow window, const ImU32& canvas_background)
      : app_(app), ctx_(ctx), window_(window), canvas_background_(canvas_background) {}

  void ui(const ui::DockRect& rect, Panel panel) override {
    switch (panel) {
      case Panel::canvas:
        // The Mix view and the Edit canvas at full size paint all of their
        // rectangle themselves.
        if (window_ == MainWindow::Edit &&
            !edit_canvas_covers(app_, EditRect{rect.min_x, rect.min_y, rect.max_x, rect.max_y}))
          ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(rect.min_x, rect.min_y), ImVec2(rect.max_x, rect.max_y),
                                                    canvas_background_);
        if (window_ == MainWindow::Edit) edit_canvas_body(app_, ctx_, rect);
        else mix_canvas_body(app_, ctx_, rect);
        break;
      case Panel::tracks: tracks_groups_panel_ui(app_); break;
      case Panel::clips: clip_list_panel_ui(app_); break;
      case Panel::midi:
        app_.widget_memory.insert(midi_body_memory_id(), MidiBodyRect{rect});
        show_with_minimum_size(420.0f, 260.0f, [&](float w, float h) { midi_editor_body(app_, ctx_, w, h); });
        break;
      case Panel::memory: memory_locations_panel_ui(app_); break;
      case Panel::history: undo_history_panel_ui(app_); break;
    }
  }
  std::string title(const ui::DockRect&, Panel, std::string_view default_title, const DockStyle&,
                    std::uint32_t) override {
    return std::string(default_title);
  }
  std::string label(const ui::DockRect&, std::string_view default_label, const DockStyle&, std::uint32_t) override {
    return std::string(default_label);
  }
  void context_menu(const ui::DockRect&, Panel) override {}
  float header_width(std::span<const Panel>, std::size_t, bool) override { return 0.0f; }
  void header_ui(const ui::DockRect&, std::span<const Panel>, std::size_t, bool) override {}

 private:
  UiApp& app_;
  GuiContext& ctx_;
  MainWindow window_;
  const ImU32& canvas_background_;
};

bool drag_running(const UiApp& app) {
  for (MainWindow w : {MainWindow::Edit, MainWindow::Mix}) {
    const auto id = dock_area_id(w);
    if (app.widget_memory.get<DockTabDrag>(id) || app.widget_memory.get<DockGroupDrag>(id)) return true;
    if (ImGuiContext* g = ImGui::GetCurrentContext(); g != nullptr && g->ActiveId != 0) {
      if (auto owned = app.widget_memory.get<DockOwnedIds>(id)) {
        if (std::find(owned->ids.begin(), owned->ids.end(), g->ActiveId) != owned->ids.end()) return true;
      }
    }
  }
  return false;
}

}  // namespace

void dock_area_ui(UiApp& app, GuiContext& ctx, const ui::DockRect& area, MainWindow window) {
  UiState& state = app.ui_state;
  const bool light = light_appearance(app);
  // Drawn from a copy: the stored layout stays in place while panels draw
  // (a panel's command or a failure inside then sees the real one), and the
  // result is stored once.
  const Workspace previous = workspace_of(state, window);
  Workspace current = previous;
  auto check = window == MainWindow::Edit ? validate_workspace(current) : validate_workspace_for(current);
  if (check) check = apply_panel_visibility(current, state, window);
  if (!check) {
    state.status = fmt::format("Panel layout could not be restored: {}", check.error());
    current = window == MainWindow::Edit ? default_edit_workspace() : default_mix_workspace();
    (void)apply_panel_visibility(current, state, window);
  }
  sync_dock_area_memory(app.widget_memory, previous, current, window);

  DockAreaSettings settings;
  settings.dock_id = dock_area_id(window);
  settings.opaque_body = [&](Panel p, const ui::DockRect& r) {
    return p == Panel::canvas && (window == MainWindow::Mix ||
                                  edit_canvas_covers(app, EditRect{r.min_x, r.min_y, r.max_x, r.max_y}));
  };
  const ImU32 canvas_background = light ? IM_COL32(0xcc, 0xce, 0xd2, 255) : IM_COL32(0x25, 0x25, 0x26, 255);
  AppTabViewer viewer(app, ctx, window, canvas_background);
  const PanelTitleFn title = [](Panel p) { return std::string(panel_title(p)); };
  const DockInput input = frame_input(app, ctx, window);

  // The host window covers the area under the floating panel windows.
  const ImVec2 size(std::max(area.width(), 1.0f), std::max(area.height(), 1.0f));
  const std::string host = window == MainWindow::Edit ? "##dock-edit" : "##dock-mix";
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse;
  // The panels cover nearly all of the area: the window's background is
  // painted only in the gaps between them.
  settings.gap_fill = ImGui::GetColorU32(ImGuiCol_WindowBg);
  // Drawn inside a window (the Mix window inside the main window, where no
  // second native window opens), the host is a child of it: drawn, clipped
  // and raised with that window.
  const bool inside_window = !ImGui::GetCurrentWindowRead()->IsFallbackWindow;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  bool shown = false;
  if (inside_window) {
    ImGui::SetCursorScreenPos(ImVec2(area.min_x, area.min_y));
    shown = ImGui::BeginChild(host.c_str(), size, false, flags | ImGuiWindowFlags_NoBackground);
  } else {
    ImGui::SetNextWindowPos(ImVec2(area.min_x, area.min_y));
    ImGui::SetNextWindowSize(size);
    shown = ImGui::Begin(host.c_str(), nullptr,
                         flags | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground);
  }
  ImGui::PopStyleVar(2);
  DockOutput out;
  if (shown) {
    out = dock_area_show(settings, area, current.layout, app_dock_style(light), title, &ui::default_panel_rules,
                         &panel_limits, viewer, input, app.widget_memory);
  }
  if (inside_window) ImGui::EndChild();
  else ImGui::End();
  if (out.error) clear_dock_drags(app.widget_memory, window);

  (void)apply_panel_visibility(current, state, window);
  set_flags_from_placement(state, current, window);
  if (!(workspace_of(state, window) == current)) workspace_of(state, window) = std::move(current);

  for (const auto& action : out.actions) {
    nlohmann::json params = nlohmann::json::object();
    params["action"] = ui::to_json_value(action);
    if (auto r = apply_dock_command(state, false, params, window); !r)
      state.status = fmt::format("Panel move was not applied: {}", r.error());
  }
}

WidgetMemory::Id midi_body_memory_id() { return ImHashStr("ostrel-midi-body"); }

void main_dock_areas(UiApp& app, GuiContext& ctx, float top, float bottom) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ui::DockRect area{vp->Pos.x, vp->Pos.y + top, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y - bottom};
  // The Mix window in a window of its own leaves the Edit window here.
  const MainWindow shown = main_window_view(app);
  dock_area_ui(app, ctx, area, shown);
}

void consume_dock_escape(UiApp& app, std::vector<InputEvent>& events) {
  for (MainWindow w : {MainWindow::Edit, MainWindow::Mix}) {
    const auto id = dock_area_id(w);
    if (!app.widget_memory.get<DockTabDrag>(id) && !app.widget_memory.get<DockGroupDrag>(id)) continue;
    const auto before = events.size();
    std::erase_if(events, [](const InputEvent& e) { return e.kind == InputEvent::Kind::Key && e.key == Key::Escape; });
    if (events.size() != before) app.widget_memory.insert(id, DockEscape{true});
  }
}

bool dock_save_deferred(UiApp& app, double now) {
  auto& clock = app.widget_memory.get_or_insert_with<DockSaveClock>(kSaveKey, [] { return DockSaveClock{}; });
  if (drag_running(app) && now - clock.last < 1.0) return true;
  clock.last = now;
  return false;
}

}  // namespace ostrel::ui_shell
