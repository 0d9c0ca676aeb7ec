/*
 * Runs the shell's interface commands, looked up by id, against the app's state. A call enters at
 * handle_ui_command, which passes it to ui_command_body and afterwards carries a changed ui_scale
 * over to the live scale. The body refuses ids that are not in the UI_COMMANDS table, then tries
 * the plain on/off flags found by toggle_target, then a chain of branches for commands that need
 * more work. Branches write ui_state directly or leave requests on the app, such as
 * reset_area_memory, for a later frame to act on. Results and failures both travel back as a
 * UiCommandOutcome.
 */
#include "ostrel/ui_shell/ui_commands.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/args.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/audio_device.hpp"
#include "ostrel/ui_shell/command_palette.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "menus/menu_widgets.hpp"

namespace ostrel::ui_shell {

using Json = nlohmann::json;
using std::nullopt;

// Each row holds the command id, its title, its menu path (empty when it has none) and its
// shortcut (nullopt when it has none). The table is also the gate for ui_command_body: an id
// without a row here is turned away even if a branch handles it. The array size must follow the
// number of rows, because a smaller one does not compile and a larger one leaves default-built
// entries at the end.
const std::array<UiCommandSpec, 67> UI_COMMANDS = {{
    {"ui.dock", "Arrange Panel", "", nullopt},
    {"ui.dock.reset", "Reset Panel Layout", "窗口 > Reset Panel Layout", nullopt},
    {"window.mix", "Mix", "窗口 > Mix", "Cmd+="},
    {"window.edit", "Edit", "窗口 > Edit", "Cmd+="},
    {"window.toggle_mix_edit", "Toggle Mix/Edit", "", "Cmd+="},
    {"window.mix_separate", "Mix in Separate Window", "", nullopt},
    {"window.transport", "Transport", "窗口 > Transport", "Cmd+1"},
    {"window.big_counter", "Big Counter", "窗口 > Big Counter", "Cmd+3"},
    {"window.memory_locations", "Memory Locations", "窗口 > Memory Locations", "Cmd+5"},
    {"window.undo_history", "Undo History", "窗口 > Undo History", nullopt},
    {"window.clip_list", "Clip List", "窗口 > Clip List", nullopt},
    {"window.track_list", "Track List", "视图 > Other Displays > Track List", nullopt},
    {"window.clip_list_view", "Clip List", "视图 > Other Displays > Clip List", nullopt},
    {"window.narrow_mix", "Narrow Mix", "视图 > Narrow Mix", "Cmd+Alt+M"},
    {"window.session_info", "Session Info", "", nullopt},
    {"window.audio_health", "Session Audio Health", "", nullopt},
    {"window.about", "关于 Varnel", "", nullopt},
    {"window.close", "Close Window", "窗口 > Close Window", "Cmd+W"},
    {"window.hide_floating", "Hide All Floating Windows", "窗口 > Hide All Floating Windows", "Cmd+Ctrl+W"},
    {"window.midi_editor", "MIDI Editor", "窗口 > MIDI Editor", nullopt},
    {"window.panorama", "Panorama", "视图 > Other Displays > Panorama", "Alt+7"},
    {"window.video", "Video", "窗口 > Video", "Cmd+9"},
    {"window.video_panorama", "Video Panorama", "窗口 > Video Panorama", nullopt},
    {"window.automation", "Automation", "窗口 > Automation", "Cmd+4"},
    {"window.color_palette", "Color Palette", "窗口 > Color Palette", nullopt},
    {"window.disk_usage", "Disk Usage", "窗口 > Disk Usage", nullopt},
    {"window.system_usage", "System Usage", "窗口 > System Usage", nullopt},
    {"window.task_manager", "Task Manager", "窗口 > Task Manager", "Alt+'"},
    {"window.metadata", "Metadata Inspector", "窗口 > Metadata Inspector", nullopt},
    {"window.event_list", "MIDI Event List", "窗口 > MIDI Event List", "Alt+="},
    {"window.midi_keyboard", "MIDI Keyboard", "窗口 > MIDI Keyboard", "Shift+K"},
    {"window.workspace", "Workspace", "窗口 > New Workspace > Default", "Alt+I"},
    {"window.workspace_presets", "Workspace", "窗口 > New Workspace > Track Presets", nullopt},
    {"window.workspace_sounds", "Workspace", "窗口 > New Workspace > Zovizevov", nullopt},
    {"window.workspace_front", "Workspaces to Front", "窗口 > Workspaces > Bring to Front", "Alt+J"},
    {"window.workspace_close", "Close All Workspaces", "窗口 > Workspaces > Close All Workspaces", nullopt},
    {"window.configurations", "Window Configuration List", "窗口 > Configurations > Window Configuration List",
     "Cmd+Alt+J"},
    {"window.config_new", "New Configuration", "窗口 > Configurations > New Configuration...", nullopt},
    {"window.config_update", "Update Active Configuration", "窗口 > Configurations > Update Active Configuration",
     nullopt},
    {"window.config_auto_update", "Auto-Update Active Configuration",
     "窗口 > Configurations > Auto-Update Active Configuration", nullopt},
    {"window.renderer", "Renderer", "窗口 > Renderer", nullopt},
    {"window.ui_customization", "UI Customization", "窗口 > UI Customization", nullopt},
    {"window.arrange_tile", "Tile", "窗口 > Arrange > Tile", nullopt},
    {"window.arrange_tile_h", "Tile Horizontal", "窗口 > Arrange > Tile Horizontal", nullopt},
    {"window.arrange_tile_v", "Tile Vertical", "窗口 > Arrange > Tile Vertical", nullopt},
    {"window.arrange_cascade", "Cascade", "窗口 > Arrange > Cascade", nullopt},
    {"window.midi_front", "MIDI Editors to Front", "窗口 > MIDI Editors > Bring to Front", nullopt},
    {"window.midi_back", "MIDI Editors to Back", "窗口 > MIDI Editors > Send to Back", nullopt},
    {"window.clip_effects", "Clip Effects", "窗口 > Clip Effects", nullopt},
    {"window.clip_effects_dock", "Clip Effects", "视图 > Other Displays > Lower Dock > Clip Effects", "Alt+6"},
    {"window.search", "Search", "窗口 > Zur Udovu Search", "Cmd+Ctrl+S"},
    {"window.score", "Score Editor", "窗口 > Score Editor", "Cmd+Ctrl+="},
    {"window.beat_mapper", "Beat Mapper", "", nullopt},
    {"window.tempo_ops", "Tempo Operations", "", nullopt},
    {"window.time_ops", "Time Operations", "", nullopt},
    {"window.midi_ops", "MIDI Operations", "", nullopt},
    {"window.rtp", "MIDI Real-Time Properties", "", nullopt},
    {"window.playback_engine", "Playback Engine", "", nullopt},
    {"ui.audio_device", "Audio Device", "", nullopt},
    {"window.io_setup", "I/O Setup", "", nullopt},
    {"window.shortcuts", "Keyboard Shortcuts", "", nullopt},
    {"view.mix_section", "Mix Window View", "", nullopt},
    {"view.scroll_into_view", "Scroll Into View", "", nullopt},
    {"ui.new_tracks_dialog", "New Tracks…", "", nullopt},
    {"ui.bounce_dialog", "Bounce Mix…", "", nullopt},
    {"ui.set", "Set UI State", "", nullopt},
    {"ui.theme", "Appearance", "", nullopt},
}};

// Sets the flag to the boolean under "value" when there is one, and otherwise flips it. The reply
// holds the state after the change. With the flag on, {"value": true} leaves it on, while empty
// parameters turn it off.
Json toggle_flag_param(const Json& params, bool& flag) {
  if (params.is_object()) {
    auto it = params.find("value");
    // A value of another type counts as absent, not as an error: {"value": 1} flips the flag just
    // as a call without parameters does.
    if (it != params.end() && it->is_boolean()) {
      flag = it->get<bool>();
      return Json{{"value", flag}};
    }
  }
  // Parameters that are not an object, null included, end up here too, so a menu item or shortcut
  // can toggle without passing anything.
  flag = !flag;
  return Json{{"value", flag}};
}

namespace {

// The Json is moved into shared storage, so copies of the outcome point at the same value instead
// of duplicating it.
UiCommandOutcome value(Json v) {
  UiCommandOutcome o;
  o.kind = UiCommandOutcome::Kind::Value;
  o.value = std::make_shared<Json>(std::move(v));
  return o;
}

UiCommandOutcome error(std::string text) {
  UiCommandOutcome o;
  o.kind = UiCommandOutcome::Kind::Error;
  o.error = std::move(text);
  return o;
}

// Turns the result of a helper into an outcome: its error text becomes an Error, its value becomes
// a Value. A helper that returns nothing on success answers with an empty object; the constexpr
// branch is needed because an expected<void> has no value to dereference.
template <class T>
UiCommandOutcome from(const tl::expected<T, std::string>& r) {
  if (!r) return error(r.error());
  if constexpr (std::is_same_v<T, void>) return value(Json::object());
  else return value(*r);
}

// Finds the flag that a plain show/hide command switches, or nullptr when the id is not such a
// command, which lets ui_command_body go on to its other branches. The pointer leads into the app
// itself, so writing through it changes the live state.
bool* toggle_target(UiApp& app, std::string_view id) {
  UiState& s = app.ui_state;
  // A pointer to member names a field without tying it to an object, so one static table serves
  // whichever app is passed in; the lookup joins it to that app's ui_state.
  struct Row {
    std::string_view id;
    bool UiState::*flag;
  };
  // Two ids may share a flag: window.clip_list and window.clip_list_view both switch
  // show_clip_list, so opening with one and toggling with the other closes the list. A new row
  // works only if its id is in UI_COMMANDS as well.
  static const Row rows[] = {
      {"window.transport", &UiState::show_transport},
      {"window.big_counter", &UiState::show_big_counter},
      {"window.memory_locations", &UiState::show_memory_locations},
      {"window.undo_history", &UiState::show_undo_history},
      {"window.clip_list", &UiState::show_clip_list},
      {"window.clip_list_view", &UiState::show_clip_list},
      {"window.track_list", &UiState::show_tracks_list},
      {"window.narrow_mix", &UiState::narrow_mix},
      {"window.session_info", &UiState::show_session_info},
      {"window.audio_health", &UiState::show_audio_health},
      {"window.about", &UiState::show_about},
      {"window.midi_editor", &UiState::show_midi_editor},
      {"window.panorama", &UiState::show_panorama},
      {"window.video", &UiState::show_video},
      {"window.video_panorama", &UiState::show_video_panorama},
      {"window.automation", &UiState::show_automation},
      {"window.color_palette", &UiState::show_color_palette},
      {"window.disk_usage", &UiState::show_disk_usage},
      {"window.system_usage", &UiState::show_system_usage},
      {"window.task_manager", &UiState::show_task_manager},
      {"window.metadata", &UiState::show_metadata},
      {"window.event_list", &UiState::show_event_list},
      {"window.midi_keyboard", &UiState::show_midi_keyboard},
      {"window.configurations", &UiState::show_configurations},
      {"window.clip_effects", &UiState::show_clip_effects},
      {"window.clip_effects_dock", &UiState::show_clip_effects},
      {"window.search", &UiState::show_search},
      {"window.score", &UiState::show_score},
      {"window.beat_mapper", &UiState::show_beat_mapper},
      {"window.tempo_ops", &UiState::show_tempo_ops},
      {"window.time_ops", &UiState::show_time_ops},
      {"window.midi_ops", &UiState::show_midi_ops},
      {"window.rtp", &UiState::show_rtp},
      {"window.playback_engine", &UiState::show_playback_engine},
      {"window.io_setup", &UiState::show_io_setup},
      {"window.shortcuts", &UiState::show_shortcuts},
  };
  for (const auto& r : rows)
    if (r.id == id) return &(s.*r.flag);
  // These three flags are members of the app and not of UiState, so they do not fit the member
  // pointers of the table above.
  if (id == "window.renderer") return &app.show_renderer;
  if (id == "window.ui_customization") return &app.show_ui_customization;
  if (id == "window.config_auto_update") return &app.auto_update_configuration;
  return nullptr;
}

}  // namespace

// Carries out one command. The order of the branches matters: ids that need extra work besides
// their flag must be caught before the general toggle_target lookup, which returns at once.
static UiCommandOutcome ui_command_body(UiApp& app, std::string_view id, const Json& params) {
  bool known = std::any_of(UI_COMMANDS.begin(), UI_COMMANDS.end(), [&](const auto& c) { return c.id == id; });
  // An unknown id gives a default-built outcome with no error text, unlike the "unsupported" error
  // at the end, which is for an id that is listed but has no branch.
  if (!known) return {};
  UiState& s = app.ui_state;

  // There is no return in this branch: the id goes on to the toggle below, which switches
  // show_audio_health. The old results are dropped on closing as well as on opening.
  if (id == "window.audio_health") {
    // The next opening runs a fresh check.
    app.audio_health_report.reset();
    app.audio_health_error.reset();
  }
  // Search is caught ahead of the general toggle because hiding it must also close the command
  // palette. That happens whenever the flag ends up off, even if {"value": false} found it off
  // already.
  if (id == "window.search") {
    Json r = toggle_flag_param(params, s.show_search);
    if (!s.show_search) close_command_palette(app);
    return value(std::move(r));
  }
  if (bool* flag = toggle_target(app, id)) return value(toggle_flag_param(params, *flag));
  if (id == "window.mix_separate") {
    Json r = toggle_flag_param(params, s.mix_separate);
    // Turning the separate window on asks for focus; turning it off withdraws a request that is
    // still waiting.
    app.mix_window_focus_request = s.mix_separate;
    return value(std::move(r));
  }
  // These commands only open the workspace: they ignore the parameters, so repeating one never
  // hides it. window.workspace_close is the counterpart.
  if (id == "window.workspace" || id == "window.workspace_presets" || id == "window.workspace_sounds" ||
      id == "window.workspace_front") {
    s.show_workspace = true;
    return value(Json{{"value", true}});
  }
  if (id == "window.workspace_close") {
    s.show_workspace = false;
    return value(Json{{"value", false}});
  }
  if (id == "window.midi_front") {
    s.show_midi_editor = true;
    return value(Json{{"value", true}});
  }
  if (id == "window.midi_back") {
    s.show_midi_editor = false;
    return value(Json::object());
  }
  if (id == "window.mix") {
    s.window = MainWindow::Mix;
    // Focus is requested only if Mix has its own window. Otherwise changing s.window is enough to
    // bring Mix into the main window.
    app.mix_window_focus_request = s.mix_separate;
    return value(Json{{"window", "mix"}});
  }
  if (id == "window.edit") {
    s.window = MainWindow::Edit;
    return value(Json{{"window", "edit"}});
  }
  if (id == "window.toggle_mix_edit") {
    // While Mix is separate the main window shows Edit, so there is nothing to swap: s.window
    // stays as it is and the Mix window is asked to take focus.
    if (s.mix_separate) app.mix_window_focus_request = true;
    else s.window = s.window == MainWindow::Edit ? MainWindow::Mix : MainWindow::Edit;
    return value(Json{{"window", s.window == MainWindow::Mix ? "Mix" : "Edit"}});
  }
  // Close Window closes the window that has the keys: the separate Mix
  // window, or else the tool windows over the main window.
  if (id == "window.close" && mix_window_has_keys(app)) {
    close_mix_window(app);
    return value(Json::object());
  }
  // window.close gets here only when the separate Mix window does not have the keys; from then on
  // it does the same as window.hide_floating.
  if (id == "window.close" || id == "window.hide_floating") {
    s.show_automation = s.show_transport = s.show_memory_locations = s.show_big_counter = false;
    s.show_undo_history = s.show_session_info = s.show_audio_health = false;
    s.plugin_windows.clear();
    s.offline_fx.reset();
    return value(Json::object());
  }
  if (id.starts_with("window.arrange_")) {
    // A failed arrangement is reported in the status line, while the command itself still answers
    // with an empty object.
    if (auto r = arrange_panel_windows(app); !r) s.status = fmt::format("Panel windows could not be arranged: {}", r.error());
    // The next frame forgets where windows were moved, so they take the
    // places just computed.
    app.reset_area_memory = true;
    return value(Json::object());
  }
  if (id == "window.config_new" || id == "window.config_update") {
    // Both dock layouts are checked before anything is stored, so a layout that fails validation
    // leaves the saved configurations untouched.
    if (auto r = validate_workspace(s.docking); !r) return error(r.error());
    if (auto r = validate_workspace_for(s.mix_docking); !r) return error(r.error());
    // An update replaces the state held by the last entry and keeps that entry's first member.
    // With no entries yet there is nothing to replace, so the update adds one as window.config_new
    // does.
    if (id == "window.config_update" && !s.configurations.empty()) {
      UiState snapshot = s;
      // The copy must drop its own list of configurations; otherwise each update would store all
      // the earlier ones inside the new one and the state would keep growing.
      snapshot.configurations.clear();
      s.configurations.back().second = StoredValue(snapshot.to_json_value());
    } else if (auto r = add_configuration(s); !r) {
      return error(r.error());
    }
    return value(Json{{"configurations", s.configurations.size()}});
  }
  if (id == "view.mix_section") return from(view_mix_section(s, params));
  if (id == "view.scroll_into_view") {
    std::optional<std::uint64_t> track;
    // A track that is given but cannot be resolved ends in an error; it does not fall back to the
    // selection.
    if (params.is_object() && params.contains("track")) {
      auto r = engine::resolve_track_arg(app.engine(), "view.scroll_into_view", params, "track");
      if (!r) return error(r.error().message().empty() ? r.error().text() : r.error().message());
      track = *r;
    }
    if (!track) {
      // Without a `track` parameter the first selected track is used: with tracks 7 and 9 selected
      // in that order, the views scroll to 7.
      const auto& sel = app.engine().session().edit.selected_tracks;
      if (sel.empty()) return error("view.scroll_into_view: pass `track` or select a track");
      track = sel.front();
    }
    // The Edit and Mix views each have their own request, so both are set whichever one is on
    // screen.
    app.edit_scroll_to_track = track;
    app.mix_scroll_to_track = track;
    return value(Json{{"track", *track}});
  }
  // ui_set receives only the UiState, so this callback gives it a way to bring the app's dock
  // areas in line with the state it is about to apply.
  if (id == "ui.set") return from(ui_set(s, params, [&](const UiState& next) { sync_both_dock_areas(app, next); }));
  if (id == "ui.theme") return from(ui_theme(s, params));
  if (id == "ui.new_tracks_dialog")
    return error("ui.new_tracks_dialog opens a dialog from the menu only; call track.new with parameters");
  if (id == "ui.bounce_dialog")
    return error("ui.bounce_dialog opens a dialog from the menu only; call file.bounce_mix with a path");
  if (id == "ui.dock" || id == "ui.dock.reset") return from(run_dock_command(app, id == "ui.dock.reset", params));
  // Built with the audio-device settings window.
  if (id == "ui.audio_device") return from(parse_audio_device_params(app, params));
  return error(fmt::format("unsupported: `{}`", id));
}

// The scale is compared before and after the command instead of testing for particular ids, so any
// command that changes ui_scale is covered, including one that returns an error after changing it.
UiCommandOutcome handle_ui_command(UiApp& app, std::string_view id, const Json& params) {
  // A command that writes `ui_scale` (`ui.set`, a configuration restore)
  // sets the live scale too; else the next frame would write the old one
  // back.
  const float scale_before = app.ui_state.ui_scale;
  UiCommandOutcome out = ui_command_body(app, id, params);
  const float scale_after = app.ui_state.ui_scale;
  // NaN never equals itself, so the first test alone would see a change after every command while
  // the scale is NaN; the second test rules that out. Going from 1.0 to 1.5, or from 1.0 to NaN,
  // still counts as a change and passes through the clamp.
  if (!(scale_after == scale_before) && !(std::isnan(scale_after) && std::isnan(scale_before)))
    app.interface_scale = clamp_interface_scale(scale_after);
  return out;
}

}  // namespace ostrel::ui_shell
