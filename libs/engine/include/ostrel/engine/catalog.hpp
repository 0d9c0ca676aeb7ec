#pragma once
// The menu catalogue: the one list of menu paths that the main menu bar is
// built from, the fixed bindings of menu paths to commands, the lookup of the
// command a path stands for, and the parity report that measures how much of
// the catalogue the registered commands cover.
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;

// 512 menu paths, one a line, each line ended by a line feed; the levels of
// a path are joined by " > ", the top-level menu first.
extern const std::string_view MENU_LIST;

// A menu path bound to the id of the command it runs. The texts are views:
// whoever builds a binding keeps its texts alive while it is used.
struct MenuBinding {
  std::string_view path;
  std::string_view command;
};

// Menu items whose command takes parameters or carries another label.
extern const std::array<MenuBinding, 51> MENU_COMMAND_BINDINGS;
// "Track > Change Track Width > {format}" for every channel format.
extern const std::array<MenuBinding, 34> TRACK_WIDTH_MENU_BINDINGS;

// The lines of MENU_LIST, trimmed of white space, empty ones left out.
std::vector<std::string_view> menu_list_lines();

// The command id a menu path stands for: the fixed bindings, then the
// track-width bindings, then `extra` (each an exact match of the whole
// path), then the first command of `commands` whose label is the path's last
// level and whose menu path is the levels before it. The track-width rows and
// the registry spell top-level menus in English ("Track"), the menu bar in
// Chinese ("音轨"): for those two the path's top-level name also matches
// through that pairing. None when nothing fits.
std::optional<std::string_view> menu_alias_table(std::string_view path, std::span<const MenuBinding> extra,
                                                 std::span<const CommandSpec> commands);
// The same over the engine's registry.
std::optional<std::string_view> menu_alias_table(std::string_view path, std::span<const MenuBinding> extra);

// {implemented, missing, per_menu, percent, total} of MENU_LIST against
// `commands`. A fixed binding counts only when its command is among
// `commands`; an extra binding counts as its caller gives it.
Json parity_report(std::span<const MenuBinding> extra, std::span<const CommandSpec> commands);
// The same over the engine's registry.
Json parity_report(std::span<const MenuBinding> extra);

}  // namespace ostrel::engine
