// Each menu item's enabled state, check mark and changing label, read fresh
// every frame from the engine and the UI settings; why a greyed item cannot
// run, asked only for the item under the pointer.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

// Answers, for a menu path and its command id, whether the item can be picked, whether it is
// ticked, what label it shows and why it is greyed. menu_item_state combines the always-enabled
// list or the engine's availability with checked, which reads the UI settings, the app's own flags
// and the session's edit state. menu_item_disabled_reason follows the same enabling rules but
// returns the text, so the two must change together. The names below are indexed by the numeric
// value of edit.main_counter, so their order has to match it.
constexpr std::string_view kCounterNames[] = {"bars_beats", "min_secs", "timecode", "feet_frames", "samples"};

// Items that run no engine command (windows, views, docking, the offline
// process picker) can always be picked.
bool always_enabled(std::string_view id) {
  // The "window." test is a prefix, so a new window command can be picked without being added here
  // and without the engine knowing it.
  return id.starts_with("window.") || id.starts_with("view.mix_section") || id == "ui.dock" ||
         id == "ui.dock.reset" || id == "offline_fx.process";
}

// Ids that are not toggles, or have no line here, are simply unticked. A new toggle therefore
// needs its own line, or its menu item will never show a mark.
bool checked(const UiApp& app, std::string_view path, std::string_view id) {
  const UiState& s = app.ui_state;
  const auto& edit = app.engine().session().edit;
  const std::string_view leaf = menu_leaf_name(path);
  // An empty value is refused because the name lookups return an empty id for an unknown leaf,
  // which must not match an empty entry in the list.
  auto holds = [](const std::vector<std::string>& list, std::string_view v) {
    return !v.empty() && std::find(list.begin(), list.end(), v) != list.end();
  };
  if (id == "window.mix") return s.window == MainWindow::Mix;
  if (id == "window.edit") return s.window == MainWindow::Edit;
  // Two ids share one flag, so both entries show the same mark.
  if (id == "window.clip_list" || id == "window.clip_list_view") return s.show_clip_list;
  if (id == "window.track_list") return s.show_tracks_list;
  if (id == "window.narrow_mix") return s.narrow_mix;
  if (id == "window.renderer") return app.show_renderer;
  if (id == "window.ui_customization") return app.show_ui_customization;
  if (id == "window.config_auto_update") return app.auto_update_configuration;
  if (id == "view.mix_section") return holds(s.mix_views, mix_section_id(leaf));
  if (id == "view.ruler") return holds(edit.rulers, time_ruler_id(leaf));
  if (id == "view.main_counter") {
    // The stored value is used as an index and checked against the table's size first. "Min:Secs"
    // maps to "min_secs", which is ticked when the index is 1; "Tempo" maps to "tempo", which is
    // not in the table, so it is never ticked.
    const auto format = static_cast<std::size_t>(edit.main_counter);
    const std::string_view ruler = time_ruler_id(leaf);
    return !ruler.empty() && format < std::size(kCounterNames) && kCounterNames[format] == ruler;
  }
  if (id == "options.click") return edit.click;
  if (id == "options.live_punch") return edit.live_punch;
  if (id == "options.loop_record") return edit.loop_record;
  if (id == "options.loop_playback") return edit.loop_playback;
  if (id == "options.pre_post_roll") return edit.pre_post_roll;
  if (id == "options.link_timeline_edit") return edit.link_timeline_edit;
  if (id == "options.link_track_edit") return edit.link_track_edit;
  if (id == "options.insertion_follows_playback") return edit.insertion_follows_playback;
  if (id == "options.automation_follows_edit") return edit.automation_follows_edit;
  if (id == "options.markers_follow_edit") return edit.markers_follow_edit;
  if (id == "options.tab_to_transient") return edit.tab_to_transient;
  if (id == "options.delay_compensation") return edit.delay_compensation;
  if (id == "options.pre_fader_metering") return edit.pre_fader_metering;
  return false;
}

}  // namespace

MenuItemState menu_item_state(const UiApp& app, std::string_view path, std::optional<std::string_view> id) {
  // An item with no command is greyed and unticked; its reason comes from unbound_menu_item_text.
  if (!id) return {false, false};
  // An id the engine's table lacks is refused as unknown: greyed.
  const bool on = always_enabled(*id) || app.engine().availability(*id).has_value();
  return {on, checked(app, path, *id)};
}

std::string menu_item_disabled_reason(const UiApp& app, std::string_view path, std::optional<std::string_view> id) {
  if (!id) return unbound_menu_item_text(path);
  // Has to precede the engine checks, since an id on that list may be absent from the engine's
  // table.
  if (always_enabled(*id)) return {};
  const engine::Engine& e = app.engine();
  const auto commands = e.commands();
  // Nothing explains an id the engine does not know.
  if (std::none_of(commands.begin(), commands.end(), [&](const auto& c) { return c.id == *id; })) return {};
  // The result is either a value, meaning the item can run and there is nothing to explain, or an
  // error whose text is moved out as the reason.
  auto ok = e.availability(*id);
  return ok ? std::string() : std::move(ok.error());
}

std::string unbound_menu_item_text(std::string_view path) {
  return fmt::format("menu item `{}` is not implemented yet", platform::quoted_text(path));
}

// No value means the caller keeps the tree's label. The label comes from the back of the stack, so
// with "Trim" there the item reads "Undo Trim". The empty test must come first, as back() on an
// empty stack is undefined.
std::optional<std::string> undo_redo_menu_label(const UiApp& app, std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  const engine::Engine& e = app.engine();
  if (*id == "edit.undo")
    return e.undo_stack().empty() ? std::string("Can't Undo") : fmt::format("Undo {}", e.undo_stack().back().label);
  if (*id == "edit.redo")
    return e.redo_stack().empty() ? std::string("Can't Redo") : fmt::format("Redo {}", e.redo_stack().back().label);
  return std::nullopt;
}

}  // namespace ostrel::ui_shell
