#pragma once
// The main window's menus as plain data and rules: the menu tree built from
// the engine's one menu list, the bindings of menu paths to commands, what a
// menu item passes to its command, and each item's enabled state, check mark
// and changing label. Drawing lives beside it in the source folder.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/engine/catalog.hpp"
#include "ostrel/ui_shell/list_builders.hpp"

namespace ostrel::ui_shell {

class UiApp;

// One node of the menu tree; a node without children is a menu item.
struct MenuNode {
  std::string label;                // the last name of the path
  std::string path;                 // names from the top-level menu down, joined by " > "
  std::vector<MenuNode> children;
};

inline constexpr std::string_view kMenuSeparator = " > ";

// The items of the offline-effects menu and the built-in processor each
// opens the offline-effects window with.
struct OfflineFxMenuRow {
  std::string_view path;
  std::string_view processor;
};
extern const std::array<OfflineFxMenuRow, 28> OFFLINE_FX_MENU;

// The labels of the "Mix Window Views" items bound to view.mix_section.
extern const std::array<std::string_view, 14> MIX_VIEW_MENU_LABELS;

// Setup and Event items that open windows or the session setup.
extern const std::array<engine::MenuBinding, 11> SETUP_MENU_BINDINGS;

// The menu tree: every line of the menu list, then the GUI's four additions
// (Reset Panel Layout, Remove Sync Point, New MIDI Clip, Appearance).
std::vector<MenuNode> build_menu_tree();
// Adds the nodes the path needs that are missing; names keep the order in
// which they first appear.
void insert_menu_path(std::vector<MenuNode>& top, std::string_view path);

// The bindings the GUI adds to the engine's: its own commands' items, the
// mix-view items, the offline-effect items and the setup items (99, no path
// twice). The texts are views of constants that live for the process.
std::vector<engine::MenuBinding> menu_command_bindings();
// The command a menu path runs: the engine's alias tables, these bindings and
// the registry, then the setup items. None when nothing binds the path.
std::optional<std::string_view> menu_command_for_path(std::string_view path,
                                                      std::span<const engine::MenuBinding> bindings);

// ---- invocation ----

// The text after the last " > " (the whole path when there is none).
std::string_view menu_leaf_name(std::string_view path);
// "Mix Window Views" leaf to a mix section id; "" for other names.
std::string_view mix_section_id(std::string_view leaf);
// "Rulers" or "Main Counter" leaf to a ruler or counter id; "" for others.
std::string_view time_ruler_id(std::string_view leaf);
// The parameters a menu item passes to its command.
nlohmann::json menu_item_params(std::string_view path, std::string_view id);
// Commands that open a dialog or file picker before they run.
bool is_input_command(std::string_view id);

// Why the dialog of the command `id` may not open now (a second bounce
// while one runs); none when it may.
std::optional<std::string> command_dialog_refusal(const UiApp& app, std::string_view id);

// Opens the dialog or file picker an input command needs; false when it
// opened none (the command then runs with what the menu gives it). A dialog
// that may not open now is refused on the status line, and true is returned
// so that the command does not run either.
bool open_command_dialog(UiApp& app, std::string_view id);
// Runs a menu item as a click on it does: a window item opens its window, an
// input command its dialog, a session replacement asks about unsaved changes
// first, anything else runs with the item's parameters.
void invoke_menu_command(UiApp& app, std::string_view id, std::string_view path);
// The keyboard's shorter road: true when a dialog or the unsaved-changes
// check took the command over (the caller must not run it).
bool intercept_shortcut_command(UiApp& app, std::string_view id);

// ---- state ----

// Read for every item each frame, so it stays cheap: one look-up of the
// command, no text built.
struct MenuItemState {
  bool enabled = false;
  bool checked = false;
  bool operator==(const MenuItemState&) const = default;
};
MenuItemState menu_item_state(const UiApp& app, std::string_view path, std::optional<std::string_view> id);
// Why a disabled item cannot run now (its command's refusal reason, such as
// "nothing is selected"; `unbound_menu_item_text` for an item bound to no
// command), shown as its hover text; empty when it can run or when nothing
// explains it.
std::string menu_item_disabled_reason(const UiApp& app, std::string_view path, std::optional<std::string_view> id);
// What an item no command is bound to says: "menu item `{}` is not
// implemented yet" with its path (the control server's answer to invoking
// it, and its hover text).
std::string unbound_menu_item_text(std::string_view path);
// "Undo {}" / "Can't Undo" and "Redo {}" / "Can't Redo"; none for other ids.
std::optional<std::string> undo_redo_menu_label(const UiApp& app, std::optional<std::string_view> id);

// ---- menu bodies made at run time ----

// The seven heights the track height menu offers, in order.
extern const std::array<std::string_view, 7> TRACK_HEIGHT_MENU;
// "plugin:{letter}:{param}" with slots 0..9 as the letters a..j.
std::string plugin_param_view(std::size_t slot, std::string_view param_id);
// "{name}  —  {folder}", or the name alone when the file has no folder.
std::string recent_session_label(std::string_view path);
// One flag per path: an existing regular file.
std::vector<bool> recent_paths_exist(std::span<const std::string> paths);

// The exists flags of the recent sessions, checked again only when the list
// changed or the last check is more than 3 seconds old.
struct RecentCheck {
  std::vector<std::string> paths;
  double time = 0.0;
  std::vector<bool> exists;
};
const std::vector<bool>& recent_exists_flags(std::optional<RecentCheck>& cache, std::span<const std::string> paths,
                                             double now);

// An installed plug-in as a host's registry lists it.
struct HostedPluginEntry {
  std::string id;  // "clap:…" or "vst3:…", as sessions store it
  std::string name;
  std::string vendor;
  bool is_instrument = false;
};
// One plug-in host's registry as the GUI reads it, in registry order:
// `plugins` scans the host's search folders first when it never scanned;
// `cached_plugins` never scans and gives none until a scan ran.
struct HostedPluginRegistry {
  std::function<std::vector<HostedPluginEntry>()> plugins;
  std::function<std::optional<std::vector<HostedPluginEntry>>()> cached_plugins;
};
// Installed by the program when it wires the hosts in. Without them the
// plug-in menus show "No CLAP plugins found" / "No VST3 plugins found" and
// the plug-in browser lists built-ins only.
void set_hosted_plugin_registries(HostedPluginRegistry clap, HostedPluginRegistry vst3);

}  // namespace ostrel::ui_shell
