// Palette entries, the menu list reply and the recent-sessions rules.
#include "ostrel/ui_shell/shell_pieces.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ostrel/engine/catalog.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/ui_shell/menus.hpp"

namespace ostrel::ui_shell {

// Levels "File" and "Export" give "File › Export"; no levels give an empty string.
std::string menu_breadcrumb(const std::vector<std::string_view>& levels) {
  std::string out;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) out += " \u203a ";
    out += levels[i];
  }
  return out;
}

PaletteEntry palette_entry_from_spec(const engine::CommandSpec& c) {
  return PaletteEntry{std::string(c.id), std::string(c.label), menu_breadcrumb(c.menu),
                      c.shortcut ? std::string(*c.shortcut) : std::string()};
}

std::vector<PaletteEntry> palette_entries_from_registry() {
  const auto& reg = engine::registry();
  std::vector<PaletteEntry> out;
  out.reserve(reg.size());
  for (const auto& c : reg) out.push_back(palette_entry_from_spec(c));
  return out;
}

nlohmann::json menu_list_reply() {
  const auto bindings = menu_command_bindings();
  nlohmann::json out = nlohmann::json::array();
  for (auto line : engine::menu_list_lines()) {
    nlohmann::json row = nlohmann::json::object();
    row["path"] = std::string(line);
    // A line without a command keeps its row with a null "command", so each row has both keys.
    if (auto id = engine::menu_alias_table(line, bindings)) row["command"] = std::string(*id);
    else row["command"] = nullptr;
    out.push_back(std::move(row));
  }
  return out;
}

bool same_session_path(std::string_view a, std::string_view b) {
  // Compares spelling only, without touching the disk: "/a/./b" and "/a/x/../b" both become
  // "/a/b", files that are gone still compare, and symbolic links are not followed.
  const auto na = std::filesystem::path(std::string(a)).lexically_normal().string();
  const auto nb = std::filesystem::path(std::string(b)).lexically_normal().string();
  return na == nb;
}

void remove_recent_matches(std::vector<std::string>& list, std::string_view path) {
  std::erase_if(list, [&](const std::string& e) { return same_session_path(e, path); });
}

bool push_recent_session(std::vector<std::string>& list, std::string_view path) {
  if (path.empty()) return false;
  // False means the list is unchanged. This test is exact, so another spelling of the front path
  // goes on, replaces the old entry and returns true.
  if (!list.empty() && list.front() == path) return false;
  // Removing before inserting keeps the session from appearing twice when it moves to the front.
  remove_recent_matches(list, path);
  list.insert(list.begin(), std::string(path));
  // The newest is at the front, so the cut drops the oldest entries.
  if (list.size() > kMaxRecentSessions) list.resize(kMaxRecentSessions);
  return true;
}

}  // namespace ostrel::ui_shell
