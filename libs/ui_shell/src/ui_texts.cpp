#include "ostrel/ui_shell/ui_texts.hpp"

#include "ostrel/engine/catalog.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

std::string program_texts() {
  std::string out = "Varnel 关于 Varnel 会话信息 会话音频健康 退出 ✔ —…";
  for (auto m : kTopLevelMenus) out.append(m);
  for (const auto& c : UI_COMMANDS) {
    out.append(c.label);
    out.append(c.menu);
  }
  out.append(engine::MENU_LIST);
  for (const auto& row : OFFLINE_FX_MENU) out.append(row.path);
  for (auto label : MIX_VIEW_MENU_LABELS) out.append(label);
  for (char32_t c : drawn_symbols()) {
    // UTF-8 of a code point below U+10000.
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

}  // namespace ostrel::ui_shell
