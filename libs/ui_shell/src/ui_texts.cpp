/*
 * Joins menu titles, command labels and menus, the engine's menu list, offline process paths and
 * mix view labels into one string, without separators between the pieces.
 */
#include "ostrel/ui_shell/ui_texts.hpp"

#include "ostrel/engine/catalog.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

std::string program_texts() {
  std::string out;
  for (auto m : kTopLevelMenus) out.append(m);
  for (const auto& c : UI_COMMANDS) {
    out.append(c.label);
    out.append(c.menu);
  }
  out.append(engine::MENU_LIST);
  for (const auto& row : OFFLINE_FX_MENU) out.append(row.path);
  for (auto label : MIX_VIEW_MENU_LABELS) out.append(label);
  return out;
}

}  // namespace ostrel::ui_shell
