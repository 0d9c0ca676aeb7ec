// The checked path of every dock layout change, and the arrange commands.
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// Changes the dock layout of the Edit or Mix window on command. Each change is worked out on a
// copy of the workspace, which is stored only once the checks pass, so a failed step leaves the
// stored layout in place. run_dock_command and arrange_panel_windows act on the app's current
// window and clear its dock drags when the layout has changed; apply_dock_command takes the window
// from its caller and leaves drag memory alone.
constexpr const char* kMixOnly = "Clips and MIDI panels belong to the Edit window";

Workspace& workspace_of(UiState& state, MainWindow window) {
  return window == MainWindow::Edit ? state.docking : state.mix_docking;
}

Workspace default_of(MainWindow window) {
  return window == MainWindow::Edit ? default_edit_workspace() : default_mix_workspace();
}

// Sees only top-level strings. A gesture sent by dock_area_ui is wrapped under "action", so it
// yields false here and is left to the Mix check after apply_dock_params.
bool names_edit_only_panel(const nlohmann::json& params) {
  if (!params.is_object()) return false;
  for (const char* key : {"panel", "target"}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && (*it == "clips" || *it == "midi")) return true;
  }
  return false;
}

}  // namespace

WidgetMemory::Id dock_area_id(MainWindow window) {
  const ImGuiID base = ImHashStr("ostrel-docking");
  // The one hashed byte, 1 for Edit and 0 for Mix, gives the two areas different ids under the
  // same seed, which keeps their drag records apart.
  const unsigned char flag = window == MainWindow::Edit ? 1 : 0;
  return ImHashData(&flag, 1, base);
}

void clear_dock_drags(WidgetMemory& memory, MainWindow window) {
  const auto id = dock_area_id(window);
  memory.remove<DockTabDrag>(id);
  memory.remove<DockGroupDrag>(id);
}

void sync_dock_area_memory(WidgetMemory& memory, const Workspace& before, const Workspace& after, MainWindow window) {
  // Exact comparison: a NaN rect value counts as a change.
  if (!(before == after)) clear_dock_drags(memory, window);
}

void sync_both_dock_areas(UiApp& app, const UiState& next) {
  // The present state is the "before" side, so this has to run before next replaces app.ui_state;
  // afterwards both sides would be equal and stale drags would stay.
  sync_dock_area_memory(app.widget_memory, app.ui_state.docking, next.docking, MainWindow::Edit);
  sync_dock_area_memory(app.widget_memory, app.ui_state.mix_docking, next.mix_docking, MainWindow::Mix);
}

void set_flags_from_placement(UiState& s, const Workspace& w, MainWindow window) {
  const auto& l = w.layout;
  s.show_tracks_list = l.contains(Panel::tracks);
  s.show_memory_locations = l.contains(Panel::memory);
  s.show_undo_history = l.contains(Panel::history);
  // Mix layouts with these two panels are refused, so setting the flags from one would switch off
  // the Edit window's clip list and MIDI editor.
  if (window == MainWindow::Edit) {
    s.show_clip_list = l.contains(Panel::clips);
    s.show_midi_editor = l.contains(Panel::midi);
  }
}

tl::expected<nlohmann::json, std::string> apply_dock_command(UiState& state, bool reset, const nlohmann::json& params,
                                                            MainWindow window) {
  using Fail = tl::unexpected<std::string>;
  const bool mix = window == MainWindow::Mix;
  if (mix && names_edit_only_panel(params)) return Fail(kMixOnly);
  Workspace copy = workspace_of(state, window);
  if (reset) {
    // A reset does not apply params, though a Mix reset that names clips or midi has already been
    // refused above.
    copy = default_of(window);
    if (auto r = apply_panel_visibility(copy, state, window); !r) return Fail(r.error());
  } else {
    if (mix) {
      if (auto r = validate_workspace_for(copy); !r) return Fail(r.error());
    }
    if (auto r = apply_panel_visibility(copy, state, window); !r) return Fail(r.error());
    if (auto r = validate_workspace(copy); !r) return Fail(r.error());
    if (auto r = apply_dock_params(copy, params); !r) return Fail(r.error());
    if (mix) {
      // An action can bring clips or MIDI in.
      if (auto r = validate_workspace_for(copy); !r) return Fail(r.error());
    }
  }
  set_flags_from_placement(state, copy, window);
  nlohmann::json answer = nlohmann::json::object();
  // Built before the move below, which leaves copy unspecified.
  answer["docking"] = to_json_value(copy);
  workspace_of(state, window) = std::move(copy);
  return answer;
}

tl::expected<nlohmann::json, std::string> run_dock_command(UiApp& app, bool reset, const nlohmann::json& params) {
  const MainWindow window = app.ui_state.window;
  // A copy, not a reference: the command overwrites the workspace, and a reference would then
  // compare equal to itself and keep old drags alive.
  const Workspace before = workspace_of(app.ui_state, window);
  auto r = apply_dock_command(app.ui_state, reset, params, window);
  if (r) sync_dock_area_memory(app.widget_memory, before, workspace_of(app.ui_state, window), window);
  return r;
}

tl::expected<void, std::string> arrange_panel_windows(UiApp& app) {
  using Fail = tl::unexpected<std::string>;
  const MainWindow window = app.ui_state.window;
  const Workspace before = workspace_of(app.ui_state, window);
  if (auto r = validate_workspace(before); !r) return Fail(r.error());
  if (window == MainWindow::Mix && (before.layout.contains(Panel::clips) || before.layout.contains(Panel::midi)))
    return Fail(kMixOnly);
  Workspace copy = before;
  float step = 0;
  // Walks the snapshot because apply changes copy. Groups cascade to (32, 80), (60, 108), (88,
  // 136) and so on with their width and height kept; an empty group takes no step.
  for (const auto& f : before.layout.floating) {
    if (f.panels.empty()) continue;
    const ui::Rect rect{32 + step, 80 + step, f.rect[2], f.rect[3]};
    if (auto r = copy.apply(Action{Action::MoveFloating{f.panels.front(), rect}}); !r) return Fail(r.error());
    step += 28;
  }
  sync_dock_area_memory(app.widget_memory, before, copy, window);
  workspace_of(app.ui_state, window) = std::move(copy);
  return {};
}

DockColours dock_colours(bool light) {
  if (light) return {0xccced2, 0xd8dade, 0xaec4e2, 0x18191c, 0x44464c, 0x3e74b4, 0x64676d};
  return {0x252526, 0x2c2c2d, 0x344660, 0xd6d6d6, 0x969698, 0x4084c4, 0x0e0e0e};
}

}  // namespace ostrel::ui_shell
