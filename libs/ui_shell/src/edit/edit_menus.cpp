// Menu bodies of the Edit window: clip and track context menus, the track
// view and header menus, the edit-view columns, grid, nudge and counter
// menus.
#include "ostrel/ui_shell/edit/edit_menus.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "../imgui_guards.hpp"
#include "../described_items.hpp"
#include "../menus/menu_widgets.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/json/reader.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/automation_lane.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/modal_dialog.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"

namespace ostrel::ui_shell {

namespace {

// Draws the entries of the Edit window's popup menus and acts on the one clicked. Each call reads
// its marks and targets from the session or from the track passed in, draws entries through item
// and choice, and gets true back for a click. A click then either runs a command by its id with
// JSON parameters, mostly through run, or puts a dialog into app.dialog. The outermost popup is
// not opened here, so these functions must be called while the caller's menu is open. Marks change
// only when the session does, since a click sets no state here.
Json ids(const std::vector<std::uint64_t>& v) {
  Json a = Json::array();
  for (auto id : v) a.push_back(id);
  return a;
}

// Drops the command's outcome, so nothing that goes through here can react to a failure. Where the
// next step depends on success, call run_command with a callback, as delete_clip_from_menu does.
void run(UiApp& app, std::string_view id, Json params) { (void)app.run_command(id, std::move(params)); }

// Describes the entry just drawn with its label and mark (none: no mark),
// so scripted clicks can find it; passes `chosen` on.
bool described_entry(bool chosen, const char* label, std::optional<bool> selected = std::nullopt) {
  // Rectangle and id belong to the last item ImGui drew. Callers draw the entry inside the
  // argument list, so it exists before this body runs; another item drawn in between would be
  // described in its place.
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  describe_widget(ImGui::GetItemID(), WidgetRect{lo.x, lo.y, hi.x, hi.y}, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::Button;
    d.label = label;
    d.selected = selected;
    return d;
  });
  return chosen;
}

// A menu item that also describes itself.
bool item(const char* label) { return described_entry(ImGui::MenuItem(label), label); }

// A selectable menu entry, marked when `selected`, that describes itself
// with its mark.
bool choice(const char* label, bool selected) {
  // Selectable takes the flag by value here and does not flip it; it highlights the row and
  // returns true on the click.
  return described_entry(ImGui::Selectable(label, selected), label, selected);
}

// A menu item drawn in its selected state when `selected`.
bool item(const char* label, bool selected) {
  // The null argument is the shortcut text. An unmarked entry is described as false here, while
  // the overload without a flag describes no mark at all.
  return described_entry(ImGui::MenuItem(label, nullptr, selected), label, selected);
}

}  // namespace

void clip_context_menu(UiApp& app, bool present, std::uint64_t clip) {
  // Without a clip the menu is Paste alone, and `clip` is not read.
  if (!present) {
    if (item("Paste")) run(app, "edit.paste", Json::object());
    return;
  }
  static constexpr std::pair<const char*, const char*> kItems[] = {
      {"Mute/Unmute", "edit.mute_clips"},       {"Edit Lock/Unlock", "clip.edit_lock"},
      {"Time Lock/Unlock", "clip.time_lock"},   {"Quantize to Grid", "clip.quantize_to_grid"},
      {"Render Clip Gain", "clip.gain_render"}, {"Bring to Front", "clip.bring_to_front"},
      {"Send to Back", "clip.send_to_back"},
  };
  // Shared by all entries of the table below; for clip 7 it is {"clips":[7]}. The explicit array
  // keeps the value a list even with one id.
  const Json clips{{"clips", Json::array({clip})}};
  for (const auto& [label, command] : kItems)
    if (item(label)) run(app, command, clips);
  ImGui::Separator();
  if (item("Rename...")) {
    // Looked up at the click. If the clip is gone by then, the dialog opens with an empty name and
    // still carries the id.
    const model::Clip* c = app.engine().session().find_clip(clip);
    app.dialog = modal::RenameClip{c ? c->name : std::string(), clip};
  }
  if (item("Delete")) delete_clip_from_menu(app, clip);
}

void delete_clip_from_menu(UiApp& app, std::uint64_t clip) {
  // Clearing after a failed selection would clear whatever else is
  // selected: only the clip's own selection may lead to the clear.
  // A clip that is gone selects nothing of its own.
  if (!app.engine().session().find_clip(clip)) return;
  // edit.clear takes no clip and works on the selection, so the clip has to be selected first. The
  // callback gets the app as an argument and captures nothing, so it depends on no local of this
  // function.
  app.run_command("edit.select", Json{{"clips", Json::array({clip})}}, [](UiApp& a, const CommandOutcome& selected) {
    if (selected) (void)a.run_command("edit.clear", Json::object());
  });
}

