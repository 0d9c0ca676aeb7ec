#pragma once
// Menu bodies drawn with the GUI toolkit; each draws into the menu or popup
// open at the time of the call. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ostrel/dsp/plugin.hpp"
#include "ostrel/ui/docking/actions.hpp"
#include "ostrel/ui_shell/input_events.hpp"
#include "ostrel/ui_shell/list_builders.hpp"
#include "ostrel/ui_shell/menus.hpp"

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// The fill of the menu strip and the dim text colour of the menus, by the
// appearance in force.
ImU32 menu_bar_fill(bool light);
ImVec4 menu_dim_text_colour(bool light);
bool light_appearance(const UiApp& app);

// The 24-point strip at the top of the main window with the menu bar in it;
// returns its height.
float show_menu_bar(UiApp& app);
void menu_bar_contents_ui(UiApp& app, const ImVec4& dim);
void app_menu_ui(UiApp& app);
void top_menu_ui(const MenuNode& node, UiApp& app, std::span<const engine::MenuBinding> bindings, const ImVec4& dim);
void submenu_ui(const MenuNode& node, UiApp& app, std::span<const engine::MenuBinding> bindings);
// One node: a submenu, or a menu item that runs its command.
void menu_node_ui(UiApp& app, const MenuNode& node, std::span<const engine::MenuBinding> bindings);
// The "Instrument" submenu of the first selected instrument track, or a
// disabled item of that name.
void instrument_menu_item(UiApp& app);

// ---- track menus and Open Recent ----
void move_to_folder_menu_ui(std::span<const std::pair<std::uint64_t, std::string>> folders, UiApp& app,
                            std::span<const std::uint64_t> tracks);
void track_height_menu_ui(std::span<const std::uint64_t> tracks, UiApp& app);
void track_color_menu_ui(UiApp& app, std::span<const std::uint64_t> tracks);
void plugin_param_view_menu_ui(const dsp::PluginDescriptor& descriptor, std::size_t slot, UiApp& app,
                               std::uint64_t track);
void open_recent_menu_ui(UiApp& app);

// Width of a scroll area of menu entries that shows every label whole: the
// widest label with a menu row's spacing and check-mark column, and the
// scroll bar when the list scrolls; at least 64 points.
float menu_list_width(float widest_label, bool scrolls);
// `ImGui::BeginMenu` for an entry that describes itself (selected while its
// submenu is open), so scripted input can aim at it.
bool described_menu(const char* label);

// ---- plug-in choice menus ----
using PluginChoice = std::optional<std::string>;
// The registries installed by `set_hosted_plugin_registries` (empty ones
// until then).
const HostedPluginRegistry& clap_registry();
const HostedPluginRegistry& vst3_registry();
void builtin_instruments_menu_ui(PluginChoice& choice);
void clap_plugins_menu_ui(bool instrument, PluginChoice& choice);
void vst3_plugins_menu_ui(bool instrument, PluginChoice& choice);
// How tall the vendor list and each vendor's plug-in list may grow in a
// window whose content area is `content_height` tall: 80 less, but at
// least 160 points.
float vendor_list_height(float content_height);
// One submenu per vendor (sorted by vendor, then name; an empty vendor is
// "Unknown vendor") in the scroll area "vendors"; `empty_text` when there
// are no rows. Returns the id chosen this frame.
std::optional<std::string> plugins_by_vendor(std::span<const PluginCatalogueEntry> rows, std::string_view empty_text);
void vendor_plugins_menu_ui(std::span<const PluginCatalogueEntry> rows, std::string_view vendor, PluginChoice& choice,
                            float max_height);
void vendor_plugin_rows_ui(std::span<const PluginCatalogueEntry> rows, std::string_view vendor, PluginChoice& choice);
// The built-in plug-ins of a category (effects only) or the instruments, in
// catalogue order.
std::vector<const dsp::PluginDescriptor*> builtin_effects_of(dsp::PluginCategory category);
std::vector<const dsp::PluginDescriptor*> builtin_instruments();

// ---- dock tab menus ----
// What the dock area hands its tab menus for one frame.
struct DockMenuContext {
  const ui::Layout* layout = nullptr;
  std::vector<ui::Action>* pending = nullptr;
  std::optional<ui::Panel> overflow_choice;
  // The fourth panel flag: whether a panel may take other panels as tabs.
  std::function<bool(ui::Panel)> accepts_tabs;
  // The text a panel is listed by; its own name when empty.
  std::function<std::string(ui::Panel)> title;
};
std::string_view panel_title(ui::Panel panel);
// The panels the move submenu of `panel`'s tab offers, in layout order.
std::vector<ui::Panel> dock_move_targets(const DockMenuContext& dock, ui::Panel panel);
void dock_move_to_menu_ui(DockMenuContext& dock, ui::Panel panel);
void dock_activate_menu_ui(DockMenuContext& dock, std::span<const ui::Panel> strip, std::span<const std::size_t> tabs);

// ---- the separate Mix window ----
// Its native window: title "{}  —  Mix" with the session's name, 1100 x 720
// points when it opens, at least 480 x 320.
ViewportBuilder mix_viewport_builder(std::string_view session_name);
// Drawn while the Mix window has a window of its own: shows that window and
// draws the Mix dock area into it; where no native window can be opened, in
// an ordinary window inside the main window.
void mix_viewport_ui(UiApp& app, GuiContext& ctx);
// Whether the Mix window drawn inside the main window (no second native
// window) holds the main window's keys.
bool embedded_mix_window_has_keys(const UiApp& app);
// Whether the separate Mix window holds the keys: the input acting now is
// its own, or it is drawn inside the main window with the keyboard focus.
bool mix_window_has_keys(const UiApp& app);
// Closes the separate Mix window: the Mix view moves into the main window.
void close_mix_window(UiApp& app);
// Forgets where the user moved and how they sized the current toolkit
// context's windows (the window-arrangement commands).
void forget_window_placements();

}  // namespace ostrel::ui_shell
