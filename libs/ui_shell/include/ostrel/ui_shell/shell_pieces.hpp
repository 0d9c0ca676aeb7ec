#pragma once
// Lists the shell builds from its command and menu tables: the command
// palette's entries for the engine's commands, the `ui.menu.list` reply,
// and the recent-sessions rules of "Open Recent".
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::engine {
struct CommandSpec;
}

namespace ostrel::ui_shell {

struct PaletteEntry {
  std::string id;
  std::string label;
  std::string breadcrumb;  // menu levels joined with " › "; empty without a menu
  std::string shortcut;    // empty without one
  friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};
// A command's palette entry: id, label, menu breadcrumb and shortcut.
PaletteEntry palette_entry_from_spec(const engine::CommandSpec& spec);
// One entry per command of the engine's registry, in registry order.
std::vector<PaletteEntry> palette_entries_from_registry();
// Menu levels joined with " › ".
std::string menu_breadcrumb(const std::vector<std::string_view>& levels);

// The `ui.menu.list` result: one {"path", "command"} per line of the menu
// list, in order, "command" null when no command is bound to the path.
nlohmann::json menu_list_reply();

// ---- recent sessions ----
inline constexpr std::size_t kMaxRecentSessions = 10;
// Whether two paths name the same session file: their lexically normalised
// forms are equal byte for byte (no case folding: on Linux two spellings are
// two files).
bool same_session_path(std::string_view a, std::string_view b);
// Drops every entry for the same file as `path`, keeping the others' order.
void remove_recent_matches(std::vector<std::string>& list, std::string_view path);
// Puts `path` at the front, dropping entries for the same file and keeping
// ten; an empty path or the front entry again changes nothing. True when
// the list changed.
bool push_recent_session(std::vector<std::string>& list, std::string_view path);

}  // namespace ostrel::ui_shell