void track_context_menu(UiApp& app, std::uint64_t track) {
  const model::Session& session = app.engine().session();
  // Two kinds of target are in play: Rename and Scroll Into View use the clicked track alone,
  // while the table's commands, the folder entries, height and color get this whole list.
  const std::vector<std::uint64_t> targets = menu_target_tracks(session.edit, track);
  const model::Track* t = session.track_by_id(track);
  if (item("Rename...")) app.dialog = modal::RenameTrack{t ? t->name : std::string(), track};
  static constexpr std::pair<const char*, const char*> kItems[] = {
      {"Duplicate...", "track.duplicate"},   {"Make Inactive", "track.make_inactive"},
      {"Hide", "track.hide"},                {"Delete", "track.delete"},
      {"Split into Mono", "track.split_into_mono"}, {"Commit...", "track.commit"},
      {"Freeze", "track.freeze"},            {"Move to New Folder...", "track.move_to_new_folder"},
      {"Group...", "track.group"},
  };
  for (const auto& [label, command] : kItems)
    if (item(label)) run(app, command, Json{{"tracks", ids(targets)}});
  const auto folders = folder_targets(session.tracks, targets);
  // With no folder to move to, the submenu is left out instead of opening empty.
  if (!folders.empty()) {
    if (gui::SubmenuScope m("Move to Folder"); m) move_to_folder_menu_ui(folders, app, targets);
  }
  // The clicked track alone decides whether the entry shows, yet the command goes to all targets;
  // the others are not checked for a folder here.
  if (t && t->folder && item("Remove from Folder"))
    run(app, "track.remove_from_folder", Json{{"tracks", ids(targets)}});
  if (item("Scroll Into View")) run(app, "view.scroll_into_view", Json{{"track", track}});
  ImGui::Separator();
  if (gui::SubmenuScope m("Track Height"); m) track_height_menu_ui(targets, app);
  if (gui::SubmenuScope m("Track Color"); m) track_color_menu_ui(app, targets);
}

void track_view_menu(UiApp& app, const model::Track& track) {
  for (std::string_view view : track_view_names(track.kind)) {
    const std::string label = track_view_label(view);
    // The id comes from the view's name, not its label, so two views with the same label stay
    // separate entries. The string copy supplies the terminating null that a string_view lacks.
    gui::IdScope id(std::string(view).c_str());
    if (choice(label.c_str(), track.view == view))
      run(app, "track.view", Json{{"track", track.id}, {"view", view}});
  }
  // Adds a submenu of parameter views per insert. Slots from index 10 on, empty slots and plugins
  // not found in BUILTIN_PLUGINS get none.
  for (std::size_t slot = 0; slot < track.mixer.inserts.size() && slot < 10; ++slot) {
    const auto& insert = track.mixer.inserts[slot];
    if (!insert) continue;
    const auto it = std::find_if(dsp::BUILTIN_PLUGINS.begin(), dsp::BUILTIN_PLUGINS.end(),
                                 [&](const auto& d) { return d.id == insert->plugin; });
    if (it == dsp::BUILTIN_PLUGINS.end()) continue;
    // Keyed by slot, so the same plugin in slots 0 and 3 gives two submenus with separate ids.
    gui::IdScope id(static_cast<int>(slot));
    if (gui::SubmenuScope m(std::string(it->name).c_str()); m) plugin_param_view_menu_ui(*it, slot, app, track.id);
  }
}

void edit_view_presets_menu(UiApp& app) {
  const model::EditState& edit = app.engine().session().edit;
  const auto shown = collect_edit_view_columns(edit);
  // A scratch state with just this flag goes through the same collector as the real one. Its
  // columns are the entries to offer, and those whose key is also in `shown` get the mark.
  model::EditState all;
  all.flags = {"edit_view.all"};
  for (const auto& c : collect_edit_view_columns(all)) {
    const bool on = std::any_of(shown.begin(), shown.end(), [&](const auto& s) { return s.key == c.key; });
    // The column's key is part of the command id: key "abc" would run "view.edit_abc". Renaming a
    // key therefore needs a matching command.
    if (item(std::string(c.label).c_str(), on)) run(app, "view.edit_" + std::string(c.key), Json::object());
  }
  ImGui::Separator();
  if (item("All")) run(app, "view.edit_all", Json::object());
  if (item("Minimal")) run(app, "view.edit_minimal", Json::object());
}

void grid_value_menu_ui(UiApp& app, std::string_view command) {
  for (const auto& entry : grid_value_menu_items()) {
    // An entry with empty params stands for a separator, and its label is not shown.
    if (entry.params.empty()) {
      ImGui::Separator();
      continue;
    }
    if (item(std::string(entry.label).c_str())) {
      // The params are JSON text, parsed only on the click; if they do not parse, no command runs.
      auto params = json::parse(entry.params);
      if (params) run(app, command, std::move(*params));
    }
  }
}

void main_counter_menu_ui(UiApp& app, timebase::TimeFormat current) {
  for (const auto& entry : main_counter_menu_items()) {
    // The items carry the serialised names ("bars_beats").
    const bool selected = timebase::parse_time_format(entry.params) == current;
    // Unlike the grid entries, params is a bare name here and is sent as a string, not parsed as
    // JSON.
    if (choice(std::string(entry.label).c_str(), selected))
      run(app, "view.main_counter", Json{{"format", entry.params}});
  }
}

