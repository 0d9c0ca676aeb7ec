#pragma once
// Texts the GUI draws itself, gathered so the font atlas holds exactly the
// glyphs the program needs beyond Latin.
#include <array>
#include <string>
#include <string_view>

namespace ostrel::ui_shell {

inline constexpr std::array<std::string_view, 10> kTopLevelMenus = {
    "文件", "编辑", "视图", "音轨", "剪辑", "事件", "离线效果", "选项", "设置", "窗口"};

// Every fixed text of the GUI (menus, labels), concatenated.
std::string program_texts();

}  // namespace ostrel::ui_shell
