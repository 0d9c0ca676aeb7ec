#include "ostrel/ui_shell/ui_texts.hpp"

#include "ostrel/ui_shell/ui_commands.hpp"

namespace ostrel::ui_shell {

std::string program_texts() {
  std::string out = "Varnel 关于 Varnel 会话信息 会话音频健康 —…";
  for (auto m : kTopLevelMenus) out.append(m);
  for (const auto& c : UI_COMMANDS) {
    out.append(c.label);
    out.append(c.menu);
  }
  return out;
}

}  // namespace ostrel::ui_shell