void automation_mode_menu(UiApp& app, model::AutomationMode current, std::uint64_t track) {
  using M = model::AutomationMode;
  // The labels double as the mode values sent to the command, so changing the shown text changes
  // the parameter too.
  static constexpr std::pair<const char*, M> kModes[] = {{"off", M::Off},     {"read", M::Read},
                                                          {"touch", M::Touch}, {"latch", M::Latch},
                                                          {"touch/latch", M::TouchLatch}, {"write", M::Write},
                                                          {"trim", M::Trim}};
  for (const auto& [label, mode] : kModes)
    if (choice(label, mode == current))
      run(app, "mix.automation_mode", Json{{"track", track}, {"mode", label}});
}

void voice_menu(UiApp& app, const model::Track& track) {
  // Each entry states the wanted value instead of toggling: "dyn" sends inactive false and "off"
  // sends true, so choosing the marked entry asks for the state the track already has.
  for (bool off : {false, true})
    if (choice(off ? "off" : "dyn", track.inactive == off))
      run(app, "track.make_inactive", Json{{"tracks", Json::array({track.id})}, {"inactive", off}});
}

void timebase_menu(UiApp& app, const model::Track& track) {
  for (bool ticks : {false, true})
    if (choice(ticks ? "Ticks" : "Samples", track.ticks_timebase == ticks))
      run(app, "track.timebase", Json{{"tracks", Json::array({track.id})}, {"ticks", ticks}});
}

void elastic_menu(UiApp& app, const model::Track& track) {
  // A track with no algorithm set marks "none", and choosing that entry sends the string "none",
  // not a null.
  const std::string current = track.elastic.value_or("none");
  for (const char* label : {"none", "polyphonic", "rhythmic", "monophonic", "varispeed", "precise"})
    if (choice(label, current == label))
      run(app, "track.elastic", Json{{"tracks", Json::array({track.id})}, {"algorithm", label}});
}

void playlist_menu(UiApp& app, const model::Track& track) {
  if (item("New...")) run(app, "track.playlist_new", Json{{"track", track.id}});
  if (item("Duplicate...")) run(app, "track.playlist_duplicate", Json{{"track", track.id}});
  if (item("Delete Unused...")) run(app, "track.playlist_delete_unused", Json{{"track", track.id}});
  ImGui::Separator();
  for (std::size_t i = 0; i < track.playlists.size(); ++i) {
    // Playlist names may repeat, so the index keeps the ids apart. The same zero-based index is
    // what track.playlist_select receives.
    gui::IdScope id(static_cast<int>(i));
    if (choice(track.playlists[i].name.c_str(), i == track.active_playlist))
      run(app, "track.playlist_select", Json{{"track", track.id}, {"index", i}});
  }
}

void group_context_menu(UiApp& app, const std::vector<std::uint64_t>& members, bool active, std::uint64_t group) {
  if (item("Select Tracks in Group")) run(app, "edit.select", Json{{"tracks", ids(members)}, {"exact", true}});
  // The command carries no wanted state, only the group, so the label is right only if `active`
  // matches the group's current state.
  if (item(active ? "Disable" : "Enable")) run(app, "track.group_toggle", Json{{"group", group}});
  if (item("Modify Group\u2026")) (void)open_modify_group_dialog(app.dialog, app.engine(), group);
  if (item("Delete Group")) run(app, "track.ungroup", Json{{"group", group}});
}

void all_groups_context_menu(UiApp& app) {
  // Opens the command's dialog without passing any tracks, whereas the track menu runs track.group
  // with its targets.
  if (item("New Group\u2026")) (void)open_command_dialog(app, "track.group");
}

// `id` names a source when is_source is set and a clip otherwise; the placing entries exist for
// sources only.
void clip_list_row_menu(UiApp& app, bool is_source, std::uint64_t id) {
  if (is_source) {
    if (item("Place on New Track")) run(app, "clip.place_source", Json{{"source", id}});
    const auto& selected = app.engine().session().edit.selected_tracks;
    // The emptiness test comes first, so the entry is not drawn and front() is not read without a
    // selection. With several tracks selected, only the first is used.
    if (!selected.empty() && item("Place on Selected Track"))
      run(app, "clip.place_source", Json{{"source", id}, {"track", selected.front()}});
    ImGui::Separator();
  }
  if (item("Clear\u2026")) {
    // The prompt takes clips and sources as separate lists, and exactly one of them holds the id:
    // source 7 gives {} and {7}, clip 7 gives {7} and {}.
    const std::vector<std::uint64_t> one{id}, none;
    (void)open_remove_prompt(app.dialog, app.engine(), is_source ? none : one, is_source ? one : none);
  }
}

}  // namespace ostrel::ui_shell
